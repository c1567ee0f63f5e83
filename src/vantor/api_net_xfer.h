// "/api/net/xfer": hands one of the caller's networks, or all of them, to another account,
// named by mobile number or e-mail address and confirmed by a one-time code that the
// central service sends there. When the receiving account is served here, only the owner
// changes; when the central service's scheduler names another server, the networks leave:
// their package is queued as a push file for that server and their rows are deleted here.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. The functions below are safe for
// concurrent use; no transaction is open while the central service is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbus/l10n.h"
#include "platform/http/mux.h"
#include "tabula/tabula.h"
#include "vantor/back.h"

namespace vantor::api_net_xfer {

void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The base address of the server that must receive newOwner's networks, "" for this one:
// also "" when newOwner already has networks here or no `atrium.ident` is set. Asks the
// central service's scheduler with the central token of the caller's token; raises when it
// cannot.
std::string getSchedulerAddr(std::uint64_t newOwner, std::string_view token);

// In one transaction, gives newOwner the caller's network (all of the caller's networks
// when network is empty); once committed, evict is called with each name. Raises the reply
// 404 "no_net_change" when the caller has no such network.
void localTransfer(tabula::DB& db, std::uint64_t caller, const std::string& network,
                   const nimbus::Localizer& loc, std::uint64_t newOwner,
                   const std::function<void(const std::string&)>& evict);

// Deletes the package's networks from tx with their nodes and devices, and marks their
// status rows deleted, as a network delete does.
void removeTransferred(tabula::Tx& tx, const backPackage& pkg);

}  // namespace vantor::api_net_xfer
