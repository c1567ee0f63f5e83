/*
 * Reads one network's measurements from the telemetry and node tables and turns them into an HTTP
 * answer. A caller picks a function from the map by name, runs it on its own database operator and
 * hands the Reading to Answer, which wraps JSON in a reply or copies a stream to the response.
 * Both functions here build a JSON array row by row and finish through ListOrNull, so neither
 * yields a stream or sets a content type.
 */
#include "vantor/inspect.h"

#include <utility>

#include "base/printf/printf.h"
#include "platform/clock/clock.h"

namespace vantor::inspect {
namespace {

using platform::Json;

// A list that nothing filled is null on the wire.
Json ListOrNull(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

}  // namespace

const std::map<std::string, lookingGlass>& Indicators() {
  static const std::map<std::string, lookingGlass> table = {{"node_stats", nodeStats},
                                                            {"lan_rates", lanRates}};
  return table;
}

Reading nodeStats(std::int64_t net, int limit, const std::string&, tabula::Operator& db) {
  Json list = Json::array();
  // The limit counts rows of all matching serials together, so one busy serial can fill it; any
  // net_id row with this number makes a serial match, not just its latest.
  tabula::FetchRow(
      tabula::Query(db,
                    "SELECT val_s,created,updated FROM telemetry WHERE prop='node_stats' AND sn IN "
                    "(SELECT sn FROM telemetry WHERE prop='net_id' AND val_n=?) "
                    "ORDER BY created DESC LIMIT ?",
                    net, static_cast<std::int64_t>(limit)),
      [&](const tabula::Record& row) {
        const std::int64_t updated = platform::UnixS(row.Time("updated"));
        Json stat = Json::object();
        stat["stat"] = row.Str("val_s");
        stat["time"] = updated;
        stat["created"] = platform::UnixS(row.Time("created"));
        stat["updated"] = updated;
        list.push_back(std::move(stat));
        return true;
      });
  return {ListOrNull(std::move(list)), ""};
}

Reading lanRates(std::int64_t net, int, const std::string&, tabula::Operator& db) {
  // Fetched whole before the loop, which runs a further query per node on the same db; net 12
  // selects network "B:12".
  const tabula::Records nodes = tabula::FetchRows(tabula::Query(
      db,
      "SELECT serial,node_no,JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_name')) AS node_name "
      "FROM node WHERE network=?",
      platform::Sprintf("B:%d", net)));
  Json list = Json::array();
  for (const tabula::Record& node : nodes) {
    const std::string serial = node.Str("serial");
    // Stays 0 when the query below finds no row, as Scan's result is dropped.
    std::int64_t rate = 0;
    (void)db
        .QueryRow(
            "SELECT val_n FROM telemetry WHERE sn=? AND prop='rate_up' "
            "ORDER BY updated DESC LIMIT 1",
            serial)
        .Scan(rate);
    Json entry = Json::object();
    entry["node_no"] = node.Int("node_no");
    entry["node_name"] = node.Str("node_name");
    entry["serial"] = serial;
    entry["rate"] = rate;
    list.push_back(std::move(entry));
  }
  return {ListOrNull(std::move(list)), ""};
}

tiller::ActionResult Answer(Reading reading, platform::http::ResponseWriter& w) {
  if (Json* json = std::get_if<Json>(&reading.data))
    return tiller::Reply(200).WithData(std::move(*json));
  tiller::Reader& stream = *std::get<std::shared_ptr<tiller::Reader>>(reading.data);
  // Headers have to be set before WriteHeader, and the status has to precede the body.
  w.Headers().Set("Content-Type",
                  reading.contentType.empty() ? "application/octet-stream" : reading.contentType);
  w.WriteHeader(200);
  // A Read of 0 bytes ends the copy; the fixed buffer bounds memory whatever the stream's length.
  char buf[32 * 1024];
  while (const std::size_t n = stream.Read(buf, sizeof buf)) w.Write({buf, n});
  return tiller::Done{};
}

}  // namespace vantor::inspect
