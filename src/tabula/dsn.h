// The connection description of the database and its pool settings.
//
// `String` renders a description as the driver's connection text (for "mysql" and
// "postgres"); `Connect` (tabula.h) opens the pool from it. Plain values; no state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "gavel/gavel.h"

namespace tabula {

// Pool settings. Keys in JSON and YAML: life_time, max_open, max_idle, idle_time.
struct ConnCtrl {
  std::chrono::nanoseconds Lifetime{0};  // longest reuse of one connection; 0: no limit
  int MaxOpen = 0;                       // most open connections; 0: no limit
  int MaxIdel = 0;                       // most idle connections kept; 0: none
  std::chrono::nanoseconds IdleTime{0};  // longest idle time of one connection; 0: no limit
};

struct DSN {
  std::string Driver;  // "mysql" or "postgres"
  std::string Host;    // "" means "127.0.0.1"
  int Port = 0;        // 0: the driver's default (3306 or 5432)
  std::string User;    // "": the driver's default, only for a local server
  std::string Pass;
  std::string Name;
  std::optional<std::map<std::string, std::string>> Params;
  std::optional<ConnCtrl> Ctrl;
};

// The driver's connection text, or an error: "invalid DSN: missing 'user'" (an empty user for
// a host other than "127.0.0.1", "localhost" and "::1"), "invalid DSN: unknown driver '%s'".
// The mysql text always carries "loc" ("Local") and "parseTime" ("true") unless Params sets
// them.
std::pair<std::string, gavel::Error> String(const DSN& dsn);

// The host, port and parameters String would use, for opening connections.
struct Resolved {
  std::string host;
  int port = 0;
  std::string user;
  std::map<std::string, std::string> params;
};
std::pair<Resolved, gavel::Error> Resolve(const DSN& dsn);

}  // namespace tabula
