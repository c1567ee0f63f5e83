// "/api/node": client applications list (GET, paged, through the 2 s node-list cache),
// create or edit (POST) and delete (DELETE) the nodes of their networks. Writes are announced
// on the gateway channel "kestrel" once committed; a deletion also resets the network's status
// row, unassigns the node's children, frees its number for heartbeats and hands its serial to
// the deleted-node backup.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. It starts no task: the backup worker
// belongs to the service start. The handlers use the shared pool, caches, relay and
// central-service client at request time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nimbus/l10n.h"
#include "platform/http/mux.h"
#include "shared/node.h"
#include "tiller/param/checker.h"
#include "tilleraux/token.h"

namespace vantor::api_node {

void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The check of a serial argument: the parser's text refuses it; a serial that parses is
// replaced by its canonical (upper-case) text.
tiller::param::CheckResult CheckSerial(const std::string& text);

// The node-list cache's key of a list template and page: the template's filter values as
// JSON, "_", the page size, "_", the offset.
std::string ListKey(const shared::Node& tmpl, std::int64_t perpage, std::int64_t offset);

struct Deletion {
  bool deleted = false;
  shared::Node node;  // as it was read: owner, network, number, serial and properties
};

// Deletes the node of serial when its stored revision is lower than rev, in one transaction
// on the shared pool: the network's status row is reset (committed even when no row goes),
// the node's planned and actual children become unassigned, and after the commit the serial
// enters the backup queue (waiting while it is full). The transaction locks the network's
// row before the node's, and runs again when a deadlock rolls it back. A caller whose account
// does not own the node's network must be privileged at the central service (asked before
// the transaction begins), else the reply 403 "not_node_owner" is raised. An unknown serial
// deletes nothing and is no failure. Database and central-service failures raise.
Deletion deleteNode(const tilleraux::TokenInfo& token, const std::string& serial, std::int64_t rev,
                    const nimbus::Localizer& loc);

}  // namespace vantor::api_node
