// The encrypted stream in which network configurations and device certificates leave the
// service, for the devices of a network to decrypt with firmware that cannot change:
//
//   header (4)  "SO%02X" of the key version when the key comes from the key table, "SOGK"
//               when the caller supplies the key
//   IV (16)     fresh random bytes for every stream
//   data (n)    the plaintext in AES-OFB under the key (16, 24 or 32 bytes: AES-128/192/256)
//   MAC (16)    HMAC-MD5 of the plaintext, keyed with MD5 of the AES key
//
// The MAC covers the plaintext only, not the header or the IV: that is what the devices
// check, so it stays so. The writers stream: a failure during the copy leaves a partial
// stream in the destination, so callers that answer a request encrypt into memory first
// (S3EncryptBytes, SOEncryptBytes) and send nothing on failure.
//
// The service's key table is StreamKeys of the `stream_key` setting, built once at start.
// Key material (the key table, caller keys) never appears in an error text or a log record.
// An EncryptReader belongs to one thread; the free functions are safe for concurrent use.
// Nothing here raises to the caller: failures come back as errors.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/md5.h"

namespace nimbus {

// One read: n bytes filled, and the end of the stream (which may come with bytes) or a
// failure.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;
  gavel::Error err;
};

// A source of bytes. Read fills at most buf.size() bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<std::uint8_t> buf) = 0;
};

// A sink of bytes: takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual gavel::Error Write(std::span<const std::uint8_t> data) = 0;
};

// Reads a byte range it does not own (which must outlive it).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit BytesReader(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}
  ReadResult Read(std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> data_;
};

// Collects everything written into a string it owns.
class StringWriter final : public Writer {
 public:
  StringWriter() = default;
  // Room for size bytes up front, when the total is known.
  explicit StringWriter(std::size_t size) { out_.reserve(size); }
  gavel::Error Write(std::span<const std::uint8_t> data) override;
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The length of the stream of n plaintext bytes: header, IV, data, MAC.
constexpr std::size_t StreamSize(std::size_t n) { return 4 + 16 + n + 16; }

// The key table: key version (0 to 255) to AES key bytes.
using KeyTable = std::map<int, std::vector<std::uint8_t>>;

// The version an empty signature names.
inline constexpr int kDefaultKeyVersion = 0;

// The table of version 0 only, from its key in hexadecimal (32, 48 or 64 digits of either
// case). Error "invalid stream key" (the digits are not echoed) otherwise.
std::pair<KeyTable, gavel::Error> StreamKeys(std::string_view hex);

// Fills the buffer with the stream's IV; false when no random bytes could be had.
using IVSource = std::function<bool(std::span<std::uint8_t>)>;

// Turns a plaintext stream into everything after the header: the IV, the ciphertext, the
// MAC. Plaintext is read straight into the caller's buffer and encrypted in place. Neither
// copyable nor movable; the inner reader must outlive it.
class EncryptReader final : public Reader {
 public:
  EncryptReader() = default;
  EncryptReader(const EncryptReader&) = delete;
  EncryptReader& operator=(const EncryptReader&) = delete;

  // Sets up the cipher for key over r and draws the IV from iv (the system's cryptographic
  // random source when empty; tests pass a fixed one). Errors: "aes: invalid key size %d"
  // for a key that is not 16, 24 or 32 bytes, "EncryptReader: failed to init iv (%v)" when
  // the random source fails.
  gavel::Error Init(Reader& r, std::span<const std::uint8_t> key, const IVSource& iv = {});

  // Yields the IV, then the ciphertext, then the MAC. The IV is delivered before any inner
  // read (split over calls when the buffer is short); each call makes at most one inner
  // read; when the inner reader ends, as much of the MAC as fits follows in the same call,
  // and the call that delivers the MAC's last byte reports the end. An inner failure is
  // "EncryptReader: %v" of its text.
  ReadResult Read(std::span<std::uint8_t> buf) override;

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };

  std::unique_ptr<HmacMd5> hm_;  // keyed with MD5 of the AES key
  Reader* r_ = nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> s_;  // the OFB key stream
  std::array<std::uint8_t, 16> iv_{};
  std::size_t ivSent_ = iv_.size();  // bytes of iv_ already delivered
  std::array<std::uint8_t, 16> mac_{};
  std::size_t macSent_ = 0;  // bytes of mac_ already delivered, once eof_
  bool eof_ = false;
};

// The key that signature names in table: "" names the default version, otherwise the text
// must be "SO" and exactly two upper-case hexadecimal digits. Errors: "KRV9: invalid
// signature '%x'" (the signature's bytes in hexadecimal), "KRV9: undefined version '%d'".
std::pair<std::vector<std::uint8_t>, gavel::Error> cryptKey(const KeyTable& table,
                                                            std::string_view signature);

// Writes the stream of src's bytes to dst, with the key that signature names in table and
// the header "SO%02X" of its version. A failure (the key's, the IV's, src's or dst's) ends
// the operation, is logged with its stack and returned; bytes already written stay written.
gavel::Error S3Encrypt(const KeyTable& table, Reader& src, Writer& dst, std::string_view signature);
// The same with the caller's key and the header "SOGK".
gavel::Error SOEncrypt(Reader& src, Writer& dst, std::span<const std::uint8_t> key);

// Whole streams in memory: the stream and none, or an empty text and the failure.
std::pair<std::string, gavel::Error> S3EncryptBytes(const KeyTable& table, std::string_view plain,
                                                    std::string_view signature);
std::pair<std::string, gavel::Error> SOEncryptBytes(std::string_view plain,
                                                    std::span<const std::uint8_t> key);

}  // namespace nimbus
