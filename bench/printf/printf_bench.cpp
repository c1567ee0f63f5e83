// The cost of one typical message: a translated validation message and an English one.
#include <benchmark/benchmark.h>

#include "base/printf/printf.h"

namespace {

constexpr const char* kKey = "value (%[2]v) less than min (%[3]v) (arg: %[1]s)";

void BM_TranslatedMessage(benchmark::State& state) {
  platform::SetCatalog("zh-Hans", {{kKey, "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"}});
  const platform::Printer printer("zh-Hans");
  for (auto _ : state) {
    benchmark::DoNotOptimize(printer.Sprintf(kKey, "name", 3, 5));
  }
}
BENCHMARK(BM_TranslatedMessage);

void BM_EnglishMessage(benchmark::State& state) {
  const platform::Printer printer("en");
  for (auto _ : state) {
    benchmark::DoNotOptimize(printer.Sprintf("argument '%s' is %v, count %d", "name", 2.5, 42));
  }
}
BENCHMARK(BM_EnglishMessage);

}  // namespace

BENCHMARK_MAIN();
