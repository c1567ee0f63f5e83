#include "telemetry/janitor.h"

#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "gavel/gavel.h"
#include "osprey/log.h"
#include "platform/task/seam.h"
#include "tabula/multirow.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunGap = 90s;
// Test seam: the expiry's first wait in milliseconds.
constexpr char kExpiryWaitTestSeam[] = "VANTOR_TEST_EXPIRY_WAIT_MS";
constexpr auto kSweepRest = 30s;
constexpr int kSweepRows = 1000;
// Run merging reads, checks and folds the node_stats rows this many at a time (a node with
// more rows than that takes several chunks), so that its memory does not grow with the table.
constexpr std::int64_t kChunkRows = 4096;
// Serials listed at a time, with their row counts, to cut the table into chunks.
constexpr int kSerialsAtOnce = 512;
// Rows locked, deleted or moved forward by one statement.
constexpr std::size_t kRowsAtOnce = 256;

struct Age {
  const char* level;
  int years, months, days;
};
constexpr Age kAges[] = {{"A", 1, 0, 0}, {"B", 0, 3, 0}, {"C", 0, 3, 0},
                         {"D", 0, 1, 0}, {"E", 0, 1, 0}, {"G", 0, 0, 7}};

// The part of a session text before its first "@" (the whole text without one).
std::string_view SessionHead(std::string_view session) {
  return session.substr(0, session.find('@'));
}

// A row as a pass read it: its unique key, and what an upsert changes, the value and `updated`
// (which a change moves on unless it falls within the millisecond of the one before). Read
// from the columns id, prop, sn, session, src, updated and val ("val_n/val_s").
struct Seen {
  std::int64_t id = 0;
  std::string prop, sn, session, src;
  tabula::TimePoint updated;
  std::string val;
};

Seen SeenOf(const tabula::Record& r) {
  return {r.Int("id"),  r.Str("prop"),     r.Str("sn"), r.Str("session"),
          r.Str("src"), r.Time("updated"), r.Str("val")};
}

// Locks, until tx ends, the rows of seen that still hold what the pass read and returns their
// ids. The rows are taken through their unique key, in the order of an upsert (the key's
// entry, then the row), and a row that another transaction holds is skipped rather than
// waited for: so a pass never waits for a writer nor takes part in a deadlock with one. Like a
// row changed or deleted since the read, a row skipped is left out, and stays.
std::unordered_set<std::int64_t> LockUnchanged(tabula::Tx& tx, const std::vector<Seen>& seen) {
  std::unordered_map<std::int64_t, const Seen*> byId;
  std::vector<const Seen*> rows;
  for (const Seen& s : seen) {
    if (byId.emplace(s.id, &s).second) rows.push_back(&s);
  }
  std::unordered_set<std::int64_t> same;
  std::vector<tabula::Value> args;
  tabula::cutPowers(rows.size(), kRowsAtOnce, 4, [&](std::size_t first, std::size_t n) {
    std::string sql =
        "SELECT id, updated, CONCAT(val_n, '/', val_s) AS val FROM telemetry FORCE INDEX (rec) "
        "WHERE (prop, sn, session, src) IN (";
    args.clear();
    for (std::size_t i = first; i < first + n; ++i) {
      sql += i == first ? "(?,?,?,?)" : ",(?,?,?,?)";
      for (const std::string* v : {&rows[i]->prop, &rows[i]->sn, &rows[i]->session, &rows[i]->src})
        args.emplace_back(*v);
    }
    sql += ") FOR UPDATE SKIP LOCKED";
    tabula::FetchRow(tabula::QueryValues(tx, sql, args), [&](const tabula::Record& r) {
      const auto then = byId.find(r.Int("id"));
      if (then != byId.end() && then->second->updated == r.Time("updated") &&
          then->second->val == r.Str("val")) {
        same.insert(then->first);
      }
      return true;
    });
  });
  return same;
}

