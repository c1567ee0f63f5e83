/*
 * Condenses a node's rate and channel telemetry into time buckets of a given width in
 * stats_traffic, and deletes old buckets. Each aggregation resumes from the newest stored bucket
 * of that width: it reads telemetry from one width earlier, assigns each row to a rounded local
 * time, folds the rows of a bucket together in memory, then replaces the newest bucket and appends
 * later ones in one transaction. Bucket times are fixed-width text, so their text order is their
 * time order, and the map look-ups and the SQL comparisons depend on that.
 */
#include "stats/traffic.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/util.h"

namespace stats {
namespace {

using platform::Clock;

// Limits one pass for one node and width. Rows are read oldest first, so a long backlog is worked
// off over several passes.
constexpr int kRowsPerPass = 1000;

std::string BucketText(const std::tm& tm) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

// The local time that a bucket text names; nullopt unless it is "YYYY-MM-DD HH:MM" with a
// month, day, hour and minute in range.
std::optional<Clock::TimePoint> ParseBucket(std::string_view text) {
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      // A non-digit yields -1, which fails the range check below for every field; for the year it
      // becomes -1901.
      if (text[i] < '0' || text[i] > '9') return -1;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59) {
    return std::nullopt;
  }
  return platform::FromLocalTm(tm);
}

std::optional<std::string> NewestBucket(tabula::DB& db, std::string_view serial, int agg) {
  // Through index sn_at, newest first: the newest bucket of a width lies among the first few
  // rows even though the index does not hold the width.
  std::optional<tabula::Record> row =
      tabula::Query(db,
                    "SELECT at FROM stats_traffic WHERE sn=? AND agg=? ORDER BY at DESC LIMIT 1",
                    serial, agg)
          .Next();
  if (!row) return std::nullopt;
  return row->Str("at");
}

// A rate value; one that does not read as a finite number counts as 0, as nothing could
// store it.
double Rate(const tabula::Record& r) {
  // The caller still counts a value replaced by 0 as a sample, so it lowers the average: 10 and an
  // infinite value average to 5.
  const double v = r.Float64("val");
  return std::isfinite(v) ? v : 0;
}

void Fold(stat& s, const tabula::Record& r) {
  const std::string prop = r.Str("prop");
  if (prop == "channels") {
    const std::string val = r.Str("val");
    const std::string_view all = val;
    // Running while start <= size handles the piece after the last comma and ends after one empty
    // piece for an empty text. "36, 40,,44" adds 36, 40 and 44.
    for (std::size_t start = 0; start <= all.size();) {
      std::size_t comma = all.find(',', start);
      if (comma == std::string_view::npos) comma = all.size();
      const std::string_view piece = nimbus::TrimSpace(all.substr(start, comma - start));
      if (!piece.empty()) s.Chans.Add(piece);
      start = comma + 1;
    }
    return;
  }
  const std::string session = r.Str("session");
  // Keeps the part before the first '@'; without one, find returns npos and substr keeps the whole
  // session.
  const std::string_view run = std::string_view(session).substr(0, session.find('@'));
  if (prop == "rate_up") {
    // The sum and the sample count are kept so that the mean is right after each row: 10 and then
    // 20 give 30 / 2 = 15.
    s.trafUp += Rate(r);
    s.tuLen += 1;
    s.RateUp = s.trafUp / s.tuLen;
  } else if (prop == "rate_down") {
    s.trafDown += Rate(r);
    s.tdLen += 1;
    s.RateDown = s.trafDown / s.tdLen;
  } else {
    return;
  }
  s.Sessions.Add(run);
}

void Aggregate(tabula::DB& db, std::string_view serial, int agg) {
  const std::optional<std::string> newest = NewestBucket(db, serial, agg);
  // Without a stored bucket of this width the read starts at the node's oldest telemetry.
  std::string from = "1970-01-01";
  if (newest) {
    const std::optional<Clock::TimePoint> at = ParseBucket(*newest);
    // Checked before at is dereferenced, as reading an empty optional is undefined.
    gavel::Assert(at.has_value(), "unreadable bucket time '%s' of %s", *newest, serial);
    // Rounding puts rows from before a bucket's own time into it. With width 5, bucket 12:05 holds
    // 12:02:00 to 12:06:59; reading from 12:00 covers its start and also picks up part of bucket
    // 12:00.
    from = platform::LocalDateTime(*at - std::chrono::minutes(agg));
  }
  std::map<std::string, stat> buckets;
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT prop, val, session, updated FROM tv WHERE sn=? AND "
                                 "prop IN ('channels', 'rate_up', 'rate_down') AND updated>=? "
                                 "ORDER BY updated LIMIT ?",
                                 serial, from, kRowsPerPass),
                   [&](const tabula::Record& r) {
                     std::string at = tb(r.Time("updated"), agg);
                     // The key is a copy of at, which leaves at free to be moved into Time.
                     auto [it, fresh] = buckets.try_emplace(at);
                     if (fresh) it->second.Time = std::move(at);
                     Fold(it->second, r);
                     return true;
                   });
  // The bucket before the newest stored one was read only in part: it stays as stored.
  const auto first = newest ? buckets.lower_bound(*newest) : buckets.begin();
  // With nothing at or after the newest stored bucket, that bucket stays untouched.
  if (first == buckets.end()) return;
  tabula::Begin(db, [&](tabula::Tx& tx) {
    // The newest bucket may have been stored before all its rows had arrived, so it is deleted and
    // built again. The delete shares the transaction with the inserts: a failure between them
    // would otherwise lose the bucket.
    if (newest && first->first == *newest) {
      tabula::Exec(tx, "DELETE FROM stats_traffic WHERE sn=? AND agg=? AND at=?", serial, agg,
                   *newest);
    }
    for (auto it = first; it != buckets.end(); ++it) {
      const stat& s = it->second;
      tabula::Exec(tx,
                   "INSERT INTO stats_traffic (sn, at, agg, rate_u, rate_d, chans, sids) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   serial, s.Time, agg, s.RateUp, s.RateDown, s.Chans.String(),
                   s.Sessions.String());
    }
  });
}

}  // namespace

