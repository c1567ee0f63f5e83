#include "vantor/device.h"

#include <utility>

#include "base/printf/printf.h"
#include "osprey/log.h"
#include "platform/clock/clock.h"
#include "tiller/reply.h"

namespace vantor {
namespace {

using tabula::Value;

constexpr std::chrono::seconds kJanitorPeriod{60};
constexpr std::int64_t kDeviceLifeMillis = 120'000;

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

void device::save(tabula::Operator& db) const {
  const std::int64_t now = platform::SystemClock().NowMs();
  tabula::Exec(db,
               "INSERT INTO device (network,node,type,macaddr,ipaddr,extern,created,updated) "
               "VALUES (?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE "
               "network=?,node=?,ipaddr=?,extern=?,updated=?",
               Network, NodeNo, Type, Macaddr, IpAddr, Extern, now, now, Network, NodeNo, IpAddr,
               Extern, now);
}

void device::Remove(tabula::Operator& db, const nimbus::Localizer& loc) const {
  const tabula::Result res = tabula::Exec(db, "DELETE FROM device WHERE macaddr=?", Macaddr);
  if (tabula::RowsAffected(res) == 0) throw tiller::TextReply(404, loc("invalid_device"));
}

std::vector<device> findDevices(tabula::Operator& db, std::int64_t node, std::string_view network,
                                std::string_view mac) {
  std::string where;
  std::vector<Value> args;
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
