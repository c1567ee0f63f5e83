// CORS handlers: tell browsers which origins may call the API.
//
// A Handler runs first on every request of an endpoint. It only sets response headers and,
// for a preflight (method OPTIONS) from an admitted origin, sends status 204 with
// WriteHeader, so that afterwards w.WroteHeader() is true and PreflightAnswered(w, r) tells
// the request road that the exchange is over and no body may follow.
//
// Handlers are immutable once made and safe for concurrent use. The process-wide policy is
// set at start-up, before requests are served; setting and reading it are guarded, so a late
// change is safe, if unwise (endpoints take the policy once, at their first request).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::http {
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace tiller::cors {

using Handler =
    std::function<void(platform::http::ResponseWriter&, const platform::http::Request&)>;

// Admits the listed domains and all their sub-domains at any depth, compared by whole labels
// without regard to letter case. Blanks around a domain are ignored; empty ones dropped.
Handler SameOrigin(const std::vector<std::string>& domains);
// Admits every request that carries an Origin header.
Handler AllowAll();

// The process-wide policy, taken by endpoints without their own handler (empty: none).
void SetGlobalPolicy(Handler handler);
Handler GlobalPolicy();

// True when the CORS step has answered this request as a preflight: it was an OPTIONS
// request and a status has been sent. The road then stops without running a handler.
bool PreflightAnswered(const platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace tiller::cors
