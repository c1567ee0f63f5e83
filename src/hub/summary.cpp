/*
 * Computes the dashboard's figures across all owners, straight from the database at each request.
 * The daily summary settles on a date, turns it into a range of instants for networks and nodes
 * and into two texts for telemetry, and counts each. The province data combines a count per
 * province with one map position each.
 */
#include "hub/summary.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "hub/hub.h"
#include "platform/clock/clock.h"
#include "tiller/param/checker.h"
#include "tiller/reply.h"

namespace hub {
namespace {

namespace param = tiller::param;

// From 00:00:00 to 23:59:59 in milliseconds: (24 * 3600 - 1) * 1000. It is added to the start of
// the day to give the inclusive upper end of a BETWEEN.
constexpr std::int64_t kLastSecondMs = 86'399'000;

// A JSON text of a coordinate, as stored: quotes around it dropped, then read as a number;
// 0 when it does not read.
double Coordinate(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return tabula::ParseFloat(text);
}

}  // namespace

platform::Json netSummaryDaily::ToJson() const {
  return {{"date", Date}, {"net_cnt", NetCnt}, {"act_cnt", ActCnt}, {"con_cnt", ConCnt}};
}

netSummaryDaily dailySummary(tabula::Operator& db, const std::string& date) {
  netSummaryDaily out;
  out.Date = date;
  if (out.Date.empty()) {
    // MIN over an empty table still returns a row, holding NULL, hence the optional. In that case
    // the result keeps an empty date and zero counts.
    std::optional<std::int64_t> oldest;
    db.QueryRow("SELECT MIN(created) FROM network").Scan(oldest);
    if (!oldest) return out;
    out.Date = platform::LocalDate(platform::FromUnixMs(*oldest));
  }
  const std::optional<platform::Clock::TimePoint> day = platform::ParseUtcDate(out.Date);
  gavel::Assert(day.has_value(), kDateFailure, out.Date);
  // For "2024-03-01" the range is 1709251200000 to 1709337599000, whatever the zone of the server.
  const std::int64_t from = platform::UnixMs(*day);
  const std::int64_t to = from + kLastSecondMs;
  db.QueryRow("SELECT COUNT(*) FROM network WHERE created BETWEEN ? AND ?", from, to)
      .Scan(out.NetCnt);
  db.QueryRow("SELECT COUNT(*) FROM node WHERE created BETWEEN ? AND ?", from, to).Scan(out.ActCnt);
  // DISTINCT counts a session once however many matching rows it has that day. The bounds are
  // texts here because updated is compared as a date and time, not as milliseconds.
  db.QueryRow(
        "SELECT COUNT(DISTINCT session) FROM telemetry WHERE prop='rx_count' "
        "AND session LIKE 'conn:%' AND updated BETWEEN ? AND ?",
        out.Date + " 00:00:00", out.Date + " 23:59:59")
      .Scan(out.ConCnt);
  return out;
}

platform::Json dataProvince(tabula::Operator& db) {
  // Starts as null and becomes an array with the first push_back, so without provinces the ranking
  // stays null, while position below is an empty object.
  platform::Json ranking = nullptr;
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT province,COUNT(*) AS cnt FROM network WHERE province<>'' "
                                 "GROUP BY province"),
                   [&](const tabula::Record& r) {
                     ranking.push_back({{"name", r.Str("province")}, {"value", r.Int("cnt")}});
                     return true;
                   });
  platform::Json position = platform::Json::object();
  tabula::FetchRow(
      tabula::Query(db,
                    "SELECT province,JSON_EXTRACT(props,'$.latitude') AS lat,"
                    "IFNULL(JSON_EXTRACT(props,'$.longitude'),'') AS lng FROM network "
                    "WHERE JSON_CONTAINS_PATH(props,'one','$.latitude') AND province<>''"),
      [&](const tabula::Record& r) {
        // Longitude comes first. Networks of the same province overwrite each other, so the last
        // row read decides, and the query sets no order. A missing longitude is read as "" and
        // gives 0.
        position[r.Str("province")] = {Coordinate(r.Str("lng")), Coordinate(r.Str("lat"))};
        return true;
      });
  // A map: written with its keys in byte order.
  return platform::SortKeys({{"position", std::move(position)}, {"ranking", std::move(ranking)}});
}

std::vector<param::ParamPtr> DailyParams() {
  // Uses the same parser and message as dailySummary, so the parameter check and the computation
  // agree on what a date is.
  auto date = param::NewChecker<std::string>([](const std::string& v) {
    if (platform::ParseUtcDate(v)) return param::CheckResult::Accept();
    // The finished message is passed as an argument rather than as the format, so a percent sign
    // in the typed date is not taken for a directive.
    return param::CheckResult::Reject("%[2]v", {platform::Sprintf(kDateFailure, v)});
  });
  return {param::New<std::string>("date")
              ->WithCheckers(date->WithHelp("格式：yyyy-mm-dd"))
              ->WithHelp("日期（为空时表示获取第一天的数据）")};
}

tiller::ActionResult apiNetSummaryDaily(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                        platform::http::Request&) {
  return tiller::Reply(200).WithData(
      dailySummary(DB(), tiller::arg::Get<std::string>(bag, "date")).ToJson());
}

tiller::ActionResult apiDataProvince(tiller::arg::Args&, platform::http::ResponseWriter&,
                                     platform::http::Request&) {
  return tiller::Reply(200).WithData(dataProvince(DB()));
}

}  // namespace hub
