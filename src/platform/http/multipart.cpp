/*
 * Parses a multipart body piece by piece as a state machine over a buffer. Feed appends a chunk to
 * buf_ and Run repeats the step for the current state until that step lacks bytes; pos_ marks how
 * far buf_ is consumed, and Feed then drops that part. The states go from preamble to delimiter
 * line, head and body, back to the delimiter line for the next part, and end in the epilogue.
 * ParseHeaderParams splits the header values that carry the boundary and the names of the parts.
 */
#include "platform/http/multipart.h"

#include <boost/url/pct_string_view.hpp>
#include <utility>
#include <vector>

#include "base/text/ascii.h"

namespace platform::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// The unsigned casts put bytes from 0x80 up outside the range, so non-ASCII text must stand in a
// quoted string or in the extended form.
bool IsTokenChar(char c) {
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
         !IsTSpecial(c);
}

// The last element of a slash-separated path, as a file name a client may send; "" when
// that element would name a directory ("/", "." or "..").
std::string BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" gives "b"; a path of slashes alone gives "".
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p == "." || p == "..") return "";
  return std::string(p);
}

// RFC 2231 extended value: charset'language'percent-encoded.
bool DecodeExtended(std::string_view v, std::string* out) {
  // In "utf-8''na%C3%AFve" the quotes are at 5 and 6 and the text starts at 7; the language
  // between them is ignored. On failure *out is left untouched.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string charset = platform::text::AsciiLower(v.substr(0, q1));
  // US-ASCII is a subset of UTF-8, so the decoded bytes need no conversion for either charset.
  if (charset != "utf-8" && charset != "us-ascii") return false;
  auto pct = boost::urls::make_pct_string_view(v.substr(q2 + 1));
  if (!pct) return false;
  *out = pct->decode();
  return true;
}

}  // namespace

bool ParseHeaderParams(std::string_view value, std::string* type,
                       std::vector<std::pair<std::string, std::string>>* params) {
  // Without a ";" the whole value is the type. When the parse fails later on, type and params may
  // already hold what was read before the error, so callers must check the result first.
  const auto semi = value.find(';');
  *type = platform::text::AsciiLower(Trim(value.substr(0, semi)));
  params->clear();
  if (type->empty()) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    // A ";" at the very end is accepted: "form-data;" has a type and no parameters.
    if (rest.empty()) return true;
    std::size_t i = 0;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    if (i == 0) return false;
    std::string name = platform::text::AsciiLower(rest.substr(0, i));
    rest = Trim(rest.substr(i));
    if (rest.empty() || rest.front() != '=') return false;
    rest = Trim(rest.substr(1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        const char c = rest[j];
        // A backslash makes the next byte literal, so an escaped quote does not close the string.
        if (c == '\\' && j + 1 < rest.size()) {
          val.push_back(rest[++j]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return false;
      rest = rest.substr(j + 1);
    } else {
      std::size_t j = 0;
      while (j < rest.size() && IsTokenChar(rest[j])) ++j;
      if (j == 0) return false;
      val = std::string(rest.substr(0, j));
      rest = rest.substr(j);
    }
    // The size test keeps a bare "*" from turning into an empty name. An extended value that does
    // not decode is dropped without failing the parse, which leaves a plain parameter of the same
    // name in force.
    if (name.size() > 1 && name.back() == '*') {
      std::string decoded;
      if (DecodeExtended(val, &decoded)) {
        name.pop_back();
        // The extended form wins over the plain one.
        bool replaced = false;
        for (auto& p : *params) {
          if (p.first == name) {
            p.second = decoded;
            replaced = true;
          }
        }
        if (!replaced) params->emplace_back(std::move(name), std::move(decoded));
      }
    } else {
      // The first plain value wins over later ones. It also does not displace an extended value
      // that came earlier, so the extended form wins in either order.
      bool seen = false;
      for (const auto& p : *params) seen = seen || p.first == name;
      if (!seen) params->emplace_back(std::move(name), std::move(val));
    }
    rest = Trim(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
}

std::string MultipartParser::BoundaryFromContentType(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseHeaderParams(content_type, &type, &params)) return {};
  // rfind from position 0 is a prefix test. The type is already lower-cased, while the boundary
  // keeps its case because it is compared byte for byte.
  if (type.rfind("multipart/", 0) != 0) return {};
  for (const auto& p : params) {
    if (p.first == "boundary") return p.second;
  }
  return {};
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)) {
  if (boundary.empty() || boundary.size() > 70) {
    throw MultipartError("multipart: invalid boundary");
  }
}

void MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::kEpilogue) return;
  // Everything was consumed, so the buffer can start afresh and keep its capacity.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(chunk);
  Run();
  // Keep only what is still unparsed.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void MultipartParser::Finish() {
  if (state_ != State::kEpilogue) throw MultipartError("multipart: unexpected EOF");
}

