// Decoding of a node's AP telemetry (TLV items, little-endian integers) into `aprop`, its
// session texts and its telemetry records.
//
// The endpoint calls, per report: `Parse`, `Sessions`(t), `Export`(serial, t, sessions), and
// hands the same session map to the MCU export (mprop.h).
//
// Failures: a too-short integer value is logged (gavel's report, with the stack) for that
// item alone and parsing goes on; an empty value of a one-byte item (types 2, 4, 22) raises
// out of Parse, and a node_stats entry above node 8 raises out of Export (a gavel::Failure):
// the report is then refused whole.
//
// Thread-safety: an aprop belongs to one thread; the functions keep no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/rec.h"
#include "telemetry/tlv.h"

namespace telemetry {

// Level letter -> session text. Levels without an entry (F, G) have the empty text.
using SessionMap = std::map<std::string, std::string, std::less<>>;

// The map's text for level ("" when it has none).
const std::string& SessionOf(const SessionMap& sessions, std::string_view level);

struct nstat {
  std::uint16_t NodeID = 0;
  std::uint8_t Status = 0;
};
using nstats = std::vector<nstat>;

struct aprop {
  std::optional<std::vector<std::uint8_t>> IpAddress;  // set only by an item of type 20
  nstats NodeStats;
  std::uint64_t TxCount = 0;
  std::uint64_t RxCount = 0;
  std::uint32_t RamUsable = 0;
  std::uint32_t LoginCount = 0;
  std::uint32_t ConnID = 0;
  std::uint32_t AppReboot = 0;
  std::uint32_t SysReboot = 0;
  std::uint32_t RptFailure = 0;
  std::uint32_t BootCount = 0;
  std::uint32_t CrashCount = 0;
  std::uint32_t NetID = 0;
  std::uint32_t CpuUsage = 0;
  std::uint32_t PowerID = 0;
  std::uint32_t BootID = 0;
  std::uint32_t RfDnRate = 0;
  std::uint32_t AppUpTime = 0;
  std::uint32_t SysUpTime = 0;
  std::uint32_t PacketLoss = 0;
  std::uint32_t RfUpRate = 0;
  std::uint32_t LanRate = 0;
  std::uint16_t NodeID = 0;
  std::uint8_t GroupID = 0;
  std::uint8_t NodeType = 0;
  std::uint8_t LoginStat = 0;

  // Decodes the items of data into the fields (a later item of a type wins). Raises on an
  // empty one-byte value; logs a short integer value and goes on.
  void Parse(ByteView data);

  // Session texts of levels A to E for receipt time t (seconds).
  SessionMap Sessions(std::int64_t t) const;

  // The report's records: the 21 fixed properties in their fixed order, then ip_address
  // (only after an item of type 20) and node_stats (only when the list is not empty); each
  // with SN = sn, At = t, Src "ap" and the session of its level. Raises on a node_stats
  // entry above node 8.
  Recs Export(std::string_view sn, std::int64_t t, const SessionMap& sessions) const;
};

}  // namespace telemetry
