#include "vantor/syslog.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/printf/printf.h"
#include "base/text/utf8.h"
#include "tiller/reply.h"

namespace vantor {
namespace {

constexpr std::uint64_t kAccountMask = (std::uint64_t{1} << 40) - 1;
constexpr std::uint64_t kRoleMask = ~kAccountMask;  // bits 40 to 63

// The longest start of s that a varchar(chars) column holds, cut at a character boundary. An
// entry must not be lost to a text longer than its column (a node name is a property of up
// to 8 KiB, a network title 255 characters).
std::string Fit(std::string_view s, std::size_t chars) {
  return std::string(s.substr(0, platform::text::FitLength(s, chars)));
}

// The data as its column holds it, always valid JSON: a text whose JSON form is too long is
// shortened, at a character boundary, until that form fits, where cutting the form itself
// would drop its closing quote. The service writes no other value that long; one would be
// null.
std::string DataText(const platform::Json& data) {
  const std::string text = platform::WriteJson(data);
  if (text.size() <= kSysLogDataBytes) return text;
  if (!data.is_string()) return "null";
  const std::string_view s = data.get_ref<const std::string&>();
  std::size_t used = 2;  // the quotes
  std::size_t pos = 0;
  std::string one;
  while (pos < s.size()) {
    // Each character is written on its own, so the form's length is the sum of theirs.
    const std::size_t size = platform::text::FitLength(s.substr(pos), 1);
    one.clear();
    platform::AppendJsonString(one, s.substr(pos, size));
    if (used + one.size() - 2 > kSysLogDataBytes) break;
    used += one.size() - 2;
    pos += size;
  }
  return platform::WriteJson(platform::Json(std::string(s.substr(0, pos))));
}

}  // namespace

std::int64_t SysLogOwner(std::uint64_t uid) {
  if ((uid & kRoleMask) == kRoleMask) return 0;
  return static_cast<std::int64_t>(uid & kAccountMask);
}

gavel::Error syslog(tabula::Operator& db, const shared::Node& node, std::string_view event,
                    const platform::Json& data) {
  std::exception_ptr ended;
  gavel::Error err = gavel::Catch([&] {
    try {
      std::string title;
      if (!db.QueryRow("SELECT title FROM network WHERE name=?", node.Network).Scan(title)) {
        title.clear();
      }
      tabula::Exec(
          db,
          "INSERT INTO syslog (owner,net_id,net_name,node_no,node_name,node_sn,event,data) "
          "VALUES (?,?,?,?,?,?,?,?)",
          node.Owner, Fit(node.Network, 32), Fit(title, 64), node.NodeNo,
          Fit(node.Props.NodeName(), 64), Fit(node.Serial, 64), Fit(event, 32), DataText(data));
    } catch (const platform::mysql::SqlFailure& f) {
      // A deadlock rolled the caller's whole transaction back, not the entry alone: swallowed,
      // the caller would go on and commit nothing as though its writes had been stored.
      constexpr unsigned kDeadlock = 1213;
      if (f.number() != kDeadlock || dynamic_cast<const tabula::Tx*>(&db) == nullptr) throw;
      ended = std::current_exception();
    }
  });
  if (ended) std::rethrow_exception(ended);
  return err;
}

platform::Json QrySysLog(tabula::Operator& db, std::int64_t owner, std::int64_t anchor,
                         std::string_view serial, std::string_view query, std::int64_t limit) {
  std::string sql = "SELECT * FROM syslog WHERE owner=?";
  std::vector<tabula::Value> args{owner};
  if (anchor > 0) {
    sql += " AND id<?";
    args.emplace_back(anchor);
  }
  if (!serial.empty()) {
    sql += " AND node_sn=?";
    args.emplace_back(serial);
  }
  if (!query.empty()) {
    const std::string like = "%" + std::string(query) + "%";
    sql += " AND (net_name LIKE ? OR node_name LIKE ?)";
    args.emplace_back(like);
    args.emplace_back(like);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(limit);

  platform::Json out = platform::Json::array();
  tabula::FetchRow(tabula::QueryValues(db, sql, args), [&](const tabula::Record& r) {
    platform::Json e = platform::Json::object();
    e["id"] = r.Int("id");
    e["owner"] = r.Int("owner");
    e["node_no"] = r.Int("node_no");
    e["net_id"] = r.Str("net_id");
    e["net_name"] = r.Str("net_name");
    e["node_name"] = r.Str("node_name");
    e["node_sn"] = r.Str("node_sn");
    e["event"] = r.Str("event");
    e["data"] = r.Str("data");
    e["created"] =
        std::chrono::duration_cast<std::chrono::seconds>(r.Time("created").time_since_epoch())
            .count();
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

void PostSysLog(tabula::DB& db, std::int64_t owner, std::string_view serial, std::string_view event,
                std::string_view data, const nimbus::Localizer& loc) {
  const platform::Json text = std::string(data);
  if (platform::WriteJson(text).size() > kSysLogDataBytes) {
    throw tiller::TextReply(
        400, platform::Sprintf("'data' longer than %d bytes as JSON text", kSysLogDataBytes));
  }
  std::int64_t netOwner = 0;
  std::string network;
  std::int64_t nodeNo = 0;
  std::optional<std::string> props;
  const bool found = db.QueryRow(
                           "SELECT nt.owner,n.network,n.node_no,n.props FROM node n "
                           "JOIN network nt ON nt.name=n.network WHERE n.serial=?",
                           serial)
                         .Scan(netOwner, network, nodeNo, props);
  if (!found) throw tiller::TextReply(404, loc("invalid_node", serial));
  if (owner != netOwner) throw tiller::TextReply(403, loc("not_node_owner", serial));

  shared::Node node;
  node.Owner = netOwner;
  node.Network = std::move(network);
  node.NodeNo = nodeNo;
  node.Serial = std::string(serial);
  if (props) (void)node.Props.Decode(*props);
  gavel::Assert(syslog(db, node, event, text));
}

}  // namespace vantor
