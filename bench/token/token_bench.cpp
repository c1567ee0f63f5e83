// Cost of sealing and checking one access token (every authenticated request verifies one).
#include <benchmark/benchmark.h>

#include "token/token.h"

namespace {

// Computed once at start-up, 30 days ahead, so the timed loops don't include building it.
const auto kExpiry = token::Clock::now() + std::chrono::hours(24 * 30);

void BM_TokenNew(benchmark::State& state) {
  token::Token t;
  // Argument 16 skips Init and measures the token as default-constructed; 32 installs a 32-byte
  // key first.
  if (state.range(0) == 32) (void)t.Init(std::string(32, 'k'));
  std::uint64_t payload = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.New(++payload, kExpiry));
}
BENCHMARK(BM_TokenNew)->Arg(16)->Arg(32);

void BM_TokenVerify(benchmark::State& state) {
  token::Token t;
  if (state.range(0) == 32) (void)t.Init(std::string(32, 'k'));
  const std::string text = t.New(42, kExpiry);
  for (auto _ : state) benchmark::DoNotOptimize(t.Verify(text));
}
BENCHMARK(BM_TokenVerify)->Arg(16)->Arg(32);

void BM_TokenVerifyParallel(benchmark::State& state) {
  // Function-local statics are initialised once even when threads race, so all four threads verify
  // the same text through one shared object.
  static token::Token t;
  static const std::string text = t.New(42, kExpiry);
  for (auto _ : state) benchmark::DoNotOptimize(t.Verify(text));
}
BENCHMARK(BM_TokenVerifyParallel)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
