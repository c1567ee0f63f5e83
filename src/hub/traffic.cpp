/*
 * Builds the chart data of one node's traffic: a time axis, upload and download rates as text, and
 * shaded spans where its channels or sessions changed. The period selects a bucket width and a
 * window that ends at the newest stored bucket. The rows are read in time order and each is
 * compared with the one before it, so the marks depend on that order.
 */
#include "hub/traffic.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>

#include "gavel/gavel.h"
#include "hub/hub.h"
#include "nimbus/l10n.h"
#include "platform/clock/clock.h"
#include "tiller/param/checker.h"
#include "tiller/reply.h"

namespace hub {
namespace {

namespace param = tiller::param;
using tiller::arg::Get;

constexpr char kChanColor[] = "rgba(135,206,235,0.5)";
constexpr char kSessionColor[] = "rgba(255,182,193,0.5)";

// One stats_traffic row, rates in the requested unit.
struct traficSource {
  // Sets, so that neither the order nor repeats within a stored list count as a change.
  std::set<std::string> Chans;
  std::set<std::string> Sessions;
  std::string Time;
  double RateUp = 0;
  double RateDown = 0;
};

// The pieces of a stored list as they stand: "" gives the one empty member.
std::set<std::string> Pieces(std::string_view text) {
  // "a,b,a" gives {"a", "b"}, and a trailing comma adds an empty member: "a," gives {"", "a"}.
  // Without a comma left, substr takes the whole rest and the loop ends.
  std::set<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    out.emplace(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// A change between two consecutive buckets: the earlier one already held several values, or
// the two differ.
bool Changed(const std::set<std::string>& before, const std::set<std::string>& after) {
  // {a} followed by {a} is no change, but {a, b} followed by {a, b} is one, because the earlier
  // bucket alone already covers a switch.
  return before.size() >= 2 || before != after;
}

std::string Fixed3(double v) {
  // snprintf cuts the text off at the buffer's size, so an enormous value loses digits instead of
  // overrunning it. An ordinary one is rounded: 1.23456 becomes "1.235".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%0.3f", v);
  return buf;
}

platform::Json Anchor(const anchor& a) {
  platform::Json out = platform::Json::object();
  // The color is set on the opening end of a span; the closing end carries none, and its itemStyle
  // key is left out.
  if (a.Color) out["itemStyle"] = {{"color", *a.Color}};
  out["xAxis"] = a.Axis;
  return out;
}

platform::Json ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? platform::Json(nullptr) : platform::Json(list);
}

}  // namespace

platform::Json traficStats::ToJson() const {
  platform::Json out = {{"time", ListOrNull(Time)},
                        {"rate_up", ListOrNull(RateUp)},
                        {"rate_down", ListOrNull(RateDown)}};
  // Without marks the key is absent, unlike the three lists above, which are written as null when
  // empty.
  if (!Marks.empty()) {
    platform::Json marks = platform::Json::array();
    for (const auto& [from, to] : Marks) marks.push_back({Anchor(from), Anchor(to)});
    out["marks"] = std::move(marks);
  }
  return out;
}

traficStats getTrafficStats(tabula::Operator& db, const std::string& serial,
                            const std::string& unit, std::int64_t period) {
  // 7 days read the buckets of width 5 and 30 days those of width 10; another period falls back to
  // width 1 and a single day. A new period needs a case both here and in days, as well as in the
  // checker of TrafficParams.
  const int width = period == 7 ? 5 : period == 30 ? 10 : 1;
  const int days = period == 7 || period == 30 ? static_cast<int>(period) : 1;
  traficStats out;
  std::string newest;
  // The window is counted back from the newest bucket and not from the present, so a node that has
  // gone quiet still shows its last traffic. With no bucket at all the result stays empty.
  if (!db.QueryRow("SELECT at FROM stats_traffic WHERE sn=? AND agg=? ORDER BY at DESC LIMIT 1",
                   serial, width)
           .Scan(newest)) {
    return out;
  }
  const std::optional<platform::Clock::TimePoint> at = platform::ParseUtcMinute(newest);
  gavel::Assert(at.has_value(), "stats_traffic: bucket time '%s' of %s", newest, serial);
  const std::string start = platform::UtcMinute(*at - std::chrono::days(days));
  // 131072 is 128 * 1024, so a stored rate of 262144 reads 2048 in K and 2 in M. A unit other than
  // "K" is treated as M.
  const double divisor = unit == "K" ? 128 : 131072;

  std::vector<traficSource> rows;
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT at,rate_u,rate_d,chans,sids FROM stats_traffic "
                                 "WHERE sn=? AND agg=? AND at>=? ORDER BY at,id",
                                 serial, width, start),
                   [&](const tabula::Record& r) {
                     rows.push_back({Pieces(r.Str("chans")), Pieces(r.Str("sids")), r.Str("at"),
                                     r.Float64("rate_u") / divisor, r.Float64("rate_d") / divisor});
                     return true;
                   });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const traficSource& row = rows[i];
    // The three lists grow together, so one index means the same bucket in each.
    out.Time.push_back(row.Time);
    out.RateUp.push_back(Fixed3(row.RateUp));
    out.RateDown.push_back(Fixed3(row.RateDown));
    if (i == 0) continue;
    const traficSource& prev = rows[i - 1];
    // A span runs from the earlier bucket's time to this one's. Both checks can hit for the same
    // pair, giving two marks over one stretch.
    if (Changed(prev.Chans, row.Chans))
      out.Marks.push_back({{kChanColor, prev.Time}, {std::nullopt, row.Time}});
    if (Changed(prev.Sessions, row.Sessions))
      out.Marks.push_back({{kSessionColor, prev.Time}, {std::nullopt, row.Time}});
  }
  return out;
}

std::vector<param::ParamPtr> TrafficParams() {
  return {param::New<std::string>("serial")->IsRequired()->WithHelp("设备序列号"),
          param::New<std::string>("unit")
              ->WithDefault("M")
              ->WithCheckers(param::ValueIsOneOf("K", "M")->WithHelp("K=Kbps, M=Mbps"))
              ->WithHelp("数据单位"),
          param::New<std::int64_t>("period")
              ->WithDefault(30)
              ->WithCheckers(param::ValueIsOneOf(1, 7, 30)->WithHelp("1、7或30"))
              ->WithHelp("返回数据时长（天）")};
}

tiller::ActionResult apiNodeTraffic(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                    platform::http::Request& r) {
  const std::string serial = Get<std::string>(bag, "serial");
  // Separates an unknown node, which gets a 404, from a known one without traffic, which gets a
  // 200 with null lists.
  if (!DB().QueryRow("SELECT id FROM node WHERE serial=?", serial).Scan())
    return tiller::TextReply(404, nimbus::L10N(r)("invalid_node", serial));
  return tiller::Reply(200).WithData(
      getTrafficStats(DB(), serial, Get<std::string>(bag, "unit"), Get<std::int64_t>(bag, "period"))
          .ToJson());
}

}  // namespace hub