// Runs statements over count rows that tx has locked, in pieces, and returns the rows they
// affected. For a piece of n rows, of marks placeholders each, many appends their values to args
// and returns its statement. Where the server guesses the table nearly empty it may scan it for a
// statement of several ids, and would then wait for every row that a writer holds: so such a
// statement runs only when the server takes its rows by their key, and otherwise sql_one runs once
// for each row, with the values that one appends.
std::size_t ForLocked(
    tabula::Tx& tx, std::size_t count, std::size_t marks, const std::string& sql_one,
    const std::function<void(std::size_t i, std::vector<tabula::Value>& args)>& one,
    const std::function<std::string(std::size_t first, std::size_t n,
                                    std::vector<tabula::Value>& args)>& many) {
  std::size_t affected = 0;
  std::vector<tabula::Value> args;
  tabula::cutPowers(count, kRowsAtOnce, marks, [&](std::size_t first, std::size_t n) {
    args.clear();
    const std::string sql = many(first, n, args);
    bool byKey = true;
    for (const tabula::Record& r :
         tabula::FetchRows(tabula::QueryValues(tx, "EXPLAIN " + sql, args))) {
      byKey =
          byKey && r.Str("key") == "PRIMARY" && r.Str("type") != "ALL" && r.Str("type") != "index";
    }
    if (byKey) {
      affected += static_cast<std::size_t>(tabula::ExecValues(tx, sql, args).RowsAffected());
      return;
    }
    for (std::size_t i = first; i < first + n; ++i) {
      args.clear();
      one(i, args);
      affected += static_cast<std::size_t>(tabula::ExecValues(tx, sql_one, args).RowsAffected());
    }
  });
  return affected;
}

// Deletes the rows of ids, which tx has locked; returns how many went.
std::size_t DeleteLocked(tabula::Tx& tx, const std::vector<std::int64_t>& ids) {
  return ForLocked(
      tx, ids.size(), 1, "DELETE FROM telemetry WHERE id=?",
      [&](std::size_t i, std::vector<tabula::Value>& args) { args.emplace_back(ids[i]); },
      [&](std::size_t first, std::size_t n, std::vector<tabula::Value>& args) {
        for (std::size_t i = first; i < first + n; ++i) args.emplace_back(ids[i]);
        return "DELETE FROM telemetry WHERE id IN " + tabula::placeholders(n);
      });
}

// Sets updated of the rows of extended (id, the new updated), which tx has locked.
void ExtendLocked(tabula::Tx& tx,
                  const std::vector<std::pair<std::int64_t, std::string>>& extended) {
  ForLocked(
      tx, extended.size(), 3, "UPDATE telemetry SET updated=? WHERE id=?",
      [&](std::size_t i, std::vector<tabula::Value>& args) {
        args.emplace_back(extended[i].second);
        args.emplace_back(extended[i].first);
      },
      [&](std::size_t first, std::size_t n, std::vector<tabula::Value>& args) {
        std::string sql = "UPDATE telemetry SET updated = CASE id";
        for (std::size_t i = first; i < first + n; ++i) {
          sql += " WHEN ? THEN ?";
          args.emplace_back(extended[i].first);
          args.emplace_back(extended[i].second);
        }
        for (std::size_t i = first; i < first + n; ++i) args.emplace_back(extended[i].first);
        return sql + " END WHERE id IN " + tabula::placeholders(n);
      });
}

constexpr char kStatColumns[] =
    "SELECT id, prop, sn, val_s, session, src, created, updated, "
    "CONCAT(val_n, '/', val_s) AS val FROM telemetry WHERE prop='node_stats' ";

// Run merging over the rows of a pass in their order, one chunk at a time. The rows of a
// chunk fold in a transaction of their own, and only those that still hold what the pass read:
// a run folds up to its first row that a writer changed since, and not at all when the writer
// changed its reference; what stays is folded by a later pass, with its new value.
class Merger {
 public:
  explicit Merger(tabula::DB& db) : db_(db) {}

  // Walks one row of the chunk.
  void Walk(const tabula::Record& r) {
    nodeStat row;
    row.Assign(r);
    // The reference itself, once more: this pass moved its updated on.
    if (haveRef_ && row.ID == ref_.ID) return;
    if (haveRef_ && ref_.Equal(row)) {
      if (stuck_) return;
      if (!open_) {
        runs_.push_back({refSeen_, {}});
        open_ = true;
      }
      runs_.back().merged.push_back(SeenOf(r));
      return;
    }
    ref_ = std::move(row);
    refSeen_ = SeenOf(r);
    haveRef_ = true;
    stuck_ = false;
    open_ = false;
  }

