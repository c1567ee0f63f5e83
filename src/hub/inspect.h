// The inspection browser over the telemetry records (view tv) of any network or node: the
// controls of a browsing page (sources, properties, column headers, a network's entities, a
// node's summary) and the telemetry rows page by page or as one CSV file.
//
// Stateless; safe for concurrent use. Database failures are raised; refusals are raised as
// replies. The CSV download holds its rows (at most kCsvRows) in memory while it sorts them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "nimbus/l10n.h"
#include "platform/http/response_writer.h"
#include "tabula/tabula.h"
#include "tiller/param/param.h"
#include "tiller/road.h"

namespace hub {

// One telemetry row as the browser shows it.
struct metric {
  std::string SN;
  std::string Src;
  std::string Prop;
  std::string Val;
  std::string Session;
  std::string Elapsed;       // updated − created as a duration text, or ""
  std::string Average;       // the value per second of that time, a whole number, or ""
  std::int64_t Created = 0;  // ms since the epoch
  std::int64_t Updated = 0;

  // {"sn", "src", "prop", "val", "session", "elapsed", "average", "created", "updated"}
  platform::Json ToJson() const;
};

// One entry of a network's entity list: the network itself (id 0) or a node that reports into
// it (id its reported node number); the inspection list marks the root with 1.
struct entity {
  std::string Name;
  std::int64_t ID = 0;
  int Root = 0;

  bool operator==(const entity&) const = default;
  // {"name", "id", "root"}
  platform::Json ToJson() const;
};
// [entity...]
platform::Json ToJson(const std::vector<entity>& list);
// {first, 0, 0}, then one entity per node_id row of tv whose serial is among those that the
// fixed sub-query serials selects with its one placeholder bound to key (the row's value read
// as an integer, 0 when it is none, as the id); ordered by id, equal ids in query order.
std::vector<entity> nodeEntities(tabula::Operator& db, std::string first, std::string_view serials,
                                 const std::string& key);

// The choices of a browsing page's filter: {"id": "", "name": the text of "all"} (every
// value), then {"id": id, "name": the id's text} for each id.
platform::Json Choices(const nimbus::Localizer& loc, std::span<const std::string_view> ids);
// The column headers of a browsing page: {"label": the key's text, "name": key} for each key.
platform::Json Captions(const nimbus::Localizer& loc, std::span<const std::string_view> keys);

// A duration in milliseconds as text: "250ms" below one second, else hours ("h", when at
// least one), minutes ("m", when at least one or hours are shown) and seconds with their
// fraction ("s"): 1.5s, 1m30s, 1h0m0s, 1h2m3.25s.
std::string durationText(std::int64_t ms);

// The rows of a query of tv's columns (sn, src, prop, val, session, created, updated) as
// metrics, in row order; closes the rows. A value that reads as a decimal number gets its
// elapsed time and average when updated lies after created.
std::vector<metric> getData(tabula::Rows& rows);
// The same, handing each metric to fn as it is made.
void eachMetric(tabula::Rows& rows, const std::function<void(metric&&)>& fn);

// The summary texts of the node with serial: app_ver, board_sn, mcu_ver, node_name, online
// and sys_ver as its properties hold them (empty when absent, not texts, or all of them when
// the properties are no JSON), and node_type "root_node" for property node_type "0", else
// "sub_node". None when there is no such node; raises for a node whose props are NULL.
std::optional<std::map<std::string, std::string>> getNodeInfo(tabula::Operator& db,
                                                              const std::string& serial);

// The property filter of the list: the items of props trimmed and lower-cased, a per-radio-user
// name standing for its eight names ":0" to ":7"; no filter at all when an item is blank.
std::vector<std::string> PropFilter(std::string_view props);

// The WHERE clause over tv of the list and the CSV, and its values.
struct Where {
  std::string sql;
  std::vector<tabula::Value> args;
};
// sn = serial when one is given, else sn among the serials that report network number netNo
// as their net_id (the one value "" when none does); src and the property filter when given.
Where ListWhere(tabula::Operator& db, const std::string& serial, std::string_view netNo,
                const std::string& src, const std::vector<std::string>& props);

// The most recently updated rows the CSV holds.
inline constexpr std::int64_t kCsvRows = 100'000;
// Writes the CSV file of the rows under where to w: headers, then the header record and the
// limit most recently updated rows in order of creation (all of them held in memory at once),
// through a 4096-byte buffer. The file
// is named after netNo, with CR, LF, double quotes and backslashes made "_". A failed write
// raises; what went out stays sent.
void WriteCsv(tabula::Operator& db, const Where& where, std::string_view netNo,
              platform::http::ResponseWriter& w, std::int64_t limit = kCsvRows);

// "/api/hub/inspect": its parameters after `t`, and its handler.
std::vector<tiller::param::ParamPtr> InspectParams();
tiller::ActionResult apiInspect(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                platform::http::Request& r);

}  // namespace hub
