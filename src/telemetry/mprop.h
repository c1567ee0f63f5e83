// Decoding of a node's MCU telemetry frames (TLV items, little-endian) into `mprop`, its
// telemetry records, and the raw frame files.
//
// The endpoint calls, per report: `ParseMP`, `Export` (with the AP report's session map),
// then `SaveRaw` on the path `RawPath` gives. Frames 0x11 and 0x22 give seven counters,
// frame 0x21 the per-radio-user link values (records); frames 0x23 to 0x26 are kept only in
// the raw file: one YAML block sequence per report, appended to one file per node and local
// day, so that a day's file reads back as one sequence.
//
// Failures: `Parse` raises (gavel::Failure) on the first frame that fails its length check;
// `ParseMP` catches that, reports it and returns an empty mprop (the counters still export,
// as 0). `SaveRaw` never raises: a failure is reported and the records are unaffected.
//
// Thread-safety: an mprop belongs to one thread. Reports of one node may append to the same
// file at once: each report's text goes out in one write on an O_APPEND descriptor, so two
// reports never interleave.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telemetry/aprop.h"
#include "telemetry/rec.h"
#include "telemetry/tlv.h"

namespace telemetry {

// One radio user of frame 0x21.
struct uprop {
  std::uint16_t PktsLost = 0;
  std::uint16_t PktsRecv = 0;
  std::uint8_t RxHops = 0;
  std::uint8_t TxHops = 0;
  std::uint8_t LossRate = 0;
  std::array<std::int8_t, 2> RSSI{};
  std::int8_t SNR = 0;
  std::int8_t Power = 0;
  std::uint16_t EndNode = 0;
  std::uint16_t RxNode = 0;
  std::uint32_t Reconns = 0;
  std::int8_t SnrMin = 127;
  std::array<std::int8_t, 2> RssiMin{127, 127};
};

// 100 x cont / total in double, rounded half away from zero, low 8 bits; 0 when total is 0.
std::uint8_t LossRate(std::uint16_t total, std::uint16_t cont);

// Frame 0x23.
struct LinkGdInfo {
  std::uint8_t role = 0;
  std::uint32_t net_id = 0;
  std::uint16_t node_id = 0;
  std::uint8_t status_primary = 0;
  std::uint8_t status_secondary = 0;
  std::int8_t power_tbl_min = 0;
  std::int8_t power_tbl_max = 0;
  std::int8_t loss_rate_th_of_ds = 0;
  std::int8_t continue_loss_th_of_ds = 0;
};

struct LinkNodeCfgInfo {
  std::uint8_t valid_flag = 0;
  std::uint8_t parent_pos = 0;
  std::uint8_t freq_hop_offset = 0;
  std::uint8_t up_tx_bit_map = 0;
  std::uint8_t down_tx_bit_map = 0;
  std::array<std::uint8_t, 8> user_bond_pos{};
  std::array<std::uint8_t, 8> user_rx_freq_id{};
  std::array<std::uint8_t, 8> relay_src{};  // user0_relay_src .. user7_relay_src
};

// Frame 0x24.
struct LinkSignalingInfo {
  std::uint8_t my_id_idx = 0;
  std::uint8_t parent_id_idx = 0;
  std::uint8_t node_count = 0;
  std::uint32_t frame_id = 0;
  std::uint8_t br_bw = 0;
  std::uint8_t br_mcs = 0;
  std::uint8_t upstream_bw = 0;
  std::uint8_t upstream_mcs = 0;
  std::uint8_t downstream_bw = 0;
  std::uint8_t downstream_mcs = 0;
  std::int8_t br_power = 0;
  std::array<LinkNodeCfgInfo, 8> nd_cfg_info{};
};

struct LinkDsUserInfo {
  std::uint8_t power = 0;
  std::uint8_t per = 0;
  std::int8_t rssi = 0;
  std::int8_t snr = 0;
};

struct LinkNodeDsInfo {
  std::uint8_t valid_flag = 0;
  std::uint8_t reserved = 0;
  std::uint16_t node_id = 0;
  std::array<LinkDsUserInfo, 8> ds_user_info{};
};

// Frames 0x25 and 0x26.
using LinkEveryNodeDsInfo = std::array<LinkNodeDsInfo, 4>;

// One frame kept for the raw file.
struct rawData {
  std::variant<LinkGdInfo, LinkSignalingInfo, LinkEveryNodeDsInfo> Data;
  std::string Time;  // set by SaveRaw
  std::uint8_t Type = 0;
};

struct mprop {
  std::optional<std::map<std::uint8_t, uprop>> users;  // absent until a frame 0x21
  std::vector<rawData> raw;                            // in frame order
  std::uint32_t mcu_uptime = 0;
  std::uint32_t heap_free = 0;
  std::uint32_t pkts_total = 0;
  std::uint32_t pkts_empty = 0;
  std::uint16_t heap_min = 0;
  std::uint16_t last_txpkt = 0;
  std::uint16_t mem_reuse = 0;

  // Decodes all frames into this record; raises on the first failing frame. Frames of
  // unknown types are ignored.
  void Parse(ByteView data);

  // The seven counters (always, in a fixed order), then each user's values named
  // "<property>:<user>"; each with SN = sn, At = t, Src "mcu" and the session of its level.
  Recs Export(std::string_view sn, std::int64_t t, const SessionMap& sessions) const;

  // Appends the raw frames (when there are any) to the file at path as one YAML sequence,
  // stamping each with t as local "YYYYMMDD_HHMMSS"; creates missing directories. Never
  // raises.
  void SaveRaw(const std::filesystem::path& path, std::int64_t t);

  // The YAML text SaveRaw appends (ends with a line feed; empty without raw frames).
  std::string RawText() const;
};

// Parse on a fresh mprop; any failure is reported and gives an empty mprop.
mprop ParseMP(ByteView data);

// The folder of the upload store that holds the raw frame files, one folder per serial.
inline constexpr char kRawFolder[] = "wbl2c";

// dir / sn, the frame directory of a serial, or nullopt when sn is not one plain file name
// (empty, ".", "..", longer than a file name may be, or holding "/" or NUL): such a serial
// has no raw files.
std::optional<std::filesystem::path> RawDir(const std::filesystem::path& dir, std::string_view sn);
// RawDir(dir, sn) / "<local date of t as YYYYMMDD>.log", or nullopt where RawDir has none: such
// a report writes no raw file.
std::optional<std::filesystem::path> RawPath(const std::filesystem::path& dir, std::string_view sn,
                                             std::int64_t t);

}  // namespace telemetry