// A step returns true after a change of state and false when it needs more bytes, so one chunk can
// carry several whole parts through this loop.
void MultipartParser::Run() {
  bool progress = true;
  while (progress) {
    switch (state_) {
      case State::kPreamble:
        progress = RunPreamble();
        break;
      case State::kAfterDelimiter:
        progress = RunAfterDelimiter();
        break;
      case State::kHead:
        progress = RunHead();
        break;
      case State::kBody:
        progress = RunBody();
        break;
      case State::kEpilogue:
        pos_ = buf_.size();
        progress = false;
        break;
    }
  }
}

// Skips the preamble up to the first "--boundary" at the start of a line.
bool MultipartParser::RunPreamble() {
  std::string_view data(buf_);
  std::size_t from = pos_;
  while (true) {
    const auto idx = data.find(dash_boundary_, from);
    if (idx == std::string_view::npos) {
      // Keep a possible start of the boundary and the line feed before it.
      const std::size_t keep = dash_boundary_.size() + 1;
      if (data.size() - pos_ > keep) {
        pos_ = data.size() - keep;
        at_start_ = false;
      }
      return false;
    }
    // The boundary counts at the very start of the body or after a line feed. Once preamble bytes
    // are dropped, index 0 is no longer the start of the body, which is why at_start_ is cleared
    // then.
    if ((idx == 0 && at_start_) || (idx > 0 && data[idx - 1] == '\n')) {
      pos_ = idx + dash_boundary_.size();
      state_ = State::kAfterDelimiter;
      return true;
    }
    from = idx + 1;
  }
}

// Here pos_ stands just past the boundary. It moves on after the whole line has arrived, so a step
// that returns false reads the same bytes again with the next chunk.
bool MultipartParser::RunAfterDelimiter() {
  std::string_view data = std::string_view(buf_).substr(pos_);
  if (data.size() < 2) return false;
  // A body may close before its first part; then in_part_ is false and no part end is reported.
  // The rest of the buffer is left for the epilogue state to discard.
  if (data.substr(0, 2) == "--") {
    if (in_part_ && cb_.on_part_end) cb_.on_part_end();
    in_part_ = false;
    state_ = State::kEpilogue;
    return true;
  }
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
  if (i == data.size()) return false;
  if (data[i] == '\n') {
    ++i;
  } else if (data[i] == '\r') {
    // The CR may be the last byte of a chunk, with its LF still to come.
    if (i + 1 == data.size()) return false;
    if (data[i + 1] != '\n') throw MultipartError("multipart: malformed boundary line");
    i += 2;
  } else {
    // parts_ is raised in RunHead, so zero means that no head was read yet. With boundary "X", a
    // preamble line "--XY" ends up here and the search goes on behind it.
    if (parts_ == 0) {
      // Still in the preamble: a line that merely begins like the boundary.
      state_ = State::kPreamble;
      at_start_ = false;
      return true;
    }
    throw MultipartError("multipart: malformed boundary line");
  }
  if (in_part_ && cb_.on_part_end) cb_.on_part_end();
  in_part_ = false;
  pos_ += i;
  state_ = State::kHead;
  return true;
}

