// The system log of node events (table syslog): the one writer every producer calls, the
// listing behind GET "/api/syslog" and the reported events behind its POST.
//
// The writer runs on the operator it is given: the pool, where each entry is one insert
// visible at once, or the writer's caller's transaction, whose connection it then uses (a
// transaction that waited for a second connection of the pool could wait for ever when its
// peers hold the rest the same way); the entry then rolls back with the transaction. The
// writer never raises; its failure is logged with the call stack and returned. Everything here
// is safe for concurrent use; the pool must outlive the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "shared/node.h"
#include "tabula/tabula.h"

namespace vantor {

// The owner id a caller's token word stands for in the system log: 0 for the internal
// maintenance token (all 24 role bits set), else the account number (the low 40 bits).
std::int64_t SysLogOwner(std::uint64_t uid);

// The bytes of the data column (text): the longest JSON text of an entry's data.
inline constexpr std::size_t kSysLogDataBytes = 65535;

// Writes one entry for node (its Owner, Network, NodeNo, Serial and "node_name", with the
// network's title of now, "" when it has no row): event and data as JSON text (null for a
// null data; "<", ">" and "&" as \u escapes). A name longer than its column is cut to it at a
// character boundary; a data text whose JSON text is longer than kSysLogDataBytes is
// shortened so that its JSON text fits whole. Returns none, or the failure (logged); a
// deadlock in db, a transaction, is raised instead, as it rolled the whole transaction back.
gavel::Error syslog(tabula::Operator& db, const shared::Node& node, std::string_view event,
                    const platform::Json& data = nullptr);

// The entries of owner, newest first, at most limit: below the id anchor when it is above 0,
// of the node serial when given, and with net_name or node_name containing query when given
// (LIKE, so "%" and "_" in it act as wildcards). A JSON array (empty when nothing matches)
// of objects "id", "owner", "node_no", "net_id", "net_name", "node_name", "node_sn", "event",
// "data" (the stored JSON text, "" for NULL) and "created" (Unix seconds). Raises database
// failures.
platform::Json QrySysLog(tabula::Operator& db, std::int64_t owner, std::int64_t anchor,
                         std::string_view serial, std::string_view query, std::int64_t limit);

// A client's report of event for the node of serial, by the caller of owner id owner (see
// SysLogOwner): the entry carries data as a JSON string. Raises the reply 400 when that
// string's JSON text is longer than kSysLogDataBytes, with nothing written, 404
// "invalid_node" for an unknown serial, 403 "not_node_owner" when owner does not own the
// node's network, and the writer's failure when the entry cannot be written.
void PostSysLog(tabula::DB& db, std::int64_t owner, std::string_view serial, std::string_view event,
                std::string_view data, const nimbus::Localizer& loc);

}  // namespace vantor
