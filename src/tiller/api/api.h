// The endpoint record: one URL path with one handler per HTTP verb ("*" for every other
// verb), and its ServeHTTP, the request road: CORS, choice of handler, admission by address
// and rate, trace, language, gzip, collection and validation of the request's values into
// the argument bag, the global and per-handler actions, and the recovery that answers
// whatever was raised on the way.
//
// A record is built once during initialisation (New and the With* calls, which return the
// record) and only read afterwards, except the one-time default of the CORS handler at the
// first request (under a once-flag): any number of requests may run the road at once.
// ServeHTTP does not throw for failures inside the road; only a failure while answering a
// failure (a broken connection) can leave it, and platform::http::BodyTooLarge, raised by a
// body read past its bound anywhere on the road, which it lets through (after the trace has
// its end, as a raw 413) for the server to answer 413.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "tiller/api/gzip.h"
#include "tiller/arg/args.h"
#include "tiller/cors/cors.h"
#include "tiller/handler/handler.h"
#include "tiller/tiller.h"
#include "tiller/trace.h"

namespace tiller::api {

class API;
using APIPtr = std::shared_ptr<API>;

class API final : public tiller::API, public std::enable_shared_from_this<API> {
 public:
  // Use New.
  explicit API(std::string endpoint);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  template <typename... H>
  APIPtr WithHandlers(H... handlers) {
    return WithHandlerList({handler::HandlerPtr(std::move(handlers))...});
  }
  // Stores each handler under its verb; a later one replaces an earlier one.
  APIPtr WithHandlerList(std::vector<handler::HandlerPtr> handlers);
  APIPtr EnableGZIP();
  APIPtr WithCORSHandler(cors::Handler handler);
  APIPtr WithRawJSONBody(bool raw = true);

  const std::string& Endpoint() const override { return endPoint_; }
  const std::vector<std::string>& PathArgs() const { return pathArgs_; }
  const std::map<std::string, handler::HandlerPtr, std::less<>>& Handlers() const {
    return handlers_;
  }
  std::vector<ApiSpec> Spec(const platform::Printer* printer) const override;
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;

  // Collects the request's values (headers, cookies, body, query, path) and validates them
  // into bag; returns the reply to send instead of running the actions (400 or 500), or none.
  // A body past its bound raises platform::http::BodyTooLarge.
  std::optional<Reply> parseArgs(platform::http::Request& r, const handler::Handler& h,
                                 arg::Args& bag) const;

 private:
  // Steps after the recovery is armed: global actions, parseArgs, Exec.
  std::optional<Reply> Run(const handler::Handler& h, arg::Args& bag,
                           platform::http::ResponseWriter& w, platform::http::Request& r,
                           const platform::Printer& printer, TraceContext* trace) const;
  void AnswerHead(platform::http::ResponseWriter& w) const;

  cors::Handler corsProc_;
  gzio gzWriter_;
  std::map<std::string, handler::HandlerPtr, std::less<>> handlers_;
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::once_flag init_;
  bool rawJSON_ = false;
};

// A new endpoint record for the path ("/" put in front when missing) with no handlers; the
// names of its segments "{name}" and "{name...}" become its path arguments, in order.
APIPtr New(std::string_view endpoint);

}  // namespace tiller::api
