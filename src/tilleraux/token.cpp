/*
 * Issues access tokens, checks them and clears old ones from their table. An issue writes a row
 * and seals its id together with the role bits; a check opens the seal, finds the row's data
 * through the cache or the database, and compares the end of validity with the time. Validate
 * picks between this check and a call to the central service by path, and ValidateToken puts the
 * result into the bag for later actions. The endpoint action works on one process-wide store, so
 * Init must run before the first request.
 */
#include "tilleraux/token.h"

#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "nimbus/request.h"
#include "nimbus/version.h"
#include "osprey/log.h"
#include "platform/http_client/http_client.h"
#include "platform/mysql/connection.h"

namespace tilleraux {
namespace {

constexpr std::uint64_t kIdBits = nimbus::kAccountBits;  // token ids are 40-bit
constexpr unsigned kDuplicateKey = 1062;
constexpr std::string_view kIssueLock = "tokens";
constexpr int kIssueWaitSeconds = 10;

std::int64_t UnixSeconds(TokenStore::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Folds eight random bytes into one number, first byte highest, and keeps the low 40 bits.
// Uniqueness is left to the table: CreateToken draws again on a duplicate.
std::uint64_t DrawId() {
  unsigned char b[8];
  gavel::Assert(RAND_bytes(b, sizeof b) == 1, "tokens: no random bytes");
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v & kIdBits;
}

bool KnownApp(std::string_view app) {
  for (std::string_view k : kKnownApps)
    if (k == app) return true;
  return false;
}

Checked Refuse(std::string mesg) { return Checked{401, std::move(mesg), nullptr}; }

AtriumAuth AuthFailure(std::string mesg) {
  AtriumAuth a;
  a.Code = 500;
  a.Mesg = std::move(mesg);
  return a;
}

TokenStore* process = nullptr;  // set once by Init, before any request

}  // namespace

bool IsAtriumPath(std::string_view path) {
  return path == "/api/login" || path.starts_with("/api/hub/");
}

tiller::Reply Checked::AsReply() const {
  tiller::Reply r(Code);
  if (!Mesg.empty()) r.WithHelp(platform::EscapePercent(Mesg));
  return r;
}

TokenStore::TokenStore(tabula::DB& db, Options options)
    : db_(db),
      opt_(std::move(options)),
      cache_([this] {
        Cache::Options c;
        c.lifetime = kCacheLifetime;
        // Reading does not prolong an entry, so a busy token's row is still read again after at
        // most 60 seconds, and a validity changed in the table is noticed then.
        c.extend_on_read = false;
        c.capacity = kCacheEntries;
        c.expiry_task = opt_.tasks;
        if (opt_.now) {
          // The cache only compares instants, so the store's clock serves it as well.
          c.now = [this] { return Cache::Clock::time_point(Now().time_since_epoch()); };
        }
        return c;
      }()),
      purge_("token-purge", kPurgeEvery, platform::PeriodicTask::Every{kPurgeEvery},
             [this] { Purge(); }) {
  // Comes before the renewal task is built, because RenewWait looks at whether a token exists: 25
  // days after a success, 10 seconds after a failure.
  IssueOpsToken();
  renew_.emplace("token-renew", RenewWait(), kRenewRetry, [this] {
    IssueOpsToken();
    return platform::PeriodicTask::Duration(RenewWait());
  });
}

TokenStore::~TokenStore() = default;

Issued TokenStore::CreateToken(nimbus::Role roles, std::uint64_t uid, std::string_view name,
                               std::string_view app, std::string_view ver) {
  if (!app.starts_with("*") && !KnownApp(app))
    gavel::Raise(platform::Sprintf("unknown app '%s'", app));
  const std::int64_t now = UnixSeconds(Now());
  const token::Time expiry{std::chrono::seconds(now) + kValidity};
  const std::int64_t valid = expiry.time_since_epoch().count();
  const std::uint64_t login = uid & nimbus::kAccountBits;
  const std::uint64_t roleBits = roles.bits & nimbus::kRoleBits;
  std::uint64_t id = 0;
  Issued issued;
  const bool endsOthers = !app.starts_with("*");
  const auto issue = [&](auto& on) {
    tabula::Begin(
        on,
        [&](tabula::Tx& tx) {
          for (;;) {
            id = DrawId();
            try {
              tx.Exec("INSERT INTO tokens (id,app,ver,login,name,valid) VALUES (?,?,?,?,?,?)", id,
                      app, ver, login, name, valid);
              break;
            } catch (const platform::mysql::SqlFailure& f) {
              if (f.number() != kDuplicateKey) throw;
            }
          }
          // Setting valid to now is enough to end a row, since CheckToken demands a time strictly
          // before the end. Rows that ended earlier keep their end, so their purge is not put off.
          if (endsOthers) {
            tx.Exec("UPDATE tokens SET valid=? WHERE id<>? AND app=? AND login=? AND valid>?", now,
                    id, app, login, now);
          }
        },
        [&] {
          // Sealing and caching stand outside the transaction's body, so a rolled-back issue
          // leaves no entry. Role bits lie in 40..63 and the id in 0..39, so one word holds both:
          // id 5 with role bit 40 gives 2^40 + 5. The account is not in the seal, only in the row.
          issued.Token = token::Issuer().New(roleBits | id, expiry);
          issued.Expiry = expiry;
          cache_.Set(id,
                     std::make_shared<const TokenInfo>(
                         TokenInfo{issued.Token, std::string(name), roleBits | login, valid}),
                     kIssueLifetime);
        });
  };
  if (!endsOthers) {
    tabula::RetryDeadlocks([&] { issue(db_); });
    return issued;
  }
  // The ending of the other tokens reads the whole table with its locks, so two issues at once
  // lock each other's new row and the database rolls one back: under a burst of logins a
  // caller could lose every run again. The issues that end others therefore take turns (the
  // row locks made them wait for each other anyway); a deadlock with the purge still runs
  // again.
  tabula::Conn session = db_.Session();
  // A take that raises has taken nothing, or its connection broke and closes with the lock:
  // there is nothing to release then.
  tabula::TakeNamedLock(session, kIssueLock, kIssueWaitSeconds);
  // The named lock belongs to the connection, so the issue runs on that session and both ways out
  // release it. The release follows the commit, so the next issue sees this row.
  try {
    tabula::RetryDeadlocks([&] { issue(session); });
  } catch (...) {
    tabula::ReleaseNamedLock(session, kIssueLock);
    throw;
  }
  tabula::ReleaseNamedLock(session, kIssueLock);
  return issued;
}

Checked TokenStore::CheckToken(std::string_view text) {
  // One reading of the clock serves both the seal and the row, so both are judged at the same
  // instant.
  const Clock::time_point at = Now();
  const token::Opened opened = token::Issuer().Verify(text, at);
  if (opened.error) return Refuse(opened.error.Text());
  const std::uint64_t id = opened.payload & kIdBits;
  TokenPtr info;
  if (std::optional<TokenPtr> hit = cache_.Get(id)) {
    info = std::move(*hit);
  } else {
    std::int64_t login = 0;
    std::string name;
    std::int64_t valid = 0;
    if (!db_.QueryRow("SELECT login,name,valid FROM tokens WHERE id=?", id)
             .Scan(login, name, valid)) {
      return Refuse("session not found");
    }
    // Roles come from the sealed payload and the account from the row, so a token keeps the roles
    // it was issued with.
    const std::uint64_t uid = (opened.payload & nimbus::kRoleBits) |
                              (static_cast<std::uint64_t>(login) & nimbus::kAccountBits);
    info = std::make_shared<const TokenInfo>(
        TokenInfo{std::string(text), std::move(name), uid, valid});
    cache_.Set(id, info);
  }
  if (UnixSeconds(at) < info->Exp) return Checked{200, {}, std::move(info)};
  cache_.Delete(id);
  return Refuse("token expired");
}

AtriumAuth TokenStore::checkATRIUMToken(std::string_view token) const {
  platform::http_client::Request req;
  // The token is the caller's input: escaped, it cannot add parameters to the call.
  req.url = platform::Sprintf("%s/api/auth?t=%s", opt_.atrium, nimbus::QueryEscape(token));
  req.headers = {{"User-Agent", "vantor " + nimbus::SysVer()}};
  req.deadline = platform::http_client::Clock::now() + opt_.atrium_deadline;
  platform::http_client::Response resp;
  // Three layers can fail in turn: the transport, the HTTP status and the code inside the reply.
  // The first two, like malformed data, become code 500; a refusal by the service keeps its own
  // code and message.
  if (const gavel::Error err = platform::http_client::Do(req, resp)) return AuthFailure(err.Text());
  if (resp.status != 200) return AuthFailure(resp.status_text);
  tiller::Reply reply;
  if (const gavel::Error err = reply.UnmarshalJSON(resp.body)) return AuthFailure(err.Text());
  AtriumAuth out;
  if (reply.Code != 200) {
    out.Code = reply.Code;
    out.Mesg = reply.Mesg();
    return out;
  }
  const auto* data = std::get_if<platform::Json>(&reply.Data);
  if (data == nullptr || !data->is_object())
    return AuthFailure("atrium auth: data is not an object");
  const platform::Json* uid = atrium::Member(*data, "uid");
  const platform::Json* name = atrium::Member(*data, "name");
  const platform::Json* expire = atrium::Member(*data, "expire");
  if (uid == nullptr || !uid->is_string()) return AuthFailure("atrium auth: invalid uid");
  const std::string& uidText = uid->get_ref<const std::string&>();
  const auto parsed = std::from_chars(uidText.data(), uidText.data() + uidText.size(), out.Uid);
  // The whole text must be a number: "12a" stops early, "-1" and values above 64 bits fail, and
  // all three are refused.
  if (uidText.empty() || parsed.ec != std::errc() || parsed.ptr != uidText.data() + uidText.size())
    return AuthFailure("atrium auth: invalid uid");
  if (name == nullptr || !name->is_string()) return AuthFailure("atrium auth: invalid name");
  if (expire == nullptr || !expire->is_number()) return AuthFailure("atrium auth: invalid expire");
  if (expire->is_number_float()) {
    const double e = expire->get<double>();
    // The bound lies just below the largest signed 64-bit value, about 9.22e18, so the cast is
    // defined; a fraction is cut off.
    if (!std::isfinite(e) || std::fabs(e) > 9.2e18)
      return AuthFailure("atrium auth: invalid expire");
    out.Exp = static_cast<std::int64_t>(e);
  } else {
    out.Exp = tiller::internal::Num(*expire);
  }
  out.Usr = name->get<std::string>();
  out.Code = 200;
  out.Mesg = "OK";
  return out;
}

Checked TokenStore::Validate(std::string_view path, std::string_view token) {
  if (!IsAtriumPath(path)) return CheckToken(token);
  // Nothing is cached on these paths: each check is a fresh call to the service, and a code other
  // than 200 passes through with its message.
  AtriumAuth a = checkATRIUMToken(token);
  if (a.Code != 200) return Checked{a.Code, std::move(a.Mesg), nullptr};
  return Checked{200,
                 {},
                 std::make_shared<const TokenInfo>(
                     TokenInfo{std::string(token), std::move(a.Usr), a.Uid, a.Exp})};
}

std::int64_t TokenStore::Purge() {
  // Rows stay a day past their end, so a token ended early by a newer one is still answered "token
  // expired" and not "session not found". At 1700000000, rows with valid below 1699913600 go.
  const std::int64_t before = UnixSeconds(Now()) - kKeepAfterEnd.count();
  const std::int64_t cnt =
      tabula::Exec(db_, "DELETE FROM tokens WHERE valid<?", before).RowsAffected();
  osprey::Dbg("removed {{cnt}} expired tokens", "cnt", cnt);
  return cnt;
}

void TokenStore::IssueOpsToken() {
  gavel::Catch([&] {
    // CreateToken takes the roles from the first argument and the account from the second, so one
    // word serves as both. The app is not starred, so each issue also ends the account's earlier
    // "vantor" tokens.
    Issued t = CreateToken(kOpsUid, kOpsUid, "运维专用", "vantor", "");
    ops_.store(std::make_shared<const std::string>(std::move(t.Token)));
  });
}

std::string TokenStore::OpsToken() const {
  const std::shared_ptr<const std::string> t = ops_.load();
  gavel::Assert(t != nullptr, "tokens: no maintenance token yet");
  return *t;
}

void Init(tabula::DB& db, std::string atriumAddr) {
  gavel::Assert(process == nullptr, "tokens: Init runs once");
  TokenStore::Options o;
  o.atrium = std::move(atriumAddr);
  // Lives as long as the process: its tasks run until the end.
  static std::unique_ptr<TokenStore> store;
  store = std::make_unique<TokenStore>(db, std::move(o));
  process = store.get();
}

TokenStore& Store() {
  gavel::Assert(process != nullptr, "tokens: Init has not run");
  return *process;
}

tiller::ActionResult ValidateToken(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                   platform::http::Request& r) {
  const tiller::param::Value* v = bag.Value("t");
  const std::string* text = v != nullptr ? v->As<std::string>() : nullptr;
  Checked c = Store().Validate(r.path, text != nullptr ? std::string_view(*text) : "");
  if (c.Code != 200) return c.AsReply();
  // Later actions read this through TokenOf, which asks for the same key and type; a change to
  // either must be made in both places.
  return bag.WithContext("token", std::move(c.Info));
}

TokenPtr TokenOf(const tiller::arg::Args& bag) {
  return tiller::arg::GetContext<TokenPtr>(bag, "token");
}

}  // namespace tilleraux
