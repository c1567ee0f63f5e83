/*
 * Turns the raw text of a request into decoded values: path, query, cookies, form fields and file
 * parts. ParseQuery is the shared decoder, run by Query on the URL alone and by Form on the body
 * and then the URL. The body can be consumed only once, so Form and ParseMultipartForm each record
 * that they ran before they start reading it. ParseMultipartForm makes sure Form has run and then
 * appends to its result. A ReadBody call made earlier leaves both of them no body to parse.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstring>
#include <utility>

#include "base/text/ascii.h"
#include "platform/http/multipart.h"

namespace platform::http {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Percent-decodes one component of a form; false on a bad escape (err names it).
bool DecodeComponent(std::string_view s, std::string* out, std::string* err) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) {
    // ParseQuery passes the same err for every pair, so a text already there is kept and the first
    // fault is the one reported. For "a%4" the escape is cut short and err names "%4".
    if (err->empty()) {
      std::string_view bad = s;
      // Name the first escape that does not hold two hex digits.
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) {
          bad = s.substr(i, 3);
          break;
        }
      }
      *err = "invalid URL escape \"" + std::string(bad) + "\"";
    }
    return false;
  }
  boost::urls::encoding_opts opt;
  // Only form text reads a plus sign as a blank; SetTarget decodes a path without this option, so
  // a plus stays a plus there.
  opt.space_as_plus = true;
  // Into the caller's buffer: a key repeated pair after pair costs no new text.
  pct->decode(opt, boost::urls::string_token::assign_to(*out));
  return true;
}

// Keeps pos_ <= limit_ at all times, so that limit_ - pos_ in Read cannot wrap around.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // Reaching the limit is an error only while bytes remain. With a limit of 4, a body of 4 bytes
    // ends with a plain 0, while one of 6 delivers 4 and throws on the next Read.
    if (pos_ >= limit_ && pos_ < data_.size()) throw BodyTooLarge();
    const std::size_t take = std::min({n, data_.size() - pos_, limit_ - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  // A limit below what was already delivered is raised to that point: after 5 bytes, SetLimit(3)
  // gives 5.
  void SetLimit(std::size_t limit) override { limit_ = std::max(limit, pos_); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t limit_ = static_cast<std::size_t>(-1);
};

}  // namespace

std::unique_ptr<BodyReader> StringBody(std::string data) {
  return std::make_unique<StringBodyReader>(std::move(data));
}

std::string ParseQuery(std::string_view raw, Values* out, std::size_t max_pairs) {
  std::string err;
  std::string key;
  std::string value;
  std::size_t pairs = 0;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Counted before the pair is checked, so skipped pairs use up the allowance too. With
    // max_pairs 2, "a&b&c" stores a and b and returns here, and this text replaces any earlier
    // fault.
    if (++pairs > max_pairs) return "form of more than " + std::to_string(max_pairs) + " pairs";
    if (pair.find(';') != std::string_view::npos) {
      if (err.empty()) err = "invalid semicolon separator in query";
      continue;
    }
    const auto eq = pair.find('=');
    if (!DecodeComponent(pair.substr(0, eq), &key, &err)) continue;
    // The buffer still holds the previous pair's value; without this, "a=1&b" would store "1" for
    // b as well.
    value.clear();
    if (eq != std::string_view::npos && !DecodeComponent(pair.substr(eq + 1), &value, &err)) {
      continue;
    }
    (*out)[key].push_back(value);
  }
  return err;
}

bool Request::SetTarget(std::string_view t) {
  target = std::string(t);
  raw_query.clear();
  if (t == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = t;
  auto has_scheme = [&](std::string_view scheme) {
    if (rest.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(rest[i])) != scheme[i]) return false;
    }
    return true;
  };
  if (has_scheme("http://") || has_scheme("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const auto end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() == '?') {
      path = "/";
      if (!rest.empty()) raw_query = std::string(rest.substr(1));
      return true;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  // The query is split off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c" gives path "/a?b" and raw_query "c".
  const auto q = rest.find('?');
  if (q != std::string_view::npos) raw_query = std::string(rest.substr(q + 1));
  auto pct = boost::urls::make_pct_string_view(rest.substr(0, q));
  if (!pct) return false;
  path = pct->decode();
  query_.reset();
  return true;
}

std::string Request::RemoteIp() const {
  std::string_view a = remote_addr;
  // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:80" gives "::1".
  // Without brackets the last colon ends the address, and with no colon the whole text is
  // returned.
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    return std::string(a.substr(1, close == std::string_view::npos ? a.npos : close - 1));
  }
  const auto colon = a.rfind(':');
  return std::string(a.substr(0, colon));
}

const Values& Request::Query() const {
  // Parsed on first use and cached, so a later direct change of raw_query does not show here. The
  // fault text is dropped; Form reports it instead.
  if (!query_) {
    query_.emplace();
    ParseQuery(raw_query, &*query_);
  }
  return *query_;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& [name, value] : header.Fields()) {
    if (name != "Cookie") continue;
    std::string_view line = TrimSpace(value);
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const auto eq = part.find('=');
      const std::string_view n = TrimSpace(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) {
            return IsTokenChar(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      // Quotes go before the byte check, which refuses them. The size test keeps a lone quote from
      // counting as both ends.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) {
            return ValidCookieValueByte(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      out.push_back(Cookie{std::string(n), std::string(v)});
    }
  }
  return out;
}

std::string Request::MediaType() const {
  const std::string ct = header.Get("Content-Type");
  std::string_view v = ct;
  v = TrimSpace(v.substr(0, v.find(';')));
  return text::AsciiLower(v);
}

std::string Request::ReadBody(std::size_t limit) {
  std::string out;
  if (!body) return out;
  // An announced length over the limit is refused before anything is read or allocated.
  if (content_length > 0 && static_cast<std::uint64_t>(content_length) > limit) {
    throw BodyTooLarge();
  }
  std::size_t step = 16 * 1024;
  if (content_length > 0) step = static_cast<std::size_t>(content_length) + 1;
  while (true) {
    const std::size_t have = out.size();
    out.resize(have + step);
    const std::size_t n = body->Read(out.data() + have, step);
    out.resize(have + n);
    if (n == 0) break;
    if (out.size() > limit) throw BodyTooLarge();
    // Each read asks for as much as is already held, up to 1 MiB: with no known length, 16 KiB, 16
    // KiB, 32 KiB, 64 KiB and so on if the reads come back full.
    step = std::min<std::size_t>(std::max<std::size_t>(step, out.size()), 1 << 20);
  }
  return out;
}

const Values& Request::Form() {
  if (form_) return *form_;
  // Set before anything can throw, so a later call returns what was kept instead of reading a
  // spent body.
  form_.emplace();
  std::string data;
  bool too_large = false;
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      MediaType() == "application/x-www-form-urlencoded") {
    try {
      data = ReadBody(kMaxFormBytes);
    } catch (const BodyTooLarge&) {
      too_large = true;
    }
  }
  // The body goes first so that its values lead each list, and only the body has a pair limit.
  // Throwing waits until the query is merged too; an oversized body outranks a body fault, which
  // outranks a query fault.
  std::string err = ParseQuery(data, &*form_, kMaxFormPairs);
  const std::string e = ParseQuery(raw_query, &*form_);
  if (err.empty()) err = e;
  if (too_large) throw BodyTooLarge();
  if (!err.empty()) throw std::runtime_error(err);
  return *form_;
}

Values Request::TakeForm() {
  Form();
  // Leaves an empty map rather than no map, so Form does not parse again. If Form throws, nothing
  // is taken, and a second call hands over the pairs that were kept.
  return std::exchange(*form_, Values());
}

void Request::ParseMultipartForm(std::size_t max_memory) {
  std::string form_err;
  if (!form_) {
    try {
      // For a multipart request this takes in the query only and leaves the body unread. Its error
      // is held back to the end, so one bad escape in the URL does not lose the uploaded parts.
      Form();
    } catch (const std::runtime_error& e) {
      form_err = e.what();
    }
  }
  if (multipart_parsed_) return;
  if (MediaType() != "multipart/form-data") {
    throw std::runtime_error("request Content-Type isn't multipart/form-data");
  }
  const std::string boundary = MultipartParser::BoundaryFromContentType(header.Get("Content-Type"));
  if (boundary.empty()) throw std::runtime_error("no multipart boundary param in Content-Type");
  // Set before reading, so after a failure a later call returns quietly without touching the
  // half-read body.
  multipart_parsed_ = true;

  // Budgets as a Go peer keeps them: text fields share max_memory + 10 MiB with the
  // per-part overhead, file bytes max_memory.
  constexpr std::int64_t kEntryOverhead = 200;
  // Signed, so that an overdraft shows as a negative number instead of wrapping; landing on
  // exactly zero is still allowed.
  std::int64_t value_budget = static_cast<std::int64_t>(max_memory) + (10 << 20);
  std::int64_t file_budget = static_cast<std::int64_t>(max_memory);
  Values fields;
  std::vector<FilePart> files;
  PartHead current;
  bool skip = true;
  bool is_file = false;
  std::string value;
  auto too_large = [] { throw MultipartError("multipart: message too large"); };

  MultipartParser::Callbacks cb;
  cb.on_part_begin = [&](const PartHead& head) {
    current.name = head.name;
    skip = head.name.empty();
    if (skip) return;
    is_file = !head.filename.empty();
    // File parts pay for their name and overhead here too, which bounds the number of parts even
    // when they are empty. With max_memory 0, parts named "a" cost 201 bytes each, so 52,167 fit
    // into the 10,485,760.
    value_budget -= static_cast<std::int64_t>(head.name.size()) + kEntryOverhead;
    if (value_budget < 0) too_large();
    if (is_file) {
      files.push_back(FilePart{head.name, head.filename, head.content_type, {}});
    } else {
      value.clear();
    }
  };
  cb.on_part_data = [&](std::string_view data) {
    if (skip) return;
    const auto n = static_cast<std::int64_t>(data.size());
    if (is_file) {
      file_budget -= n;
      if (file_budget < 0) too_large();
      files.back().data.append(data);
    } else {
      value_budget -= n;
      if (value_budget < 0) too_large();
      value.append(data);
    }
  };
  cb.on_part_end = [&] {
    if (!skip && !is_file) fields[current.name].push_back(value);
  };

  MultipartParser parser(boundary, std::move(cb));
  std::string chunk(32 * 1024, '\0');
  while (true) {
    const std::size_t n = body ? body->Read(chunk.data(), chunk.size()) : 0;
    if (n == 0) break;
    parser.Feed(std::string_view(chunk.data(), n));
  }
  parser.Finish();

  // Merged only once the parser has finished, so a malformed or oversized body leaves form_ and
  // files_ as they were.
  for (auto& [k, vs] : fields) {
    auto& dst = (*form_)[k];
    for (auto& v : vs) dst.push_back(std::move(v));
  }
  files_ = std::move(files);
  if (!form_err.empty()) throw std::runtime_error(form_err);
}

}  // namespace platform::http
