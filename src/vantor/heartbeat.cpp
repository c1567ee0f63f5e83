#include "vantor/heartbeat.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "atrium/client.h"
#include "base/json/json.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/trait.h"
#include "nimbus/util.h"
#include "platform/clock/clock.h"
#include "platform/task/thread_name.h"
#include "shared/networks.h"
#include "shared/node.h"
#include "shared/statrpt.h"
#include "telemetry/rec.h"
#include "vantor/device.h"
#include "vantor/syslog.h"

namespace vantor {
namespace {

using Map = nimbus::Prop::Map;

constexpr std::string_view kLastChannels = "last_channels";
constexpr std::string_view kLastSysVer = "last_sys_ver";

// The nodes of a network with their last-value rows, one row per pair of them. Each node
// keeps the value of its lowest id, as an ORDER BY id LIMIT 1 per node would, without a sort
// per node; the index on the record identity finds the rows (the serial's own index would
// walk every record of the serial).
constexpr std::string_view kLoadNodes =
    "SELECT n.node_no, n.props, n.serial, n.updated, c.id AS c_id, c.val_s AS c_val, "
    "v.id AS v_id, v.val_s AS v_val FROM node n "
    "LEFT JOIN telemetry c FORCE INDEX (rec) ON c.prop=? AND c.sn=n.serial "
    "LEFT JOIN telemetry v FORCE INDEX (rec) ON v.prop=? AND v.sn=n.serial "
    "WHERE n.network=?";

// A whole base-10 integer, or nothing.
std::optional<std::int64_t> Decimal(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// A stored work time may carry any number; a sum past the range stays at its end.
std::int64_t AddSeconds(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t SystemMillis() { return platform::SystemClock().NowMs(); }

bool IsMac(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string NormalMac(std::string mac) {
  for (char& c : mac) {
    c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return mac;
}

// The value of serial's first row of a last-value property, "" when none.
std::string LastValue(tabula::Operator& db, std::string_view prop, std::string_view serial) {
  std::string value;
  if (!db.QueryRow("SELECT val_s FROM telemetry FORCE INDEX (rec) WHERE prop=? AND sn=? "
                   "ORDER BY id LIMIT 1",
                   prop, serial)
           .Scan(value)) {
    return "";
  }
  return value;
}

// A node of the batch's network as the batch sees it.
struct nodeInfo {
  nimbus::NetbNodeTrait Props;
  std::string Serial;
  std::int64_t Number = 0;
  std::int64_t Parent = -1;
  std::int64_t Updated = 0;
  // What the last-value rows held when the batch began.
  std::string LastChannels;
  std::string LastSysVer;
  std::int64_t LastChannelsId = 0;
  std::int64_t LastSysVerId = 0;
};

// The version look-ups of a batch run side by side on these threads while the worker saves
// the items before them; the worker takes each answer (or its failure) at its item. Never
// destroyed: a look-up may still be asked for while the process ends.
class VersionLookups {
 public:
  static VersionLookups& Get() {
    static VersionLookups* lookups = new VersionLookups;
    return *lookups;
  }
  std::future<std::string> Start(const HeartbeatEnv& env, std::string mcu, std::string app) {
    std::packaged_task<std::string()> task([ask = env.masterVer, mcu = std::move(mcu),
                                            app = std::move(app)] { return ask(mcu, app); });
    std::future<std::string> answer = task.get_future();
    jobs_.Send(std::move(task));
    return answer;
  }

 private:
  static constexpr int kThreads = 8;
  VersionLookups() {
    for (int i = 0; i < kThreads; ++i) {
      std::thread([this] {
        platform::NameThisThread("hb-version");
        while (std::optional<std::packaged_task<std::string()>> task = jobs_.Receive()) (*task)();
      }).detach();
    }
  }
  platform::Channel<std::packaged_task<std::string()>> jobs_{1024};
};

// The version look-ups of a batch, one per item that carries both versions, started before
// its transaction. Taking an item's locked keys away can only empty a version, so an item
// that still asks for one finds its answer here. Answers left untaken (an unknown node, a
// locked version, a failed batch) are still awaited: they run with the batch's environment.
class versionAnswers {
 public:
  versionAnswers(const heartQue& q, const HeartbeatEnv& env) : answers_(q.props.size()) {
    for (std::size_t i = 0; i < q.props.size(); ++i) {
      std::string mcu(nimbus::TrimSpace(LineField(q.props[i].Entries(), "mcu_ver")));
      std::string app(nimbus::TrimSpace(LineField(q.props[i].Entries(), "app_ver")));
      if (!mcu.empty() && !app.empty()) {
        answers_[i] = VersionLookups::Get().Start(env, std::move(mcu), std::move(app));
      }
    }
  }
  versionAnswers(const versionAnswers&) = delete;
  versionAnswers& operator=(const versionAnswers&) = delete;
  ~versionAnswers() {
    for (std::future<std::string>& a : answers_)
      if (a.valid()) a.wait();
  }
  // Item i's master version; raises what the look-up raised.
  std::string Take(std::size_t i) { return answers_.at(i).get(); }

 private:
  std::vector<std::future<std::string>> answers_;
};

std::int64_t RunId(std::string_view text) {
  const auto [v, err] = nimbus::TraitExec(nimbus::TraitType::kInt64, "runtime_id", text);
  if (err) return 0;
  return std::get<std::int64_t>(v);
}

}  // namespace

std::string getLastChannels(tabula::Operator& db, std::string_view serial) {
  return LastValue(db, kLastChannels, serial);
}

std::string getLastSysVer(tabula::Operator& db, std::string_view serial) {
  return LastValue(db, kLastSysVer, serial);
}

void saveNodeHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  tabula::DB& db = *env.db;
  shared::Caches& caches = *env.caches;
  const auto now = [&] { return env.nowMillis ? env.nowMillis() : SystemMillis(); };
  const auto draw = [&]() -> std::uint32_t {
    if (env.random) return env.random();
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
  };
  const std::string bare = q.network.size() > 2 ? q.network.substr(2) : "";
  versionAnswers versions(q, env);
  tabula::Begin(db, [&](tabula::Tx& tx) {
    std::map<std::int64_t, nodeInfo> nodes;
    // Only this worker writes the last values, and batches never overlap: what the
    // transaction sees of them at its start is what is committed, and what every item of the
    // batch compares with.
    tabula::FetchRow(tabula::Query(tx, kLoadNodes, kLastChannels, kLastSysVer, q.network),
                     [&](const tabula::Record& r) {
                       const auto [at, fresh] = nodes.try_emplace(r.Int("node_no"));
                       nodeInfo& n = at->second;
                       if (fresh) {
                         if (const auto [props, ok] = r.NStr("props"); ok) n.Props.Decode(props);
                         n.Serial = r.Str("serial");
                         n.Updated = r.Int("updated");
                       }
                       const auto first = [&](std::string_view id, std::string_view val,
                                              std::int64_t& held, std::string& value) {
                         const std::int64_t row = r.Int(id);
                         if (row == 0 || (held != 0 && held < row)) return;
                         held = row;
                         value = r.Str(val);
                       };
                       first("c_id", "c_val", n.LastChannelsId, n.LastChannels);
                       first("v_id", "v_val", n.LastSysVerId, n.LastSysVer);
                       return true;
                     });
    std::optional<std::int64_t> owner;
    std::int64_t saved = 0, online = 0, offline = 0;
    for (std::size_t index = 0; index < q.props.size(); ++index) {
      Map item = q.props[index].Entries();
      const auto found = nodes.find(Decimal(LineField(item, "_nodeid")).value_or(0));
      if (found == nodes.end()) continue;
      const std::int64_t number = found->first;
      nodeInfo& st = found->second;
      if (const auto locked = caches.propLockCache.Get(st.Serial); locked && *locked) {
        for (const std::string& key : (*locked)->Slice()) item.erase(key);
      }
      st.Number = number;
      if (const auto parent = Decimal(LineField(item, "_parent"))) st.Parent = *parent;
      for (const char* key : {"_nodeid", "_parent", "_type"}) item.erase(key);

      const std::int64_t taken = now();
      const std::int64_t second = taken / 1000;
      std::string run = LineField(item, "runtime_id");
      if (run.empty()) run = std::to_string(draw());
      const std::string netSession = "net:" + bare + "@" + std::to_string(second);
      const std::string runSession = "run:" + run + "@" + std::to_string(second);

      telemetry::Recs recs;
      const auto changed = [&](std::string_view key, std::string_view lastKey,
                               const std::string& last, std::string value) {
        if (value.empty() || value == last) return;
        recs.push_back({value, st.Serial, std::string(telemetry::kSrcSystem), std::string(lastKey),
                        "A", "system", 0, -1});
        recs.push_back({std::move(value), st.Serial, std::string(telemetry::kSrcAP),
                        std::string(key), "A", netSession, second, -1});
      };
      changed("channels", kLastChannels, st.LastChannels, chans(LineField(item, "channels")));
      for (const char* key : {"rate_up", "rate_down"}) {
        if (std::string v = LineField(item, key); !v.empty()) {
          recs.push_back({std::move(v), st.Serial, std::string(telemetry::kSrcAP), key, "G",
                          runSession, second, 0});
        }
      }
      const std::string mcu(nimbus::TrimSpace(LineField(item, "mcu_ver")));
      const std::string app(nimbus::TrimSpace(LineField(item, "app_ver")));
      if (!mcu.empty() && !app.empty()) {
        changed("sys_ver", kLastSysVer, st.LastSysVer, versions.Take(index));
      }
      if (gavel::Error err = telemetry::Commit(tx, recs)) gavel::Raise(err);

      std::int64_t beat = Decimal(LineField(item, "_updated")).value_or(0);
      if (beat < 1) beat = taken;
      item.erase("_updated");

      const bool wasOnline = st.Props.Online();
      const std::int64_t heldRun = st.Props.RuntimeId();
      gavel::Assert(st.Props.Merge(nimbus::Prop(item)).second);
      const bool isOnline = st.Props.Online();
      ++saved;
      ++(isOnline ? online : offline);
      if (beat <= st.Updated) continue;

      const std::int64_t elapsed = (beat - st.Updated) / 1000;
      st.Props.SetWorkTime(heldRun == RunId(LineField(item, "runtime_id"))
                               ? AddSeconds(elapsed, st.Props.WorkTime())
                               : 0);
      st.Props.SetWorkTimeSum(AddSeconds(elapsed, st.Props.WorkTimeSum()));
      const std::string props = st.Props.Encode();
      if (st.Parent < -1) {
        tabula::Exec(tx, "UPDATE node SET updated=?, props=? WHERE network=? AND node_no=?", beat,
                     props, q.network, number);
      } else {
        tabula::Exec(tx,
                     "UPDATE node SET updated=?, props=?, parent=? WHERE network=? AND node_no=?",
                     beat, props, st.Parent, q.network, number);
      }
      if (wasOnline != isOnline) {
        if (!owner) {
          owner = static_cast<std::int64_t>(caches.netOwnerCache.Get(q.network).value_or(0));
        }
        shared::Node node;
        node.Props = st.Props;
        node.Network = q.network;
        node.Serial = st.Serial;
        node.NodeNo = number;
        node.Owner = *owner;
        syslog(db, node, isOnline ? "online" : "offline",
               isOnline ? platform::Json() : platform::Json("heartbeat"));
      }
    }
    HeartbeatLog()("保存了{{w}}的{{n}}个node心跳, from={{f}}", "w", q.network, "n", saved, "f",
                   q.remote);
    if (q.notify) {
      shared::updateNetStat(caches, *env.relay, now(), q.network, online, offline);
    }
  });
}

void saveDeviceHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  tabula::Begin(*env.db, [&](tabula::Tx& tx) {
    std::int64_t saved = 0;
    for (const nimbus::Prop& item : q.dprops) {
      const std::string mac = item.Get("macaddr");
      if (!IsMac(mac)) continue;
      device d;
      d.Type = item.Get("_type");
      d.Macaddr = NormalMac(mac);
      d.IpAddr = item.Get("device_ip");
      d.Network = q.network;
      d.NodeNo = Decimal(item.Get("_nodeid")).value_or(0);
      d.Extern = Decimal(item.Get("meshin")).value_or(0) == 0 ? 1 : 0;
      d.save(tx);
      ++saved;
    }
    HeartbeatLog()("保存了{{w}}的{{d}}个device心跳, from={{f}}", "w", q.network, "d", saved, "f",
                   q.remote);
  });
}

void saveHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  if (!q.props.empty() && gavel::Catch([&] { saveNodeHeartbeat(q, env); })) return;
  if (!q.dprops.empty()) gavel::Catch([&] { saveDeviceHeartbeat(q, env); });
}

HeartbeatWorker::HeartbeatWorker(platform::Channel<heartQue>& queue, Env env)
    : worker_("hb-worker", [&queue, env = std::move(env)](std::stop_token stop) {
        while (std::optional<heartQue> q = queue.Receive(stop)) {
          gavel::Catch([&] { saveHeartbeat(*q, env()); });
        }
      }) {}

platform::Channel<heartQue>& heartQueue() {
  static platform::Channel<heartQue> queue(0);
  return queue;
}

std::unique_ptr<HeartbeatWorker> NewHeartbeatWorker() {
  return std::make_unique<HeartbeatWorker>(heartQueue(), [] {
    HeartbeatEnv env;
    env.db = &database::MainDb();
    env.caches = &shared::Shared();
    env.relay = &shared::eventDispatcher();
    env.masterVer = [](std::string_view mcu, std::string_view app) {
      return atrium::GetMasertVer(mcu, app);
    };
    return env;
  });
}

}  // namespace vantor
