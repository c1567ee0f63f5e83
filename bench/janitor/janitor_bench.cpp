// The telemetry janitor's passes on the private server (VANTOR_TEST_DB_*), in a schema of
// their own ("bench_janitor", recreated at start):
// - a merge pass over 100,000 node_stats rows of 1,000 nodes (100 reports each, a minute
//   apart, the status changing every 10 reports: the pass deletes half the rows and extends
//   the other half);
// - the same pass among the 400,000 rows of four other properties of those reports, as a
//   table of the service holds them;
// - a duplicate sweep of one key over 10,000 counter rows of 1,000 nodes (it reads the 1,000
//   newest and deletes the repeats among them).
// Each iteration refills the table outside the timing; rows/s counts the rows the pass read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "telemetry/janitor.h"

namespace {

constexpr int kNodes = 1000;
constexpr int kReports = 100;
constexpr int kCounters = 10;

std::optional<support::DbAddress> g_addr;
std::unique_ptr<support::Connection> g_conn;
std::unique_ptr<tabula::DB> g_db;

// Writes kNodes * per rows; row(n, i) gives one row's values.
template <typename RowFn>
void Add(int per, RowFn row) {
  std::string sql;
  int pending = 0;
  const auto flush = [&] {
    if (pending == 0) return;
    g_conn->Exec(
        "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
        "created, updated) VALUES " +
        sql);
    sql.clear();
    pending = 0;
  };
  for (int n = 0; n < kNodes; ++n) {
    for (int i = 0; i < per; ++i) {
      if (pending > 0) sql += ",";
      sql += row(n, i);
      if (++pending == 5000) flush();
    }
  }
  flush();
}

// Empties the table and writes kNodes * per rows.
template <typename RowFn>
void Fill(int per, RowFn row) {
  g_conn->Exec("TRUNCATE TABLE telemetry");
  Add(per, row);
}

std::string Row(int n, int i, const char* prop, const std::string& val_s, int val_n) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "('SN%06d',%d,'ap','%s','%s',%d,%d,'A','net:1@%d',"
                "'2025-03-01 00:00:00' + INTERVAL %d MINUTE,"
                "'2025-03-01 00:00:00' + INTERVAL %d MINUTE)",
                n, i, prop, val_s.c_str(), val_n, val_s.empty() ? 0 : -1, i, i, i);
  return buf;
}

std::string StatRow(int n, int i) {
  return Row(n, i, "node_stats", (i / 10) % 2 ? "12------" : "1-------", 0);
}

void BM_MergePass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fill(kReports, StatRow);
    state.ResumeTiming();
    telemetry::procNodeStats(*g_db);
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kNodes * kReports, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergePass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergePassAmongOtherRows(benchmark::State& state) {
  static const char* const kOthers[] = {"app_reboot", "sys_reboot", "rpt_failure", "tx_count"};
  g_conn->Exec("TRUNCATE TABLE telemetry");
  for (const char* prop : kOthers)
    Add(kReports, [&](int n, int i) { return Row(n, i, prop, "", i); });
  for (auto _ : state) {
    state.PauseTiming();
    g_conn->Exec("DELETE FROM telemetry WHERE prop='node_stats'");
    Add(kReports, StatRow);
    state.ResumeTiming();
    telemetry::procNodeStats(*g_db);
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kNodes * kReports, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergePassAmongOtherRows)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuplicateSweep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fill(kCounters, [](int n, int i) { return Row(n, i, "app_reboot", "", i / 3); });
    state.ResumeTiming();
    benchmark::DoNotOptimize(telemetry::SweepDuplicates(*g_db, "ap:app_reboot"));
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DuplicateSweep)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_addr = support::DbAddressFromEnv();
  if (!g_addr) {
    std::fprintf(stderr, "VANTOR_TEST_DB_* not set\n");
    return 1;
  }
  g_addr->database.clear();
  g_conn = std::make_unique<support::Connection>(*g_addr);
  g_conn->RecreateDatabase("bench_janitor");
  g_conn->Exec("USE bench_janitor");
  for (const schema::File& f : schema::Files()) {
    if (f.name == "schema/telemetry.sql") g_conn->Exec(f.text);
  }
  g_addr->database = "bench_janitor";
  g_db = support::OpenDb(*g_addr);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_db.reset();
  g_conn->Exec("DROP DATABASE bench_janitor");
  return 0;
}
