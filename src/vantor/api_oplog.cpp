/*
 * Takes batches of client operation records in over POST and gives them back over GET. A posted
 * body goes through getOpLog, which checks its shape, filters the items by action and adds network
 * titles; Submit then hands the result to the store under IndexKeys(). A query splits its two CSV
 * filters and goes on to nimbus::QryOpLog. Both handlers take the account from the caller's token,
 * not from a request argument, so ValidateToken has to run before them. The helpers get the
 * database handle passed in and keep no state between calls beyond the constant key list.
 */
#include "vantor/api_oplog.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/netrange.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/reply.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_oplog {
namespace {

using platform::Json;

// The comparison is exact, so "Login" is dropped where "login" is kept. A missing member, or one
// that holds a number or null, counts as not accepted and does not fail the submission.
bool Accepted(const Json& item) {
  const auto it = item.find("action");
  if (it == item.end() || !it->is_string()) return false;
  const std::string& action = it->get_ref<const std::string&>();
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

// The proj_id of an item when it is a non-empty text.
const std::string* ProjId(const Json& item) {
  const auto it = item.find("proj_id");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  // Points into the item itself, without a copy: valid only while the item lives and this member
  // is left unchanged.
  return &it->get_ref<const std::string&>();
}

constexpr std::size_t kTitleChunk = 1000;  // placeholders per title query

// The non-empty titles of the named networks.
std::map<std::string, std::string> Titles(tabula::Operator& db,
                                          const std::set<std::string>& names) {
  std::map<std::string, std::string> titles;
  std::vector<tabula::Value> args;
  // Runs one query for the names gathered so far, then empties args for the next chunk. The first
  // placeholder is part of the fixed text, so args must hold at least one name here; three names
  // give IN (?,?,?).
  const auto flush = [&] {
    std::string sql = "SELECT name,title FROM network WHERE name IN (?";
    for (std::size_t i = 1; i < args.size(); ++i) sql += ",?";
    sql += ")";
    tabula::Rows rows = tabula::QueryValues(db, sql, args);
    tabula::FetchRow(rows, [&](const tabula::Record& r) {
      if (!r.Str("title").empty()) titles[r.Str("name")] = r.Str("title");
      return true;
    });
    args.clear();
  };
  // The set has already merged duplicates, so each name is asked for once. 2500 names make two
  // full chunks inside the loop and one of 500 after it; exactly 1000 leave args empty and need no
  // last query.
  for (const std::string& name : names) {
    args.emplace_back(name);
    if (args.size() == kTitleChunk) flush();
  }
  if (!args.empty()) flush();
  return titles;
}

tiller::ActionResult apiOplogGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                 platform::http::Request&) {
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  tabula::DB& db = database::MainDb();
  const std::vector<nimbus::OpLogRow> rows = Find(
      db, info->Uid & nimbus::kAccountBits, tiller::arg::Get<std::string>(bag, "action"),
      tiller::arg::Get<std::string>(bag, "target"), tiller::arg::Get<std::int64_t>(bag, "until"),
      tiller::arg::Get<std::int64_t>(bag, "limit"));
  // No match is answered with data null, not with an empty array.
  if (rows.empty()) return tiller::Reply(200).WithData(Json(nullptr));
  Json data = Json::array();
  for (const nimbus::OpLogRow& row : rows) data.push_back(Json(row));
  return tiller::Reply(200).WithData(std::move(data));
}

tiller::ActionResult apiOplogPost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  // Only form bodies are parsed by the framework; anything else is left for this handler.
  const std::string body = r.ReadBody(platform::http::Request::kMaxFormBytes);
  tabula::DB& db = database::MainDb();
  // False stands for an empty array, a malformed body and a failed title query alike, so these
  // share one 400. An array that is too long, or a failure of the store, leaves as an exception
  // instead.
  if (!Submit(db, body, info->Uid & nimbus::kAccountBits, info->Usr, r.remote_addr)) {
    tiller::Reply refused(400);
    refused.WithHelp("oplog格式错误");
    return refused;
  }
  return tiller::Reply(200);
}

}  // namespace

const std::vector<std::string>& IndexKeys() {
  static const std::vector<std::string> keys = {"device_sn", "device_sn_new", "device_sn_old",
                                                "proj_id"};
  return keys;
}

std::string CliAddr(std::string_view remoteAddr) {
  const std::optional<std::string_view> host = tiller::SplitHost(remoteAddr);
  if (!host) return {};
  // Splitting off the port and reading the host as an address can each fail, and both failures end
  // in the empty text: "localhost:80" splits well but is no IP address, so it gives "".
  const std::optional<tiller::IpAddr> ip = tiller::IpAddr::Parse(*host);
  return ip ? ip->String() : std::string();
}

