/*
 * Builds one process-wide settings record from YAML and answers questions about it. Load resets
 * the record, parses and decodes the text, then runs the checking steps in a fixed order, since
 * the steps that resolve paths need the file's own path first. A failure in a step is thrown and
 * comes back through gavel::Catch as an error, with the record left partly filled. LoadConfig,
 * LoadConfigText and SetServiceInfo raise a counter after writing, and Get reads that counter
 * before handing out the record.
 */
#include "cfg/cfg.h"

#include <re2/re2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/printf/printf.h"
#include "base/text/hex.h"

namespace cfg {

namespace {

// The single instance behind the whole namespace. Being local to the function, it is constructed
// on first use, whatever the order in which other static objects are initialised.
config& Record() {
  static config record;
  return record;
}

// Bumped (release) after every write of the record and read (acquire) by Get, so that a task
// started before the load and reading the record later sees the whole load.
std::atomic<std::uint64_t>& Published() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// ---- paths ----

// The lexical clean of a slash-separated path: no empty or "." elements, ".." resolved
// against the element before it (dropped at the root), "." for an empty result.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that is already kept cannot be cancelled by the next one, so "a/../../b" becomes
      // "../b", while "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Everything before the last slash, cleaned; "." when there is none.
std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece passed on, so that "/app.yaml" gives "/" and not an empty path,
  // which Clean would turn into ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  gavel::Assert(!ec, "getwd: %s", ec.message());
  return Clean(cwd.string() + "/" + std::string(path));
}

std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) gavel::Raise(platform::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // errno is saved before fclose, which may overwrite it. Reading needs its own check because on
  // Linux a directory can be opened for reading and fails only at fread.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) gavel::Raise(platform::Sprintf("read %s: %s", path, std::strerror(err)));
  return text;
}

// ---- YAML decoding ----
// Failures are the decoder's own exceptions, so every text carries the line and column.

[[noreturn]] void Bad(const YAML::Node& n, const std::string& msg) {
  throw YAML::RepresentationException(n.Mark(), msg);
}

// The value under key, or nullopt when the key is absent or null.
std::optional<YAML::Node> Field(const YAML::Node& map, const char* key) {
  // The map is const, so the lookup does not insert the key. IsDefined has to be asked before
  // IsNull, as yaml-cpp throws when the type of a missing node is queried.
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  return n;
}

// Leaves out as it was when the key is absent or null, which is how defaults survive: "port: ~"
// keeps 2273. A value that does not convert to T throws before out is assigned.
template <typename T>
void Read(const YAML::Node& map, const char* key, T& out) {
  if (const auto n = Field(map, key)) out = n->as<T>();
}

// The map under key, or nullopt when absent or null; anything but a map fails.
std::optional<YAML::Node> Section(const YAML::Node& map, const char* key) {
  auto n = Field(map, key);
  if (n && !n->IsMap()) Bad(*n, platform::Sprintf("'%s' must be a map", key));
  return n;
}

// A key given twice in one map would otherwise be read as its first value, silently.
void RefuseDuplicateKeys(const YAML::Node& n) {
  // Walks the whole tree, lists included, so a repeat deep inside a section is found too. Only
  // scalar keys are compared with each other; the values under other keys are still searched.
  if (n.IsSequence()) {
    for (const YAML::Node& e : n) RefuseDuplicateKeys(e);
    return;
  }
  if (!n.IsMap()) return;
  std::map<std::string, int> lines;  // key -> its line, counted from 1
  for (const auto& kv : n) {
    if (kv.first.IsScalar()) {
      const std::string& key = kv.first.Scalar();
      // yaml-cpp counts lines from 0, hence the + 1. emplace keeps the existing entry on a repeat,
      // so it->second is the line of the first use.
      const auto [it, fresh] = lines.emplace(key, kv.first.Mark().line + 1);
      if (!fresh) {
        Bad(kv.first,
            platform::Sprintf("key '%s' given twice (first at line %d)", key, it->second));
      }
    }
    RefuseDuplicateKeys(kv.second);
  }
}

