// "/api/oplog": the client applications' operation log. This unit holds the submission's
// processing, so that the POST handler only reads its body and answers.
//
// Pure functions over their arguments and the database; safe for concurrent use. The
// database handle must be open (the operation-log store initialised) before they run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbus/oplog.h"
#include "platform/http/mux.h"
#include "tabula/tabula.h"

namespace vantor::api_oplog {

// The action keys a submission may carry; items with any other action are dropped.
inline constexpr std::array<std::string_view, 11> kActions = {
    "device_regist", "device_replace", "device_reset", "device_update", "firmware_ota", "login",
    "measure_abort", "measure_start",  "networking",   "proj_handover", "account_shift"};

// The items of one submission, those with other actions counted: a submission of this many
// is stored within seconds.
inline constexpr std::size_t kOpLogMaxItems = 50000;

// The members under which stored items are found again, in index order.
const std::vector<std::string>& IndexKeys();

// The client address of a peer "ip:port" / "[ip]:port": the IP address in its standard text
// form (an IPv4-mapped IPv6 address as IPv4), or "" when the host is not an IP address.
std::string CliAddr(std::string_view remoteAddr);

// Reads a submission from body (a JSON array of objects): the operator (account number uid,
// user name, the client address of remoteAddr) and the items whose "action" is a text among
// kActions, in their order. Each kept item with a non-empty text "proj_id" that names a
// network with a non-empty title gets "proj_name" set to that title. Returns none for an
// empty array, and for a body that is not an array of objects or a failing title query
// (those two logged with the call stack). Raises the reply 400 "oplog of more than %d items"
// for an array of more than kOpLogMaxItems items, before anything is looked up.
std::optional<nimbus::OpLog> getOpLog(tabula::Operator& db, std::string_view body,
                                      std::uint64_t uid, std::string_view userName,
                                      std::string_view remoteAddr);

// The items of a comma-separated parameter, not trimmed; none for the empty text.
std::vector<std::string> SplitCsv(std::string_view text);

// The records that QryOpLog gives caller uid for the CSV parameters action and target, until
// (0: no time bound) and limit; an empty list when nothing matches. Raises database failures.
std::vector<nimbus::OpLogRow> Find(tabula::Operator& db, std::uint64_t uid, std::string_view action,
                                   std::string_view target, std::int64_t until, std::int64_t limit);

// getOpLog, then stores the submission under IndexKeys(). Returns false when there is no
// submission (the reply is 400 "oplog格式错误"); raises getOpLog's refusal and the store's
// failure (rolled back).
bool Submit(tabula::DB& db, std::string_view body, std::uint64_t uid, std::string_view userName,
            std::string_view remoteAddr);

// Builds the GET and POST handlers of "/api/oplog" and registers the endpoint on muxes (the
// process-wide multiplexer when empty). Runs once during program initialisation; raises
// std::logic_error when the path is already mounted.
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_oplog
