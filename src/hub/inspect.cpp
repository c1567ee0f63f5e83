/*
 * Serves the telemetry browsing page: apiInspect either answers one of the page's controls, chosen
 * by `args`, or lists rows. A list request passes the network and owner checks, then PropFilter
 * and ListWhere turn its arguments into one WHERE clause with its values, which the count, the
 * page and the CSV download all use. Rows come back through eachMetric, which adds the elapsed
 * time and the average, and leave as JSON or CSV records. Values must stay in the order of their
 * placeholders, so each statement appends its own after those of the clause.
 */
#include "hub/inspect.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "hub/hub.h"
#include "nimbus/util.h"
#include "platform/clock/clock.h"
#include "platform/csv/csv.h"
#include "tiller/param/checker.h"
#include "tiller/reply.h"

namespace hub {
namespace {

namespace param = tiller::param;
using tiller::arg::Get;

// The property choices for source "ap", shown in this order. Choices also uses each id as the key
// of its display text.
constexpr std::string_view kApProps[] = {
    "app_reboot",  "app_uptime", "boot_count", "channels",   "cpu_usage",
    "crash_count", "group_id",   "ip_address", "lan_rate",   "login_count",
    "login_stat",  "net_id",     "node_id",    "node_stats", "node_type",
    "packet_loss", "ram_usable", "rate_down",  "rate_up",    "rpt_failure",
    "rx_count",    "sys_reboot", "sys_uptime", "tx_count",   "sys_ver"};
// Properties stored per radio user stand here under their bare names; PropFilter turns a chosen
// one into the stored names.
constexpr std::string_view kMcuProps[] = {
    "end_node",   "heap_free", "heap_min",  "last_txpkt", "loss_rates", "mcu_uptime", "mem_reuse",
    "pkts_empty", "pkts_lost", "pkts_recv", "pkts_total", "power",      "reconns",    "rssi",
    "rx_hops",    "snr",       "tx_hops",   "snr_min",    "rssi_min"};
// The MCU properties stored once per radio user, as "<name>:<user>".
constexpr std::string_view kPerUser[] = {"snr",      "rssi",      "power",     "snr_min",
                                         "reconns",  "tx_hops",   "rx_hops",   "end_node",
                                         "rssi_min", "pkts_lost", "pkts_recv", "loss_rates"};
// Users count from 0. Raising this number also makes a filter of per-user names reach
// kMaxListItems sooner.
constexpr int kRadioUsers = 8;
// Serves both as the captions of the "header" mode and as the header record of the CSV file, so
// its order must match the fields that WriteCsv writes for each row.
constexpr std::string_view kColumns[] = {"sn",      "src",     "prop",    "val",    "session",
                                         "created", "updated", "elapsed", "average"};
// These keys are looked up in the node's stored properties and again as text keys in NodeSummary.
constexpr std::string_view kSummaryKeys[] = {"app_ver",   "board_sn", "mcu_ver", "node_name",
                                             "node_type", "online",   "sys_ver"};
// Begins the page query and forms the inner query of the CSV download. eachMetric reads these
// columns by name, so a column dropped here breaks both.
constexpr char kTvColumns[] = "SELECT sn,src,prop,val,session,created,updated FROM tv";

// A value that reads whole as a finite decimal number.
std::optional<double> Decimal(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // "12ms". It also accepts "inf" and "nan", which the isfinite test turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// v rounded half away from zero, as a whole decimal number without a sign for zero.
std::string Rounded(double v) {
  const double r = std::round(v);
  // The largest double has 309 digits before the point, so any finite value fits with its sign and
  // terminator.
  char buf[512];
  // std::round(-0.4) is negative zero, which would print as "-0"; the comparison replaces it with
  // plain zero.
  std::snprintf(buf, sizeof buf, "%.0f", r == 0 ? 0.0 : r);
  return buf;
}

// Answers in two stages: with a known source it lists that source's properties, otherwise the
// sources themselves. The names "AP" and "MCU" are fixed and not translated.
platform::Json Catalogue(const nimbus::Localizer& loc, const std::string& src) {
  if (src == "ap") return Choices(loc, kApProps);
  if (src == "mcu") return Choices(loc, kMcuProps);
  platform::Json out = Choices(loc, {});
  out.push_back({{"id", "ap"}, {"name", "AP"}});
  out.push_back({{"id", "mcu"}, {"name", "MCU"}});
  return out;
}

platform::Json NodeSummary(const std::string& serial, const nimbus::Localizer& loc) {
  if (serial.empty()) throw tiller::TextReply(400, "没有提供节点SN");
  std::optional<std::map<std::string, std::string>> info = getNodeInfo(DB(), serial);
  if (!info) throw tiller::TextReply(404, loc("invalid_node", serial));
  std::map<std::string, std::string>& m = *info;
  // Replaces the sys_ver read from the properties with one worked out from the two component
  // versions, so the stored text never reaches the reply.
  m["sys_ver"] = atrium::GetMasertVer(m["mcu_ver"], m["app_ver"]);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [name, text] : m) {
    // "online" keeps its raw key, whereas the other keys are translated. For node_type the value
    // is translated too, since getNodeInfo returns a text key there and not a display text.
    if (name == "online") {
      items.emplace_back(name, text);
    } else if (name == "node_type") {
      items.emplace_back(loc(name), loc(text));
    } else {
      items.emplace_back(loc(name), text);
    }
  }
  // Sorts by the translated label, so the order of the entries depends on the language of the
  // request.
  std::sort(items.begin(), items.end());
  platform::Json out = platform::Json::array();
  for (auto& [key, val] : items) out.push_back({{"key", std::move(key)}, {"val", std::move(val)}});
  return out;
}

std::vector<entity> Entities(tabula::Operator& db, const std::string& net) {
  if (net.empty()) throw tiller::TextReply(400, "没有提供NetID");
  std::vector<entity> list = nodeEntities(db, net, "SELECT serial FROM node WHERE network=?", net);
  // The list cannot show whether the network has nodes: it always holds the network itself, and a
  // node without a node_id row is absent from it. Hence the separate query on the node table.
  if (!db.QueryRow("SELECT 1 FROM node WHERE network=? LIMIT 1", net).Scan())
    throw tiller::TextReply(404, platform::Sprintf("网络'%s'没有节点", net));
  std::string root;
  // The root is taken to be the node of this network whose node_stats record was updated last.
  // When there is no such record, root stays empty and no entity is marked.
  db.QueryRow(
        "SELECT sn FROM telemetry WHERE prop='node_stats' AND sn IN "
        "(SELECT serial FROM node WHERE network=?) ORDER BY updated DESC LIMIT 1",
        net)
      .Scan(root);
  for (entity& e : list)
    if (!root.empty() && e.Name == root) e.Root = 1;
  return list;
}

// "?,?,...": n placeholders.
std::string Marks(std::size_t n) {
  std::string out;
  // For n = 3 this gives "?,?,?"; for 0 it gives nothing, which would leave "IN ()". Both callers
  // pass at least 1.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The file name of a download: nothing in it ends the header or its quoted parameter.
std::string FileName(std::string_view base) {
  std::string out(base);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '"' || c == '\\') c = '_';
  return out + ".csv";
}

}  // namespace

// The leading entry with the empty id is the choice for no restriction: ListWhere adds no
// condition for an empty src, and PropFilter returns no names for empty props.
platform::Json Choices(const nimbus::Localizer& loc, std::span<const std::string_view> ids) {
  platform::Json out = platform::Json::array({{{"id", ""}, {"name", loc("all")}}});
  for (std::string_view id : ids) out.push_back({{"id", id}, {"name", loc(id)}});
  return out;
}

platform::Json Captions(const nimbus::Localizer& loc, std::span<const std::string_view> keys) {
  platform::Json out = platform::Json::array();
  for (std::string_view k : keys) out.push_back({{"label", loc(k)}, {"name", k}});
  return out;
}

platform::Json metric::ToJson() const {
  return {{"sn", SN},           {"src", Src},         {"prop", Prop},
          {"val", Val},         {"session", Session}, {"elapsed", Elapsed},
          {"average", Average}, {"created", Created}, {"updated", Updated}};
}

platform::Json entity::ToJson() const { return {{"name", Name}, {"id", ID}, {"root", Root}}; }

// The text in serials becomes part of the statement, so it must be fixed SQL and never a caller's
// value; only key is bound.
std::vector<entity> nodeEntities(tabula::Operator& db, std::string first, std::string_view serials,
                                 const std::string& key) {
  std::vector<entity> list{{std::move(first), 0, 0}};
  tabula::FetchRow(
      tabula::Query(
          db, "SELECT sn,val FROM tv WHERE prop='node_id' AND sn IN (" + std::string(serials) + ")",
          key),
      [&](const tabula::Record& r) {
        list.push_back({r.Str("sn"), tabula::ParseInt(r.Str("val")), 0});
        return true;
      });
  // The sort has to be stable: the network entry is put in first with id 0 and so stays ahead of
  // nodes whose value also reads as 0.
  std::stable_sort(list.begin(), list.end(),
                   [](const entity& a, const entity& b) { return a.ID < b.ID; });
  return list;
}

platform::Json ToJson(const std::vector<entity>& list) {
  platform::Json out = platform::Json::array();
  for (const entity& e : list) out.push_back(e.ToJson());
  return out;
}

// For 3605040 ms, h is 1, m is 60 % 60 = 0, s is 3605 % 60 = 5 and frac is 40, which gives
// "1h0m5.04s". The minutes appear although they are 0, because hours are shown.
std::string durationText(std::int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  const std::int64_t h = ms / 3'600'000;
  const std::int64_t m = ms / 60'000 % 60;
  const std::int64_t s = ms / 1000 % 60;
  const std::int64_t frac = ms % 1000;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    char buf[8];
    // Padding to three digits keeps the place value: 40 ms becomes ".040" and, without its
    // trailing zero, ".04". As frac is above 0, a digit other than zero always stops the trimming.
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    std::string_view f = buf;
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out + "s";
}

// Makes one metric at a time, so a caller that passes each one on, as WriteCsv does, never holds
// them all. The derived fields start empty and are filled only for a numeric value with a positive
// elapsed time.
void eachMetric(tabula::Rows& rows, const std::function<void(metric&&)>& fn) {
  tabula::FetchRow(rows, [&fn](const tabula::Record& r) {
    metric m{r.Str("sn"),
             r.Str("src"),
             r.Str("prop"),
             r.Str("val"),
             r.Str("session"),
             {},
             {},
             platform::UnixMs(r.Time("created")),
             platform::UnixMs(r.Time("updated"))};
    const std::int64_t elapsed = m.Updated - m.Created;
    if (const std::optional<double> v = Decimal(m.Val); v && elapsed > 0) {
      // The milliseconds are turned into seconds first: a value of "1500" over 60000 ms gives 1500
      // / 60 = "25", with the elapsed text "1m0s". The test above also keeps zero out of the
      // divisor.
      m.Average = Rounded(*v / (static_cast<double>(elapsed) / 1000));
      m.Elapsed = durationText(elapsed);
    }
    fn(std::move(m));
    return true;
  });
}

// Collects the metrics in a vector, which suits one page of the list; the CSV download calls
// eachMetric directly.
std::vector<metric> getData(tabula::Rows& rows) {
  std::vector<metric> out;
  out.reserve(rows.RowCount());
  eachMetric(rows, [&out](metric&& m) { out.push_back(std::move(m)); });
  return out;
}

std::optional<std::map<std::string, std::string>> getNodeInfo(tabula::Operator& db,
                                                              const std::string& serial) {
  std::int64_t no = 0;
  std::int64_t parent = 0;
  std::string props;
  if (!db.QueryRow("SELECT node_no,parent,props FROM node WHERE serial=?", serial)
           .Scan(no, parent, props)) {
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  // Creates all the keys with empty texts, so the result has the same keys whatever the properties
  // contain.
  for (std::string_view k : kSummaryKeys) out[std::string(k)];
  platform::Json json;
  try {
    // Properties that do not parse are tolerated: json stays null, the object test below fails and
    // the texts remain empty.
    json = platform::ParseStoredJson(props);
  } catch (const platform::Json::exception&) {
  }
  if (json.is_object()) {
    for (auto& [key, text] : out) {
      const auto it = json.find(key);
      if (it != json.end() && it->is_string()) text = it->get<std::string>();
    }
  }
  // Only the text "0" means root. A missing property, or a 0 stored as a number, was left empty
  // above and therefore becomes "sub_node".
  out["node_type"] = out["node_type"] == "0" ? "root_node" : "sub_node";
  return out;
}

// "SNR, ram_usable" gives "snr:0" to "snr:7" and then "ram_usable". A name that already carries
// its user, such as "snr:3", is not in kPerUser and passes through unchanged. Duplicates are kept.
std::vector<std::string> PropFilter(std::string_view props) {
  std::vector<std::string> names;
  if (props.empty()) return names;
  for (;;) {
    const std::size_t comma = props.find(',');
    const std::string item = param::ToLower(nimbus::TrimSpace(props.substr(0, comma)));
    // One blank item drops the whole filter, including the names collected so far; a trailing
    // comma, as in "snr,", is enough for that.
    if (item.empty()) return {};
    if (std::find(std::begin(kPerUser), std::end(kPerUser), item) != std::end(kPerUser)) {
      for (int u = 0; u < kRadioUsers; ++u) names.push_back(item + ":" + std::to_string(u));
    } else {
      names.push_back(item);
    }
    if (comma == std::string_view::npos) return names;
    props.remove_prefix(comma + 1);
  }
}

// Builds the text and the values side by side: each condition's values are appended in the same
// order as its placeholders. With no serial given it runs a query of its own to find the serials
// of the network.
Where ListWhere(tabula::Operator& db, const std::string& serial, std::string_view netNo,
                const std::string& src, const std::vector<std::string>& props) {
  Where w;
  const auto add = [&w](std::string_view cond) {
    w.sql += w.sql.empty() ? " WHERE " : " AND ";
    w.sql += cond;
  };
  if (!serial.empty()) {
    add("sn=?");
    w.args.emplace_back(serial);
  } else {
    std::size_t serials = 0;
    tabula::FetchRow(tabula::Query(db, "SELECT sn FROM tv WHERE prop='net_id' AND val=?", netNo),
                     [&](const tabula::Record& r) {
                       w.args.emplace_back(r.Str("sn"));
                       ++serials;
                       return true;
                     });
    // One placeholder stays, bound to a serial that no row has.
    if (serials == 0) {
      w.args.emplace_back(std::string());
      serials = 1;
    }
    // The number of marks must equal the number of serials appended above, hence the separate
    // counter, which the empty case sets to 1.
    add("sn IN (" + Marks(serials) + ")");
  }
  if (!src.empty()) {
    add("src=?");
    w.args.emplace_back(src);
  }
  if (!props.empty()) {
    add("prop IN (" + Marks(props.size()) + ")");
    for (const std::string& p : props) w.args.emplace_back(p);
  }
  return w;
}

// Runs the count and the row query before anything is sent, so a failure in either can still be
// answered with an error; once the status is out, it cannot be changed.
void WriteCsv(tabula::Operator& db, const Where& where, std::string_view netNo,
              platform::http::ResponseWriter& w, std::int64_t limit) {
  std::int64_t count = 0;
  db.QueryRowValues({}, std::string("SELECT COUNT(*) FROM tv") + where.sql, where.args).Scan(count);
  std::vector<tabula::Value> args = where.args;
  args.emplace_back(limit);
  // The inner query sorts by update time, oldest first, so skipping the surplus leaves the newest
  // rows: with 100250 rows and a limit of 100000 the offset is 250. With fewer rows than the limit
  // it is 0.
  args.emplace_back(count > limit ? count - limit : 0);
  // The database puts the newest rows in order of creation (rows created at one instant in
  // order of update), so that they are formatted one by one from the result instead of being
  // held a second time as metrics.
  tabula::Rows rows = tabula::QueryValues(
      db,
      std::string("SELECT * FROM (") + kTvColumns + where.sql +
          " ORDER BY updated LIMIT ? OFFSET ?) AS newest ORDER BY created,updated",
      args);

  w.Headers().Set("Content-Type", "text/csv");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + FileName(netNo) + "\"");
  w.WriteHeader(200);
  platform::csv::Writer csv([&w](std::string_view bytes) { w.Write(bytes); });
  csv.Write(std::span<const std::string_view>(kColumns));
  eachMetric(rows, [&csv](metric&& m) {
    const std::string created = platform::LocalDateTime(platform::FromUnixMs(m.Created));
    const std::string updated = platform::LocalDateTime(platform::FromUnixMs(m.Updated));
    // The times are written as local date and time texts, unlike the JSON list, which carries
    // milliseconds.
    csv.Write({m.SN, m.Src, m.Prop, m.Val, m.Session, created, updated, m.Elapsed, m.Average});
  });
  csv.Flush();
}

// `src` accepts the empty text because that is the id which Choices gives to "all".
std::vector<param::ParamPtr> InspectParams() {
  return {param::New<std::string>("args")
              ->WithCheckers(param::ValueIsOneOf("header", "filter", "network", "node")
                                 ->WithHelp("header,filter,network或node"))
              ->WithHelp("参数获取"),
          param::New<std::string>("net")->WithHelp("网络标识"),
          param::New<std::int64_t>("uid")->WithHelp("调用者用户ID（非SU需要）"),
          param::New<std::string>("sn")->WithHelp("设备序列号"),
          param::New<std::string>("src")
              ->WithCheckers(param::ValueIsOneOf("ap", "mcu", "")->WithHelp("ap或mcu"))
              ->WithHelp("指标分类"),
          param::New<std::string>("props")->WithHelp("指标（CSV）"),
          param::New<bool>("dl")->WithHelp("下载数据为CSV"),
          PageParam(),
          LimitParam(),
          param::New<bool>("desc")->WithDefault(true)->WithHelp("是否逆序返回")};
}

// The control modes return first and need only their own arguments; just the row list and the
// download go through the network and owner checks that follow.
tiller::ActionResult apiInspect(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string src = Get<std::string>(bag, "src");
  const std::string net = NetName(Get<std::string>(bag, "net"));
  const std::string sn = Get<std::string>(bag, "sn");
  const std::string mode = Get<std::string>(bag, "args");
  if (mode == "node") return tiller::Reply(200).WithData(NodeSummary(sn, loc));
  if (mode == "filter") return tiller::Reply(200).WithData(Catalogue(loc, src));
  if (mode == "header") return tiller::Reply(200).WithData(Captions(loc, kColumns));
  if (mode == "network") return tiller::Reply(200).WithData(ToJson(Entities(DB(), net)));

  if (net.empty()) return tiller::TextReply(400, "缺少NetID");
  std::optional<std::int64_t> owner;
  DB().QueryRow("SELECT owner FROM network WHERE name=?", net).Scan(owner);
  if (!owner && sn.empty()) return tiller::TextReply(404, loc("invalid_net", net));
  const std::int64_t uid = Get<std::int64_t>(bag, "uid");
  if (uid != 0 && uid != owner.value_or(0)) return tiller::TextReply(403, loc("no_net_auth"));
  const std::vector<std::string> props = PropFilter(Get<std::string>(bag, "props"));
  // Has to follow the expansion in PropFilter and precede ListWhere, which makes one placeholder
  // for each name.
  CheckListSize("props", props.size());
  // NetName made sure that a net which is not empty begins with "B:", so cutting two characters is
  // always within range: "B:10023" gives "10023", the form that net_id rows are compared with.
  const std::string_view netNo = std::string_view(net).substr(2);
  const Where where = ListWhere(DB(), sn, netNo, src, props);
  if (Get<bool>(bag, "dl")) {
    WriteCsv(DB(), where, netNo, w);
    // WriteCsv has already sent the status, headers and body, so no reply is returned here.
    return tiller::Done{};
  }
  pageData out;
  DB().QueryRowValues({}, std::string("SELECT COUNT(*) FROM tv") + where.sql, where.args)
      .Scan(out.Total);
  // With nothing to list, the row query is skipped and the reply carries an empty array.
  if (out.Total == 0) return tiller::Reply(200).WithData(out.ToJson());
  const Page page = PageOf(bag);
  std::vector<tabula::Value> args = where.args;
  // Limit and offset go after the filter's values because kPageSql stands at the end of the
  // statement. A page beyond the last one gives an empty list together with the true total.
  args.emplace_back(page.limit);
  args.emplace_back(page.offset);
  tabula::Rows rows = tabula::QueryValues(DB(),
                                          kTvColumns + where.sql + " ORDER BY updated" +
                                              (Get<bool>(bag, "desc") ? " DESC" : "") + kPageSql,
                                          args);
  for (const metric& m : getData(rows)) out.List.push_back(m.ToJson());
  return tiller::Reply(200).WithData(out.ToJson());
}

}  // namespace hub
