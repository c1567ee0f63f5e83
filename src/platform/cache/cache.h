// Cache<K, V>: the one in-memory cache of the system, with a lifetime per entry.
//
// Each entry has a lifetime: a positive duration, or none (never expires). An entry stored
// with kDefaultLifetime (any negative duration) takes the cache's default lifetime; in a
// cache without one (default 0) it never expires. Reading a live entry renews its expiry by
// its own lifetime unless the cache was made with extend_on_read off or the entry was stored
// as not renewed by reads. Expired entries are never returned; a cache made with expiry_task
// on (the default) is enrolled in the process's one expiry sweep (sweep.h), which removes
// them at its next pass, and withdrawn by its destructor. A cache with a loader calls it on
// a miss, on the reading thread and outside the cache's lock: what it returns is stored
// (with the lifetime it names, renewed by reads or not as it says) and returned, nothing is
// stored when it returns nullopt, and an exception it throws passes to the reader with
// nothing stored. Two readers that miss one key at once may both load; the later store wins.
// With a capacity, storing a new key into a full cache first drops the least recently read
// or written entry. A store made with Exchange can be taken back (Restore) for as long as no
// later store replaced it, which puts back the entry it replaced as it stood.
//
// Thread-safety: every operation is safe for concurrent use; one lock serialises them and the
// expiry sweep. Get hands out a copy, which the cache never changes afterwards (make V a
// shared_ptr<const X> to share large values). A cache is neither copyable nor movable.
// Nothing here throws except what K's and V's copies, the loader and allocation throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/cache/sweep.h"

namespace platform {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class Cache final : private Expiring {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // Lifetimes of Set and of a loader's result.
  static constexpr Duration kDefaultLifetime{-1};
  static constexpr Duration kNoExpiration{0};

  // What a loader found for a missing key.
  struct Loaded {
    V value;
    Duration lifetime = kDefaultLifetime;
    bool renewed_by_reads = true;  // false: ends after its lifetime, whatever reads it
  };
  using Loader = std::function<std::optional<Loaded>(const K& key)>;

  struct Options {
    Duration lifetime = kNoExpiration;  // the default lifetime; 0: none
    bool extend_on_read = true;
    std::size_t capacity = 0;  // 0: no limit
    Loader loader;             // null: a miss is a miss
    // Enrolled in the process's expiry sweep; tests that drive a clock of their own turn it
    // off and call DeleteExpired.
    bool expiry_task = true;
    std::function<Clock::time_point()> now;  // null: Clock::now
  };

