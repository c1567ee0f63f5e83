// Statements per second through tabula (pool, statement cache, records) against the same
// statements through the raw C API on one connection with one prepared statement, on the
// private server (VANTOR_TEST_DB_*). Prints the ratio tabula / raw for each statement kind.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace {

// The table is filled with ids 1 to kRows, and the benchmarks compute id as 1 plus a remainder
// modulo kRows, so an id stays within 1 to 1000 and its row exists.
constexpr int kRows = 1000;
const char* const kSelect = "SELECT id, name, score, created FROM bench WHERE id = ?";
const char* const kUpdate = "UPDATE bench SET score = score + ? WHERE id = ?";

// The benchmark functions receive only a State, so the address reaches them through this global.
// main sets it, and points it at the scratch schema, before running them; they dereference it
// without a check.
std::optional<support::DbAddress> g_addr;

// Owns one connection and one statement prepared on it. Members are destroyed in reverse order, so
// stmt must stay declared after conn: the statement is then closed while its connection still
// exists.
struct Raw {
  struct Close {
    void operator()(MYSQL* m) const { mysql_close(m); }
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  std::unique_ptr<MYSQL, Close> conn;
  std::unique_ptr<MYSQL_STMT, Close> stmt;

  Raw(const support::DbAddress& a, const char* sql) : conn(mysql_init(nullptr)) {
    mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(conn.get(), a.host.c_str(), a.user.c_str(), a.password.c_str(),
                            a.database.c_str(), a.port, nullptr, 0)) {
      // The exception copies the message text before unwinding closes the handle that holds it.
      throw std::runtime_error(mysql_error(conn.get()));
    }
    stmt.reset(mysql_stmt_init(conn.get()));
    if (mysql_stmt_prepare(stmt.get(), sql, std::strlen(sql)) != 0) {
      throw std::runtime_error(mysql_stmt_error(stmt.get()));
    }
  }
  // Truncation is let through because fetch reports it for a row that was still delivered.
  // MYSQL_NO_DATA would throw here, so the fetch loop tests for it first.
  void Check(int rc) {
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED)
      throw std::runtime_error(mysql_stmt_error(stmt.get()));
  }
};

