// The chunked upload handler as the server hands it a streamed request: its arguments from
// query, cookies, form fields or multipart fields, its media-type checks, and the body
// consumers (the multipart spill and the octet stream) reading through the body cap. The
// first byte sets the handler's switches and how many bytes each body read returns; then
// come requests, each the request line and header lines of an HTTP head, a blank line and
// the body.
//
// Checked: every answer is the handler's JSON object with HTTP status 200, nothing is written
// outside the queue and store directories, no spill file outlives its request, and no kept
// chunk or stored file is above its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "ferry/ferry.h"
#include "ferry/store.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// A body that arrives in pieces of at most `step` bytes and keeps the server's limit.
class Pieces final : public http::BodyReader {
 public:
  Pieces(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t Read(char* buf, std::size_t n) override {
    n = std::min({n, step_, data_.size() - at_});
    if (at_ + n > limit_) throw http::BodyTooLarge();
    data_.copy(buf, n, at_);
    at_ += n;
    return n;
  }
  void SetLimit(std::size_t limit) override { limit_ = limit; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
  std::size_t limit_ = 1 << 20;  // the server's default for requests
};

constexpr std::int64_t kLimit = 4096;
constexpr std::int64_t kChunk = 1024;

struct Site {
  fs::path root;
  std::shared_ptr<ferry::Handler> handlers[16];
};

Site& Sites() {
  static Site* site = [] {
    auto* s = new Site;
    char tmpl[] = "/tmp/fuzz-upload-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    s->root = tmpl;
    std::atexit([] { fs::remove_all(Sites().root); });
    // Last chunks wait for the process's merge task: it runs to the end of the harness.
    ferry::MergeWorker().Start();
    for (int bits = 0; bits < 16; ++bits) {
      ferry::Config c;
      c.Queue = (s->root / std::to_string(bits) / "queue").string();
      c.Store = (s->root / std::to_string(bits) / "store").string();
      c.Limit = kLimit;
      c.Chunk = kChunk;
      c.Conns = 2;
      c.CORS = bits & 1;
      c.Iso = bits & 2;
      c.Check = bits & 4;
      c.Verify = bits & 8;
      gavel::Error err;
      ferry::HandlerOptions options;
      options.pause = [](std::chrono::milliseconds) {};
      s->handlers[bits] = ferry::NewHandler(&c, &err, options);
      if (!s->handlers[bits]) std::abort();
      s->handlers[bits]->WithLogger([](std::string_view) {});
    }
    return s;
  }();
  return *site;
}

std::string_view Line(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Serves one request of the form above; false when the text is no request.
bool Serve(ferry::Handler& handler, std::string_view in, std::size_t step) {
  const std::string_view start = Line(in);
  const std::size_t sp = start.find(' ');
  if (sp == std::string_view::npos) return false;
  http::Request r;
  r.method = std::string(start.substr(0, sp));
  if (!r.SetTarget(start.substr(sp + 1))) return false;
  r.remote_addr = "192.0.2.1:1234";
  while (!in.empty()) {
    const std::string_view h = Line(in);
    if (h.empty()) break;
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    r.header.Add(std::string(h.substr(0, colon)), std::string(v));
  }
  r.content_length = static_cast<std::int64_t>(in.size());
  r.body = std::make_unique<Pieces>(std::string(in), step);

  http::Recorder w;
  handler.ServeHTTP(w, r);
  if (w.Code() != 200) std::abort();
  if (!w.Body().empty()) {
    const platform::Json answer = platform::ParseJson(w.Body());
    if (!answer.is_object()) std::abort();
    if (!r.Query().contains("spec") && (!answer.contains("code") || !answer.contains("mesg")))
      std::abort();
  }
  return true;
}

}  // namespace

// Up to 8 requests separated by NUL bytes go to one handler in turn, so that chunks of one
// upload meet (resume queries, joins, verify confirmations); its directories start empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  if (size < 1) return 0;
  Site& site = Sites();
  const int bits = data[0] & 15;
  const std::size_t step = (data[0] >> 4) * 97 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path dir = site.root / std::to_string(bits);
  for (int n = 0; n < 8 && !in.empty(); ++n) {
    const std::size_t nul = in.find('\0');
    const bool served = Serve(*site.handlers[bits], in.substr(0, nul), step);
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    if (!served) break;
    // Only the two directories of the handler, and in its queue only work directories.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name != "queue" && name != "store") std::abort();
    }
    for (const auto& e : fs::directory_iterator(dir / "queue"))
      if (!e.is_directory()) std::abort();
    // No chunk above the chunk limit is kept, no file above the file limit stored.
    for (const auto& [sub, cap] : {std::pair{"queue", kChunk}, std::pair{"store", kLimit}})
      for (const auto& e : fs::recursive_directory_iterator(dir / sub))
        if (e.is_regular_file() && e.file_size() > static_cast<std::uintmax_t>(cap)) std::abort();
  }
  for (const auto& e : fs::directory_iterator(dir))
    for (const auto& inner : fs::directory_iterator(e.path())) fs::remove_all(inner.path());
  return 0;
}
