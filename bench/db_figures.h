// What the database benchmarks share: their schema filled once and kept on request, the
// server's statement count, one statement's round trip on this machine now, and a buffer
// pool large enough for the data.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace bench {

// Makes schema the current one: as it stands when filled() says it holds the benchmark's
// data (a kept run of the same size), else recreated and filled by fill, whose time is
// printed.
inline void UseFilled(support::Connection& db, const std::string& schema,
                      const std::function<bool()>& filled, const std::function<void()>& fill) {
  try {
    db.Exec("USE " + schema);
    if (filled()) return;
  } catch (const std::runtime_error&) {
  }
  db.RecreateDatabase(schema);
  db.Exec("USE " + schema);
  const auto start = std::chrono::steady_clock::now();
  fill();
  std::printf("filled in %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The statements the server has run so far (the benchmark is its only client).
inline long long ServerStatements(support::Connection& db) {
  return std::stoll(db.Query("SHOW GLOBAL STATUS LIKE 'Questions'").at(0).at(1).value());
}

// Prints the mean round trip of one statement on pool, the label padded to width.
inline void PrintRoundTrip(tabula::DB& pool, int width) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) tabula::Exec(pool, "SELECT 1");
  std::printf(
      "%-*s %8.0f us\n", width, "round trip of one statement",
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
          2000);
}

// Raises the server's buffer pool to at least bytes; returns the setting to restore.
inline std::string RaiseBufferPool(support::Connection& db, long long bytes) {
  std::string before = *db.Scalar("SELECT @@innodb_buffer_pool_size");
  if (std::stoll(before) < bytes) {
    db.Exec("SET GLOBAL innodb_buffer_pool_size=" + std::to_string(bytes));
  }
  return before;
}

}  // namespace bench
