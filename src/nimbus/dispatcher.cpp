#include "nimbus/dispatcher.h"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "gavel/gavel.h"

namespace nimbus {
namespace {

void AppendData(std::string& out, const platform::Json& data) {
  if (!data.is_object()) {
    platform::AppendJson(out, data);
    return;
  }
  // A map: members in byte order of their keys, whatever order they were added in.
  std::map<std::string_view, const platform::Json*> sorted;
  for (const auto& [k, v] : data.items()) sorted.emplace(k, &v);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out.push_back(',');
    first = false;
    platform::AppendJsonString(out, k);
    out.push_back(':');
    platform::AppendJson(out, *v);
  }
  out.push_back('}');
}

}  // namespace

std::string EncodeEvent(const Event& event) {
  std::string out;
  out.reserve(96 + event.Chan.size() + event.Subj.size() + event.Net.size());
  out.append("{\"data\":");
  AppendData(out, event.Data);
  out.append(",\"chan\":");
  platform::AppendJsonString(out, event.Chan);
  out.append(",\"subj\":");
  platform::AppendJsonString(out, event.Subj);
  out.append(",\"net\":");
  platform::AppendJsonString(out, event.Net);
  out.append(",\"time\":");
  out.append(std::to_string(event.Time));
  out.push_back('}');
  return out;
}

std::string EncodePing(std::string_view remote, std::int64_t time) {
  std::string out = R"({"chan":"","subj":"ping","net":"","data":{"conn":)";
  platform::AppendJsonString(out, remote);
  out.append("},\"time\":");
  out.append(std::to_string(time));
  out.push_back('}');
  return out;
}

Dispatcher::Dispatcher() : Dispatcher(Options{}) {}

Dispatcher::Dispatcher(Options options)
    : clock_(options.now != nullptr ? *options.now : platform::SystemClock()),
      ping_interval_(options.ping_interval),
      pinger_("relay-ping", ping_interval_, platform::PeriodicTask::Every{ping_interval_}, [this] {
        // The connections it let go were many small blocks spread over the threads' arenas,
        // which keep freed memory: thousands of peers gone at once would stay in the resident
        // memory for good.
        if (Sweep() > 0) malloc_trim(0);
      }) {}

// The task takes the lock in every sweep; it is stopped (by pinger_'s destructor) outside it.
Dispatcher::~Dispatcher() = default;

std::int64_t Dispatcher::Now() const { return clock_.NowMs(); }

void Dispatcher::Init(EventFilter filter) {
  std::unique_lock lock(mu_);
  filter_ = filter ? std::make_shared<const EventFilter>(std::move(filter)) : nullptr;
}

void Dispatcher::SetFilter(EventFilter filter) {
  std::unique_lock lock(mu_);
  filter_ = filter ? std::make_shared<const EventFilter>(std::move(filter)) : nullptr;
}

void Dispatcher::Subscribe(std::shared_ptr<Connection> conn,
                           const std::vector<std::string>& channels) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  for (const std::string& chan : channels) {
    std::shared_ptr<Listeners>& list = conns_[chan];
    if (!list) {
      list = std::make_shared<Listeners>();
    } else if (list.use_count() > 1) {
      // A publish walks this list: it keeps its own, the table takes a new one. Copies are
      // only made under the read lock, so a count of one cannot rise while this lock is held.
      list = std::make_shared<Listeners>(*list);
    } else {
      // The last publish that held the list let it go before this: see its reads done.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    list->push_back(conn);
  }
}

void Dispatcher::Publish(const Connection* sender, Event event) {
  if (event.Chan.empty()) return;
  event.Time = Now();
  std::shared_ptr<const EventFilter> filter;
  {
    std::shared_lock lock(mu_);
    filter = filter_;
  }
  // The filter writes files and may wait for the database: a subscription or a sweep must
  // not wait with it.
  if (filter && !(*filter)(event)) return;
  // One reference to the list, not one per listener: a publish to a thousand connections
  // costs the lock nothing more than a publish to one.
  std::shared_ptr<const Listeners> listeners;
  {
    std::shared_lock lock(mu_);
    const auto it = conns_.find(event.Chan);
    if (it == conns_.end()) return;
    listeners = it->second;
  }
  const Frame frame = std::make_shared<const std::string>(EncodeEvent(event));
  for (const std::shared_ptr<Connection>& conn : *listeners) {
    if (conn.get() == sender) continue;
    conn->Write(frame);  // refused: the sweep drops it
  }
}

void Dispatcher::Publish(const Connection* sender, platform::Json data, std::string chan,
                         std::string subj, std::string net) {
  Publish(sender, Event{std::move(data), std::move(chan), std::move(subj), std::move(net), 0});
}

std::map<std::string, std::vector<std::string>> Dispatcher::Channels() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [chan, list] : conns_) {
    std::vector<std::string>& addrs = out[chan];
    addrs.reserve(list->size());
    for (const auto& conn : *list) addrs.push_back(conn->RemoteAddr());
  }
  return out;
}

std::size_t Dispatcher::Sweep() {
  std::unique_lock lock(mu_);
  const std::int64_t now = Now();
  // Outcome of each connection's ping in this sweep, by identity: a connection listening on
  // several channels is pinged (and closed) once.
  std::unordered_map<const Connection*, bool> pinged;
  std::size_t dropped = 0;
  for (auto it = conns_.begin(); it != conns_.end();) {
    // A new list: a publish may still walk the old one.
    auto kept = std::make_shared<Listeners>();
    kept->reserve(it->second->size());
    for (const std::shared_ptr<Connection>& conn : *it->second) {
      auto [seen, fresh] = pinged.try_emplace(conn.get(), false);
      if (fresh) {
        seen->second =
            conn->Write(std::make_shared<const std::string>(EncodePing(conn->RemoteAddr(), now)));
        if (!seen->second) {
          conn->Close();
          ++dropped;
        }
      }
      if (seen->second) kept->push_back(conn);
    }
    if (kept->empty()) {
      it = conns_.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  return dropped;
}

}  // namespace nimbus
