// The process's one configuration record, read from a YAML file at start-up.
//
// `LoadConfig` fills the record from the file, checks it, fills defaults, makes paths
// absolute, decodes the token seed and compiles the banned serial patterns. The package
// further offers the trusted networks, the banned-serial test and the resolution of paths
// against the configuration file. It is a leaf: what the settings drive (the token issuer,
// the master keys, the database, the API-call records, the fixed reply fields) is wired by
// the program's start-up, which reads the record.
//
// Thread-safety: `LoadConfig` and `SetServiceInfo` run once at start-up, before any other
// thread reads the record; afterwards the record, the trusted networks and the compiled
// patterns are only read, by any number of threads, without locks. Nothing here raises into
// the caller.
//
// Secrets (`db_pass`, `token_seed`, `stream_key`) are never written to a log or an error
// text by this package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "platform/net/ipnet.h"
#include "platform/records/records.h"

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

// The API-call-log settings (`api_log`) as written; the recording compiles the filters.
struct ApiLogFilter {
  std::string Subj;
  std::string Expr;
  double Rate = 0;
  bool Fold = false;
};
struct ApiLogSection {
  std::string Logger;  // the collector as host and port; empty: no recording
  std::vector<ApiLogFilter> Filter;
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

// The configuration record; each field read from the file is named as its top-level YAML
// key. Absent keys keep their defaults, unknown keys are ignored.
struct config {
  platform::ServiceInfo service;  // name, address, version, environ
  Beacon beacon;
  std::string amap_key;  // secret: the geocoder's service key
  // The geocoder's base address (scheme, host, port); empty: no position is looked up.
  std::string amap_addr;
  std::string back_dir = kDefaultBackDir;  // absolute after the load
  std::string db_host;
  std::string db_pass;  // secret
  ApiLogSection api_log;
  std::string self_addr;   // must not be empty
  std::string token_seed;  // secret: 32 hexadecimal digits
  // Secret: the encrypted stream's version-0 key, 32, 48 or 64 hexadecimal digits.
  std::string stream_key = kDefaultStreamKey;
  Atrium atrium;
  std::vector<NetAllocRange> net_alloc;  // sorted by Low after the load
  std::vector<std::string> cidr;
  std::vector<std::string> cors;  // the defaults when empty
  UploadCfg upload_cfg;
  platform::LogConfig logging;  // Path absolute after the load
  int port = kDefaultPort;
  int dev_role = 0;
  int oplog_keep = kDefaultOplogKeep;  // at least 1 after the load
  std::vector<std::string> banned;

  // Not read from the file.
  std::string file;                                   // the file's absolute path
  std::vector<platform::net::IpNet> safeNets;         // parsed from cidr
  std::string tokenKey;                               // secret: the 16 bytes of token_seed
  std::vector<std::shared_ptr<const re2::RE2>> bans;  // compiled from banned
};

// Loads and checks the file at path into the process's record (which starts again from its
// defaults), in the order: defaults, YAML decoding (a key given twice in one map is
// refused), `file`, `oplog_keep`, `cidr`, `self_addr`, `token_seed` (decoded into tokenKey),
// `stream_key`, `cors`, `logging`, `net_alloc`, `back_dir` (creates "deleted" in it), `banned`,
// `port` (1 to 65535). Returns none on success; otherwise the first failure, which is also
// reported through gavel. Fields set before a failure keep their values. Messages: the file
// system's open error, the YAML decoder's error (a repeated key: "yaml-cpp: error at line %d,
// column %d: key '%s' given twice (first at line %d)"), "invalid CIDR address: %s", "missing
// or invalid 'self_addr'", "missing or invalid 'token_seed'", "missing or invalid
// 'stream_key'", "invalid net_alloc", "mkdir %s: %s", the regular-expression compiler's
// message and "invalid port %d".
gavel::Error LoadConfig(std::string_view path);
// LoadConfig of YAML text held in memory, read as the file at path (which is not opened;
// relative paths of the record resolve against its directory).
gavel::Error LoadConfigText(std::string_view text, std::string_view path);

// The process's record (read-only once loaded). A thread started before the load that reads
// it afterwards sees the whole load (the load publishes it with release ordering).
const config& Get();

// Sets the service name to "vantor" and its version to version.
void SetServiceInfo(std::string_view version);

// The trusted networks parsed from `cidr`.
const std::vector<platform::net::IpNet>& SafeNets();

// True when a `banned` pattern matches somewhere in text; then logs "%s is banned" with
// text through gavel.
bool IsBanned(std::string_view text);

// path when it begins with "/"; otherwise path joined to the directory of the configuration
// file and cleaned.
std::string AbsPath(std::string_view path);
// The same against the given configuration file path.
std::string AbsPathFrom(std::string_view file, std::string_view path);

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

}  // namespace cfg
