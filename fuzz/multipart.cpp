// The multipart stream parser as the form decoding feeds it: the first line of the input is
// the boundary, the first byte after it sets the chunk size, the rest is the body. The same
// body then goes through Request::ParseMultipartForm with a small memory limit.
#include "platform/http/multipart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = platform::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const std::string boundary(in.substr(0, nl));
  const std::size_t chunk = static_cast<unsigned char>(in[nl + 1]) % 64 + 1;
  const std::string_view body = in.substr(nl + 2);

  bool open = false;
  std::size_t parts = 0;
  http::MultipartParser::Callbacks cb;
  cb.on_part_begin = [&](const http::PartHead& h) {
    if (open || h.filename.find('/') != std::string::npos) std::abort();
    open = true;
    ++parts;
  };
  cb.on_part_data = [&](std::string_view) {
    if (!open) std::abort();
  };
  cb.on_part_end = [&] {
    if (!open) std::abort();
    open = false;
  };
  try {
    http::MultipartParser p(boundary, cb);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      p.Feed(body.substr(at, std::min(chunk, body.size() - at)));
    }
    p.Finish();
    if (!p.Done() || open) std::abort();
  } catch (const http::MultipartError&) {
  }
  if (parts > http::MultipartParser::kMaxParts) std::abort();

  http::Request r;
  r.method = "POST";
  (void)r.SetTarget("/up?q=1");
  r.header.Set("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
  r.body = http::StringBody(std::string(body));
  try {
    r.ParseMultipartForm(256);
    (void)r.Form();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
