/*
 * Mounts the service's endpoints by handing one unchanged mux list to the declare function of each
 * module in turn. The modules share nothing here but that list, so an empty one reaches them still
 * empty. Nothing is caught or undone on the way.
 */
#include "vantor/apis.h"

#include "hub/hub.h"
#include "vantor/api_auth.h"
#include "vantor/api_certs.h"
#include "vantor/api_device.h"
#include "vantor/api_heartbeat.h"
#include "vantor/api_inspect.h"
#include "vantor/api_login.h"
#include "vantor/api_net_restore.h"
#include "vantor/api_net_xfer.h"
#include "vantor/api_netcfg.h"
#include "vantor/api_netqry.h"
#include "vantor/api_nets.h"
#include "vantor/api_netschema.h"
#include "vantor/api_netstat.h"
#include "vantor/api_network.h"
#include "vantor/api_node.h"
#include "vantor/api_nodes.h"
#include "vantor/api_oplog.h"
#include "vantor/api_queue.h"
#include "vantor/api_syslog.h"
#include "vantor/api_telemetry.h"
#include "vantor/api_topology.h"
#include "vantor/api_touch.h"
#include "vantor/api_version.h"
#include "vantor/api_ws.h"

namespace vantor {

// When a declare raises, the modules above it stay mounted and those below it are not called, so a
// failed run leaves a partial endpoint list.
void DeclareAPIs(const std::vector<platform::http::Mux*>& muxes) {
  api_auth::declare(muxes);
  api_heartbeat::declare(muxes);
  api_device::declare(muxes);
  api_login::declare(muxes);
  api_netcfg::declare(muxes);
  api_certs::declare(muxes);
  api_netqry::declare(muxes);
  api_netschema::declare(muxes);
  api_oplog::declare(muxes);
  api_queue::declare(muxes);
  api_syslog::declare(muxes);
  api_telemetry::declare(muxes);
  api_topology::declare(muxes);
  api_version::declare(muxes);
  api_network::declare(muxes);
  api_nets::declare(muxes);
  api_net_xfer::declare(muxes);
  api_net_restore::declare(muxes);
  api_node::declare(muxes);
  api_nodes::declare(muxes);
  api_netstat::declare(muxes);
  api_touch::declare(muxes);
  api_inspect::declare(muxes);
  // This call also reaches past the muxes to the process's relay, so a failure further up leaves
  // dispatchFilter uninstalled.
  api_ws::declare(muxes);
  hub::declare(muxes);
}

}  // namespace vantor