std::string tb(Clock::TimePoint t, int agg) {
  std::tm tm = platform::LocalTm(t);
  // Integer division rounds down to a multiple of agg, which must not be 0.
  int bucket = tm.tm_min / agg * agg;
  // Rounds up from agg / 2 minutes on, itself rounded down: with width 5, 12:01:59 goes to 12:00
  // and 12:02 to 12:05. Width 1 needs the seconds, because its minute test would be 0 >= 0 and
  // round up each time.
  if (agg > 1 ? tm.tm_min % agg >= agg / 2 : tm.tm_sec >= 30) bucket += agg;
  tm.tm_min = bucket;
  tm.tm_sec = 0;
  // Minute 60 is no valid clock time, so a round trip through a time point carries it over: 23:57
  // with width 5 becomes 00:00 of the next day.
  if (bucket >= 60) tm = platform::LocalTm(platform::FromLocalTm(tm));
  return BucketText(tm);
}

void aggNodeTraffic(tabula::DB& db, std::string_view serial, int agg) {
  // Each width has its own catch, so a failure in one does not keep the worker from the next.
  gavel::Catch([&] { Aggregate(db, serial, agg); });
}

void cleanNodeTraffic(tabula::DB& db, std::string_view serial, int agg) {
  const std::optional<std::string> newest = NewestBucket(db, serial, agg);
  if (!newest) return;
  const std::optional<Clock::TimePoint> at = ParseBucket(*newest);
  gavel::Assert(at.has_value(), "unreadable bucket time '%s' of %s", *newest, serial);
  // The age is measured from the node's newest bucket, not from the clock, so a node that has gone
  // silent keeps its last stretch of data. With width 5 and a newest bucket of 2024-03-05 12:10,
  // buckets before 2024-02-20 12:10 go.
  const int keepDays = agg == 10 ? 60 : agg == 5 ? 14 : 2;
  const std::string before =
      BucketText(platform::LocalTm(platform::AddLocal(*at, 0, 0, -keepDays)));
  tabula::Exec(db, "DELETE FROM stats_traffic WHERE sn=? AND agg=? AND at<?", serial, agg, before);
}

void cleanStatsTraffic(tabula::DB& db) {
  // One catch spans the whole pass: a failure at one node leaves the nodes after it for a later
  // pass.
  gavel::Catch([&] {
    std::vector<std::string> serials;
    // The serials are collected first, so no delete runs while the node query is still being read.
    tabula::FetchRow(tabula::Query(db, "SELECT serial FROM node ORDER BY serial"),
                     [&](const tabula::Record& r) {
                       serials.push_back(r.Str("serial"));
                       return true;
                     });
    for (const std::string& serial : serials) {
      for (const int agg : kWidths) cleanNodeTraffic(db, serial, agg);
    }
  });
}

}  // namespace stats
