// Small HTTP helpers that do not depend on the server: reason phrases, the HTTP date form,
// plain-text error answers and redirects as a Go-built peer expects them. Stateless and safe
// to call from any thread; the writer functions throw what ResponseWriter::Write throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace platform::http {

class Request;

// Standard reason phrase of an HTTP status ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the given instant (UTC).
std::string HttpDate(std::chrono::system_clock::time_point t);

// text with &, <, >, " and ' as HTML character references, for text inside markup.
std::string HtmlEscape(std::string_view text);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

// Answers status with text + "\n" as the body, Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff".
void Error(ResponseWriter& w, std::string_view text, int status);

// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w);

// Sends a redirect to location with the status (301, 302, ...). For GET and HEAD a short
// HTML body names the target, as browsers expect.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace platform::http
