#include "vantor/heartbeat_lines.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "nimbus/util.h"
#include "platform/csv/csv.h"

namespace vantor {
namespace {

using Map = nimbus::Prop::Map;

// What the telemetry columns hold of the values that a node line's records take: a rate is
// a number of val_n, decimal(18,0), which the server rounds to a whole number; the channel
// list a text of val_s, varchar(255); the run identifier a part of the rates' session,
// varchar(64).
constexpr std::size_t kRateDigits = 18;
constexpr double kRateFractionMost = 1e17;  // short of where the rounding could pass the column
constexpr std::size_t kChannelsChars = 255;
constexpr std::size_t kSessionChars = 64;

// A decimal number that the rate column takes: a whole number of at most kRateDigits digits,
// or one with a fraction or an exponent ("12.5", "1e3") short of kRateFractionMost, one sign
// allowed.
bool RateFits(std::string_view v) {
  if (!platform::csv::IsNumber(v)) return false;
  if (v.front() == '+') v.remove_prefix(1);  // from_chars reads "-" only
  const std::string_view digits = v.substr(v.front() == '-' ? 1 : 0);
  if (digits.find_first_not_of("0123456789") == std::string_view::npos)
    return digits.size() <= kRateDigits;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return ec == std::errc() && end == v.data() + v.size() && std::isfinite(d) &&
         std::fabs(d) < kRateFractionMost;
}

// Whether the records of key can hold value, their second being that of now (Unix
// milliseconds); keys without records hold anything.
bool RecordFits(std::string_view key, const std::string& value, std::int64_t now) {
  if (value.empty()) return true;  // writes no record
  if (key == "rate_up" || key == "rate_down") return RateFits(value);
  if (key == "channels") return chans(value).size() <= kChannelsChars;
  if (key == "runtime_id") {
    const std::string session = runSession(value, now / 1000);
    return platform::text::FitLength(session, kSessionChars) == session.size();
  }
  return true;
}

}  // namespace

std::string ShownLine(const Map& m) {
  platform::Json out = platform::Json::object();
  for (const auto& [k, v] : m) out[k] = k.ends_with("_pwd") && !v.empty() ? "******" : v;
  return platform::WriteJson(out);
}

std::string LineField(const Map& m, std::string_view key) {
  const auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

const osprey::Debugger& HeartbeatLog() {
  static const osprey::Debugger dbg = osprey::NewDebugger(osprey::WithBaseName("heartbeats.log"));
  return dbg;
}

void SortLines(const std::vector<std::string>& lines, const LineDefaults& d, const set::Set& nodes,
               heartQue& q) {
  const osprey::Debugger& dbg = HeartbeatLog();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    nimbus::Prop parsed;
    parsed.Create();
    if (parsed.Parse(lines[i], nimbus::kPropComma)) continue;
    Map m = parsed.Entries();
    if (nimbus::TrimSpace(LineField(m, "_nodeid")).empty()) m["_nodeid"] = std::to_string(d.nodeid);
    const std::string nodeid = m["_nodeid"];
    if (!nodes.Has(nodeid)) {
      dbg("{{n}}#{{i}}: 无nodeid，忽略", "n", q.network, "i", i);
      continue;
    }
    m["_updated"] = std::to_string(d.received);
    if (nimbus::TrimSpace(LineField(m, "_parent")).empty() && d.parent >= 0) {
      m["_parent"] = std::to_string(d.parent);
    }
    if (const auto p = m.find("_parent"); p != m.end() && !p->second.empty() && p->second != "0" &&
                                          p->second != "-1" && !nodes.Has(p->second)) {
      dbg("{{n}}#{{i}}: 移除非法parent '{{p}}'", "n", q.network, "i", i, "p", p->second);
      m.erase(p);
    }
    if (nimbus::TrimSpace(LineField(m, "_type")).empty()) m["_type"] = d.type;
    const std::string type = m["_type"];
    if (type == "net" || type == "usb") {
      dbg(">>{{n}}的device心跳: {{p}}", "n", q.network, "p", ShownLine(m));
      q.dprops.emplace_back(std::move(m));
    } else if (type == "node") {
      // A value its record cannot hold would have the database refuse the line: the key
      // goes, the line's other keys stay.
      std::erase_if(m, [&](const auto& kv) {
        if (RecordFits(kv.first, kv.second, d.now)) return false;
        dbg("{{n}}#{{i}}: 移除非法{{k}} '{{v}}'", "n", q.network, "i", i, "k", kv.first, "v",
            kv.second);
        return true;
      });
      dbg(">>{{n}}的node心跳: {{p}}", "n", q.network, "p", ShownLine(m));
      q.props.emplace_back(std::move(m));
    } else {
      dbg("{{n}}#{{i}}: 非法类型'{{t}}'，忽略", "n", q.network, "i", i, "t", type);
    }
  }
}

std::string runSession(std::string_view run, std::int64_t second) {
  return "run:" + std::string(run) + "@" + std::to_string(second);
}

std::string chans(std::string_view text) {
  std::set<std::string> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    runs.emplace(text.substr(from, i - from));
  }
  std::string out;
  for (const std::string& r : runs) out += (out.empty() ? "" : ",") + r;
  return out;
}

}  // namespace vantor
