// Writers that upsert a few node_stats rows over and over while run merging goes on beside
// them, and tell whether a value confirmed to them went missing.
//
// Each row (session "net:1@1" of one serial) has one writer, which stores through Commit, in
// turns, the status of the node's run (kRunStatus, which a merge pass may fold into the run's
// first row) and a value of its own. Before each upsert the writer reads its row back: it must
// hold the value last confirmed to it, or be gone while that value was the run's status.
// Anything else is a lost value. The writers run on threads of their own from construction
// until Stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gavel/gavel.h"
#include "tabula/tabula.h"
#include "telemetry/rec.h"

namespace telemetry_test {

inline constexpr char kRunStatus[] = "1-------";
inline constexpr char kWrittenSession[] = "net:1@1";

// The values, for an insert of the columns sn, at, src, prop, val_s, val_n, scale, level,
// session, created and updated, of a run of two rows for each of serials: the run's first
// row, 60 s old, and the row that the writers upsert, 30 s old, both with kRunStatus.
inline std::string RunRows(const std::vector<std::string>& serials) {
  std::string sql;
  for (const std::string& sn : serials) {
    const std::string row = "('" + sn + "',0,'ap','node_stats','" + kRunStatus + "',0,-1,'A','";
    for (const auto& [session, age] : {std::pair{"net:1@0", "60"}, {kWrittenSession, "30"}}) {
      sql += std::string(sql.empty() ? "" : ",") + row + session + "',NOW(3) - INTERVAL " + age +
             " SECOND,NOW(3) - INTERVAL " + age + " SECOND)";
    }
  }
  return sql;
}

// A query of the number of statements in schema (an SQL expression) that have run for more
// than half a second, leaving out reads and upserts, which never wait here for long: a
// statement that long on these few rows waits for a lock. (The process list, unlike the lock
// tables of information_schema, is never read from a cache.)
inline std::string HeldUpStatements(const std::string& schema) {
  return "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = " + schema +
         " AND COMMAND <> 'Sleep' AND TIME_MS > 500 AND INFO NOT LIKE 'SELECT%' "
         "AND INFO NOT LIKE 'INSERT%'";
}

class RowWriters {
 public:
  // Starts `writers` writers on db, which share the rows of serials out between them.
  RowWriters(tabula::DB& db, std::vector<std::string> serials, std::size_t writers)
      : db_(db),
        serials_(std::move(serials)),
        last_(serials_.size(), kRunStatus),
        rounds_(writers) {
    for (std::size_t w = 0; w < writers; ++w) {
      threads_.emplace_back([this, w, writers] { Write(w, writers); });
    }
  }
  RowWriters(const RowWriters&) = delete;
  RowWriters& operator=(const RowWriters&) = delete;
  ~RowWriters() { Stop(); }

  // Rounds over all its rows that every writer has finished.
  int Rounds() const {
    int least = rounds_.empty() ? 0 : rounds_[0].load();
    for (const std::atomic<int>& n : rounds_) least = std::min(least, n.load());
    return least;
  }

  // Ends the writers after a last round of values of their own.
  void Stop() {
    stop_ = true;
    threads_.clear();
  }

  // After Stop: what went wrong, the rows that no longer hold their last value included, as
  // the count and the first fault of each kind; empty when nothing did.
  std::string Faults() {
    for (std::size_t i = 0; i < serials_.size(); ++i) Check(i);
    std::string out;
    for (const char* kind : {kLost, kChanged, kFailedUpsert, kFailedRead}) {
      std::size_t n = 0;
      std::string first;
      for (const auto& [k, what] : faults_) {
        if (k != kind) continue;
        if (n++ == 0) first = what;
      }
      if (n > 0) out += std::to_string(n) + " " + kind + " (the first: " + first + "); ";
    }
    return out;
  }

 private:
  // Compares row i with the value last confirmed to it.
  void Check(std::size_t i) {
    std::string now;
    const gavel::Error failed = gavel::Catch([&] {
      if (db_.QueryRow("SELECT val_s FROM telemetry WHERE prop='node_stats' AND sn=? AND "
                       "session=? AND src='ap'",
                       serials_[i], std::string(kWrittenSession))
              .Scan(now)) {
        if (now != last_[i])
          Fault(kChanged, serials_[i] + ": " + last_[i] + " confirmed, " + now + " read");
      } else if (last_[i] != kRunStatus) {
        Fault(kLost, serials_[i] + ": " + last_[i] + " confirmed, then no row");
      }
    });
    if (failed) Fault(kFailedRead, serials_[i] + ": " + failed.Text());
  }

  void Write(std::size_t w, std::size_t writers) {
    for (int round = 0;; ++round) {
      const bool closing = stop_;
      for (std::size_t i = w; i < serials_.size(); i += writers) {
        Check(i);
        const std::string value = closing || round % 2 == 0
                                      ? "v" + std::to_string(round) + "." + std::to_string(i)
                                      : kRunStatus;
        const gavel::Error failed =
            telemetry::Rec{value, serials_[i], "ap", "node_stats", "A", kWrittenSession, 1, -1}
                .Commit(db_);
        if (failed) {
          Fault(kFailedUpsert, serials_[i] + ": " + failed.Text());
        } else {
          last_[i] = value;
        }
      }
      if (closing) return;
      rounds_[w] = round + 1;
    }
  }

  static constexpr char kLost[] = "values lost";
  static constexpr char kChanged[] = "values changed";
  static constexpr char kFailedUpsert[] = "upserts failed";
  static constexpr char kFailedRead[] = "reads failed";

  void Fault(const char* kind, std::string what) {
    const std::lock_guard lock(mu_);
    faults_.emplace_back(kind, std::move(what));
  }

  tabula::DB& db_;
  const std::vector<std::string> serials_;
  std::vector<std::string> last_;  // of each row, written by its writer only
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<int>> rounds_;  // finished by each writer
  std::mutex mu_;
  std::vector<std::pair<const char*, std::string>> faults_;  // of a kind above; guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace telemetry_test
