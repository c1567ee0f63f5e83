// Devices: USB and network devices under the nodes of a network, one row of table device per
// MAC address, written by heartbeats and package imports, listed per node, removed by their
// owner and expired by the device janitor two minutes after their last refresh.
//
// The record and the functions are safe for concurrent use with distinct records; the
// database sees to concurrent upserts of one MAC address (the last write wins). Database
// failures are raised as the SQL helper raises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "nimbus/l10n.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"

namespace vantor {

// One device. Times are milliseconds since the epoch.
struct device {
  std::string Type;  // "usb" or "net"
  std::string Macaddr;
  std::string IpAddr;
  std::string Network;
  std::int64_t NodeNo = 0;
  std::int64_t Extern = 0;  // 0 inside the mesh, 1 outside
  std::int64_t Created = 0;
  std::int64_t Updated = 0;

  // "type", "macaddr", "ipaddr", "network", "node_no", "extern", "created", "updated".
  platform::Json ToJson() const;

  // Upserts the row of the MAC address as the values stand: a new row gets created and
  // updated of now; an existing one keeps its type and created and takes the network, node,
  // ipaddr, extern and updated of now. The record's own times are not written.
  void save(tabula::Operator& db) const;
  // Deletes the row of the MAC address (letter case aside). Raises the reply 404
  // "invalid_device" when there was none.
  void Remove(tabula::Operator& db, const nimbus::Localizer& loc) const;
};

// Upserts devices in list order as device::save of each would, with now for the times, in a
// few statements: a later row of one MAC address wins.
void saveDevices(tabula::Operator& db, std::span<const device> devices, std::int64_t now);
// Whether saveDevices writes devices in a single statement, which needs no transaction.
bool oneDeviceStatement(std::span<const device> devices);

// The rows of node number node (when above 0), network and mac (when not empty; mac as
// given, letter case aside), newest refresh first; an empty list when none match.
std::vector<device> findDevices(tabula::Operator& db, std::int64_t node, std::string_view network,
                                std::string_view mac);
// A JSON array of the devices ([] for none).
platform::Json DevicesJson(const std::vector<device>& devices);

// One janitor pass: deletes every row whose updated lies more than 120 s before nowMillis,
// with the client's own statement. A failure is logged ("clean expired device, err={{e}}")
// and returned; nothing is raised.
gavel::Error cleanExpiredDevices(tabula::DB& db, std::int64_t nowMillis);

// The device janitor "device-janitor", built stopped: a pass 60 s after its start and then
// every 60 s, so a device not refreshed within 120 s goes within 180 s. db is asked for at
// each pass (what it raises fails that pass only), so the task may start before the pool can
// be opened. Whoever starts it owns it and stops it (the service's task list); clock must
// outlive it.
std::unique_ptr<platform::PeriodicTask> NewDeviceJanitor(
    std::function<tabula::DB&()> db, const platform::Clock& clock = platform::SystemClock());

}  // namespace vantor