  // Folds the runs of the chunk walked so far. Raises on failure; the chunk's transaction is
  // then rolled back.
  void Fold() {
    if (runs_.empty()) return;
    std::vector<Seen> seen;
    for (const Run& run : runs_) {
      seen.push_back(run.ref);
      seen.insert(seen.end(), run.merged.begin(), run.merged.end());
    }
    tabula::BeginReadCommitted(db_, [&](tabula::Tx& tx) {
      const std::unordered_set<std::int64_t> same = LockUnchanged(tx, seen);
      std::vector<std::int64_t> merged;
      // Reference id -> the `updated` of the last row merged into it, to the second.
      std::vector<std::pair<std::int64_t, std::string>> extended;
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& run = runs_[i];
        std::size_t n = 0;
        if (same.contains(run.ref.id)) {
          while (n < run.merged.size() && same.contains(run.merged[n].id)) ++n;
        }
        const bool current = open_ && i + 1 == runs_.size();
        if (current && n < run.merged.size()) stuck_ = true;
        if (n == 0) continue;
        for (std::size_t k = 0; k < n; ++k) merged.push_back(run.merged[k].id);
        const tabula::TimePoint last = run.merged[n - 1].updated;
        extended.emplace_back(run.ref.id, platform::LocalDateTime(last));
        if (current) refSeen_.updated = std::chrono::floor<std::chrono::seconds>(last);
      }
      DeleteLocked(tx, merged);
      ExtendLocked(tx, extended);
    });
    runs_.clear();
    open_ = false;
  }

 private:
  struct Run {
    Seen ref;
    std::vector<Seen> merged;  // in the order of the pass
  };

  tabula::DB& db_;
  nodeStat ref_;           // as read: later rows are compared with the updated it was read with
  bool haveRef_ = false;   // the first row starts a run whatever it holds
  Seen refSeen_;           // the reference as the table holds it, this pass's own update included
  bool stuck_ = false;     // the reference's run folds no further in this pass
  std::vector<Run> runs_;  // of the chunk, each with rows to fold
  bool open_ = false;      // runs_.back() belongs to the current reference
};

// Walks the rows of one node with more rows than a chunk, a chunk at a time, by updated and id.
void MergeSerial(tabula::DB& db, Merger& merger, const std::string& sn) {
  std::string after = "1000-01-01 00:00:00.000";  // before every datetime
  std::int64_t afterId = 0;
  for (;;) {
    const tabula::Records rows = tabula::FetchRows(tabula::Query(
        db,
        std::string(kStatColumns) +
            "AND sn=? AND (updated>? OR updated=? AND id>?) ORDER BY updated, id LIMIT ?",
        sn, after, after, afterId, kChunkRows));
    for (const tabula::Record& r : rows) merger.Walk(r);
    merger.Fold();
    if (static_cast<std::int64_t>(rows.size()) < kChunkRows) return;
    after = platform::LocalDateTimeMs(rows.back().Time("updated"));
    afterId = rows.back().Int("id");
  }
}

}  // namespace

void nodeStat::Assign(const tabula::Record& r) {
  ID = r.Int("id");
  SN = r.Str("sn");
  Status = r.Str("val_s");
  Session = r.Str("session");
  Created = r.Time("created");
  Updated = r.Time("updated");
}

bool nodeStat::Equal(const nodeStat& row) const {
  return SN == row.SN && Status == row.Status && row.Created - Updated < kRunGap &&
         SessionHead(Session) == SessionHead(row.Session);
}

void procNodeStats(tabula::DB& db) {
  Merger merger(db);
  // The table goes in chunks of whole nodes, in the order of the serials (which compare as
  // the unique key does, so that serials differing only in letter case share a chunk).
  std::optional<std::string> after;
  for (;;) {
    const std::string sql = std::string("SELECT sn, COUNT(*) AS n FROM telemetry ") +
                            "WHERE prop='node_stats' " + (after ? "AND sn>? " : "") +
                            "GROUP BY sn ORDER BY sn LIMIT ?";
    const tabula::Records serials =
        tabula::FetchRows(after ? tabula::Query(db, sql, *after, kSerialsAtOnce)
                                : tabula::Query(db, sql, kSerialsAtOnce));
    if (serials.empty()) return;
    for (std::size_t i = 0; i < serials.size();) {
      if (serials[i].Int("n") > kChunkRows) {
        MergeSerial(db, merger, serials[i++].Str("sn"));
        continue;
      }
      std::size_t j = i;
      for (std::int64_t rows = 0; j < serials.size() && rows + serials[j].Int("n") <= kChunkRows;
           ++j) {
        rows += serials[j].Int("n");
      }
      tabula::FetchRow(
          tabula::Query(
              db, std::string(kStatColumns) + "AND sn BETWEEN ? AND ? ORDER BY sn, updated, id",
              serials[i].Str("sn"), serials[j - 1].Str("sn")),
          [&](const tabula::Record& r) {
            merger.Walk(r);
            return true;
          });
      merger.Fold();
      i = j;
    }
    after = serials.back().Str("sn");
  }
}

