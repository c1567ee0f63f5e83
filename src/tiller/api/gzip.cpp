/*
 * Compresses response bodies on their way to a wrapped writer and recycles the zlib state through
 * a process-wide pool guarded by a mutex. GzipHook decides per request and takes a compressor;
 * gzResponseWriter feeds it the body, and output reaches the wrapped writer in 16 KiB blocks as
 * the buffer fills. Finish must follow the last write, since it sends the buffered remainder and
 * the gzip trailer; a writer destroyed without it drops them and just returns its compressor.
 */
#include "tiller/api/gzip.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tiller/internal/reply.h"

namespace tiller::api {

namespace {

std::atomic<int> gz_level{Z_DEFAULT_COMPRESSION};

}  // namespace

// A deflate stream with gzip wrapping and an output buffer; reset between requests.
class gzCompressor {
 public:
  gzCompressor() {
    // Window bits 15 + 16: the gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs_, gz_level.load(), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("gzip: cannot initialise the compressor");
  }
  ~gzCompressor() { deflateEnd(&zs_); }
  gzCompressor(const gzCompressor&) = delete;
  gzCompressor& operator=(const gzCompressor&) = delete;

  // Compresses data; full output buffers go to w.
  void Write(std::string_view data, platform::http::ResponseWriter& w) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    Run(Z_NO_FLUSH, w);
  }
  // Z_SYNC_FLUSH or Z_FINISH; everything produced goes to w.
  void Drain(int flush, platform::http::ResponseWriter& w) {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    Run(flush, w);
    if (used_ > 0) {
      const std::size_t n = used_;
      // Cleared before the write, so that if w.Write throws, the second drain in Finish does not
      // send the same bytes again.
      used_ = 0;
      w.Write(std::string_view(out_, n));
    }
  }
  // Keeps the memory and the level the stream was created with, so a later SetGzipLevel does not
  // reach pooled compressors.
  void Reset() {
    deflateReset(&zs_);
    used_ = 0;
  }

 private:
  // Appends after the used_ bytes already held: with 16000 used, 384 are offered, and if deflate
  // leaves 84 of them, used_ becomes 16300. A full buffer is sent and deflate called again, as
  // more output may be pending.
  void Run(int flush, platform::http::ResponseWriter& w) {
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_ + used_);
      zs_.avail_out = static_cast<uInt>(sizeof out_ - used_);
      const int rc = deflate(&zs_, flush);
      used_ = sizeof out_ - zs_.avail_out;
      // Z_BUF_ERROR only means that no progress was possible, which is no failure here.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: stream error");
      if (used_ == sizeof out_) {
        used_ = 0;
        w.Write(std::string_view(out_, sizeof out_));
        continue;
      }
      // Output space is left, so deflate has consumed all input and finished the flush.
      if (zs_.avail_in == 0) return;
    }
  }

  z_stream zs_{};
  std::size_t used_ = 0;
  char out_[16 * 1024];
};

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<gzCompressor>> free;
};
Pool& ThePool() {
  static Pool p;
  return p;
}
constexpr std::size_t kMaxPooled = 64;

std::unique_ptr<gzCompressor> Take() {
  Pool& p = ThePool();
  {
    const std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      auto z = std::move(p.free.back());
      p.free.pop_back();
      return z;
    }
  }
  // Built outside the lock, so that zlib's allocation does not hold up other requests.
  return std::make_unique<gzCompressor>();
}

void Give(std::unique_ptr<gzCompressor> z) {
  z->Reset();
  Pool& p = ThePool();
  const std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(z));
}

}  // namespace

gzResponseWriter::gzResponseWriter(std::unique_ptr<gzCompressor> z,
                                   platform::http::ResponseWriter& w)
    : z_(std::move(z)), w_(w) {}

gzResponseWriter::~gzResponseWriter() {
  if (z_) Give(std::move(z_));
}

void gzResponseWriter::WriteHeader(int code) {
  w_.Headers().Del("Content-Length");
  w_.WriteHeader(code);
}

void gzResponseWriter::Write(std::string_view bytes) {
  if (bytes.empty()) {
    w_.Write(bytes);
    return;
  }
  // Goes through this class's WriteHeader, so that Content-Length is gone before the head is sent.
  if (!w_.WroteHeader()) WriteHeader(200);
  z_->Write(bytes, w_);
}

void gzResponseWriter::Finish() {
  // z_ is null once Finish has run, so a repeated call does nothing and the destructor does not
  // return the compressor twice.
  if (!z_) return;
  try {
    z_->Drain(Z_SYNC_FLUSH, w_);
  } catch (const std::exception& e) {
    internal::StderrLine("tiller.api.gz.Flush():", e.what());
  }
  try {
    z_->Drain(Z_FINISH, w_);
  } catch (const std::exception& e) {
    internal::StderrLine("tiller.api.gz.Close():", e.what());
  }
  Give(std::move(z_));
}

std::unique_ptr<gzResponseWriter> GzipHook(platform::http::ResponseWriter& w,
                                           const platform::http::Request& r) {
  if (r.method != "GET") return nullptr;
  bool gzip = false;
  for (const std::string& v : r.header.Values("Accept-Encoding")) {
    if (v.find("gzip") != std::string::npos) gzip = true;
  }
  if (!gzip) return nullptr;
  // Take comes before the header is set: if it throws, the response is not left labelled as gzip.
  auto out = std::make_unique<gzResponseWriter>(Take(), w);
  w.Headers().Set("Content-Encoding", "gzip");
  return out;
}

void SetGzipLevel(int level) { gz_level.store(level); }

}  // namespace tiller::api
