#include "telemetry/janitor.h"

#include <chrono>
#include <unordered_map>

#include "gavel/gavel.h"
#include "osprey/log.h"
#include "platform/task/seam.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunGap = 90s;
// Test seam: the expiry's first wait in milliseconds.
constexpr char kExpiryWaitTestSeam[] = "VANTOR_TEST_EXPIRY_WAIT_MS";
constexpr auto kSweepRest = 30s;
constexpr int kSweepRows = 1000;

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
  tabula::Begin(db, [](tabula::Tx& tx) {
    std::vector<std::int64_t> merged;
    // Reference id -> the `updated` of the last row merged into it, to the second.
    std::map<std::int64_t, std::string> extended;
    nodeStat ref;
    bool haveRef = false;  // the first row starts a run whatever it holds
    tabula::FetchRow(tabula::Query(tx,
                                   "SELECT id, sn, val_s, session, created, updated FROM telemetry "
                                   "WHERE prop='node_stats' ORDER BY sn, updated, id"),
                     [&](const tabula::Record& r) {
                       nodeStat row;
                       row.Assign(r);
                       if (haveRef && ref.Equal(row)) {
                         merged.push_back(row.ID);
                         extended[ref.ID] = platform::LocalDateTime(row.Updated);
                       } else {
                         ref = std::move(row);
                         haveRef = true;
                       }
                       return true;
                     });
    tabula::ExecIn(tx, "DELETE FROM telemetry WHERE id IN ", merged);
    for (const auto& [id, updated] : extended) {
      tabula::Exec(tx, "UPDATE telemetry SET updated=? WHERE id=?", updated, id);
    }
  });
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

std::size_t SweepDuplicates(tabula::Operator& db, std::string_view key) {
  const std::size_t colon = key.find(':');
  const std::string src(key.substr(0, colon));
  const std::string prop(colon == std::string_view::npos ? "" : key.substr(colon + 1));
  // LIMIT inside IN (...) is refused by both servers, so the newest rows come from a derived
  // table.
  tabula::Rows rows = tabula::Query(
      db,
      "SELECT id, sn, CONCAT(val_n, '/', val_s) AS val FROM ("
      "SELECT id, sn, val_n, val_s, created FROM telemetry "
      "WHERE src=? AND prop=? AND created=updated ORDER BY updated DESC, id DESC LIMIT ?) t "
      "ORDER BY created, id",
      src, prop, kSweepRows);
  std::unordered_map<std::string, std::string> last;  // serial -> last value seen
  std::vector<std::int64_t> repeats;
  tabula::FetchRow(rows, [&](const tabula::Record& r) {
    std::string value = r.Str("val");
    auto [it, fresh] = last.try_emplace(r.Str("sn"), value);
    if (!fresh && it->second == value) {
      repeats.push_back(r.Int("id"));
    } else {
      it->second = std::move(value);
    }
    return true;
  });
  // A row refreshed since it was read is no longer a repeat of anything, so it stays.
  const auto removed = static_cast<std::size_t>(
      tabula::ExecIn(db, "DELETE FROM telemetry WHERE id IN ", repeats, " AND created=updated"));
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
