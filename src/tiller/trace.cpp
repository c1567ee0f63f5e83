/*
 * Decides for each request whether it gets a trace record, fills that record, and hands it to a
 * hook when the request ends. ApiOnEnter takes a cleared record from the pool and stores a shared
 * handle in the request's context; GetTraceContext finds it there, and ApiOnExit detaches it, adds
 * the reply and runs the hook inside End. The hooks, the service information and the clock are
 * process-wide values, while random numbers come from per-thread state. Ids that a matching header
 * does not supply are drawn from OpenSSL's random source.
 */
#include "tiller/trace.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "base/snapshot.h"
#include "base/text/ascii.h"
#include "gavel/gavel.h"
#include "tiller/internal/idle_list.h"

namespace tiller {
namespace {

// A plain pointer: a request reads it with one load (a plain one on x86), and no core writes
// it after start-up.
std::atomic<const platform::Clock*> g_clock{nullptr};

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             FrameworkClock().Now().time_since_epoch())
      .count();
}

int DefaultTraceFlag(const platform::http::Request&) { return UniformRandom() < 0.01 ? 1 : 0; }

// The hooks: written at start-up, read by every request without a lock of ours.
platform::Snapshot<TraceFlagFunc> g_trace_flag;
platform::Snapshot<ServiceInfo> g_service;
platform::Snapshot<PostResponseTrace> g_post_response;

// Cleared records kept for reuse.
using RecordPool = internal::IdleList<TraceContext, 64>;

// The handle's deleter returns the record instead of freeing it: once the last copy drops, the
// record is cleared and only then put back, which is why it can be handed out here without
// clearing.
std::shared_ptr<TraceContext> TakeRecord() {
  return std::shared_ptr<TraceContext>(RecordPool::Take().release(), [](TraceContext* t) {
    std::unique_ptr<TraceContext> owned(t);
    owned->Clear();
    RecordPool::Put(std::move(owned));
  });
}

const RE2& TraceparentPattern() {
  static const RE2 re("(?i)^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$");
  return re;
}

}  // namespace

void traceState::Put(std::string key, std::string val) {
  std::lock_guard lock(mu_);
  const std::uint16_t ord = ++max_;
  // Putting a known key again gives it a new number: after a, b, a the numbers are b=2 and a=3, so
  // String writes a first.
  entries_.insert_or_assign(key, orderedPair{key, std::move(val), ord});
}

std::string traceState::String() const {
  std::vector<orderedPair> list;
  {
    std::lock_guard lock(mu_);
    list.reserve(entries_.size());
    for (const auto& [k, p] : entries_) list.push_back(p);
  }
  std::sort(list.begin(), list.end(),
            [](const orderedPair& a, const orderedPair& b) { return a.ord > b.ord; });
  std::string out;
  for (const orderedPair& p : list) {
    if (!out.empty()) out += ',';
    out += p.key + "=" + p.val;
  }
  return out;
}

void traceState::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  max_ = 0;
}

std::string TraceContext::Traceparent() const {
  return platform::Sprintf("00-%s-%s-%02x", TraceId, SpanId, Flags);
}

void TraceContext::End(const std::function<void(TraceContext&)>& callback) {
  EndTime = NowNanos();
  try {
    if (callback) callback(*this);
  } catch (...) {
    Clear();  // a failing hook must not leave request data in a pooled record
    throw;
  }
  Clear();
}

void TraceContext::Clear() {
  Service.reset();
  Attrs.clear();
  Request = nullptr;
  Reply.reset();
  Args = nullptr;
  Route.clear();
  SpanId.clear();
  SpanName.clear();
  TraceId.clear();
  ParentSpanId.clear();
  states.Clear();
  StartTime = 0;
  EndTime = 0;
  Flags = 0;
}

void WithTraceFlagFunc(TraceFlagFunc f) {
  g_trace_flag.Store(f ? std::make_shared<const TraceFlagFunc>(std::move(f)) : nullptr);
}

void WithServiceInfo(const std::optional<ServiceInfo>& info) {
  if (info) g_service.Store(std::make_shared<const ServiceInfo>(*info));
}

void WithPostResponseTrace(PostResponseTrace f) {
  g_post_response.Store(f ? std::make_shared<const PostResponseTrace>(std::move(f)) : nullptr);
}

