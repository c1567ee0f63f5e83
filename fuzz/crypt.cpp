// The encrypted stream: the key signature (first line) looked up in a key table, then the
// stream reader over the rest as plaintext, read with buffer sizes the input picks. The
// stream must come out whole: IV, ciphertext that decrypts to the plaintext, and the MAC.
#include "nimbus/crypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"

namespace {

std::string Ofb(const std::vector<std::uint8_t>& key, const std::uint8_t* iv, std::string_view in) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ofb()
                        : key.size() == 24 ? EVP_aes_192_ofb()
                                           : EVP_aes_256_ofb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  static const nimbus::KeyTable table = [] {
    auto [t, err] = nimbus::StreamKeys("7D2E90A4C6F18B3D5E07A9C2B4F6D8107D2E90A4C6F18B3D");
    if (err) std::abort();
    t[0x2A] = std::vector<std::uint8_t>(32, 0x5C);
    return t;
  }();
  if (size < 2) return 0;
  const std::size_t step = data[0] % 40 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = in.find('\n');
  const std::string_view signature = in.substr(0, nl);
  const std::string_view plain = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  auto [key, kerr] = nimbus::cryptKey(table, signature);
  if (kerr) return 0;
  nimbus::BytesReader src(plain);
  nimbus::EncryptReader r;
  if (r.Init(src, key)) std::abort();
  std::string out;
  std::vector<std::uint8_t> buf(step);
  for (int guard = 0;; ++guard) {
    if (guard > 1 << 20) std::abort();  // a reader that never ends
    const nimbus::ReadResult got = r.Read(buf);
    if (got.err || got.n > buf.size()) std::abort();
    out.append(reinterpret_cast<const char*>(buf.data()), got.n);
    if (got.eof) break;
  }
  if (out.size() != nimbus::StreamSize(plain.size()) - 4) std::abort();
  const auto* iv = reinterpret_cast<const std::uint8_t*>(out.data());
  if (Ofb(key, iv, std::string_view(out).substr(16, plain.size())) != plain) std::abort();
  return 0;
}
