/*
 * Moves networks to another account in two calls of one endpoint. Without a code, the call sends a
 * one-time code to the receiver's address; with one, it has the central service confirm the code
 * and then transfers. getSchedulerAddr picks the path: an empty address leads to localTransfer,
 * which rewrites the owner column, and any other to remoteTransfer, which queues a package and
 * deletes the rows through removeTransferred. Both paths evict cached entries only after their
 * transaction has committed, and both report failure by throwing.
 */
#include "vantor/api_net_xfer.h"

#include <algorithm>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/role.h"
#include "shared/caches.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/node_env.h"
#include "vantor/push.h"

namespace vantor::api_net_xfer {
namespace {

using tiller::arg::Get;

// Identifiers per statement, well below the servers' placeholder limit.
constexpr std::size_t kNamesPerStatement = 1000;

// Runs "<head>(?,...)" once per slice of names.
void ForNames(tabula::Operator& db, std::string_view head, const std::vector<std::string>& names) {
  // 2500 names make three statements, of 1000, 1000 and 500. An empty list makes none, so an
  // invalid "IN ()" is not built.
  for (std::size_t at = 0; at < names.size(); at += kNamesPerStatement) {
    const std::size_t n = std::min(kNamesPerStatement, names.size() - at);
    std::string sql(head);
    // n is at least 1 inside the loop, so the first placeholder can be written unconditionally;
    // three names give "(?,?,?)".
    sql += "(?";
    for (std::size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    const std::vector<tabula::Value> args(names.begin() + static_cast<std::ptrdiff_t>(at),
                                          names.begin() + static_cast<std::ptrdiff_t>(at + n));
    tabula::ExecValues(db, sql, args);
  }
}

// The package of the caller's matching networks goes into the push queue for addr, and the
// networks leave this server with the transaction that the queue runs once the file is
// safely written.
void remoteTransfer(const std::string& addr, const std::string& network, std::uint64_t caller,
                    std::uint64_t newOwner, const nimbus::Localizer& loc) {
  const PackageEnv env = SharedPackageEnv();
  // The same object is queued and later drives the deletion, so the networks removed here are
  // those that were packed.
  const pushData data{addr, GetBackData(network, caller, loc, env), newOwner};
  // The callback captures data and env by reference and therefore has to run before this function
  // returns.
  QueuePush(cfg::BackDir(), data, env.nodes.users, [&] {
    tabula::Begin(
        *env.db, [&](tabula::Tx& tx) { removeTransferred(tx, data.Data); },
        [&] {
          for (const network::network& n : data.Data.Networks) EvictNetNodes(n.Name);
        });
  });
}

// A failed call of the central service ends the request as a failure of this one.
void Check(const atrium::Outcome& failed) {
  if (failed) gavel::Raise(failed->Error());
}

tiller::ActionResult apiNetXfer(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  // Without the role bits, the value can be compared with newOwner and with the owner column.
  const std::uint64_t caller = tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
  const std::string token = Get<std::string>(bag, "t");
  const std::string network = Get<std::string>(bag, "network");
  std::string kind = "mobile";
  std::string address = Get<std::string>(bag, "mobile");
  // The mobile number wins when both are given. kind must change together with address, since
  // SendOTP, VerifyOTP and Register take them as a pair.
  if (address.empty()) {
    kind = "email";
    address = Get<std::string>(bag, "email");
  }
  if (address.empty()) return tiller::TextReply(400, "missing 'mobile' or 'email'");

  const atrium::Client& central = atrium::Default();
  std::uint64_t newOwner = 0;
  bool known = true;
  if (const atrium::Outcome failed = central.LookupIdent(token, address, newOwner)) {
    // A 404 is an expected answer here: the address has no account yet, and Register creates one
    // below. Other failures end the request.
    if (failed->Code != 404) gavel::Raise(failed->Error());
    known = false;
  } else if (newOwner == caller) {
    // Refused ahead of the code step, so no code is sent for a transfer to oneself.
    return tiller::TextReply(422, loc("not_change_to_self"));
  }

  const std::string code = Get<std::string>(bag, "code");
  // End of the first call; nothing has been moved or stored here. The second call repeats the
  // lookup above, so it acts on the account's state at that time.
  if (code.empty()) {
    Check(central.SendOTP(kind, address));
    return tiller::Reply(200);
  }
  if (known) {
    Check(central.VerifyOTP(kind, address, code));
  } else {
    // Register takes the code itself, so there is no separate VerifyOTP, and it fills newOwner,
    // which the steps below depend on.
    Check(central.Register(code, kind, address, newOwner));
  }

  // Comes after the code step because a newly registered account has its id only now.
  const std::string addr = getSchedulerAddr(newOwner, token);
  if (addr.empty()) {
    localTransfer(database::MainDb(), caller, network, loc, newOwner,
                  [](const std::string& name) { shared::netOwnerCache().Delete(name); });
  } else {
    remoteTransfer(addr, network, caller, newOwner, loc);
  }
  return tiller::Reply(200);
}

tiller::Reply Example(std::int64_t code, const char* text) {
  tiller::Reply r(code);
  r.WithHelp(text);
  return r;
}

}  // namespace

std::string getSchedulerAddr(std::uint64_t newOwner, std::string_view token) {
  std::int64_t owned = 0;
  // Counting locally first means that a receiver who already has networks here is settled without
  // asking the scheduler.
  database::MainDb().QueryRow("SELECT COUNT(*) FROM network WHERE owner=?", newOwner).Scan(owned);
  if (owned > 0) return "";
  if (cfg::ATRIUMIdent().empty()) return "";
  const std::string centralToken = atrium::getATRIUMToken(token);
  std::string addr;
  Check(atrium::Default().Scheduler(centralToken, newOwner, addr));
  // Being named by the scheduler counts as local; otherwise this server would queue a push to
  // itself and delete its own rows.
  return addr == cfg::SelfAddr() ? "" : addr;
}

void localTransfer(tabula::DB& db, std::uint64_t caller, const std::string& network,
                   const nimbus::Localizer& loc, std::uint64_t newOwner,
                   const std::function<void(const std::string&)>& evict) {
  // The condition is built once and shared by the SELECT and the UPDATE, so both address the same
  // networks.
  std::string where = " WHERE owner=?";
  std::vector<tabula::Value> args{caller};
  if (!network.empty()) {
    where += " AND name=?";
    args.emplace_back(network);
  }
  std::vector<std::string> names;
  tabula::Begin(
      db,
      [&](tabula::Tx& tx) {
        // FOR UPDATE locks the rows until the transaction ends, so no other transaction can change
        // their owner between this read and the update.
        for (const tabula::Record& row : tabula::FetchRows(tabula::QueryValues(
                 tx, "SELECT name FROM network" + where + " FOR UPDATE", args))) {
          names.push_back(row.Str("name"));
        }
        // Thrown from inside the transaction body, before anything has been written.
        if (names.empty()) throw tiller::TextReply(404, loc("no_net_change"));
        // The placeholder in SET precedes those in WHERE, so the new owner goes in front: caller
        // 7, network "a" and new owner 9 give the arguments 9, 7, "a".
        args.insert(args.begin(), newOwner);
        tabula::ExecValues(tx, "UPDATE network SET owner=?" + where, args);
      },
      // Evicted before the commit, an entry could be loaded again with the old owner.
      [&] {
        for (const std::string& name : names) evict(name);
      });
}

void removeTransferred(tabula::Tx& tx, const backPackage& pkg) {
  std::vector<std::string> names;
  for (const network::network& n : pkg.Networks) names.push_back(n.Name);
  // All statements run on the caller's transaction, so they take effect together or not at all,
  // even when a long list is split into slices.
  ForNames(tx, "DELETE FROM network WHERE name IN ", names);
  // Left behind, the moved nodes would keep their serials taken here and their status rows
  // on the dashboard.
  ForNames(tx, "DELETE FROM node WHERE network IN ", names);
  ForNames(tx, "DELETE FROM device WHERE network IN ", names);
  // Unlike the other rows, these are kept and only flagged.
  ForNames(tx, "UPDATE netstat SET deleted=1 WHERE name IN ", names);
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  using tiller::param::New;
  // Only "t" is marked as required: the handler itself insists on one of "mobile" and "email", and
  // an empty "code" is a valid request.
  tiller::Register(
      tiller::api::New("/api/net/xfer")
          ->WithHandlers(
              tiller::handler::New("POST")
                  ->WithParams(New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                               New<std::string>("network")->WithHelp(
                                   "网络标识,网络标识为空是表示变更属主下的所有网络"),
                               New<std::string>("mobile")->WithHelp("新属主的手机号"),
                               New<std::string>("email")->WithHelp("新属主的email地址"),
                               New<std::string>("code")->WithHelp("验证码,为空时表示发送验证码"))
                  ->WithActions(tilleraux::ValidateToken, apiNetXfer)
                  ->WithReplySpec(Example(200, "操作成功"), Example(404, "没有可转移的网络"))
                  ->WithHelp("网络属主变更")),
      muxes);
}

}  // namespace vantor::api_net_xfer
