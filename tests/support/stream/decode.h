// A decoder of the devices' encrypted stream, written for tests from the layout alone and
// sharing no code with the encoder: header (4), IV (16), AES-OFB data, HMAC-MD5 of the
// plaintext keyed with MD5 of the AES key (16). The OFB key stream is built block by block
// from raw AES (O0 = IV, Oi = AES(Oi-1)), so a wrong mode in the encoder shows.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct DecodedStream {
  std::string header;
  std::string iv;
  std::string plain;
  std::string mac;
  bool macOk = false;
};

// The parts of stream under key, or nullopt when it is shorter than 36 bytes or the key is
// not an AES key.
inline std::optional<DecodedStream> DecodeStream(std::string_view stream, std::string_view key) {
  if (stream.size() < 36) return std::nullopt;
  const EVP_CIPHER* ecb = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                          : key.size() == 32 ? EVP_aes_256_ecb()
                                             : nullptr;
  if (ecb == nullptr) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  DecodedStream d;
  d.header = std::string(stream.substr(0, 4));
  d.iv = std::string(stream.substr(4, 16));
  const std::string_view data = stream.substr(20, stream.size() - 36);
  d.mac = std::string(stream.substr(stream.size() - 16));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, ecb, k, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  unsigned char block[16];
  std::copy(d.iv.begin(), d.iv.end(), block);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) {
      int outl = 0;
      unsigned char next[16];
      EVP_EncryptUpdate(ctx, next, &outl, block, 16);
      std::copy(next, next + 16, block);
    }
    d.plain += static_cast<char>(static_cast<unsigned char>(data[i]) ^ block[i % 16]);
  }
  EVP_CIPHER_CTX_free(ctx);

  unsigned char macKey[16];
  unsigned int mdLen = 0;
  EVP_Digest(key.data(), key.size(), macKey, &mdLen, EVP_md5(), nullptr);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  const unsigned char none = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, macKey, sizeof macKey,
            d.plain.empty() ? &none : reinterpret_cast<const unsigned char*>(d.plain.data()),
            d.plain.size(), mac, sizeof mac, &macLen);
  d.macOk = std::string(reinterpret_cast<const char*>(mac), macLen) == d.mac;
  return d;
}

}  // namespace support
