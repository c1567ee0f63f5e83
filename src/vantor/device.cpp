/*
 * Turns device records into rows of table device and back: multi-row upserts, filtered reads, a
 * delete by MAC address and a periodic expiry. A single save is a batch of one, so both take the
 * same statement and the same timestamp rule. Batches are split by estimated row size, and each
 * upsert refreshes the updated time that the expiry pass compares with its cutoff. Except in the
 * expiry pass, which logs and returns its failure, errors are left to the caller.
 */
#include "vantor/device.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/printf/printf.h"
#include "osprey/log.h"
#include "platform/clock/clock.h"
#include "tabula/multirow.h"
#include "tiller/reply.h"

namespace vantor {
namespace {

using tabula::Value;

constexpr std::chrono::seconds kJanitorPeriod{60};
constexpr std::int64_t kDeviceLifeMillis = 120'000;

// About the bytes a device's values take in a statement.
std::size_t RowBytes(const device& d) {
  // The 32 covers the four 8-byte integers bound beside the texts: node, extern and the two times.
  return d.Network.size() + d.Type.size() + d.Macaddr.size() + d.IpAddr.size() + 32;
}

}  // namespace

platform::Json device::ToJson() const {
  platform::Json j = platform::Json::object();
  j["type"] = Type;
  j["macaddr"] = Macaddr;
  j["ipaddr"] = IpAddr;
  j["network"] = Network;
  j["node_no"] = NodeNo;
  j["extern"] = Extern;
  j["created"] = Created;
  j["updated"] = Updated;
  return j;
}

// Must measure rows with the same RowBytes as saveDevices; otherwise its answer could differ from
// the split made there, and a caller would skip a transaction that several statements need.
bool oneDeviceStatement(std::span<const device> devices) {
  return tabula::oneChunk(devices.size(), [&](std::size_t i) { return RowBytes(devices[i]); });
}

void device::save(tabula::Operator& db) const {
  saveDevices(db, {this, 1}, platform::SystemClock().NowMs());
}

void saveDevices(tabula::Operator& db, std::span<const device> devices, std::int64_t now) {
  static const tabula::rowTexts upsert([](std::size_t rows) {
    std::string sql =
        "INSERT INTO device (network,node,type,macaddr,ipaddr,extern,created,updated) VALUES ";
    for (std::size_t i = 0; i < rows; ++i)
      sql += i == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
    // VALUES(col) rather than a row alias: MariaDB does not know the alias.
    return sql +
           " ON DUPLICATE KEY UPDATE network=VALUES(network),node=VALUES(node),"
           "ipaddr=VALUES(ipaddr),extern=VALUES(extern),updated=VALUES(updated)";
  });
  std::vector<Value> args;
  tabula::inChunks(
      devices.size(), [&](std::size_t i) { return RowBytes(devices[i]); },
      [&](std::size_t at, std::size_t count, std::size_t padded) {
        args.clear();
        for (std::size_t i = 0; i < padded; ++i) {
          // Past the chunk's real rows the last one is repeated: with count 3 and padded 4 the
          // rows are 0, 1, 2, 2. Upserting it twice changes nothing, and since it is the last, it
          // cannot override a later row of the same MAC address.
          const device& d = devices[at + std::min(i, count - 1)];
          // The order must match the column list of the INSERT; the two now values are created and
          // updated.
          for (Value v : {Value(d.Network), Value(d.NodeNo), Value(d.Type), Value(d.Macaddr),
                          Value(d.IpAddr), Value(d.Extern), Value(now), Value(now)}) {
            args.push_back(std::move(v));
          }
        }
        tabula::ExecValues(db, upsert.Of(padded), args);
      });
}

void device::Remove(tabula::Operator& db, const nimbus::Localizer& loc) const {
  const tabula::Result res = tabula::Exec(db, "DELETE FROM device WHERE macaddr=?", Macaddr);
  if (tabula::RowsAffected(res) == 0) throw tiller::TextReply(404, loc("invalid_device"));
}

std::vector<device> findDevices(tabula::Operator& db, std::int64_t node, std::string_view network,
                                std::string_view mac) {
  std::string where;
  std::vector<Value> args;
  // Condition and value are added together, so placeholders and arguments stay in step: node 3
  // with a MAC gives " WHERE node=? AND macaddr=?" and two arguments.
  const auto add = [&](std::string_view cond, Value v) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  if (node > 0) add("node=?", node);
  if (!network.empty()) add("network=?", network);
  if (!mac.empty()) add("macaddr=?", mac);

  std::vector<device> out;
  tabula::FetchRow(
      tabula::QueryValues(db, "SELECT * FROM device" + where + " ORDER BY updated desc", args),
      [&](const tabula::Record& r) {
        // Positional: the values follow the declaration order of device's fields, so reordering
        // those would silently swap texts.
        out.push_back(device{r.Str("type"), r.Str("macaddr"), r.Str("ipaddr"), r.Str("network"),
                             r.Int("node"), r.Int("extern"), r.Int("created"), r.Int("updated")});
        return true;
      });
  return out;
}

platform::Json DevicesJson(const std::vector<device>& devices) {
  platform::Json list = platform::Json::array();
  for (const device& d : devices) list.push_back(d.ToJson());
  return list;
}

gavel::Error cleanExpiredDevices(tabula::DB& db, std::int64_t nowMillis) {
  try {
    // The comparison is strict: at nowMillis 1,120,000 the cutoff is 1,000,000, and a row updated
    // exactly then stays for this pass.
    db.Exec("DELETE FROM device WHERE updated<?", nowMillis - kDeviceLifeMillis);
    return {};
  } catch (...) {
    const gavel::Error err = gavel::ErrorOf(std::current_exception());
    osprey::Log("clean expired device, err={{e}}", "e", err);
    return err;
  }
}

std::unique_ptr<platform::PeriodicTask> NewDeviceJanitor(std::function<tabula::DB&()> db,
                                                         const platform::Clock& clock) {
  return std::make_unique<platform::PeriodicTask>(
      "device-janitor", kJanitorPeriod, platform::PeriodicTask::Every{kJanitorPeriod},
      [db = std::move(db), &clock] { (void)cleanExpiredDevices(db(), clock.NowMs()); });
}

}  // namespace vantor