void WithClock(const platform::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

const platform::Clock& FrameworkClock() {
  // The acquire load pairs with the release store in WithClock, so a thread that sees the pointer
  // also sees what was written to the clock before it was installed.
  const platform::Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : platform::SystemClock();
}

double UniformRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

namespace {

// Cryptographic random bytes drawn in blocks: one RAND_bytes call (a lock and a pid check in
// OpenSSL) per 4 KiB instead of two per request. The process never forks without exec, so a
// block is never shared between processes.
void RandomBytes(unsigned char* dest, std::size_t n) {
  thread_local unsigned char block[4096];
  // Starting at the end marks the block as used up, so a thread's first call fills it. With used
  // at 4090, a request for 16 bytes takes 6, refills and takes 10.
  thread_local std::size_t used = sizeof block;
  while (n > 0) {
    if (used == sizeof block) {
      if (RAND_bytes(block, sizeof block) != 1)
        gavel::Raise("generateW3CId: the random source failed");
      used = 0;
    }
    const std::size_t take = std::min(n, sizeof block - used);
    std::memcpy(dest, block + used, take);
    // Wipes bytes once they are handed out, so that ids already issued cannot be read back from
    // the block.
    OPENSSL_cleanse(block + used, take);
    used += take, dest += take, n -= take;
  }
}

}  // namespace

std::string generateW3CId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[64];
  std::string out;
  out.reserve(2 * n);
  while (n > 0) {
    const std::size_t take = std::min(n, sizeof bytes);
    RandomBytes(bytes, take);
    for (std::size_t i = 0; i < take; ++i) {
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 0xF];
    }
    n -= take;
  }
  return out;
}

std::shared_ptr<TraceContext> ApiOnEnter(platform::http::Request& r, std::string_view route) {
  const std::shared_ptr<const TraceFlagFunc> flag_func = g_trace_flag.Load();
  const int flag = flag_func ? (*flag_func)(r) : DefaultTraceFlag(r);
  if (flag != 0 && flag != 1) return nullptr;

  // Everything that may raise comes before the record is taken.
  std::string trace_id, parent, flags;
  const std::string traceparent = r.header.Get("Traceparent");
  const bool matched = !traceparent.empty() && RE2::FullMatch(traceparent, TraceparentPattern(),
                                                              &trace_id, &parent, &flags);
  if (!matched) trace_id = generateW3CId(16);
  std::string span_id = generateW3CId(8);

  std::shared_ptr<TraceContext> rec = TakeRecord();
  if (matched) {
    rec->TraceId = platform::text::AsciiLower(trace_id);
    rec->ParentSpanId = platform::text::AsciiLower(parent);
    // The caller's flags win over the trace-flag function's answer: with 0 from the function and
    // "01" in the header, Flags is 1. The pattern admits two hexadecimal digits, so the value is
    // at most 255 and fits.
    rec->Flags = static_cast<std::uint8_t>(std::stoul(flags, nullptr, 16));
  } else {
    rec->TraceId = std::move(trace_id);
    rec->Flags = flag == 1 ? 1 : 0;
  }
  rec->SpanId = std::move(span_id);
  rec->SpanName = r.method + " " + r.path;
  rec->StartTime = NowNanos();
  rec->Request = &r;
  rec->Service = g_service.Load();
  rec->Route = std::string(route);
  r.context.insert_or_assign(kTraceKey, std::any(rec));
  return rec;
}

std::shared_ptr<TraceContext> GetTraceContext(const platform::http::Request& r) {
  const auto it = r.context.find(kTraceKey);
  if (it == r.context.end()) return nullptr;
  // The pointer form of any_cast gives null for a value of another type instead of throwing; the
  // type must stay exactly the one ApiOnEnter stores.
  const auto* rec = std::any_cast<std::shared_ptr<TraceContext>>(&it->second);
  return rec ? *rec : nullptr;
}

void ApiOnExit(platform::http::Request& r, const Reply& reply) {
  const std::shared_ptr<TraceContext> rec = GetTraceContext(r);
  if (!rec) return;
  // Detached before the hook runs, so a second call finds nothing to end and a raising hook leaves
  // no record in the context; rec keeps the record alive until End is done.
  r.context.erase(kTraceKey);
  rec->End([&reply](TraceContext& t) {
    t.Reply = reply;
    if (const auto hook = g_post_response.Load()) (*hook)(t);
  });
}

}  // namespace tiller
