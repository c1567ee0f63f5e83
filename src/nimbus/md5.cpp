/*
 * Wraps OpenSSL's one-shot digest and its MAC context. The HmacMd5 constructor keys the context,
 * Write feeds it, and Sum and AppendSum read the value so far from a duplicate. A failed setup
 * leaves the context null, which each method checks and reports as false.
 */
#include "nimbus/md5.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>

#include "gavel/gavel.h"

namespace nimbus {

std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 16> sum{};
  unsigned int n = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), sum.data(), &n, EVP_md5(), nullptr) == 1;
  // The length is checked as well as the status, so the whole array is known to be filled.
  gavel::Assert(ok && n == sum.size(), "MD5 is not available");
  return sum;
}

HmacMd5::HmacMd5(std::span<const std::uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) return;
  ctx_.reset(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (!ctx_) return;
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it means "measure the string".
  char digest[] = "MD5";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A non-null pointer with length 0 is an empty key (null would mean "keep the old one").
  static const unsigned char kNone = 0;
  if (EVP_MAC_init(ctx_.get(), key.empty() ? &kNone : key.data(), key.size(), params) != 1)
    ctx_.reset();
}

bool HmacMd5::Write(std::span<const std::uint8_t> data) {
  return ctx_ && EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1;
}

bool HmacMd5::Sum(std::array<std::uint8_t, 16>& out) const {
  if (!ctx_) return false;
  // Finalising ends a context, so the duplicate is spent and ctx_ can take further writes.
  const std::unique_ptr<EVP_MAC_CTX, Free> copy(EVP_MAC_CTX_dup(ctx_.get()));
  unsigned char sum[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  // The length must be 16 before the copy below, which would otherwise overrun or part-fill out.
  if (!copy || EVP_MAC_final(copy.get(), sum, &n, sizeof sum) != 1 || n != out.size()) return false;
  std::copy(sum, sum + n, out.begin());
  return true;
}

bool HmacMd5::AppendSum(std::vector<std::uint8_t>& out) const {
  std::array<std::uint8_t, 16> sum;
  // On failure out keeps its old contents, since nothing is appended before the sum is complete.
  if (!Sum(sum)) return false;
  out.insert(out.end(), sum.begin(), sum.end());
  return true;
}

}  // namespace nimbus