  Cache() : Cache(Options{}) {}
  explicit Cache(Options options) : opt_(std::move(options)) {
    if (opt_.expiry_task) Enrol(this);
  }
  ~Cache() {
    if (opt_.expiry_task) Withdraw(this);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live entry's value (renewing its expiry unless reads do not extend), else what the
  // loader stored, else nullopt.
  std::optional<V> Get(const K& key) {
    {
      const std::lock_guard lock(mu_);
      const Clock::time_point now = Now();
      if (auto it = items_.find(key); it != items_.end()) {
        Entry& e = it->second;
        if (!e.expiry || now < (*e.expiry)->first) {
          Touch(it, now);
          return e.value;
        }
        Erase(it);
      }
      if (!opt_.loader) return std::nullopt;
    }
    std::optional<Loaded> got = opt_.loader(key);
    if (!got) return std::nullopt;
    Set(key, got->value, got->lifetime, got->renewed_by_reads);
    return std::move(got->value);
  }

  // Stores value under key (replacing an entry) with lifetime: kDefaultLifetime (or any
  // negative duration) takes the cache's default, kNoExpiration never expires. Without
  // renewed_by_reads the entry ends after its lifetime even in a cache whose reads renew.
  void Set(const K& key, V value, Duration lifetime = kDefaultLifetime,
           bool renewed_by_reads = true) {
    const std::lock_guard lock(mu_);
    Store(key, std::move(value), lifetime, renewed_by_reads);
  }

  // A live entry as Exchange found it.
  struct Replaced {
    V value;
    Duration lifetime;
    bool renewed_by_reads;
    std::optional<Clock::time_point> ends;  // none: never
  };

  // Set, returning the live entry that the store replaced (nullopt: none).
  std::optional<Replaced> Exchange(const K& key, V value, Duration lifetime = kDefaultLifetime,
                                   bool renewed_by_reads = true) {
    const std::lock_guard lock(mu_);
    std::optional<Replaced> out;
    if (auto it = items_.find(key); it != items_.end()) {
      const Entry& e = it->second;
      if (!e.expiry || Now() < (*e.expiry)->first) {
        out = Replaced{e.value, e.lifetime, e.renewed,
                       e.expiry ? std::optional((*e.expiry)->first) : std::nullopt};
      }
    }
    Store(key, std::move(value), lifetime, renewed_by_reads);
    return out;
  }

  // Takes back a store of Exchange while key still holds its value ours (compared with ==),
  // ended or not: what it replaced comes back as it was, ending when it would have, and when
  // it replaced nothing, or what it replaced has ended since, key holds nothing. A later store
  // under key stays. Returns whether key held ours.
  bool Restore(const K& key, const V& ours, const std::optional<Replaced>& replaced) {
    const std::lock_guard lock(mu_);
    const auto it = items_.find(key);
    if (it == items_.end() || !(it->second.value == ours)) return false;
    if (!replaced || (replaced->ends && *replaced->ends <= Now())) {
      Erase(it);
      return true;
    }
    // What can throw comes first, so that a failure leaves the entry as it was.
    V value = replaced->value;
    std::optional<typename Expiries::iterator> expiry;
    if (replaced->ends) expiry = expiries_.emplace(*replaced->ends, &it->first);
    Entry& e = it->second;
    if (e.expiry) expiries_.erase(*e.expiry);
    e.expiry = expiry;
    e.value = std::move(value);
    e.lifetime = replaced->lifetime;
    e.renewed = replaced->renewed_by_reads;
    return true;
  }

  // Removes the entry of key; false when there was none.
  bool Delete(const K& key) {
    const std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    Erase(it);
    return true;
  }

  // Removes every entry.
  void Clear() {
    const std::lock_guard lock(mu_);
    items_.clear();
    expiries_.clear();
    lru_.clear();
  }

  // The number of entries held (expired ones that are not yet removed included).
  std::size_t Len() const {
    const std::lock_guard lock(mu_);
    return items_.size();
  }

  // Removes the entries that have expired; the expiry sweep calls it at each pass.
  void DeleteExpired() override {
    const std::lock_guard lock(mu_);
    RemoveDue(Now());
  }

 private:
  using Expiries = std::multimap<Clock::time_point, const K*>;
  using Recent = std::list<const K*>;

  struct Entry {
    V value;
    Duration lifetime;
    bool renewed;                                       // by reads, where the cache's reads renew
    std::optional<typename Expiries::iterator> expiry;  // none: never expires
    typename Recent::iterator recent;
  };
  // Node-based: the keys that expiries_ and lru_ point at stay put when the map rehashes.
  using Items = std::unordered_map<K, Entry, Hash, Eq>;

  Clock::time_point Now() const { return opt_.now ? opt_.now() : Clock::now(); }

  // Caller holds mu_. Set's store.
  void Store(const K& key, V value, Duration lifetime, bool renewed_by_reads) {
    if (lifetime < Duration::zero()) lifetime = opt_.lifetime;
    if (lifetime < Duration::zero()) lifetime = kNoExpiration;
    auto it = items_.find(key);
    if (it == items_.end()) {
      if (opt_.capacity > 0 && items_.size() >= opt_.capacity && !lru_.empty()) {
        Erase(items_.find(*lru_.back()));
      }
      it = items_.emplace(key, Entry{std::move(value), lifetime, renewed_by_reads, {}, {}}).first;
      lru_.push_front(&it->first);
      it->second.recent = lru_.begin();
    } else {
      it->second.value = std::move(value);
      it->second.lifetime = lifetime;
      it->second.renewed = renewed_by_reads;
      lru_.splice(lru_.begin(), lru_, it->second.recent);
    }
    Schedule(it->second, &it->first, Now());
  }

  // Caller holds mu_. Gives e a new expiry from now.
  void Schedule(Entry& e, const K* key, Clock::time_point now) {
    if (e.expiry) expiries_.erase(*e.expiry);
    e.expiry.reset();
    if (e.lifetime <= Duration::zero()) return;
    e.expiry = expiries_.emplace(now + e.lifetime, key);
  }

  // Caller holds mu_. A read: renews the expiry and recency.
  void Touch(typename Items::iterator it, Clock::time_point now) {
    Entry& e = it->second;
    lru_.splice(lru_.begin(), lru_, e.recent);
    if (opt_.extend_on_read && e.renewed && e.expiry) {
      expiries_.erase(*e.expiry);
      e.expiry = expiries_.emplace(now + e.lifetime, &it->first);
    }
  }

  // Caller holds mu_.
  void Erase(typename Items::iterator it) {
    if (it->second.expiry) expiries_.erase(*it->second.expiry);
    lru_.erase(it->second.recent);
    items_.erase(it);
  }

  // Caller holds mu_.
  void RemoveDue(Clock::time_point now) {
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      Erase(items_.find(*expiries_.begin()->second));
    }
  }

  const Options opt_;
  mutable std::mutex mu_;
  Items items_;        // guarded by mu_
  Expiries expiries_;  // guarded by mu_; one per entry that expires
  Recent lru_;         // guarded by mu_; most recently used first
};

}  // namespace platform