void RawSelect(benchmark::State& state) {
  Raw raw(*g_addr, kSelect);
  long long id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  // The id, name and score columns are all bound as strings, so the client library converts the
  // two numbers to text. The longest name, "node-1000", takes 9 of the 64 bytes.
  char bufs[3][64];
  MYSQL_TIME created{};
  unsigned long lengths[4];
  my_bool nulls[4];
  MYSQL_BIND cols[4] = {};
  for (int i = 0; i < 3; ++i) {
    cols[i].buffer_type = MYSQL_TYPE_STRING;
    cols[i].buffer = bufs[i];
    cols[i].buffer_length = sizeof bufs[i];
  }
  cols[3].buffer_type = MYSQL_TYPE_DATETIME;
  cols[3].buffer = &created;
  for (int i = 0; i < 4; ++i) {
    cols[i].length = &lengths[i];
    cols[i].is_null = &nulls[i];
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    id = 1 + state.iterations() % kRows;
    raw.Check(mysql_stmt_bind_param(raw.stmt.get(), &param));
    raw.Check(mysql_stmt_execute(raw.stmt.get()));
    raw.Check(mysql_stmt_bind_result(raw.stmt.get(), cols));
    // Rows are read until MYSQL_NO_DATA because the result is not buffered on the client, and the
    // connection cannot run its next statement while rows are pending.
    while (true) {
      const int rc = mysql_stmt_fetch(raw.stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      raw.Check(rc);
      bytes += lengths[1];
    }
    mysql_stmt_free_result(raw.stmt.get());
  }
  benchmark::DoNotOptimize(bytes);
  // This produces the items_per_second counter that RatioReporter collects.
  state.SetItemsProcessed(state.iterations());
}

void TabulaSelect(benchmark::State& state) {
  tabula::DB db(support::MysqlOptions(*g_addr));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const long long id = 1 + state.iterations() % kRows;
    const tabula::Records recs = tabula::FetchRows(tabula::Query(db, kSelect, id));
    // at(0) relies on the id matching a row. Summing the name's length mirrors the raw loop's
    // lengths[1], so both sides use the fetched value.
    bytes += recs.at(0).Str("name").size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void RawUpdate(benchmark::State& state) {
  Raw raw(*g_addr, kUpdate);
  long long delta = 1, id = 0;
  MYSQL_BIND params[2] = {};
  params[0].buffer_type = MYSQL_TYPE_LONGLONG;
  params[0].buffer = &delta;
  // Parameters follow the order of the question marks in kUpdate: the increment first, then the
  // id.
  params[1].buffer_type = MYSQL_TYPE_LONGLONG;
  params[1].buffer = &id;
  for (auto _ : state) {
    id = 1 + state.iterations() % kRows;
    raw.Check(mysql_stmt_bind_param(raw.stmt.get(), params));
    raw.Check(mysql_stmt_execute(raw.stmt.get()));
    benchmark::DoNotOptimize(mysql_stmt_affected_rows(raw.stmt.get()));
  }
  state.SetItemsProcessed(state.iterations());
}

void TabulaUpdate(benchmark::State& state) {
  tabula::DB db(support::MysqlOptions(*g_addr));
  for (auto _ : state) {
    const long long id = 1 + state.iterations() % kRows;
    benchmark::DoNotOptimize(tabula::Exec(db, kUpdate, 1, id).RowsAffected());
  }
  state.SetItemsProcessed(state.iterations());
}

// Collects items per second by benchmark name while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare registered name, such as "Raw/Select", without the real-time suffix of the
  // printed name, so main can look rates up by the strings it registered.
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions, aggregates such as the median and standard deviation are skipped. The
      // mean is reported after the single runs and overwrites their rate.
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "mean") continue;
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_addr = support::DbAddressFromEnv();
  if (!g_addr) {
    std::fprintf(stderr, "VANTOR_TEST_DB_* not set; run bench/tabula/run.sh\n");
    return 2;
  }
  // The random suffix, 0 to 999999, makes a clash between runs on the same server unlikely.
  const std::string schema = "bench_tabula_" + std::to_string(std::random_device{}() % 1000000);
  {
    support::Connection admin(*g_addr);
    admin.Exec("CREATE DATABASE " + schema);
  }
  g_addr->database = schema;
  int rc = 0;
  try {
    support::Connection c(*g_addr);
    c.Exec(
        "CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(64) NOT NULL, score BIGINT NOT "
        "NULL, created DATETIME(3) NOT NULL)");
    // seq_1_to_1000 is a virtual table of MariaDB's sequence engine. Row 5, for example, becomes
    // 'node-5' with score 35.
    c.Exec(
        "INSERT INTO bench SELECT seq, CONCAT('node-', seq), seq * 7, NOW(3) FROM "
        "seq_1_to_" +
        std::to_string(kRows));
    // Rates use wall-clock time because the thread spends much of each statement waiting for the
    // server, which CPU time would leave out.
    benchmark::RegisterBenchmark("Raw/Select", RawSelect)->UseRealTime();
    benchmark::RegisterBenchmark("Tabula/Select", TabulaSelect)->UseRealTime();
    benchmark::RegisterBenchmark("Raw/Update", RawUpdate)->UseRealTime();
    benchmark::RegisterBenchmark("Tabula/Update", TabulaUpdate)->UseRealTime();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* kind : {"Select", "Update"}) {
      // A benchmark that did not run, for instance because of a filter flag, yields 0 here, and
      // the check below then skips its ratio. Rates of 20000 raw and 18000 tabula would print
      // 0.900.
      const double raw = reporter.rates[std::string("Raw/") + kind];
      const double tab = reporter.rates[std::string("Tabula/") + kind];
      if (raw > 0 && tab > 0) {
        std::printf("%s: raw %.0f stmt/s, tabula %.0f stmt/s, ratio tabula/raw = %.3f\n", kind, raw,
                    tab, tab / raw);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tabula: %s\n", e.what());
    // The failure is kept in rc instead of returning at once, so the schema is still dropped
    // below.
    rc = 1;
  }
  g_addr->database.clear();
  support::Connection admin(*g_addr);
  admin.Exec("DROP DATABASE " + schema);
  benchmark::Shutdown();
  return rc;
}
