/*
 * Produces the encrypted stream in one pass: a key is looked up by signature or taken from the
 * caller, EncryptReader is set up over the source, and Copy pulls from it into the destination
 * behind a four-byte header. EncryptReader.Read moves through three stages, IV, ciphertext and
 * MAC, and keeps its position between calls, so the size of the caller's buffer doesn't change the
 * bytes produced. Init must succeed before the first Read. Inside S3Encrypt and SOEncrypt,
 * failures travel through gavel::Assert to the enclosing gavel::Catch, which hands them back as an
 * error.
 */
#include "nimbus/crypt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "nimbus/ident.h"
#include "base/printf/printf.h"

namespace nimbus {
namespace {

// Null stands for an unsupported key size; both StreamKeys and Init rely on it as their length
// check.
const EVP_CIPHER* OfbCipher(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_ofb();
    case 24:
      return EVP_aes_192_ofb();
    case 32:
      return EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

bool RandIV(std::span<std::uint8_t> buf) {
  return RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1;
}

// Lower-case digits are refused, and v is left untouched on failure.
bool UpperHex(char c, int& v) {
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  return true;
}

// The version a signature names; kDefaultKeyVersion for the empty one.
gavel::Error SignatureVersion(std::string_view signature, int& version) {
  if (signature.empty()) {
    version = kDefaultKeyVersion;
    return {};
  }
  int hi = 0, lo = 0;
  // The length is tested first, which keeps the indexing of characters 2 and 3 in range. "SOGK" is
  // refused here because G is not a hexadecimal digit, so that header never names a table version.
  if (signature.size() != 4 || !signature.starts_with("SO") || !UpperHex(signature[2], hi) ||
      !UpperHex(signature[3], lo)) {
    return gavel::Error(platform::Sprintf("KRV9: invalid signature '%x'", signature));
  }
  // "SO1F" gives 1 * 16 + 15 = 31.
  version = hi * 16 + lo;
  return {};
}

// Writes header and the reader's whole output; what was written stays written on failure.
void Copy(EncryptReader& er, Writer& dst, std::string_view header) {
  gavel::Assert(dst.Write({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}));
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    const ReadResult r = er.Read(buf);
    // Bytes are written before the error and the end are looked at, because a read may deliver
    // either one together with data; the last part of the MAC arrives with eof.
    if (r.n > 0) gavel::Assert(dst.Write(std::span(buf).first(r.n)));
    gavel::Assert(r.err);
    if (r.eof) return;
  }
}

// The key of the version signature names, and that version.
std::pair<std::vector<std::uint8_t>, gavel::Error> Lookup(const KeyTable& table,
                                                          std::string_view signature,
                                                          int& version) {
  if (auto err = SignatureVersion(signature, version)) return {{}, err};
  const auto it = table.find(version);
  if (it == table.end()) {
    return {{}, gavel::Error(platform::Sprintf("KRV9: undefined version '%d'", version))};
  }
  return {it->second, {}};
}

}  // namespace

// The end is reported together with the last bytes, so an empty source answers 0 bytes and eof on
// its first read.
ReadResult BytesReader::Read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return {n, data_.empty(), {}};
}

