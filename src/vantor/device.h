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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "nimbus/l10n.h"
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

// The device janitor: sleep, pass, sleep, ... for the life of the process, so a device not
// refreshed within 120 s goes within 180 s. It touches the database only after its first
// sleep. Destroying it (or Stop) ends the task: a sleep in progress wakes at once, a pass in
// progress finishes first. Move-only; the pool must outlive it.
class DeviceJanitor {
 public:
  // Sleeps for a while; returns false when the stop was asked for.
  using Sleeper = std::function<bool(const std::stop_token& stop)>;
  // The current time in milliseconds since the epoch.
  using Clock = std::function<std::int64_t()>;

  // The pool of a pass, asked for at each pass; what it raises fails that pass only.
  using Pool = std::function<tabula::DB&()>;

  DeviceJanitor() = default;  // no task
  // Starts the task with 60 s sleeps and the system clock, or the given ones (tests).
  explicit DeviceJanitor(tabula::DB& db, Sleeper sleep = {}, Clock now = {});
  // The same on the pool that db gives at each pass, for a task started before the pool
  // can be opened.
  explicit DeviceJanitor(Pool db, Sleeper sleep = {}, Clock now = {});
  DeviceJanitor(DeviceJanitor&&) noexcept = default;
  DeviceJanitor& operator=(DeviceJanitor&&) noexcept = default;

  void Stop();
  bool Running() const { return task_.joinable(); }

 private:
  std::jthread task_;
};

}  // namespace vantor
