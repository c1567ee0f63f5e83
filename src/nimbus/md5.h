// MD5 and HMAC-MD5 over OpenSSL's EVP interfaces, for the key derivation and the encrypted
// stream (both fixed by what the devices compute, not chosen for strength).
//
// An HmacMd5 belongs to one thread; distinct objects are independent. Nothing here raises
// except Md5, and only when the digest is unavailable.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nimbus {

// The 16-byte MD5 digest of data. Raises when MD5 is not available.
std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> data);

// A running HMAC-MD5 whose current sum can be read without ending it. Move-only.
class HmacMd5 {
 public:
  // An empty key is valid (HMAC over a zero-length key).
  explicit HmacMd5(std::span<const std::uint8_t> key);
  // False when the MAC could not be set up; the other methods then fail.
  bool ok() const { return ctx_ != nullptr; }
  bool Write(std::span<const std::uint8_t> data);
  // Appends the sum of everything written so far; finalises a copy, so writing goes on.
  bool AppendSum(std::vector<std::uint8_t>& out) const;
  // The same into a fixed array.
  bool Sum(std::array<std::uint8_t, 16>& out) const;

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
};

}  // namespace nimbus