// Whatever fails inside the lambda is caught by gavel::Catch and leaves out empty. out is assigned
// in the last step, after the titles are merged, so a half-processed submission is never returned.
std::optional<nimbus::OpLog> getOpLog(tabula::Operator& db, std::string_view body,
                                      std::uint64_t uid, std::string_view userName,
                                      std::string_view remoteAddr) {
  std::optional<nimbus::OpLog> out;
  bool tooMany = false;
  gavel::Catch([&] {
    const Json items = platform::ParseJson(body);
    gavel::Assert(items.is_array(), "getOpLog: the submission is not a JSON array");
    if (items.size() > kOpLogMaxItems) {
      // Only noted here and thrown once Catch has returned; thrown at this point, the 400 reply
      // would be caught like the other failures and turn into none.
      tooMany = true;
      return;
    }
    for (const Json& item : items) {
      // One non-object anywhere refuses the whole array, whereas an object with another action is
      // merely dropped further down.
      gavel::Assert(item.is_object(), "getOpLog: an item is not a JSON object");
    }
    // Only an array that arrives empty gives none. If it has items and all of them are dropped,
    // the result is a log with empty Props.
    if (items.empty()) return;
    nimbus::OpLog log{std::string(userName), CliAddr(remoteAddr), {}, uid};
    std::set<std::string> projIds;
    for (const Json& item : items) {
      if (!Accepted(item)) continue;
      // Tested for kept items only. One that nests too deep fails the whole submission rather than
      // being left out.
      gavel::Assert(nimbus::OpLogStorable(item),
                    "getOpLog: an item nests deeper than the database stores");
      log.Props.push_back(item);
      if (const std::string* id = ProjId(item)) projIds.insert(*id);
    }
    if (!projIds.empty()) {
      // Ids are collected over all items first, so that titles are read in chunks and not with one
      // query per item.
      const std::map<std::string, std::string> titles = Titles(db, projIds);
      for (Json& item : log.Props) {
        const std::string* id = ProjId(item);
        if (!id) continue;
        // Replaces a proj_name that the client sent, but only when a title was found; otherwise
        // the item stays as posted.
        if (const auto t = titles.find(*id); t != titles.end()) item["proj_name"] = t->second;
      }
    }
    out = std::move(log);
  });
  if (tooMany) {
    throw tiller::TextReply(400, platform::Sprintf("oplog of more than %d items", kOpLogMaxItems));
  }
  return out;
}

std::vector<std::string> SplitCsv(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // At the last piece comma is npos, and npos - start is at least as long as what remains, so
    // substr takes the rest. "a,,b" gives "a", "" and "b"; "a," gives "a" and "", since start may
    // equal the text's size.
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<nimbus::OpLogRow> Find(tabula::Operator& db, std::uint64_t uid, std::string_view action,
                                   std::string_view target, std::int64_t until,
                                   std::int64_t limit) {
  // QryOpLog takes the targets before the actions, the reverse of this function's own order. Both
  // are lists of strings, so the compiler would not notice a swap.
  return nimbus::QryOpLog(db, uid, SplitCsv(target), SplitCsv(action), until, limit);
}

bool Submit(tabula::DB& db, std::string_view body, std::uint64_t uid, std::string_view userName,
            std::string_view remoteAddr) {
  const std::optional<nimbus::OpLog> log = getOpLog(db, body, uid, userName, remoteAddr);
  if (!log) return false;
  // Assert raises the error that the store returns, so true means the submission was stored.
  gavel::Assert(log->Submit(db, IndexKeys()));
  return true;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // ValidateToken stands first in both action lists because the handlers use the result of TokenOf
  // without testing it. POST declares only the token, since its records are read from the body. A
  // limit that is not given becomes 30, and 0 or 101 is refused by the checker.
  tiller::Register(
      tiller::api::New("/api/oplog")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("action")->WithHelp("操作标识（CSV）"),
                      param::New<std::string>("target")->WithHelp(
                          "操作目标（项目ID或设备SN，CSV）"),
                      param::New<std::int64_t>("limit")
                          ->WithDefault(30)
                          ->WithCheckers(param::ValueBetween(1, 100)->WithHelp("1~100之间的整数"))
                          ->WithHelp("返回限制条数"),
                      param::New<std::int64_t>("until")->WithHelp("获取此毫秒级时间戳之前的记录"))
                  ->WithActions(tilleraux::ValidateToken, apiOplogGet)
                  ->WithHelp("获取操作记录"),
              tiller::handler::New("POST")
                  ->WithParams(param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"))
                  ->WithActions(tilleraux::ValidateToken, apiOplogPost)
                  ->WithHelp("提交操作记录")),
      muxes);
}

}  // namespace vantor::api_oplog
