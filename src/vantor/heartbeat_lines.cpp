#include "vantor/heartbeat_lines.h"

#include <cstddef>
#include <set>
#include <utility>

#include "base/json/json.h"
#include "nimbus/util.h"

namespace vantor {
namespace {

using Map = nimbus::Prop::Map;

// Lines may carry WiFi passwords: what the debug log shows of them is masked.
std::string Shown(const Map& m) {
  platform::Json out = platform::Json::object();
  for (const auto& [k, v] : m) out[k] = k.ends_with("_pwd") && !v.empty() ? "******" : v;
  return platform::WriteJson(out);
}

}  // namespace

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
      dbg(">>{{n}}的device心跳: {{p}}", "n", q.network, "p", Shown(m));
      q.dprops.emplace_back(std::move(m));
    } else if (type == "node") {
      dbg(">>{{n}}的node心跳: {{p}}", "n", q.network, "p", Shown(m));
      q.props.emplace_back(std::move(m));
    } else {
      dbg("{{n}}#{{i}}: 非法类型'{{t}}'，忽略", "n", q.network, "i", i, "t", type);
    }
  }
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
