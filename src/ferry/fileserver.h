// Static file serving of the upload store: a request path below a prefix names a file or
// directory inside the store. Files go out with a media type taken from the name,
// Last-Modified, If-Modified-Since (304) and single byte ranges (206, 416); a directory is
// answered with its "index.html" or a listing of its entries; a name outside the store or
// missing is answered 404. Safe for concurrent use; the handler holds only its settings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/mux.h"

namespace ferry {

// Serves store under prefix (such as "/dl/"). The prefix is stripped from the decoded path
// and from the raw one; a request whose path lacks it in either form is answered 404.
platform::http::Handler FileServer(std::string store, std::string prefix);

// The media type of a file name by its extension, "application/octet-stream" when unknown.
std::string MediaTypeOf(std::string_view name);

// Parses an HTTP date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// A single byte range "bytes=first-last", "bytes=first-" or "bytes=-suffix" over a body of
// size bytes, as [first, last]. Returns none for a malformed or unsatisfiable range and sets
// *several when the header asks for more than one range (which is then served whole).
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
std::optional<ByteRange> ParseRange(std::string_view header, std::int64_t size, bool* several);

}  // namespace ferry
