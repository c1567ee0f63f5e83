// The process's one configuration record, read from a YAML file at start-up.
//
// `LoadConfig` fills the record from the file, checks it, fills defaults, makes paths
// absolute, fetches the master keys from the central account service, keys the access-token
// sealing, compiles the banned serial patterns and initialises the API-call-log settings.
// The package further offers the shared database pool, the fixed reply fields, the trusted
// networks, the banned-serial test and the resolution of paths against the configuration
// file.
//
// Thread-safety: `LoadConfig` and `SetServiceInfo` run once at start-up, before any other
// thread reads the record; afterwards the record, the trusted networks, the compiled
// patterns and the master keys are only read, by any number of threads, without locks.
// `GetDB` is safe for concurrent use. Nothing here raises into the caller except
// `StartApiLogger` (whatever the API-call recording raises).
//
// Secrets (`db_pass`, `token_seed`, `stream_key`, the master keys) are never written to a log or an
// error text by this package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/apilog/api_log.h"
#include "nimbus/ident.h"
#include "osprey/log.h"
#include "tabula/tabula.h"
#include "tiller/netrange.h"
#include "tiller/trace.h"

namespace re2 {
class RE2;
}

namespace cfg {

// The event reporter's settings (`beacon`).
struct Beacon {
  std::string Url;   // url
  std::string Env;   // env
  std::string Host;  // host
};

// The central account service (`atrium`).
struct Atrium {
  std::string Host = "127.0.0.1";
  std::string Ident;  // this server's identity there; its first byte (hex) is the key slot
  std::string Proto = "http";
  int Port = 6482;
};

// The upload handler and downloads (`upload_cfg`); relative paths are taken from the
// working directory by their users.
struct UploadCfg {
  std::string Queue;
  std::string Store;
  std::int64_t Limit = 0;  // 0 admits no file with content
  std::int64_t Chunk = 0;
  std::int64_t Conns = 0;
  bool Cors = false;
  bool Isolated = false;
  bool Check = false;
  bool Verify = false;
};

// One network number range of `net_alloc`, low <= high after the load.
struct NetAllocRange {
  std::int64_t Low = 0;
  std::int64_t High = 0;
  bool operator==(const NetAllocRange&) const = default;
};

// Defaults that the load applies.
inline constexpr int kDefaultPort = 2273;
inline constexpr char kDefaultBackDir[] = "back";
inline constexpr int kDefaultOplogKeep = 30;
inline constexpr char kDefaultLogPath[] = "logs";
inline constexpr std::int64_t kDefaultLogSplit = 52428800;
inline constexpr int kDefaultLogKeep = 10;
// The CORS origins outside debug mode when `cors` is empty: local origins only, so that a
// configuration without the list exposes the API to no foreign site.
inline constexpr const char* kDefaultCors[3] = {"localhost", "127.0.0.1", "::1"};
// The version-0 key of the devices' encrypted stream (hexadecimal); devices hold the same.
inline constexpr char kDefaultStreamKey[] = "7D2E90A4C6F18B3D5E07A9C2B4F6D810";
// The default sampling rate of API-call records.
inline constexpr double kApiLogRate = 0.01;

// The configuration record; each field read from the file is named as its top-level YAML
// key. Absent keys keep their defaults, unknown keys are ignored.
struct config {
  tiller::ServiceInfo service;  // name, address, version, environ
  Beacon beacon;
  std::string amap_key;
  std::string back_dir = kDefaultBackDir;  // absolute after the load
  std::string db_host;
  std::string db_pass;     // secret
  nimbus::ApiLog api_log;  // filters compiled by the load
  std::string self_addr;   // must not be empty
  std::string token_seed;  // secret: 32 hexadecimal digits
  // Secret: the encrypted stream's version-0 key, 32, 48 or 64 hexadecimal digits.
  std::string stream_key = kDefaultStreamKey;
  Atrium atrium;
  std::vector<NetAllocRange> net_alloc;  // sorted by Low after the load
  std::vector<std::string> cidr;
  std::vector<std::string> cors;  // the defaults when empty
  UploadCfg upload_cfg;
  osprey::LogConfig logging;  // Path absolute after the load
  int port = kDefaultPort;
  int dev_role = 0;
  int oplog_keep = kDefaultOplogKeep;  // at least 1 after the load
  std::vector<std::string> banned;

  // Not read from the file.
  std::string file;                                   // the file's absolute path
  std::vector<tiller::IpNet> safeNets;                // parsed from cidr
  std::vector<std::shared_ptr<const re2::RE2>> bans;  // compiled from banned
};

// Loads and checks the file at path into the process's record (which starts again from its
// defaults), in the order: defaults, YAML decoding, `file`, `oplog_keep`, `cidr`,
// `self_addr`, `token_seed` (keys the token issuer), `stream_key`, `cors`, `logging`, master
// keys, `net_alloc`, `back_dir` (creates "deleted" in it), `banned`, `api_log`. Returns none
// on success; otherwise the first failure, which is also reported through gavel. Fields set
// before a failure keep their values. Messages: the file system's open error, the YAML
// decoder's error, "invalid CIDR address: %s", "missing or invalid 'self_addr'", "missing or
// invalid 'token_seed'", "missing or invalid 'stream_key'", the master-key fetch's error,
// "failed to get master key from '%s'", "invalid net_alloc", "mkdir %s: %s", the
// regular-expression compiler's message and the API-call-log settings' error.
gavel::Error LoadConfig(std::string_view path);

// The process's record (read-only once loaded).
const config& Get();

// Sets the service name to "vantor" and its version to version, then the fixed reply fields
// "service", "version" and, when service.environ is not empty, "environ".
void SetServiceInfo(std::string_view version);

// The shared database pool, opened on the first successful call (host db_host or
// "127.0.0.1", port 3306, user and database "vantor", password db_pass; 180 s connection
// lifetime, 32 open, 8 idle, 120 s idle time) and kept for the process's life; later calls
// return the same pool. Opening does not contact the server. On failure returns null and the
// error, and the next call tries again. The pool is owned by the package.
std::pair<tabula::DB*, gavel::Error> GetDB();

// The trusted networks parsed from `cidr`.
const std::vector<tiller::IpNet>& SafeNets();

// True when a `banned` pattern matches somewhere in text; then logs "%s is banned" with
// text through gavel.
bool IsBanned(std::string_view text);

// path when it begins with "/"; otherwise path joined to the directory of the configuration
// file and cleaned.
std::string AbsPath(std::string_view path);
// The same against the given configuration file path.
std::string AbsPathFrom(std::string_view file, std::string_view path);

// The master-key table fetched at load (slot to key text), as the key derivation reads it.
const nimbus::IDManager& MasterKeys();

// Read accessors.
const std::string& AmapKey();
// "%s://%s:%d" of atrium proto, host and port.
std::string ATRIUMAddr();
const std::string& ATRIUMIdent();
const std::string& BackDir();
const std::vector<std::string>& CORS();
int DevRole();
const std::vector<NetAllocRange>& NetAlloc();
int OplogKeep();
int Port();
const std::string& SelfAddr();

// Starts API-call recording with the api_log, logging and service sections and the default
// rate kApiLogRate.
void StartApiLogger();

// Internal: the master keys of the central service at base (GET "/api/masterkey", 10 s).
// Returns the table and none, or an empty table and the failure.
std::pair<std::map<std::uint8_t, std::string>, gavel::Error> getMasterKeys(std::string_view base);

// Internal: the description GetDB opens the pool from.
tabula::DSN dbDSN();

}  // namespace cfg
