// The in-request cost of one telemetry report: AP decoding with its records, MCU decoding of
// eight radio users and one link frame with their records, and the raw frame text. Storage
// and the endpoint are measured by the load benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "telemetry/aprop.h"
#include "telemetry/mprop.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Item(Bytes& out, std::uint8_t type, const Bytes& value) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Every AP item type once, as a gateway sends them.
Bytes ApReport() {
  Bytes out;
  for (const std::uint8_t t : {1, 5, 6, 7, 8, 9, 10, 16, 17, 18, 19, 21, 23, 24, 25, 29, 30, 31}) {
    Item(out, t, {0x10, 0x27, 0, 0});
  }
  for (const std::uint8_t t : {2, 4, 22}) Item(out, t, {1});
  Item(out, 3, {2, 0});
  Item(out, 20, {192, 168, 1, 2});
  Item(out, 26, Bytes(8, 0x11));
  Item(out, 27, Bytes(8, 0x22));
  Item(out, 28, {1, 0, 1, 2, 0, 1, 3, 0, 0});
  return out;
}

// Counters, eight radio users of 24 bytes, one link frame.
Bytes McuReport() {
  Bytes out;
  Item(out, 0x11, Bytes(10, 1));
  Item(out, 0x22, Bytes(12, 1));
  Bytes users(192, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    users[i * 24] = static_cast<std::uint8_t>(8 - i);
    users[i * 24 + 5] = 8;
    users[i * 24 + 7] = 1;
    users[i * 24 + 9] = 20;
    users[i * 24 + 21] = 5;
    users[i * 24 + 22] = static_cast<std::uint8_t>(-80);
  }
  Item(out, 0x21, users);
  Item(out, 0x23, Bytes(13, 3));
  return out;
}

void BM_ApDecodeExport(benchmark::State& state) {
  const Bytes data = ApReport();
  for (auto _ : state) {
    telemetry::aprop a;
    a.Parse(data);
    const telemetry::SessionMap s = a.Sessions(1700000000);
    benchmark::DoNotOptimize(a.Export("SN0123456789", 1700000000, s));
  }
}
BENCHMARK(BM_ApDecodeExport);

void BM_McuDecodeExport(benchmark::State& state) {
  const Bytes data = McuReport();
  telemetry::aprop a;
  const telemetry::SessionMap s = a.Sessions(1700000000);
  for (auto _ : state) {
    const telemetry::mprop m = telemetry::ParseMP(data);
    benchmark::DoNotOptimize(m.Export("SN0123456789", 1700000000, s));
  }
}
BENCHMARK(BM_McuDecodeExport);

void BM_RawText(benchmark::State& state) {
  telemetry::mprop m = telemetry::ParseMP(McuReport());
  for (auto& r : m.raw) r.Time = "20231114_221320";
  for (auto _ : state) benchmark::DoNotOptimize(m.RawText());
}
BENCHMARK(BM_RawText);

}  // namespace

BENCHMARK_MAIN();