// Copies known keys into c and does no checks beyond the shape and type of values. An empty
// document is null and leaves the defaults, so the load then stops at the missing 'self_addr'.
void Decode(const YAML::Node& top, config& c) {
  if (top.IsNull()) return;
  if (!top.IsMap()) Bad(top, "the configuration must be a map");
  if (const auto s = Section(top, "service")) {
    Read(*s, "name", c.service.Name);
    Read(*s, "address", c.service.Address);
    Read(*s, "version", c.service.Version);
    Read(*s, "environ", c.service.Environ);
  }
  if (const auto s = Section(top, "beacon")) {
    Read(*s, "url", c.beacon.Url);
    Read(*s, "env", c.beacon.Env);
    Read(*s, "host", c.beacon.Host);
  }
  Read(top, "amap_key", c.amap_key);
  Read(top, "amap_addr", c.amap_addr);
  Read(top, "back_dir", c.back_dir);
  Read(top, "db_host", c.db_host);
  Read(top, "db_pass", c.db_pass);
  if (const auto s = Section(top, "api_log")) {
    Read(*s, "logger", c.api_log.Logger);
    if (const auto list = Field(*s, "filter")) {
      if (!list->IsSequence()) Bad(*list, "'api_log.filter' must be a list");
      // The list is built aside and moved in once every entry has been decoded, so a bad entry
      // does not leave half a list in the record. net_alloc is handled in the same way.
      std::vector<ApiLogFilter> filters;
      for (const YAML::Node& e : *list) {
        if (!e.IsMap()) Bad(e, "an 'api_log.filter' entry must be a map");
        ApiLogFilter f;
        Read(e, "subj", f.Subj);
        Read(e, "expr", f.Expr);
        Read(e, "rate", f.Rate);
        Read(e, "fold", f.Fold);
        filters.push_back(std::move(f));
      }
      c.api_log.Filter = std::move(filters);
    }
  }
  Read(top, "self_addr", c.self_addr);
  Read(top, "token_seed", c.token_seed);
  Read(top, "stream_key", c.stream_key);
  if (const auto s = Section(top, "atrium")) {
    Read(*s, "host", c.atrium.Host);
    Read(*s, "ident", c.atrium.Ident);
    Read(*s, "proto", c.atrium.Proto);
    Read(*s, "port", c.atrium.Port);
  }
  if (const auto list = Field(top, "net_alloc")) {
    if (!list->IsSequence()) Bad(*list, "'net_alloc' must be a list");
    std::vector<NetAllocRange> ranges;
    for (const YAML::Node& e : *list) {
      if (!e.IsSequence() || e.size() != 2)
        Bad(e, "a 'net_alloc' entry must be a pair [low, high]");
      ranges.push_back({e[0].as<std::int64_t>(), e[1].as<std::int64_t>()});
    }
    c.net_alloc = std::move(ranges);
  }
  Read(top, "cidr", c.cidr);
  Read(top, "cors", c.cors);
  if (const auto s = Section(top, "upload_cfg")) {
    UploadCfg& u = c.upload_cfg;
    Read(*s, "queue", u.Queue);
    Read(*s, "store", u.Store);
    Read(*s, "limit", u.Limit);
    Read(*s, "chunk", u.Chunk);
    Read(*s, "conns", u.Conns);
    Read(*s, "cors", u.Cors);
    Read(*s, "isolated", u.Isolated);
    Read(*s, "check", u.Check);
    Read(*s, "verify", u.Verify);
  }
  if (const auto s = Section(top, "logging")) {
    Read(*s, "path", c.logging.Path);
    Read(*s, "split", c.logging.Split);
    Read(*s, "keep", c.logging.Keep);
    Read(*s, "debug", c.logging.Debug);
    Read(*s, "trace", c.logging.Trace);
  }
  Read(top, "port", c.port);
  Read(top, "dev_role", c.dev_role);
  Read(top, "oplog_keep", c.oplog_keep);
  Read(top, "banned", c.banned);
}

