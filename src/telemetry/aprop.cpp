/*
 * Turns the bytes of one report into typed fields, then into session texts and a flat list of
 * records. Parse walks the items and picks a reader by type number, and the width of the target
 * field decides how many bytes an integer item needs. Sessions builds its texts from the decoded
 * ids, so it has to run after Parse. Export then looks up each record's session in the map it is
 * handed, not in the fields, so both must come from the same report.
 */
#include "telemetry/aprop.h"

#include "base/printf/printf.h"

namespace telemetry {
namespace {

// A value too short for its field fails that item alone: reported, the field unchanged.
template <typename T>
void ReadInt(const Item& item, T& field) {
  // The field's own type sets the minimum: type 3 needs two bytes, type 26 needs eight. A longer
  // value is accepted too.
  if (item.value.size() >= sizeof(T)) {
    field = LoadLE<T>(item.value);
    return;
  }
  // Raising inside Catch keeps the failure here, so the loop in Parse moves on to the next item.
  gavel::Catch([&] {
    gavel::Raise(platform::Sprintf("AP item %d: %d value bytes, %d needed", item.type,
                                   item.value.size(), sizeof(T)));
  });
}

// Unlike ReadInt this raises straight through Parse; fields set by earlier items keep their new
// values.
void ReadByte(const Item& item, std::uint8_t& field) {
  if (item.value.empty()) {
    gavel::Raise(platform::Sprintf("AP item %d: empty value", item.type));
  }
  field = item.value[0];
}

// Each entry takes three bytes: a little-endian node number, then a status. So 02 00 01 05 gives
// node 2 with status 1, and the leftover byte is dropped.
nstats ReadNodeStats(ByteView v) {
  nstats out;
  for (std::size_t i = 0; i + 3 <= v.size(); i += 3) {
    const std::uint16_t node = LoadLE<std::uint16_t>(v.subspan(i, 2));
    // Export writes at NodeID - 1, so a zero must not reach the list.
    if (node == 0) continue;
    out.push_back({node, v[i + 2]});
  }
  return out;
}

}  // namespace

const std::string& SessionOf(const SessionMap& sessions, std::string_view level) {
  // Static, because the function returns a reference that must outlive the call; a found text
  // lives only as long as the caller's map.
  static const std::string kNone;
  const auto it = sessions.find(level);
  return it == sessions.end() ? kNone : it->second;
}

void aprop::Parse(ByteView data) {
  for (const Item& item : tlv(data)) {
    switch (item.type) {
      case 1:
        ReadInt(item, NetID);
        break;
      case 2:
        ReadByte(item, GroupID);
        break;
      case 3:
        ReadInt(item, NodeID);
        break;
      case 4:
        ReadByte(item, NodeType);
        break;
      case 5:
        ReadInt(item, PowerID);
        break;
      case 6:
        ReadInt(item, BootID);
        break;
      case 7:
        ReadInt(item, ConnID);
        break;
      case 8:
        ReadInt(item, SysReboot);
        break;
      case 9:
        ReadInt(item, AppReboot);
        break;
      case 10:
        ReadInt(item, RptFailure);
        break;
      case 16:
        ReadInt(item, BootCount);
        break;
      case 17:
        ReadInt(item, CrashCount);
        break;
      case 18:
        ReadInt(item, RamUsable);
        break;
      case 19:
        ReadInt(item, CpuUsage);
        break;
      case 20:
        // An item without bytes still sets the optional, so Export adds ip_address for it as well.
        IpAddress.emplace(item.value.begin(), item.value.end());
        break;
      case 21:
        ReadInt(item, LoginCount);
        break;
      case 22:
        ReadByte(item, LoginStat);
        break;
      case 23:
        ReadInt(item, AppUpTime);
        break;
      case 24:
        ReadInt(item, SysUpTime);
        break;
      case 25:
        ReadInt(item, PacketLoss);
        break;
      case 26:
        ReadInt(item, RxCount);
        break;
      case 27:
        ReadInt(item, TxCount);
        break;
      case 28:
        NodeStats = ReadNodeStats(item.value);
        break;
      case 29:
        ReadInt(item, LanRate);
        break;
      case 30:
        ReadInt(item, RfUpRate);
        break;
      case 31:
        ReadInt(item, RfDnRate);
        break;
      default:
        break;
    }
  }
}

// A and D carry the receipt time and so change with t, such as "net:7@100"; B, C and E stay the
// same for as long as their id does.
SessionMap aprop::Sessions(std::int64_t t) const {
  const std::string at = "@" + std::to_string(t);
  return {
      {"A", "net:" + std::to_string(NetID) + at}, {"B", "power:" + std::to_string(PowerID)},
      {"C", "boot:" + std::to_string(BootID)},    {"D", "conn:" + std::to_string(ConnID) + at},
      {"E", "conn:" + std::to_string(ConnID)},
  };
}

Recs aprop::Export(std::string_view sn, std::int64_t t, const SessionMap& sessions) const {
  Recs recs;
  // Room for the 21 fixed records and the two conditional ones.
  recs.reserve(23);
  const auto add = [&](std::string_view key, std::string_view level, Value v,
                       std::int8_t scale = 0) {
    recs.push_back(Rec{std::move(v), std::string(sn), std::string(kSrcAP), std::string(key),
                       std::string(level), SessionOf(sessions, level), t, scale});
  };
  add("net_id", "F", NetID);
  add("group_id", "F", GroupID);
  add("node_id", "F", NodeID);
  add("node_type", "F", NodeType);
  add("boot_count", "B", BootCount);
  add("crash_count", "B", CrashCount);
  add("ram_usable", "B", RamUsable);
  add("cpu_usage", "B", CpuUsage);
  add("login_count", "B", LoginCount);
  add("login_stat", "F", LoginStat);
  add("app_reboot", "A", AppReboot);
  add("app_uptime", "C", AppUpTime);
  add("sys_reboot", "A", SysReboot);
  add("sys_uptime", "C", SysUpTime);
  add("packet_loss", "E", PacketLoss);
  add("rpt_failure", "A", RptFailure);
  add("rx_count", "E", RxCount);
  add("tx_count", "E", TxCount);
  add("lan_rate", "G", LanRate);
  add("rf_up_rate", "F", RfUpRate);
  add("rf_dn_rate", "F", RfDnRate);
  if (IpAddress) add("ip_address", "F", IP{*IpAddress}, -1);
  if (!NodeStats.empty()) {
    // One character per node, with '-' for a node not reported: node 3 with status 1 alone gives
    // "--1-----". When a node is listed twice, the later entry wins.
    std::string text(8, '-');
    for (const nstat& s : NodeStats) {
      // Has to come before the write, since text has only eight characters.
      gavel::Assert(s.NodeID <= 8, "node_stats: node %d above 8", s.NodeID);
      text[s.NodeID - 1] = static_cast<char>(static_cast<std::uint8_t>(48 + s.Status));
    }
    add("node_stats", "A", std::move(text), -1);
  }
  return recs;
}

}  // namespace telemetry
