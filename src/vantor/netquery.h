// The network query and the network-level configuration schemas.
//
// NetQuery counts networks for any caller with a valid token: it is a yes/no question about
// identifiers and owners, not a listing. Schemas are JSON files in the configuration file's
// directory, read anew on every call (operators edit them in place): the account's own
// "<account>.json" first, else the named one "<fn>.json" ("net_schema" by default). A name
// must be a plain file name, so that a request can reach no other file.
//
// Safe for concurrent use. Database failures raise as tabula does; a schema file that exists
// but cannot be read, or is not JSON, raises a gavel::Failure (an internal failure to the
// caller's reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "tabula/tabula.h"

namespace vantor {

// The schema name used when the request names none.
inline constexpr std::string_view kDefaultSchema = "net_schema";

// {"total": all networks} and, when net is not empty, "count": the networks named net;
// otherwise, when owner is not empty, "count": the networks of owner (bound as text, as the
// request gave it).
platform::Json NetQuery(tabula::Operator& db, std::string_view net, std::string_view owner);

// True when fn can name a schema file: no "/", "\" or NUL byte, and neither "." nor "..".
// (The empty name stands for kDefaultSchema and is valid.)
bool PlainSchemaName(std::string_view fn);

// The schema document for account, looked up in dir: "<account>.json", else "<fn>.json"
// (kDefaultSchema when fn is empty; a name that is not plain names no file). nullopt when
// neither file exists. Numbers keep their parsed kind (integers stay integers); objects come
// out with their keys in byte order, as the system writes maps. Raises "open <path>: <why>"
// or "read <path>: <why>" for a file that exists but cannot be read, and "<path>: <parser
// message>" for one that is not JSON.
std::optional<platform::Json> NetSchema(std::string_view dir, std::uint64_t account,
                                        std::string_view fn);

}  // namespace vantor