// ---- load steps ----

void ParseCidr(config& c) {
  // safeNets is replaced only after every entry has parsed; an empty cidr list gives an empty set
  // of networks.
  std::vector<platform::net::IpNet> nets;
  for (const std::string& text : c.cidr) {
    const auto net = platform::net::IpNet::Parse(text);
    if (!net) gavel::Raise(platform::Sprintf("invalid CIDR address: %s", text));
    nets.push_back(*net);
  }
  c.safeNets = std::move(nets);
}

// The seed's digits are never echoed: it is a secret.
void DecodeTokenSeed(config& c) {
  std::vector<std::uint8_t> seed;
  // The length is tested separately because HexDecode accepts any even number of digits, even
  // none. 32 digits make the 16 bytes of tokenKey.
  if (c.token_seed.size() != 32 || !platform::text::HexDecode(c.token_seed, seed)) {
    gavel::Raise("missing or invalid 'token_seed'");
  }
  c.tokenKey.assign(seed.begin(), seed.end());
}

// An AES key of 16, 24 or 32 bytes; like the seed, never echoed.
void CheckStreamKey(const config& c) {
  const std::size_t n = c.stream_key.size();
  // The cast to unsigned char matters: isxdigit is undefined for negative values other than EOF.
  // An empty key passes all_of and is refused by the length test.
  const bool hex = std::all_of(c.stream_key.begin(), c.stream_key.end(),
                               [](unsigned char ch) { return std::isxdigit(ch) != 0; });
  if (!hex || (n != 32 && n != 48 && n != 64)) gavel::Raise("missing or invalid 'stream_key'");
}

// Zero and empty count as unset, so an explicit 0 in the file also gets the default. The path is
// resolved last so that the default is made absolute as well.
void FixLogging(config& c) {
  platform::LogConfig& l = c.logging;
  if (l.Split == 0) l.Split = kDefaultLogSplit;
  if (l.Keep == 0) l.Keep = kDefaultLogKeep;
  if (l.Path.empty()) l.Path = kDefaultLogPath;
  l.Path = AbsPath(l.Path);
}

// Equal bounds are allowed and mean a range of one number. [[20, 29], [10, 19]] ends up with 10
// first; ranges with the same Low keep their order in the file.
void CheckNetAlloc(config& c) {
  for (const NetAllocRange& r : c.net_alloc) {
    if (r.High < r.Low) gavel::Raise("invalid net_alloc");
  }
  std::stable_sort(c.net_alloc.begin(), c.net_alloc.end(),
                   [](const NetAllocRange& a, const NetAllocRange& b) { return a.Low < b.Low; });
}

void MakeBackDir(config& c) {
  c.back_dir = AbsPath(c.back_dir);
  const std::string deleted = c.back_dir + "/deleted";
  std::error_code ec;
  // Creates missing parents too, so back_dir itself comes into being here. Directories that
  // already exist are not an error.
  std::filesystem::create_directories(deleted, ec);
  if (ec) gavel::Raise(platform::Sprintf("mkdir %s: %s", deleted, ec.message()));
}

// Appends to bans without clearing it, relying on Load having reset the record. Each pattern is
// logged before it is compiled, so after a failure the last one logged is the culprit.
void CompileBanned(config& c) {
  RE2::Options options;
  // Stops RE2 from logging a bad pattern itself; its message is raised below instead.
  options.set_log_errors(false);
  for (const std::string& expr : c.banned) {
    gavel::Log("add to banned list: %s", expr);
    auto re = std::make_shared<const RE2>(expr, options);
    if (!re->ok()) gavel::Raise(re->error());
    c.bans.push_back(std::move(re));
  }
}

}  // namespace

// ---- the load ----