std::vector<std::pair<std::string, std::string>> ExpiryCutoffs(platform::Clock::TimePoint now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Age& a : kAges) {
    out.emplace_back(
        a.level, platform::LocalDateTime(platform::AddLocal(now, -a.years, -a.months, -a.days)));
  }
  return out;
}

void clearExpired(tabula::DB& db, const platform::Clock& clock) {
  for (const auto& [level, cutoff] : ExpiryCutoffs(clock.Now())) {
    gavel::Catch([&db, &level = level, &cutoff = cutoff] {
      tabula::Exec(db, "DELETE FROM telemetry WHERE level=? AND updated<?", level, cutoff);
    });
  }
}

std::size_t SweepDuplicates(tabula::DB& db, std::string_view key) {
  const std::size_t colon = key.find(':');
  const std::string src(key.substr(0, colon));
  const std::string prop(colon == std::string_view::npos ? "" : key.substr(colon + 1));
  // LIMIT inside IN (...) is refused by both servers, so the newest rows come from a derived
  // table.
  tabula::Rows rows = tabula::Query(
      db,
      "SELECT id, prop, sn, session, src, updated, CONCAT(val_n, '/', val_s) AS val FROM ("
      "SELECT id, prop, sn, session, src, val_n, val_s, created, updated FROM telemetry "
      "WHERE src=? AND prop=? AND created=updated ORDER BY updated DESC, id DESC LIMIT ?) t "
      "ORDER BY created, id",
      src, prop, kSweepRows);
  std::unordered_map<std::string, std::size_t> last;  // serial -> its last value's row in seen
  std::vector<Seen> seen;
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (repeat, the row it repeats)
  tabula::FetchRow(rows, [&](const tabula::Record& r) {
    seen.push_back(SeenOf(r));
    auto [it, fresh] = last.try_emplace(r.Str("sn"), seen.size() - 1);
    if (!fresh && seen[it->second].val == seen.back().val) {
      repeats.emplace_back(seen.size() - 1, it->second);
    } else {
      it->second = seen.size() - 1;
    }
    return true;
  });
  if (repeats.empty()) return 0;
  // A repeat goes only while both it and the row whose value it repeats hold what was read: a
  // report that refreshes either of them meanwhile keeps it.
  const auto removed = tabula::BeginReadCommitted(db, [&](tabula::Tx& tx) {
    std::vector<Seen> involved;
    for (const auto& [repeat, of] : repeats) {
      involved.push_back(seen[repeat]);
      involved.push_back(seen[of]);
    }
    const std::unordered_set<std::int64_t> same = LockUnchanged(tx, involved);
    std::vector<std::int64_t> ids;
    for (const auto& [repeat, of] : repeats) {
      if (same.contains(seen[repeat].id) && same.contains(seen[of].id))
        ids.push_back(seen[repeat].id);
    }
    return DeleteLocked(tx, ids);
  });
  if (removed > 0) osprey::Log("removed {{L}} duplicates for '{{k}}'", "L", removed, "k", key);
  return removed;
}

DupSweeper::DupSweeper(tabula::DB& db, const platform::Clock& clock) : db_(db), clock_(clock) {
  for (const std::string_view k : kKeys) lastSweep_.emplace(k, platform::Clock::TimePoint{});
}

void DupSweeper::Cycle() {
  for (auto& [key, last] : lastSweep_) {
    if (clock_.Now() - last < kSweepRest) continue;
    osprey::Dbg("checking duplicates for '{{k}}'", "k", key);
    gavel::Catch([this, &key = key] { SweepDuplicates(db_, key); });
    last = clock_.Now();
  }
}

Janitor::Janitor(tabula::DB& db, const platform::Clock& clock)
    : sweeper_(db, clock),
      merging_("tele-merge", 1s, platform::PeriodicTask::Every{60s}, [&db] { procNodeStats(db); }),
      expiry_("tele-expiry", platform::SeamWait(kExpiryWaitTestSeam, 60s),
              platform::PeriodicTask::Every{1h}, [&db, &clock] { clearExpired(db, clock); }),
      duplicates_("tele-dups", 3s, platform::PeriodicTask::Every{10s},
                  [this] { sweeper_.Cycle(); }) {}

void Janitor::Start() {
  merging_.Start();
  expiry_.Start();
  duplicates_.Start();
}

void Janitor::Stop() {
  merging_.Stop();
  expiry_.Stop();
  duplicates_.Stop();
}

std::unique_ptr<Janitor> StartJanitor(tabula::DB& db, const platform::Clock& clock) {
  auto janitor = std::make_unique<Janitor>(db, clock);
  janitor->Start();
  return janitor;
}

}  // namespace telemetry
