/*
 * Seals a payload and an expiry into an AES-GCM text and opens such texts again. New and Open take
 * the key through CurrentKey, a copy kept per thread and refreshed once Init has moved the stamp
 * on. Inspect, Verify and Revoke all go through Open, so decoding, authentication and the
 * revocation lookup sit in one place. Revoke records the text under rev_mu_, publishes the number
 * of entries in revoked_ and signals the janitor, whose worker runs Prune.
 */
#include "token/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>

#include "base/text/base64.h"

namespace token {

namespace {

constexpr std::size_t kNonce = 12, kBlock = 16, kTag = 16;
// 12 + 16 + 16 = 44 bytes, which unpadded base64 turns into 59 characters (352 bits in groups of
// 6, rounded up).
constexpr std::size_t kSealed = kNonce + kBlock + kTag;

void RandomBytes(unsigned char* out, std::size_t n) {
  gavel::Assert(RAND_bytes(out, static_cast<int>(n)) == 1, "token: random source failed");
}

// The two GCM ciphers, fetched once: fetching on every call would cost more than sealing.
struct Ciphers {
  EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  ~Ciphers() {
    EVP_CIPHER_free(aes128);
    EVP_CIPHER_free(aes256);
  }
};
const Ciphers& GetCiphers() {
  static const Ciphers c;
  // The fetch is not repeated: a cipher missing at the first call makes later calls raise as well.
  gavel::Assert(c.aes128 != nullptr && c.aes256 != nullptr, "token: AES-GCM unavailable");
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Writes the lowest byte last: 0x0102 leaves 1 in p[6] and 2 in p[7]. A negative count of seconds
// goes through as two's complement, and Open casts it back to signed.
void PutBE(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
std::uint64_t GetBE(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Opened Fail(std::string text) { return Opened{0, Time{}, gavel::Error(std::move(text))}; }

}  // namespace

struct Token::Key {
  std::string bytes;  // 16 or 32
  const EVP_CIPHER* cipher;
};

// Any length but 32 selects AES-128, so callers must pass 16 or 32 bytes. The cipher pointer is
// borrowed from the static Ciphers; the key does not free it.
static std::shared_ptr<const Token::Key> MakeKey(std::string bytes) {
  const Ciphers& c = GetCiphers();
  const EVP_CIPHER* cipher = bytes.size() == 32 ? c.aes256 : c.aes128;
  return std::make_shared<const Token::Key>(Token::Key{std::move(bytes), cipher});
}

static std::string RandomKey() {
  std::string k(16, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(k.data()), k.size());
  return k;
}

namespace {
// Stamps of key changes, unique across every Token of the process.
std::atomic<std::uint64_t> next_stamp{1};
}  // namespace

// The janitor's loop waits in Receive, prunes once per signal and ends when Receive returns false.
Token::Token()
    : key_(MakeKey(RandomKey())),
      stamp_(next_stamp.fetch_add(1)),
      janitor_("token-revoked", [this](std::stop_token stop) {
        while (cln_.Receive(stop)) Prune();
      }) {}

// The key without the lock of the atomic shared_ptr on every check: each thread keeps the key
// it read last and reads the shared one again only when its stamp has moved on.
std::shared_ptr<const Token::Key> Token::CurrentKey() const {
  struct Last {
    const Token* owner = nullptr;
    std::uint64_t stamp = 0;
    std::shared_ptr<const Key> key;
  };
  thread_local Last last;
  // The stamp is read before the key. If Init runs in between, the new key is kept under the old
  // stamp and merely read again next time; the other order could keep the old key under the new
  // stamp.
  const std::uint64_t stamp = stamp_.load(std::memory_order_acquire);
  // The address alone would not do: a new Token may sit where a destroyed one was, but its stamp
  // differs.
  if (last.owner != this || last.stamp != stamp) {
    last.key = key_.load();
    last.owner = this;
    last.stamp = stamp;
  }
  return last.key;
}

Token::~Token() = default;

gavel::Error Token::Init(std::string_view seed) {
  std::string bytes;
  if (seed.empty())
    bytes = RandomKey();
  else if (seed.size() == 16 || seed.size() == 32)
    bytes.assign(seed);
  else
    return gavel::Error("length of seed must be 16 or 32 bytes");
  // The key goes in before the stamp, so a thread that sees the new stamp also loads the new key.
  // A seed of wrong length has returned by now with nothing changed.
  key_.store(MakeKey(std::move(bytes)));
  stamp_.store(next_stamp.fetch_add(1), std::memory_order_release);
  chg_.store(true);
  return {};
}

std::string Token::New(std::uint64_t payload, Clock::time_point expiry) const {
  std::array<unsigned char, kSealed> out;
  std::array<unsigned char, kBlock> plain;
  // floor rounds towards the past, also before 1970: 10.9 s is sealed as 10 and -0.5 s as -1.
  PutBE(plain.data(),
        static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count()));
  PutBE(plain.data() + 8, payload);

  const std::shared_ptr<const Key> key = CurrentKey();
  unsigned char* nonce = out.data();
  unsigned char* sealed = out.data() + kNonce;
  unsigned char* tag = out.data() + kNonce + kBlock;
  // GCM must not see the same nonce twice under one key, so each text draws its own; equal
  // payloads thus give different texts.
  RandomBytes(nonce, kNonce);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), key->cipher, Bytes(key->bytes), nonce, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed, &n, plain.data(), kBlock) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed + n, &fin) == 1 && n + fin == kBlock &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  gavel::Assert(ok, "token: sealing failed");
  return platform::text::EncodeBase64RawUrl(
      std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Opened Token::Inspect(std::string_view text) const { return Open(text, true); }

Opened Token::Open(std::string_view text, bool check_revoked) const {
  std::string why;
  const std::optional<std::string> raw = platform::text::DecodeBase64RawUrl(text, &why);
  if (!raw) return Fail("corrupted token: " + why);
  const std::shared_ptr<const Key> key = CurrentKey();
  if (raw->size() < kNonce) return Fail("token empty or too short");

  // GCM authenticates before anything is returned: a short or altered text fails here.
  static constexpr std::string_view kAuthFailed = "corrupted token: message authentication failed";
  // Lengths of 12 and more other than 44 end here, which keeps the fixed offsets below inside raw.
  if (raw->size() != kSealed) return Fail(std::string(kAuthFailed));
  const unsigned char* nonce = Bytes(*raw);
  const unsigned char* sealed = nonce + kNonce;
  std::array<unsigned char, kTag> tag;
  std::copy_n(sealed + kBlock, kTag, tag.begin());
  std::array<unsigned char, kBlock> plain;

  Ctx ctx(EVP_CIPHER_CTX_new());
  gavel::Assert(ctx != nullptr, "token: cipher context unavailable");
  int n = 0, fin = 0;
  // The tag has to be set before the final call, which compares it. Until that call succeeds,
  // plain holds unauthenticated bytes and must not be used.
  const bool ok =
      EVP_DecryptInit_ex2(ctx.get(), key->cipher, Bytes(key->bytes), nonce, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed, kBlock) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) == 1 && n + fin == kBlock;
  if (!ok) return Fail(std::string(kAuthFailed));

  if (check_revoked) {
    // Every check passes here: the lock is taken only while something is revoked.
    if (revoked_.load(std::memory_order_acquire) != 0) {
      std::lock_guard lock(rev_mu_);
      if (rev_.contains(std::string(text))) return Fail("revoked token");
    }
  }
  const auto secs = static_cast<std::int64_t>(GetBE(plain.data()));
  return Opened{GetBE(plain.data() + 8), Time(std::chrono::seconds(secs)), {}};
}

Opened Token::Verify(std::string_view text, Clock::time_point now) const {
  Opened o = Inspect(text);
  if (o.error) return o;
  // With a sealed expiry of 100 s, a now of 100.0 passes and 100.001 fails.
  if (now > o.expiry) o.error = gavel::Error("expired token");
  return o;
}

gavel::Error Token::Revoke(std::string_view text) {
  // Opened without the revocation check, so revoking the same text twice succeeds; emplace then
  // leaves the first entry as it is.
  const Opened o = Open(text, false);
  if (o.error) return o.error;
  {
    std::lock_guard lock(rev_mu_);
    rev_.emplace(std::string(text), o.expiry);
    // Stored while the lock is held, so that a concurrent Prune cannot leave a count that differs
    // from the map.
    revoked_.store(rev_.size(), std::memory_order_release);
  }
  cln_.TrySend(0);  // a busy janitor will see this text at a later pass
  return {};
}

// A revoked text whose expiry has passed fails as expired anyway, so it need not be kept.
void Token::Prune() {
  const auto now = Clock::now();
  std::lock_guard lock(rev_mu_);
  // The same strict comparison as in Verify: an entry is kept through the instant of its expiry.
  std::erase_if(rev_, [&](const auto& e) { return now > e.second; });
  revoked_.store(rev_.size(), std::memory_order_release);
}

Token& Issuer() {
  // The constructor calls GetCiphers, so the ciphers are complete before the issuer is and are
  // destroyed after it.
  static Token issuer;
  return issuer;
}

}  // namespace token