namespace {

// Every step after the file's text is at hand; text reads as the file at path.
gavel::Error Load(std::string_view path, const std::string* text) {
  // Steps such as FixLogging take c but also call AbsPath, which reads Record().file. This works
  // because c is that same record.
  config& c = Record();
  c = config{};  // step 1: the defaults are the record's initial values
  return gavel::Catch([&] {
    const std::string name(path);
    // The file is read inside Catch, so a failed open is returned like any other error. A non-null
    // text is used even when it is empty.
    const YAML::Node top = YAML::Load(text ? *text : ReadFile(name));
    RefuseDuplicateKeys(top);
    Decode(top, c);
    // Must precede FixLogging and MakeBackDir: with file still empty, AbsPath would resolve
    // against "." and leave their paths relative.
    c.file = Absolute(name);
    if (c.oplog_keep < 1) c.oplog_keep = 1;
    ParseCidr(c);
    if (c.self_addr.empty()) gavel::Raise("missing or invalid 'self_addr'");
    DecodeTokenSeed(c);
    CheckStreamKey(c);
    if (c.cors.empty()) c.cors.assign(std::begin(kDefaultCors), std::end(kDefaultCors));
    FixLogging(c);
    CheckNetAlloc(c);
    MakeBackDir(c);
    CompileBanned(c);
    // Anything else would be cut to another port when the server binds.
    if (c.port < 1 || c.port > 65535) gavel::Raise(platform::Sprintf("invalid port %d", c.port));
  });
}

}  // namespace

gavel::Error LoadConfig(std::string_view path) {
  gavel::Error err = Load(path, nullptr);
  // Published after a failure too, because Load has by then already reset and partly rewritten the
  // record.
  Published().fetch_add(1, std::memory_order_release);
  return err;
}

gavel::Error LoadConfigText(std::string_view text, std::string_view path) {
  const std::string copy(text);
  gavel::Error err = Load(path, &copy);
  Published().fetch_add(1, std::memory_order_release);
  return err;
}

const config& Get() {
  (void)Published().load(std::memory_order_acquire);
  return Record();
}

// Has to run after the load, which resets the record and would wipe both values. The name set here
// replaces a "name" read from the file.
void SetServiceInfo(std::string_view version) {
  platform::ServiceInfo& s = Record().service;
  s.Name = "vantor";
  s.Version = std::string(version);
  Published().fetch_add(1, std::memory_order_release);
}

// ---- queries of the record ----

const std::vector<platform::net::IpNet>& SafeNets() { return Record().safeNets; }

bool IsBanned(std::string_view text) {
  const re2::StringPiece subject(text.data(), text.size());
  for (const auto& re : Record().bans) {
    // The match is unanchored: the pattern "AB1" also bans "xAB12" unless it is written with ^ and
    // $. An empty pattern matches every text. The search ends at the first hit, so one call logs
    // at most once.
    if (RE2::PartialMatch(subject, *re)) {
      gavel::Log("%s is banned", text);
      return true;
    }
  }
  return false;
}

// With file "/etc/app.yaml", "logs" gives "/etc/logs" and "../logs" gives "/logs"; an empty path
// gives "/etc". An absolute path is returned as written, without cleaning.
std::string AbsPathFrom(std::string_view file, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return Clean(Dir(file) + "/" + std::string(path));
}

std::string AbsPath(std::string_view path) { return AbsPathFrom(Record().file, path); }

const std::string& AmapKey() { return Record().amap_key; }
std::string ATRIUMAddr() {
  const Atrium& a = Record().atrium;
  return platform::Sprintf("%s://%s:%d", a.Proto, a.Host, a.Port);
}
const std::string& ATRIUMIdent() { return Record().atrium.Ident; }
const std::string& BackDir() { return Record().back_dir; }
const std::vector<std::string>& CORS() { return Record().cors; }
int DevRole() { return Record().dev_role; }
const std::vector<NetAllocRange>& NetAlloc() { return Record().net_alloc; }
int OplogKeep() { return Record().oplog_keep; }
int Port() { return Record().port; }
const std::string& SelfAddr() { return Record().self_addr; }

}  // namespace cfg
