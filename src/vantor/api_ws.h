// The live side of the service: "/api/ws" upgrades a gateway's or a client's connection to
// a WebSocket session subscribed to the channels it names, and publishes what it sends on
// the event relay; "/api/ws/chans" lists the relay's channels for trusted callers. Sessions
// are bounded in total (the server's places for connections it hands over) and, for token
// holders, per account: an upgrade past either is answered 503 before the handshake and
// logged with the caller's address. A session that takes nothing over two of the relay's
// keep-alive intervals is reset.
//
// The relay's filter of this file sees every published event (server-side ones too): "LOG"
// events become records of the per-network gateway logs under the log directory's
// "kestrel" folder and are never relayed; "vantor" events go to the owner's channel of
// their network. Debug records go to "websocket.log".
//
// declare runs once during program initialisation, before the server starts: it installs
// the filter on the process's relay and raises std::logic_error when a path is already
// mounted. dispatchFilter and summarizeEventData are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "nimbus/dispatcher.h"
#include "platform/http/mux.h"

namespace vantor::api_ws {

// Builds the endpoints and registers them on muxes (the process-wide multiplexer when
// empty); installs dispatchFilter on the process's relay.
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The relay's filter: false for events it consumes ("LOG") or cannot readdress.
bool dispatchFilter(nimbus::Event& event);

// "key:value; key:value" of an event's data for debug records: each value as JSON, cut to
// 16 bytes plus "..." when longer; the values of "authkey" and of keys ending in "_pwd"
// are masked.
std::string summarizeEventData(const platform::Json& data);

// The file of a gateway-log base name ("kestrel/..."), cleaned; empty when the name leaves
// the "kestrel" folder, names the folder itself or holds a NUL.
std::string GatewayLogName(const std::string& base);

}  // namespace vantor::api_ws
