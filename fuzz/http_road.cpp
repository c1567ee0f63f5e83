// Raw request bytes through the server's HTTP parser (Beast, with the server's head limit) and
// the server's conversion into a Request, then the multiplexer and the request road of
// declared endpoints: admission, language, query, form, cookie, header, JSON and multipart
// collection and the validation of typed parameters. Only the socket is left out.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "tiller/api/api.h"
#include "tiller/lang.h"
#include "tiller/param/param.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::Request;

platform::http::Mux& Road() {
  static platform::http::Mux* mux = [] {
    tiller::InitLanguages();
    // The declared actions raise nothing, so a failure the road caught is a fault on its way.
    tiller::WithPanicLogger([](const std::string& text, const std::vector<std::string>&) {
      std::fprintf(stderr, "road panic: %s\n", text.c_str());
      std::abort();
    });
    auto* m = new platform::http::Mux;
    const auto echo = [](tiller::arg::Args& bag, platform::http::ResponseWriter&,
                         Request&) -> tiller::ActionResult {
      return tiller::Reply(200).WithData(bag.String());
    };
    namespace param = tiller::param;
    tiller::Register(
        tiller::api::New("/fuzz/road/{id}/{rest...}")
            ->EnableGZIP()
            ->WithHandlers(tiller::handler::GET()
                               ->WithParams(param::New<std::int64_t>("n")->WithDefault(7),
                                            param::New<bool>("flag"), param::New<std::string>("id"))
                               ->WithActions(echo),
                           tiller::handler::New("POST")
                               ->WithParams(param::New<std::string>("name")->IsRequired(),
                                            param::New<std::int64_t>("size"))
                               ->WithActions(echo),
                           tiller::handler::New("*")->WithActions(echo)),
        {m});
    tiller::Register(tiller::api::New("/fuzz/raw")
                         ->WithRawJSONBody()
                         ->WithHandlers(tiller::handler::New("PUT")->WithActions(echo)),
                     {m});
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::http::Mux& mux = Road();

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || used == 0) break;
    in.remove_prefix(used);
  }
  if (!ec && !parser.is_done() && parser.is_header_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  // As the server builds the request of a parsed head.
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  const bool http10 = msg.version() < 11;
  req.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = "192.0.2.1:1234";
  std::size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      req.host = std::string(f.value());
      continue;
    }
    req.header.AddCanonical(platform::http::Header::Canonical(f.name_string()),
                            std::string(f.value()));
  }
  if (!req.SetTarget(msg.target()) || hosts > 1 || (hosts == 0 && !http10)) return 0;
  if (auto cl = parser.content_length()) {
    req.content_length = static_cast<std::int64_t>(*cl);
  } else {
    req.content_length = parser.chunked() ? -1 : 0;
  }
  req.body = platform::http::StringBody(msg.body());

  platform::http::Recorder w;
  mux.ServeHTTP(w, req);
  // For looking at what a reproducer is answered.
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%d %s\n", w.Code(), w.Body().c_str());
  return 0;
}
