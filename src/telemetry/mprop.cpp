/*
 * Turns a buffer of type-tagged frames into counters, per-user link values and raw link
 * structures, then offers them in two forms. Parse dispatches each known frame to a decoder that
 * reads little-endian fields at fixed offsets. Export makes telemetry records from the counters
 * and users alone, while RawText and SaveRaw use only the raw structures, written as YAML. SaveRaw
 * stamps the frames before it renders them, so RawText called earlier shows their times unset.
 * RawPath builds a per-serial, per-day file path of the kind SaveRaw appends to.
 */
#include "telemetry/mprop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/printf/printf.h"
#include "osprey/log.h"

namespace telemetry {
namespace {

const osprey::Debugger& Dbg() {
  static const osprey::Debugger dbg = osprey::NewDebugger(osprey::WithBaseName("telemetry.log"));
  return dbg;
}

// Reinterprets the byte as two's complement, so 0xC4 (196) becomes -60.
std::int8_t S8(std::uint8_t b) { return static_cast<std::int8_t>(b); }

// Sets a minimum only: a longer value passes and its extra bytes are ignored. The decoders then
// read fixed offsets without further checks, so n must cover the last byte they touch.
void NeedAtLeast(ByteView v, std::size_t n, const char* failure) {
  if (v.size() < n) gavel::Raise(failure);
}

// A local time as the raw files stamp frames: "YYYYMMDD_HHMMSS" (or only the date part).
std::string LocalStamp(std::int64_t t, const char* format) {
  // t is in seconds since the epoch and is shown in the process's time zone. The formats used here
  // need at most 15 characters; a result that did not fit buf would come back as empty text.
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Expects 21 bytes, or 24 when long_record is set; the last three carry the minima, which
// otherwise keep their defaults. Byte 0, the user id, is left to the caller as the map key.
uprop UserOf(ByteView r, bool long_record) {
  uprop u;
  u.RxHops = r[1];
  u.TxHops = r[2];
  u.PktsRecv = LoadLE<std::uint16_t>(r.subspan(3));
  u.PktsLost = LoadLE<std::uint16_t>(r.subspan(5));
  // Not stored itself; it only feeds the loss rate.
  const auto cont = LoadLE<std::uint16_t>(r.subspan(7));
  u.LossRate = LossRate(u.PktsLost, cont);
  u.SNR = S8(r[9]);
  u.RSSI = {S8(r[10]), S8(r[11])};
  u.Power = S8(r[12]);
  u.EndNode = LoadLE<std::uint16_t>(r.subspan(13));
  u.RxNode = LoadLE<std::uint16_t>(r.subspan(15));
  u.Reconns = LoadLE<std::uint32_t>(r.subspan(17));
  if (long_record) {
    u.SnrMin = S8(r[21]);
    u.RssiMin = {S8(r[22]), S8(r[23])};
  }
  return u;
}

// Accepts exactly 8 records of 21 bytes (168) or of 24 (192), and the total alone tells which
// layout is in use. Results merge into users: a record replaces the whole entry of its id, while a
// skipped one leaves an entry from an earlier frame in place.
void DecodeUsers(ByteView v, std::map<std::uint8_t, uprop>& users) {
  if (v.size() != 168 && v.size() != 192) {
    gavel::Raise("data length does not match 8 singleUserParamSize");
  }
  const std::size_t size = v.size() / 8;
  std::array<ByteView, 8> records;
  for (std::size_t i = 0; i < 8; ++i) records[i] = v.subspan(i * size, size);
  // Stability keeps records with equal ids in frame order, so the last one with a link wins.
  std::stable_sort(records.begin(), records.end(),
                   [](ByteView a, ByteView b) { return a[0] < b[0]; });
  for (const ByteView r : records) {
    if (S8(r[9]) <= -127) continue;  // -127 and -128 mark a user without a link
    users[r[0]] = UserOf(r, size == 24);
  }
}

LinkGdInfo DecodeGd(ByteView v) {
  NeedAtLeast(v, 13, "data too short for wbl2cfuncLinkGdInfo");
  LinkGdInfo g;
  g.role = v[0];
  g.net_id = LoadLE<std::uint32_t>(v.subspan(1));
  g.node_id = LoadLE<std::uint16_t>(v.subspan(5));
  g.status_primary = v[7];
  g.status_secondary = v[8];
  g.power_tbl_min = S8(v[9]);
  g.power_tbl_max = S8(v[10]);
  g.loss_rate_th_of_ds = S8(v[11]);
  g.continue_loss_th_of_ds = S8(v[12]);
  return g;
}

// Needs 24 bytes and does not check, since DecodeSignaling cuts the slices to size. Byte 0 packs
// two fields: 0x07 gives valid_flag 1 and parent_pos 3.
LinkNodeCfgInfo DecodeNodeCfg(ByteView v) {
  LinkNodeCfgInfo c;
  c.valid_flag = v[0] & 1;
  c.parent_pos = v[0] >> 1;
  c.freq_hop_offset = v[1];
  c.up_tx_bit_map = v[2];
  c.down_tx_bit_map = v[3];
  std::copy_n(v.begin() + 4, 8, c.user_bond_pos.begin());
  std::copy_n(v.begin() + 12, 8, c.user_rx_freq_id.begin());
  for (std::size_t i = 0; i < 4; ++i) {
    // Each byte holds two users, the even one in the low half: 0x52 in the first byte gives
    // relay_src[0] = 2 and relay_src[1] = 5.
    c.relay_src[2 * i] = v[20 + i] & 0xf;
    c.relay_src[2 * i + 1] = v[20 + i] >> 4;
  }
  return c;
}

LinkSignalingInfo DecodeSignaling(ByteView v) {
  // 206 is the 14-byte header plus 8 node entries of 24 bytes.
  NeedAtLeast(v, 206, "data too short for wbl2cfuncLinkSignalingInfo");
  LinkSignalingInfo s;
  s.my_id_idx = v[0];
  s.parent_id_idx = v[1];
  s.node_count = v[2];
  s.frame_id = LoadLE<std::uint32_t>(v.subspan(3));
  s.br_bw = v[7];
  s.br_mcs = v[8];
  s.upstream_bw = v[9];
  s.upstream_mcs = v[10];
  s.downstream_bw = v[11];
  s.downstream_mcs = v[12];
  s.br_power = S8(v[13]);
  for (std::size_t i = 0; i < 8; ++i) s.nd_cfg_info[i] = DecodeNodeCfg(v.subspan(14 + 24 * i, 24));
  return s;
}

LinkEveryNodeDsInfo DecodeEveryNodeDs(ByteView v) {
  // 140 is 4 nodes of 35 bytes, each a 3-byte head followed by 8 users of 4 bytes.
  NeedAtLeast(v, 140, "data length does not match 4 wbl2cfuncLinkNodeDsInfo");
  LinkEveryNodeDsInfo all;
  for (std::size_t n = 0; n < 4; ++n) {
    const ByteView r = v.subspan(35 * n, 35);
    LinkNodeDsInfo& d = all[n];
    d.valid_flag = r[0] & 1;
    d.reserved = r[0] >> 1;
    d.node_id = LoadLE<std::uint16_t>(r.subspan(1));
    for (std::size_t u = 0; u < 8; ++u) {
      const ByteView x = r.subspan(3 + 4 * u, 4);
      d.ds_user_info[u] = {x[0], x[1], S8(x[2]), S8(x[3])};
    }
  }
  return all;
}

// Also decides which frames Parse handles, as a null name makes it skip the frame. A type added
// here needs its own case in Parse, or the default branch there decodes it as an every-node frame.
const char* FrameName(std::uint8_t type) {
  switch (type) {
    case 0x11:
      return "socSysParam (0x11)";
    case 0x21:
      return "l2cAllUserParam (0x21)";
    case 0x22:
      return "l2dAllUserParam (0x22)";
    case 0x23:
      return "wbl2cfuncLinkGdInfo (0x23)";
    case 0x24:
      return "wbl2cfuncLinkSignalingInfo (0x24)";
    case 0x25:
      return "wbl2cfuncLinkEveryNodeDsInfo (0x25)";
    case 0x26:
      return "wbl2cfuncLinkEveryNodeDsInfo (0x26)";
    default:
      return nullptr;
  }
}

// ---- YAML ----

// Numbers go out as int: yaml-cpp writes an 8-bit integer as a character.
template <typename T>
void KV(YAML::Emitter& out, const char* key, T value) {
  // The wide type also keeps 32-bit unsigned fields such as net_id intact; an int would turn
  // values above 2147483647 negative.
  out << YAML::Key << key << YAML::Value << static_cast<long long>(value);
}

template <std::size_t N>
void KList(YAML::Emitter& out, const char* key, const std::array<std::uint8_t, N>& list) {
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const std::uint8_t b : list) out << static_cast<int>(b);
  out << YAML::EndSeq;
}

// RawText picks among the Emit overloads by the type held in the frame's variant, so every
// alternative of that variant needs one.
void Emit(YAML::Emitter& out, const LinkGdInfo& g) {
  out << YAML::BeginMap;
  KV(out, "role", g.role);
  KV(out, "net_id", g.net_id);
  KV(out, "node_id", g.node_id);
  KV(out, "status_primary", g.status_primary);
  KV(out, "status_secondary", g.status_secondary);
  KV(out, "power_tbl_min", g.power_tbl_min);
  KV(out, "power_tbl_max", g.power_tbl_max);
  KV(out, "loss_rate_th_of_ds", g.loss_rate_th_of_ds);
  KV(out, "continue_loss_th_of_ds", g.continue_loss_th_of_ds);
  out << YAML::EndMap;
}

void Emit(YAML::Emitter& out, const LinkSignalingInfo& s) {
  static const char* const kRelay[8] = {"user0_relay_src", "user1_relay_src", "user2_relay_src",
                                        "user3_relay_src", "user4_relay_src", "user5_relay_src",
                                        "user6_relay_src", "user7_relay_src"};
  out << YAML::BeginMap << YAML::Key << "nd_cfg_info" << YAML::Value << YAML::BeginSeq;
  for (const LinkNodeCfgInfo& c : s.nd_cfg_info) {
    out << YAML::BeginMap;
    KList(out, "user_bond_pos", c.user_bond_pos);
    KList(out, "user_rx_freq_id", c.user_rx_freq_id);
    KV(out, "up_tx_bit_map", c.up_tx_bit_map);
    KV(out, "valid_flag", c.valid_flag);
    KV(out, "down_tx_bit_map", c.down_tx_bit_map);
    KV(out, "freq_hop_offset", c.freq_hop_offset);
    KV(out, "parent_pos", c.parent_pos);
    for (std::size_t i = 0; i < 8; ++i) KV(out, kRelay[i], c.relay_src[i]);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  KV(out, "frame_id", s.frame_id);
  KV(out, "my_id_idx", s.my_id_idx);
  KV(out, "parent_id_idx", s.parent_id_idx);
  KV(out, "node_count", s.node_count);
  KV(out, "br_bw", s.br_bw);
  KV(out, "br_mcs", s.br_mcs);
  KV(out, "upstream_bw", s.upstream_bw);
  KV(out, "upstream_mcs", s.upstream_mcs);
  KV(out, "downstream_bw", s.downstream_bw);
  KV(out, "downstream_mcs", s.downstream_mcs);
  KV(out, "br_power", s.br_power);
  out << YAML::EndMap;
}

void Emit(YAML::Emitter& out, const LinkEveryNodeDsInfo& all) {
  out << YAML::BeginSeq;
  for (const LinkNodeDsInfo& d : all) {
    out << YAML::BeginMap << YAML::Key << "ds_user_info" << YAML::Value << YAML::BeginSeq;
    for (const LinkDsUserInfo& u : d.ds_user_info) {
      out << YAML::BeginMap;
      KV(out, "power", u.power);
      KV(out, "per", u.per);
      KV(out, "rssi", u.rssi);
      KV(out, "snr", u.snr);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    KV(out, "node_id", d.node_id);
    KV(out, "valid_flag", d.valid_flag);
    KV(out, "reserved", d.reserved);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

// A single write may take only part of the text: if 4096 of 5000 bytes go, the loop continues with
// the remaining 904. An interrupted call is repeated; on another error the part already written
// stays in the file.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      gavel::Raise(platform::Sprintf("write: %s", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::uint8_t LossRate(std::uint16_t total, std::uint16_t cont) {
  // Avoids the division by zero and reports no loss.
  if (total == 0) return 0;
  const double rate = std::round(100.0 * cont / total);
  // With total 200 and cont 3 the rate is 1.5, rounded to 2. A rate above 255 keeps its low eight
  // bits (total 1 and cont 3 give 300, stored as 44); going through the 64-bit integer keeps that
  // conversion defined.
  return static_cast<std::uint8_t>(static_cast<std::int64_t>(rate) & 0xff);
}

// Adds to what the object already holds: a later frame overwrites the counters, merges into users
// and appends to raw. When a frame raises, the effects of those before it remain.
void mprop::Parse(ByteView data) {
  const osprey::Debugger& dbg = Dbg();
  dbg("received {{d}} bytes of MCU props", "d", data.size());
  for (const Item& item : tlv(data)) {
    const char* name = FrameName(item.type);
    if (!name) continue;
    // The bytes are copied for the log only in debug mode.
    if (osprey::DebugMode()) {
      dbg(name, "data", osprey::Bytes(item.value.begin(), item.value.end()));
    }
    const ByteView v = item.value;
    switch (item.type) {
      case 0x11:
        NeedAtLeast(v, 10, "data too short for socSysParam");
        mcu_uptime = LoadLE<std::uint32_t>(v);
        heap_free = LoadLE<std::uint32_t>(v.subspan(4));
        heap_min = LoadLE<std::uint16_t>(v.subspan(8));
        break;
      case 0x21:
        // An absent map means that no user frame came; an empty one can mean that none of its
        // users had a link.
        if (!users) users.emplace();
        DecodeUsers(v, *users);
        break;
      case 0x22:
        NeedAtLeast(v, 10, "data too short for l2dAllUserParam");
        pkts_total = LoadLE<std::uint32_t>(v);
        pkts_empty = LoadLE<std::uint32_t>(v.subspan(4));
        last_txpkt = LoadLE<std::uint16_t>(v.subspan(8));
        // The field is optional on the wire: a value of 10 or 11 bytes ends before it and gives 0.
        mem_reuse = v.size() >= 12 ? LoadLE<std::uint16_t>(v.subspan(10)) : 0;
        break;
      case 0x23:
        // The time stays empty here, and SaveRaw fills it in.
        raw.push_back({DecodeGd(v), {}, item.type});
        break;
      case 0x24:
        raw.push_back({DecodeSignaling(v), {}, item.type});
        break;
      default:
        raw.push_back({DecodeEveryNodeDs(v), {}, item.type});
        break;  // 0x25, 0x26
    }
  }
}

mprop ParseMP(ByteView data) {
  mprop m;
  // All or nothing: one bad frame discards the values of the good ones too, and the caller gets a
  // default mprop.
  if (gavel::Catch([&] { m.Parse(data); })) return mprop{};
  return m;
}

Recs mprop::Export(std::string_view sn, std::int64_t t, const SessionMap& sessions) const {
  Recs recs;
  // Seven counters, plus at most 12 records a user: ten unconditional and two minima that depend
  // on their thresholds.
  recs.reserve(7 + (users ? users->size() * 12 : 0));
  // The level also selects the session, so records of one export may carry different sessions.
  const auto add = [&](std::string key, std::string_view level, Value v, std::int8_t scale = 0) {
    recs.push_back(Rec{std::move(v), std::string(sn), std::string(kSrcMCU), std::move(key),
                       std::string(level), SessionOf(sessions, level), t, scale});
  };
  // The counters go out even when their frame never came, with whatever value the object holds.
  add("mcu_uptime", "B", mcu_uptime);
  add("heap_free", "B", heap_free);
  add("heap_min", "B", heap_min);
  add("last_txpkt", "E", last_txpkt);
  add("mem_reuse", "C", mem_reuse);
  add("pkts_total", "E", pkts_total);
  add("pkts_empty", "E", pkts_empty);
  if (!users) return recs;
  for (const auto& [id, u] : *users) {
    // The user id becomes a key suffix, as in "rssi:3" for user 3.
    const std::string n = ":" + std::to_string(id);
    const auto pair = [](const std::array<std::int8_t, 2>& p) {
      return std::to_string(p[0]) + "," + std::to_string(p[1]);
    };
    add("pkts_lost" + n, "E", u.PktsLost);
    add("rx_hops" + n, "E", u.RxHops);
    add("tx_hops" + n, "E", u.TxHops);
    add("loss_rates" + n, "E", u.LossRate);
    add("rssi" + n, "G", pair(u.RSSI), -1);
    add("snr" + n, "G", u.SNR);
    add("pkts_recv" + n, "E", u.PktsRecv);
    add("power" + n, "D", u.Power);
    add("end_node" + n, "G", u.EndNode);
    add("reconns" + n, "E", u.Reconns);
    // Minima are recorded only when poor. One weak antenna value is enough to send both: -65 and
    // -71 go out as "-65,-71", while -70 and -70 are left out.
    if (u.SnrMin < 10) add("snr_min" + n, "D", u.SnrMin);
    if (u.RssiMin[0] < -70 || u.RssiMin[1] < -70) add("rssi_min" + n, "D", pair(u.RssiMin), -1);
  }
  return recs;
}

std::string mprop::RawText() const {
  if (raw.empty()) return {};
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginSeq;
  for (const rawData& r : raw) {
    out << YAML::BeginMap << YAML::Key << "data" << YAML::Value;
    std::visit([&](const auto& d) { Emit(out, d); }, r.Data);
    // Quoted: YAML 1.1 reads digits joined by "_" as an integer.
    out << YAML::Key << "time" << YAML::Value << YAML::DoubleQuoted << r.Time;
    KV(out, "type", r.Type);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  // The emitter keeps an error in its state instead of throwing, so one check at the end covers
  // the whole document.
  gavel::Assert(out.good(), "raw frames: %s", out.GetLastError());
  std::string text(out.c_str(), out.size());
  // Ends the last line so that the next text appended to the same file starts on its own, and the
  // file reads on as one longer sequence.
  text += '\n';
  return text;
}

void mprop::SaveRaw(const std::filesystem::path& path, std::int64_t t) {
  if (raw.empty()) return;
  const std::string stamp = LocalStamp(t, "%Y%m%d_%H%M%S");
  // All frames of the object share the one time passed in.
  for (rawData& r : raw) r.Time = stamp;
  // A failure in here does not reach the caller, and the frames stay in raw.
  gavel::Catch([&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a missing path leads to creating directories; any other stat error ends the save.
      gavel::Assert(errno == ENOENT, "stat %s: %s", path.string(), std::strerror(errno));
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      gavel::Assert(!ec, "mkdir %s: %s", path.parent_path().string(), ec.message());
    }
    // Rendered before the open, so that a YAML failure leaves no new empty file behind.
    const std::string text = RawText();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    gavel::Assert(fd >= 0, "open %s: %s", path.string(), std::strerror(errno));
    // Closes the descriptor even when WriteAll raises.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    WriteAll(fd, text);
  });
}

std::optional<std::filesystem::path> RawDir(const std::filesystem::path& dir, std::string_view sn) {
  // The serial must be a single directory name, so that the result lies directly under dir: "a/b"
  // or ".." gives no path, nor does a name longer than the file system interface allows.
  if (sn.empty() || sn == "." || sn == ".." || sn.size() > NAME_MAX ||
      sn.find('/') != std::string_view::npos || sn.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return dir / std::string(sn);
}

std::optional<std::filesystem::path> RawPath(const std::filesystem::path& dir, std::string_view sn,
                                             std::int64_t t) {
  std::optional<std::filesystem::path> path = RawDir(dir, sn);
  // One file per local day, so the frames of a serial change files at local midnight. A refused
  // serial passes through as no path.
  if (path) *path /= LocalStamp(t, "%Y%m%d") + ".log";
  return path;
}

}  // namespace telemetry