gavel::Error StringWriter::Write(std::span<const std::uint8_t> data) {
  out_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

std::pair<KeyTable, gavel::Error> StreamKeys(std::string_view hex) {
  std::vector<std::uint8_t> key;
  // 64 digits make 32 bytes and select AES-256; an empty text makes 0 and is refused before any
  // decoding.
  if (OfbCipher(hex.size() / 2) == nullptr || !HexDecode(hex, key)) {
    return {KeyTable{}, gavel::Error("invalid stream key")};
  }
  return {KeyTable{{kDefaultKeyVersion, std::move(key)}}, {}};
}

gavel::Error EncryptReader::Init(Reader& r, std::span<const std::uint8_t> key, const IVSource& iv) {
  const EVP_CIPHER* cipher = OfbCipher(key.size());
  if (cipher == nullptr) {
    return gavel::Error(platform::Sprintf("aes: invalid key size %d", key.size()));
  }
  if (!(iv ? iv(iv_) : RandIV(iv_))) {
    return gavel::Error(
        platform::Sprintf("EncryptReader: failed to init iv (%v)", "no random bytes available"));
  }
  s_.reset(EVP_CIPHER_CTX_new());
  if (!s_ || EVP_EncryptInit_ex2(s_.get(), cipher, key.data(), iv_.data(), nullptr) != 1) {
    s_.reset();
    return gavel::Error("EncryptReader: AES-OFB is not available");
  }
  hm_ = std::make_unique<HmacMd5>(Md5(key));
  if (!hm_->ok()) return gavel::Error("EncryptReader: HMAC-MD5 is not available");
  // Set only after every step above has succeeded: if a first Init fails, r_ is still null and
  // Read refuses to run.
  r_ = &r;
  ivSent_ = 0;
  macSent_ = 0;
  eof_ = false;
  return {};
}

ReadResult EncryptReader::Read(std::span<std::uint8_t> buf) {
  if (r_ == nullptr) return {0, false, gavel::Error("EncryptReader: not initialised")};
  std::size_t n = 0;
  if (ivSent_ < iv_.size()) {
    const std::size_t left = iv_.size() - ivSent_;
    const std::size_t k = std::min(left, buf.size());
    std::copy_n(iv_.begin() + static_cast<std::ptrdiff_t>(ivSent_), k, buf.begin());
    ivSent_ += k;
    // A buffer filled by the IV alone returns here, so the inner reader is never asked to fill an
    // empty span. With 10-byte buffers the first call yields 10 IV bytes, the second the other 6
    // and up to 4 of ciphertext.
    if (k == buf.size()) return {k, false, {}};
    n = k;
  }
  if (!eof_) {
    const std::span<std::uint8_t> rest = buf.subspan(n);
    if (rest.empty()) return {n, false, {}};
    const ReadResult in = r_->Read(rest);
    // Keeps a reader that reports more than it was given room for from pushing the steps below
    // past the buffer.
    const std::size_t got = std::min(in.n, rest.size());
    if (got > 0) {
      // The MAC must take in these bytes before the loop below, which overwrites the plaintext
      // with ciphertext.
      if (!hm_->Write(rest.first(got))) {
        return {n, false, gavel::Error("EncryptReader: HMAC-MD5 failed")};
      }
      // OFB is a stream mode: EVP encrypts in place and keeps its position between calls.
      for (std::size_t off = 0; off < got;) {
        // EVP takes int lengths, so a very large buffer is encrypted in parts.
        const int part = static_cast<int>(std::min<std::size_t>(got - off, INT_MAX / 2));
        int outl = 0;
        std::uint8_t* p = rest.data() + off;
        if (EVP_EncryptUpdate(s_.get(), p, &outl, p, part) != 1 || outl != part) {
          return {n, false, gavel::Error("EncryptReader: AES-OFB failed")};
        }
        off += static_cast<std::size_t>(part);
      }
      n += got;
    }
    // Checked after encryption, so bytes that came with the failure are already counted in n and
    // are returned as ciphertext.
    if (in.err) {
      return {n, false, gavel::Error(platform::Sprintf("EncryptReader: %v", in.err.Text()))};
    }
    if (!in.eof) return {n, false, {}};
    // Later calls skip the inner reader and only deliver what is left of the MAC.
    eof_ = true;
    if (!hm_->Sum(mac_)) return {n, false, gavel::Error("EncryptReader: HMAC-MD5 failed")};
  }
  // For 5 plaintext bytes that arrive with eof and a 30-byte buffer, the first call returns 16 + 5
  // + 9 bytes without eof, and the next returns the remaining 7 MAC bytes with it.
  const std::size_t k = std::min(mac_.size() - macSent_, buf.size() - n);
  std::copy_n(mac_.begin() + static_cast<std::ptrdiff_t>(macSent_), k, buf.begin() + n);
  macSent_ += k;
  return {n + k, macSent_ == mac_.size(), {}};
}

std::pair<std::vector<std::uint8_t>, gavel::Error> cryptKey(const KeyTable& table,
                                                            std::string_view signature) {
  int version = 0;
  return Lookup(table, signature, version);
}

gavel::Error S3Encrypt(const KeyTable& table, Reader& src, Writer& dst,
                       std::string_view signature) {
  return gavel::Catch([&] {
    int version = 0;
    auto [key, err] = Lookup(table, signature, version);
    gavel::Assert(err);
    EncryptReader er;
    gavel::Assert(er.Init(src, key));
    // The header is formatted from the resolved version, not copied from signature: an empty
    // signature yields "SO00". Key lookup and Init come first, so their failures leave dst without
    // a single byte.
    Copy(er, dst, platform::Sprintf("SO%02X", version));
  });
}

gavel::Error SOEncrypt(Reader& src, Writer& dst, std::span<const std::uint8_t> key) {
  return gavel::Catch([&] {
    EncryptReader er;
    // No table is involved, so Init's size check is the only test the caller's key goes through.
    gavel::Assert(er.Init(src, key));
    Copy(er, dst, "SOGK");
  });
}

std::pair<std::string, gavel::Error> S3EncryptBytes(const KeyTable& table, std::string_view plain,
                                                    std::string_view signature) {
  BytesReader src(plain);
  // Reserves the exact final size, 136 bytes for 100 of plaintext. On failure the partial stream
  // is discarded with dst.
  StringWriter dst(StreamSize(plain.size()));
  if (auto err = S3Encrypt(table, src, dst, signature)) return {std::string(), err};
  return {dst.Take(), {}};
}

std::pair<std::string, gavel::Error> SOEncryptBytes(std::string_view plain,
                                                    std::span<const std::uint8_t> key) {
  BytesReader src(plain);
  StringWriter dst(StreamSize(plain.size()));
  if (auto err = SOEncrypt(src, dst, key)) return {std::string(), err};
  return {dst.Take(), {}};
}

}  // namespace nimbus
