// Access tokens of this service: issue (a row in table tokens and a sealed text carrying the
// holder's role bits and the row's id), check through a 512-entry token cache, the
// endpoint action that guards a chain with argument "t", the check of central-service tokens
// on the paths that take those, and the upkeep tasks (hourly purge, maintenance token).
//
// A TokenStore is safe for concurrent use from many threads without external
// synchronisation: the cache has its own lock, the maintenance token is swapped atomically,
// everything else is fixed at construction. The store's tasks stop when it is destroyed.
// The process-wide store is made by Init at start-up, before any request, and lives until
// the process ends; the free functions below use it and raise "tokens: Init has not run"
// before that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbus/role.h"
#include "platform/cache/cache.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"
#include "tiller/road.h"
#include "token/token.h"

namespace tilleraux {

// A checked token. Never serialised.
struct TokenInfo {
  std::string Tok;        // the token as presented
  std::string Usr;        // user name
  std::uint64_t Uid = 0;  // user word: account number in bits 0..39, roles in 40..63
  std::int64_t Exp = 0;   // end of validity, Unix seconds
};
// Shared and immutable: the cache and every request that checked the token hold the same one.
using TokenPtr = std::shared_ptr<const TokenInfo>;

// The outcome of a check: code 200 with the token's information, or another code (401 for
// this service's own tokens) with a message.
struct Checked {
  std::int64_t Code = 0;
  std::string Mesg;
  TokenPtr Info;  // set exactly when Code is 200

  // The reply an action answers with: the code and the message (printed as written).
  tiller::Reply AsReply() const;
};

// What the central service says of one of its tokens.
struct AtriumAuth {
  std::uint64_t Uid = 0;
  std::string Usr;
  std::int64_t Exp = 0;
  std::int64_t Code = 0;
  std::string Mesg;
};

// An issued token and the end of its validity.
struct Issued {
  std::string Token;
  token::Time Expiry;
};

// The known application identifiers; one that begins with "*" needs no entry.
inline constexpr std::string_view kKnownApps[] = {"", "vantor", "quillx", "quillops", "atrium"};
// The maintenance token's account number and user word (every role bit).
inline constexpr std::uint64_t kOpsAccount = 19999999999ULL;
inline constexpr std::uint64_t kOpsUid = nimbus::kRoleBits | kOpsAccount;

// Whether a token presented on path is the central service's: exactly "/api/login", and
// every path that begins with "/api/hub/".
bool IsAtriumPath(std::string_view path);

class TokenStore {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr std::size_t kCacheEntries = 512;
  static constexpr std::chrono::seconds kCacheLifetime{60};
  static constexpr std::chrono::seconds kIssueLifetime{5};
  static constexpr std::chrono::seconds kValidity{2592000};  // 30 days
  static constexpr std::chrono::seconds kPurgeEvery{3600};
  static constexpr std::chrono::seconds kKeepAfterEnd{86400};
  static constexpr std::chrono::seconds kRenewEvery{2160000};  // 25 days
  static constexpr std::chrono::seconds kRenewRetry{10};

  struct Options {
    std::string atrium;  // the central service's base address
    // The time of checks, issues and purges, and the cache's clock; null: the system clock.
    std::function<Clock::time_point()> now;
    // The cache's place in the expiry sweep; tests that drive the clock turn it off.
    bool tasks = true;
    std::chrono::milliseconds atrium_deadline{9000};
  };

  // Issues the maintenance token (a failure is logged) and builds the tasks, stopped. db
  // must outlive the store.
  TokenStore(tabula::DB& db, Options options);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Issues a token for the user word uid with the role bits of roles (the account part of
  // roles is ignored), valid 30 days. Unless app begins with "*", the account's other
  // tokens for app end now. Raises "unknown app '%s'" for an app outside kKnownApps, and a
  // database failure (after rolling back; nothing is cached then).
  Issued CreateToken(nimbus::Role roles, std::uint64_t uid, std::string_view name,
                     std::string_view app, std::string_view ver);

  // Checks a token of this service: 401 with the seal's failure text, 401 "session not
  // found" (no row), 401 "token expired" (the row's end has passed; the entry is dropped),
  // or 200. Raises a database failure.
  Checked CheckToken(std::string_view text);

  // Asks the central service about one of its tokens; never raises.
  AtriumAuth checkATRIUMToken(std::string_view token) const;

  // The token check of an endpoint at path: the central service's on IsAtriumPath, this
  // service's elsewhere.
  Checked Validate(std::string_view path, std::string_view token);

  // One purge pass: deletes the rows whose validity ended more than a day ago; returns how
  // many went. Raises a database failure.
  std::int64_t Purge();

  // One issue of the maintenance token; a failure is logged and keeps the current one.
  void IssueOpsToken();
  // The current maintenance token. Raises "tokens: no maintenance token yet" before the
  // first issue succeeded.
  std::string OpsToken() const;

  // The upkeep tasks, owned by the store and built stopped: "token-purge" (a Purge every
  // hour, the first an hour after its start) and "token-renew" (an issue every 25 days, or
  // every 10 s while no issue has succeeded). Whoever starts them stops them (the service's
  // task list); the destructor does in any case.
  platform::PeriodicTask& Purging() { return purge_; }
  platform::PeriodicTask& Renewal() { return *renew_; }

 private:
  using Cache = platform::Cache<std::uint64_t, TokenPtr>;

  Clock::time_point Now() const { return opt_.now ? opt_.now() : Clock::now(); }
  // The renewal's next wait.
  std::chrono::seconds RenewWait() const { return ops_.load() ? kRenewEvery : kRenewRetry; }

  tabula::DB& db_;
  const Options opt_;
  Cache cache_;
  std::atomic<std::shared_ptr<const std::string>> ops_;
  // Last: stopped and joined before the members they use go.
  platform::PeriodicTask purge_;
  std::optional<platform::PeriodicTask> renew_;  // built once the first issue is done
};

// Makes the process-wide store (database db, central service at atriumAddr), which lives
// for the process; the service start starts its tasks. Called once at start-up.
void Init(tabula::DB& db, std::string atriumAddr);
// The process-wide store; raises before Init.
TokenStore& Store();

inline Issued CreateToken(nimbus::Role roles, std::uint64_t uid, std::string_view name,
                          std::string_view app, std::string_view ver) {
  return Store().CreateToken(roles, uid, name, app, ver);
}
inline Checked CheckToken(std::string_view text) { return Store().CheckToken(text); }
inline AtriumAuth checkATRIUMToken(std::string_view token) {
  return Store().checkATRIUMToken(token);
}
// The current maintenance token; raises before the first issue.
inline std::string OpsToken() { return Store().OpsToken(); }

// The action that guards an endpoint: checks the text argument "t" (empty when absent) for
// the request's path; ends the request with the check's reply, or stores the TokenPtr in
// the bag's context under "token" and hands the bag on.
tiller::ActionResult ValidateToken(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                   platform::http::Request& r);

// The token information that ValidateToken stored in bag, or null.
TokenPtr TokenOf(const tiller::arg::Args& bag);

}  // namespace tilleraux
