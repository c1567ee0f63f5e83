// Cost of relaying one event to 1,000 subscribers of one channel: the time to hand it to
// every connection's send queue (per iteration) and events per second for one publisher.
// The connections are test doubles with the bounded queue a WebSocket session has, drained
// by one thread as the I/O threads would; the "stalled" runs add one subscriber that never
// reads, so its queue fills, it closes itself and refuses every later frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbus/dispatcher.h"

namespace {

constexpr std::size_t kBound = 256;  // queued frames before a session gives up

class Session : public nimbus::Connection {
 public:
  explicit Session(std::string addr) : addr_(std::move(addr)) {}
  std::string RemoteAddr() const override { return addr_; }
  bool Write(nimbus::Frame frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= kBound) {
      closed_ = true;
      return false;
    }
    queue_.push_back(std::move(frame));
    return true;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Drain() {
    std::deque<nimbus::Frame> sent;
    std::lock_guard lock(mu_);
    sent.swap(queue_);
  }

 private:
  const std::string addr_;
  std::mutex mu_;
  std::deque<nimbus::Frame> queue_;
  bool closed_ = false;
};

void BM_PublishToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool with_stalled = state.range(1) != 0;
  nimbus::Dispatcher relay;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < subscribers; ++i) {
    sessions.push_back(std::make_shared<Session>("127.0.0.1:" + std::to_string(20000 + i)));
    relay.Subscribe(sessions.back(), {"C:1"});
  }
  if (with_stalled) relay.Subscribe(std::make_shared<Session>("127.0.0.1:1"), {"C:1"});

  std::atomic<bool> done{false};
  std::jthread drainer([&] {
    while (!done.load(std::memory_order_relaxed))
      for (auto& s : sessions) s->Drain();
  });

  platform::Json data = {
      {"network", "B:10086"}, {"online", 3}, {"offline", 1}, {"log:src", "statrpt"}};
  for (auto _ : state) relay.Publish(nullptr, data, "C:1", "network", "");
  done = true;
  state.SetItemsProcessed(state.iterations());
  state.counters["subscribers"] = subscribers + (with_stalled ? 1 : 0);
}
BENCHMARK(BM_PublishToSubscribers)
    ->ArgNames({"subs", "stalled"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