bool MultipartParser::RunHead() {
  std::string_view data = std::string_view(buf_).substr(pos_);
  std::size_t end;
  std::size_t skip;
  // A line end right at the start is the blank line itself: the part has no header fields. The
  // search below would miss it, as it looks for two line ends in a row.
  if (data.substr(0, 2) == "\r\n") {
    end = 0;
    skip = 2;
  } else {
    end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // Checked while the end is still missing, so an endless head cannot grow the buffer without
      // bound; the test below covers a head that arrives complete.
      if (data.size() > kMaxPartHeadBytes) throw MultipartError("multipart: part head too large");
      return false;
    }
    skip = end + 4;
  }
  if (end > kMaxPartHeadBytes) throw MultipartError("multipart: part head too large");
  if (++parts_ > kMaxParts) throw MultipartError("multipart: too many parts");
  ParseHead(data.substr(0, end));
  pos_ += skip;
  state_ = State::kBody;
  return true;
}

void MultipartParser::ParseHead(std::string_view head) {
  PartHead part;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    // The last line has no line end, as RunHead cuts the head before the blank line; eol is then
    // npos and the line takes all that is left.
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw MultipartError("multipart: malformed part header");
    }
    const std::string_view name = Trim(line.substr(0, colon));
    if (!Header::ValidName(name)) throw MultipartError("multipart: malformed part header");
    part.header.Add(name, Trim(line.substr(colon + 1)));
  }
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // A disposition that does not parse, or is not form-data, leaves the part without a name.
  if (ParseHeaderParams(part.header.Get("Content-Disposition"), &type, &params) &&
      type == "form-data") {
    for (const auto& p : params) {
      if (p.first == "name") part.name = p.second;
      if (p.first == "filename") {
        // Set even for an empty name, so that a file field sent without a file differs from a
        // plain field.
        part.has_filename = true;
        if (!p.second.empty()) part.filename = BaseName(p.second);
      }
    }
  }
  part.content_type = part.header.Get("Content-Type");
  in_part_ = true;
  if (cb_.on_part_begin) cb_.on_part_begin(part);
}

bool MultipartParser::RunBody() {
  std::string_view data(buf_);
  const std::size_t dl = delimiter_.size();
  std::size_t from = pos_;
  while (true) {
    const auto idx = data.find(delimiter_, from);
    // With boundary "X" the delimiter has 5 bytes. Of 100 buffered bytes without a match, 96 are
    // handed over and the last 4 are held back, since they may be the start of a delimiter that
    // the next chunk completes.
    if (idx == std::string_view::npos) {
      // Everything but a possible beginning of the delimiter is part data.
      const std::size_t safe = data.size() >= dl ? data.size() - (dl - 1) : 0;
      if (safe > pos_) {
        if (cb_.on_part_data) cb_.on_part_data(data.substr(pos_, safe - pos_));
        pos_ = safe;
      }
      return false;
    }
    // A delimiter counts only when followed by blank, line end or "--".
    int verdict = 0;  // 0: need more bytes, 1: delimiter, -1: data
    if (idx + dl < data.size()) {
      const char c = data[idx + dl];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        verdict = 1;
      } else if (c == '-') {
        // A single "-" at the end of the buffer leaves the verdict open until the next byte
        // arrives.
        if (idx + dl + 1 < data.size()) verdict = data[idx + dl + 1] == '-' ? 1 : -1;
      } else {
        verdict = -1;
      }
    }
    if (verdict == -1) {
      // pos_ stays put, so the bytes that looked like a delimiter are later handed over as part
      // data.
      from = idx + 1;
      continue;
    }
    // The data before the match is certain even when the verdict is open. Moving pos_ to idx keeps
    // it from being reported twice, and the possible delimiter is examined again with more bytes.
    // The view points into buf_, so a callback must copy what it wants to keep.
    if (idx > pos_ && cb_.on_part_data) cb_.on_part_data(data.substr(pos_, idx - pos_));
    pos_ = idx;
    if (verdict == 0) return false;
    pos_ = idx + dl;
    state_ = State::kAfterDelimiter;
    return true;
  }
}

}  // namespace platform::http
