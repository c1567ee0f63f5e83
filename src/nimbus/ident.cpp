#include "nimbus/ident.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/crc.hpp>
#include <memory>

#include "base/printf/printf.h"

namespace nimbus {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacFree>;

// A running HMAC-MD5 whose current sum can be read without ending it.
class RunningHmac {
 public:
  explicit RunningHmac(std::span<const std::uint8_t> key) {
    MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) return;
    ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx_) return;
    char digest[] = "MD5";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A non-null pointer with length 0 is an empty key (null would mean "keep the old one").
    static const unsigned char kNone = 0;
    if (EVP_MAC_init(ctx_.get(), key.empty() ? &kNone : key.data(), key.size(), params) != 1)
      ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  bool Write(std::span<const std::uint8_t> data) {
    return EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Appends the sum of everything written so far; finalises a copy, so writing goes on.
  bool AppendSum(std::vector<std::uint8_t>& out) {
    const MacCtxPtr copy(EVP_MAC_CTX_dup(ctx_.get()));
    unsigned char sum[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    if (!copy || EVP_MAC_final(copy.get(), sum, &n, sizeof sum) != 1 || n != 16) return false;
    out.insert(out.end(), sum, sum + n);
    return true;
  }

 private:
  MacCtxPtr ctx_;
};

gavel::Error LengthError(std::size_t n) {
  return gavel::Error(
      platform::Sprintf("IDManager.Load: length of ID must be 16 (got %d bytes)", n));
}

}  // namespace

std::size_t prng::Read(std::span<std::uint8_t> buf) {
  for (std::uint8_t& b : buf) {
    x_ = x_ * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x_ >> 23);
  }
  return buf.size();
}

std::pair<Ident, gavel::Error> IDManager::Load(std::string_view hex, Values prop) const {
  std::vector<std::uint8_t> id;
  if (!HexDecode(hex, id))
    return {Ident{},
            gavel::Error(platform::Sprintf("IDManager.Load: '%s' is not a valid hex string", hex))};
  if (id.size() != kIDSize) return {Ident{}, LengthError(id.size())};
  return initalize(id, std::move(prop));
}

std::pair<Ident, gavel::Error> IDManager::initalize(std::span<const std::uint8_t> id,
                                                    Values prop) const {
  auto [key, err] = fingerPrint(id);
  if (err) return {Ident{}, err};
  return {Ident{std::move(prop), std::move(key), {id.begin(), id.end()}}, gavel::Error()};
}

std::pair<std::vector<std::uint8_t>, gavel::Error> IDManager::fingerPrint(
    std::span<const std::uint8_t> id) const {
  if (id.size() != kIDSize) return {{}, LengthError(id.size())};
  const unsigned slot = id[0];
  const auto it = keys_.find(id[0]);
  if (it == keys_.end() || it->second.empty())
    return {{}, gavel::Error(platform::Sprintf("unknown UUID slot %d", slot))};

  std::vector<std::uint8_t> master;
  const std::string_view text = it->second;
  if (text.starts_with("0x")) {
    if (!HexDecode(text.substr(2), master))
      return {{}, gavel::Error(platform::Sprintf("invalid key for slot %d", slot))};
  } else {
    master.assign(text.begin(), text.end());
  }

  boost::crc_optimal<64, 0x1B, ~0ULL, ~0ULL, true, true> crc;
  crc.process_bytes(master.data(), master.size());
  prng gen(crc.checksum());

  RunningHmac mac(master);
  std::vector<std::uint8_t> out;
  out.reserve(kKeySize);
  if (!mac.ok() || !mac.Write(id) || !mac.AppendSum(out))
    return {{}, gavel::Error("IDManager: HMAC-MD5 is not available")};
  std::array<std::uint8_t, 16> block;
  while (out.size() < kKeySize) {
    gen.Read(block);
    if (!mac.Write(block) || !mac.AppendSum(out))
      return {{}, gavel::Error("IDManager: HMAC-MD5 is not available")};
  }
  return {std::move(out), gavel::Error()};
}

std::array<std::uint8_t, 16> NetworkUUID(std::string_view name, std::uint8_t slot) {
  std::array<std::uint8_t, 16> id{};
  unsigned int n = 0;
  const bool ok = EVP_Digest(name.data(), name.size(), id.data(), &n, EVP_md5(), nullptr) == 1;
  gavel::Assert(ok && n == id.size(), "MD5 is not available");
  id[0] = slot;
  return id;
}

}  // namespace nimbus
