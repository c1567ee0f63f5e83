// The request values the road decodes from header and target texts: the target itself,
// query and form pairs, cookies, the media type and header parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace http = platform::http;

  http::Values values;
  (void)http::ParseQuery(text, &values);

  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  (void)http::ParseHeaderParams(text, &type, &params);
  (void)http::MultipartParser::BoundaryFromContentType(text);

  http::Request r;
  r.method = "POST";
  if (r.SetTarget(text)) (void)r.Query();
  r.header.Add("Cookie", text);
  r.header.Add("Content-Type", text);
  (void)r.Cookies();
  (void)r.MediaType();

  // The same text as a form body.
  http::Request f;
  f.method = "POST";
  (void)f.SetTarget("/f?a=1");
  f.header.Set("Content-Type", "application/x-www-form-urlencoded");
  f.body = http::StringBody(std::string(text));
  try {
    (void)f.Form();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
