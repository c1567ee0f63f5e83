// The gzip hook of endpoints that enable it: for a GET whose Accept-Encoding mentions gzip,
// the response body is compressed (zlib, gzip wrapping) through a compressor taken from a
// process-wide pool, and Content-Encoding is set to "gzip".
//
// A gzResponseWriter belongs to one request; the pool is safe for concurrent use. Writes
// throw what the wrapped writer throws. Finish (the hook's finisher) never throws: a failure
// to flush or close is written to standard error.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tiller::api {

class gzCompressor;

class gzResponseWriter final : public platform::http::ResponseWriter {
 public:
  gzResponseWriter(std::unique_ptr<gzCompressor> z, platform::http::ResponseWriter& w);
  ~gzResponseWriter() override;
  gzResponseWriter(const gzResponseWriter&) = delete;
  gzResponseWriter& operator=(const gzResponseWriter&) = delete;

  platform::http::Header& Headers() override { return w_.Headers(); }
  // Removes Content-Length (the compressed length differs) and passes the code on.
  void WriteHeader(int code) override;
  // Compresses non-empty data; an empty write goes straight to the wrapped writer.
  void Write(std::string_view bytes) override;
  bool WroteHeader() const override { return w_.WroteHeader(); }
  int Status() const override { return w_.Status(); }
  platform::http::ResponseWriter* Unwrap() override { return &w_; }

  // Flushes and closes the compressed stream and returns the compressor to the pool.
  void Finish();

 private:
  std::unique_ptr<gzCompressor> z_;
  platform::http::ResponseWriter& w_;
};

// The hook type: a compressing writer for the request, or null to leave w unchanged.
using gzio = std::function<std::unique_ptr<gzResponseWriter>(platform::http::ResponseWriter&,
                                                             const platform::http::Request&)>;

// The hook EnableGZIP installs.
std::unique_ptr<gzResponseWriter> GzipHook(platform::http::ResponseWriter& w,
                                           const platform::http::Request& r);

// The compression level of new compressors (zlib's default level unless set). Start-up only.
void SetGzipLevel(int level);

}  // namespace tiller::api
