/*
 * Reads one chunk request, hands it to the chunk store and answers with a JSON reply. ServeHTTP
 * answers settings queries and preflights itself, caps the body and calls Run; Run collects the
 * arguments through ReadArgs, applies the hook, the name checks and the rate control, and passes
 * the result to store_.Recv. Refusals travel as RaisedReply exceptions, which ServeHTTP turns into
 * replies along with other failures. The cap has to be in place before Run, because ReadArgs may
 * already read the body. Per-request state lives on the stack; the handler's configuration and
 * hooks are only read while serving.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text/ascii.h"
#include "ferry/ferry.h"
#include "ferry/limit.h"
#include "platform/http/multipart.h"
#include "tiller/param/convert.h"

namespace ferry {
namespace {

using platform::Json;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Values;

// Form fields of a multipart body may take this much memory in all.
constexpr std::size_t kFieldBytes = 8192 + (10 << 20);
constexpr std::size_t kReadStep = 256 * 1024;

// Leaves the reply's data empty; the exception carries the reply up to ServeHTTP, so callers need
// no error return.
[[noreturn]] void Refuse(int code, std::string mesg) { throw RaisedReply(Reply{code, mesg, {}}); }

// The media type of a Content-Type value, lower-cased, and its parameters; "" and the
// parser's error text when it is missing or malformed.
std::string MediaType(std::string_view value, std::string* type,
                      std::vector<std::pair<std::string, std::string>>* params) {
  if (value.find_first_not_of(" \t") == std::string_view::npos) return "mime: no media type";
  if (!platform::http::ParseHeaderParams(value, type, params) || type->empty())
    return "mime: invalid media parameter";
  const auto slash = type->find('/');
  if (slash == std::string::npos) return "mime: expected slash after first token";
  // Refuses a type with an empty half, such as "/plain" or "text/".
  if (slash == 0 || slash + 1 == type->size()) return "mime: expected token after slash";
  return "";
}

// The multipart body: text fields into form, the first file part named "file" to a spill
// file in dir; returns how many file parts named "file" there were. Other file parts are
// read and dropped.
int ReadMultipart(Request& r, const std::string& boundary, const std::string& dir, Values* form,
                  Spill* spill, std::string* filename) {
  if (boundary.empty()) throw std::runtime_error("no multipart boundary param in Content-Type");
  enum class Into { kNothing, kField, kSpill };
  // Says where the data of the current part goes. on_part_begin sets it, on_part_data acts on it,
  // and on_part_end stores the result and resets it.
  Into into = Into::kNothing;
  int files = 0;
  // Counts over all text fields together, so many small fields meet the same bound as one large
  // field. File data is not counted here.
  std::size_t field_bytes = 0;
  std::string field_name, field_value;
  std::unique_ptr<SpillWriter> writer;
  platform::http::MultipartParser::Callbacks cb;
  cb.on_part_begin = [&](const platform::http::PartHead& head) {
    // A part without a file name is a text field even when it is called "file", so it does not
    // raise the file count.
    if (head.filename.empty()) {
      into = Into::kField;
      field_name = head.name;
      field_value.clear();
      return;
    }
    into = Into::kNothing;
    if (head.name != "file") return;
    // A second "file" part is counted but its data is dropped; ReadArgs refuses the request once
    // the count is known.
    if (++files == 1) {
      *filename = head.filename;
      writer = std::make_unique<SpillWriter>(dir);
      into = Into::kSpill;
    }
  };
  cb.on_part_data = [&](std::string_view data) {
    if (into == Into::kSpill) {
      writer->Write(data);
    } else if (into == Into::kField) {
      field_bytes += data.size();
      if (field_bytes > kFieldBytes)
        throw platform::http::MultipartError("multipart: message too large");
      field_value.append(data);
    }
  };
  cb.on_part_end = [&] {
    // Repeated fields append, so a name can hold several values. The moved-from buffer is cleared
    // when the next field begins.
    if (into == Into::kField) (*form)[field_name].push_back(std::move(field_value));
    if (into == Into::kSpill) *spill = writer->Finish();
    into = Into::kNothing;
  };
  platform::http::MultipartParser parser(boundary, std::move(cb));
  std::vector<char> buf(kReadStep);
  // Reads on to the end of the body even when the parser is done, so data after the closing
  // boundary is consumed and ignored.
  while (const std::size_t n = r.body->Read(buf.data(), buf.size())) {
    if (!parser.Done()) parser.Feed(std::string_view(buf.data(), n));
  }
  parser.Finish();
  return files;
}

// Keeps "absent" apart from "present but empty": a key without values gives none, while "name="
// gives an empty string.
std::optional<std::string> First(const Values& vals, const std::string& key) {
  auto it = vals.find(key);
  if (it == vals.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

void Replace(Values& into, const Values& from) {
  // Replaces the whole list of a key and does not append, so the source merged last wins. With
  // idx=1 in a cookie, 2 in the form and 3 in the query, First returns 3.
  for (const auto& [k, v] : from) into[k] = v;
}

// An integer argument: its default when absent, else a decimal that must reach min.
std::int64_t IntArg(const Values& vals, const std::string& key, std::int64_t def, std::int64_t min,
                    std::string_view refusal) {
  const auto text = First(vals, key);
  // Only a missing key gets the default; a value that is present goes through the parser even when
  // it is empty.
  if (!text) return def;
  std::int64_t n = 0;
  if (const gavel::Error err = tiller::param::ParseDecimal(*text, n)) {
    Json data = Json::object();
    data["err"] = err.Text();
    data["key"] = key;
    data["val"] = *text;
    throw RaisedReply(Reply{400, "not a valid integer", std::move(data)});
  }
  // The refusal text is a format that takes the number: cnt=0 gives "'cnt' must be positive, given
  // '0'".
  if (n < min) Refuse(400, platform::Sprintf(refusal, n));
  return n;
}

std::string StackText(const std::exception_ptr& ex) {
  std::vector<std::string> lines;
  // Prefers the place where the error was raised; without one, the trace is taken here, while the
  // failure is being handled.
  if (const auto point = gavel::ErrorOf(ex).RaisePoint()) {
    lines = point->Lines();
  } else {
    lines = gavel::Trace();
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Lowers a token's running count when the request ends.
class Admission {
 public:
  // The empty state owns nothing, and its destructor does nothing. The other constructor expects
  // that Add has already succeeded for the token.
  Admission() = default;
  Admission(RateCtl* rate, std::string token) : rate_(rate), token_(std::move(token)) {}
  ~Admission() {
    if (rate_) rate_->Del(token_);
  }
  // Swaps instead of copying, so the temporary leaves with the empty state and the count is
  // lowered once, by the object that stays.
  Admission& operator=(Admission&& o) noexcept {
    std::swap(rate_, o.rate_);
    std::swap(token_, o.token_);
    return *this;
  }

 private:
  RateCtl* rate_ = nullptr;
  std::string token_;
};

}  // namespace

std::string Reply::Error() const { return platform::Sprintf("HTTP/%d %s", code, mesg); }

void Reply::Emit(ResponseWriter& w) const {
  Json obj = Json::object();
  if (data) obj["data"] = *data;
  obj["mesg"] = mesg;
  obj["code"] = code;
  w.Headers().Set("Content-Type", "application/json");
  w.Write(platform::WriteJson(obj, platform::JsonStyle{-1, true, true}));
}

Config DefaultConfig() {
  const char* env = std::getenv("TMPDIR");
  const std::string tmp = env && *env ? env : "/tmp";
  Config c;
  c.Store = (std::filesystem::path(tmp) / "ferry").string();
  // The queue lies inside the store, but as a directory, which SweepStore skips.
  c.Queue = (std::filesystem::path(tmp) / "ferry" / "queue").string();
  // Chunk stays 0, so BodyCap takes this limit: 1048576 + 2048 = 1050624 bytes. Conns also stays
  // 0, which means no rate control.
  c.Limit = 1048576;
  c.CORS = true;
  return c;
}

// The store's log function calls Logf through this handler, so a sink set later by WithLogger
// serves the store too. It holds a bare pointer, which stays valid because the handler can be
// neither copied nor moved. cfg_ is declared before store_ and is therefore ready when store_ is
// built from it.
Handler::Handler(Config cfg, HandlerOptions options)
    : cfg_(std::move(cfg)),
      store_(
          cfg_, [this](const std::string& text) { Logf("%s", text); }, std::move(options.pause)) {
  log_ = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  if (cfg_.Conns > 0) rate_ = std::make_unique<RateCtl>(cfg_.Conns, std::move(options.clock));
}

void Handler::WithLogger(std::function<void(std::string_view)> sink) { log_ = std::move(sink); }

std::shared_ptr<Handler> NewHandler(const Config* cfg, gavel::Error* err, HandlerOptions options) {
  Config c = cfg ? *cfg : DefaultConfig();
  for (const std::string* dir : {&c.Queue, &c.Store}) {
    if (dir->empty()) {
      *err = gavel::Error("ferry: the queue and store directories must be named");
      return nullptr;
    }
    std::error_code ec;
    // Directories that already exist are no error, so a restart over the same paths works.
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      *err = gavel::Error(platform::Sprintf("mkdir %s: %s", *dir, ec.message()));
      return nullptr;
    }
  }
  *err = {};
  // The constructor is private, which rules out make_shared. The handler must live in a shared_ptr
  // because AsHandler calls shared_from_this.
  return std::shared_ptr<Handler>(new Handler(std::move(c), std::move(options)));
}

platform::http::Handler Handler::AsHandler() const {
  std::shared_ptr<const Handler> self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

UploadArgs Handler::ReadArgs(Request& r) const {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (std::string e = MediaType(r.header.Get("Content-Type"), &type, &params); !e.empty())
    Refuse(400, std::move(e));
  Values vals;
  // Cookies go in first and so have the lowest rank: form fields replace them, and query values
  // replace both.
  for (const auto& c : r.Cookies()) vals[c.name].push_back(c.value);
  UploadArgs a;
  std::string filename;
  try {
    if (type == "multipart/form-data") {
      std::string boundary;
      for (const auto& [k, v] : params)
        if (k == "boundary") boundary = v;
      Values form;
      const int files = ReadMultipart(r, boundary, cfg_.Queue, &form, &a.file.spill, &filename);
      if (files > 1) Refuse(400, "invalid multipart form (file header count not 1)");
      if (files == 0) Refuse(400, "invalid multipart form (no matching file component)");
      a.file.kind = ChunkSource::Kind::kSpill;
      Replace(vals, form);
      Replace(vals, r.Query());
    } else if (type == "application/octet-stream") {
      Replace(vals, r.Query());
      a.file.kind = ChunkSource::Kind::kBody;
      // Nothing is read from an octet stream here; the body is pulled when the source is read. The
      // function refers to r, so the arguments must not outlive the request.
      a.file.read = [&r](char* buf, std::size_t n) { return r.body->Read(buf, n); };
    } else {
      Replace(vals, r.Form());
      Replace(vals, r.Query());
      // Without a "file" field the source keeps its default kind.
      if (auto text = First(vals, "file")) {
        a.file.kind = ChunkSource::Kind::kText;
        a.file.text = std::move(*text);
      }
    }
  } catch (const ReadLimitExceeded& e) {
    Refuse(413, e.what());
  } catch (const platform::http::BodyTooLarge& e) {
    Refuse(413, e.what());
  }
  a.name = First(vals, "name").value_or("");
  // The file name of the multipart part serves as a fallback when "name" is missing or empty.
  if (a.name.empty()) a.name = filename;
  if (a.name.empty()) Refuse(400, "missing 'name'");
  // The defaults describe an upload made of a single chunk: number 1 of 1.
  a.cnt = IntArg(vals, "cnt", 1, 1, "'cnt' must be positive, given '%d'");
  a.idx = IntArg(vals, "idx", 1, 1, "'idx' must be positive, given '%d'");
  a.size = IntArg(vals, "size", 0, 0, "'size' must not be negative, given '%d'");
  a.md5 = platform::text::AsciiLower(First(vals, "md5").value_or(""));
  if (cfg_.Check && a.md5.empty()) Refuse(400, "missing 'md5'");
  return a;
}

Reply Handler::Run(Request& r, std::string token, std::string* stored_name) const {
  UploadArgs a = ReadArgs(r);
  // Refers to token and does not copy it, so a later call sees a changed token. With Iso set, the
  // token "t1" and the name "a.bin" give "t1/a.bin". The first call lets the after hook see a name
  // when the request is refused; the second follows the final token.
  auto stored = [&] { return cfg_.Iso && !token.empty() ? token + "/" + a.name : a.name; };
  *stored_name = stored();
  if (auth_) {
    if (const gavel::Error e = auth_(token, r)) return Reply{403, e.Text(), {}};
  }
  // Derived from the client address and the file name, so later chunks of the same file from the
  // same address reach the same token without sending one.
  if (token.empty()) token = TextMd5(platform::Sprintf("%s:%s", r.RemoteIp(), a.name));
  if (!IsComponent(a.name)) Refuse(400, "invalid 'name': not a single path component");
  // Checked after the hook, which may have replaced the token.
  if (!IsComponent(token)) Refuse(400, "invalid token 't': not a single path component");
  *stored_name = stored();
  a.token = token;
  // Declared outside the block so that the count stays raised until Recv has returned. A refused
  // request never fills it and so lowers nothing.
  Admission admitted;
  if (rate_) {
    if (!rate_->Add(token)) return Reply{429, "rate control: too many requests", {}};
    admitted = Admission(rate_.get(), token);
  }
  const Result res = store_.Recv(a);
  switch (res.code) {
    case 100:
      return Reply{100, "awaiting next chunk", Json(res.text)};
    case 200:
      return Reply{200, "file uploaded successfully", Json("")};
    case 500:
      return Reply{500, "internal server error", Json(res.text)};
    default:
      return Reply{res.code, res.text, {}};
  }
}

void Handler::ServeHTTP(ResponseWriter& w, Request& r) const {
  const Values& query = r.Query();
  // Answered before the CORS headers, the body and the hooks; the mere presence of the key is
  // enough.
  if (query.contains("spec")) {
    Json settings = Json::object();
    settings["check"] = cfg_.Check;
    settings["chunk"] = cfg_.Chunk;
    settings["conns"] = cfg_.Conns;
    settings["limit"] = cfg_.Limit;
    settings["verify"] = cfg_.Verify;
    w.Headers().Set("Content-Type", "application/json");
    w.Write(platform::WriteJson(settings, platform::JsonStyle{-1, true, true}));
    return;
  }
  if (cfg_.CORS) {
    w.Headers().Add("Access-Control-Allow-Origin", "*");
    w.Headers().Add("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
    w.Headers().Add("Access-Control-Allow-Headers",
                    "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
  }
  // With Chunk at 1000 the cap is 3048 bytes.
  CapBody(r, static_cast<std::size_t>(BodyCap(cfg_)));
  // Taken from the query alone; a "t" in a cookie or form field is not used.
  const std::string token = First(query, "t").value_or("");

  Reply reply;
  std::string stored_name;
  std::exception_ptr raised;
  try {
    reply = Run(r, token, &stored_name);
  } catch (...) {
    // Kept beyond the catch block because it is needed more than once below: for the reply, for
    // its stack text and for gavel::Catch.
    raised = std::current_exception();
  }

  if (raised) {
    try {
      std::rethrow_exception(raised);
    } catch (const RaisedReply& rr) {
      // A refusal keeps the code and text it was raised with; other exceptions become 500 with the
      // stack as data.
      reply = rr.reply();
    } catch (...) {
      reply = Reply{500, WithoutDirs(gavel::ErrorOf(raised).Text(), {cfg_.Queue, cfg_.Store}),
                    Json(StackText(raised))};
    }
    gavel::Catch([&] { std::rethrow_exception(raised); });
  }
  if (reply.code != 100 && reply.code != 404 && done_) {
    // Refusals and failures reach the hook as well. The stored name is empty when the arguments
    // could not be read, because Run sets it only after ReadArgs.
    std::optional<Reply> next = done_(stored_name, reply, w);
    if (!next) return;
    reply = std::move(*next);
  }
  reply.Emit(w);
}

}  // namespace ferry
