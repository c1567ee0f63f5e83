// Shared pieces of the telemetry tests: bytes from hex text, records by property name, a
// capture of gavel's reports for the duration of a test, and table telemetry with its view.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/test_db.h"
#include "telemetry/rec.h"

namespace telemetry_test {

// "01 04 2a" -> {1, 4, 42}; blanks are ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Property -> "value level session scale" of each record (a later one of a name wins).
inline std::map<std::string, std::string> ByKey(const telemetry::Recs& recs) {
  std::map<std::string, std::string> out;
  for (const telemetry::Rec& r : recs) {
    out[r.Key] = telemetry::ValueText(r.Val) + " " + r.Level + " " + r.Session + " " +
                 std::to_string(r.Scale);
  }
  return out;
}

// Creates table telemetry and the view tv from the embedded schema files.
inline void CreateTelemetryTables(support::Connection& db) {
  for (const schema::File& f : schema::Files()) {
    if (f.name == "schema/telemetry.sql" || f.name == "schema/tv.sql") db.Exec(f.text);
  }
}

// Installs a report capture; restores standard error when it goes.
class Reports {
 public:
  Reports() : capture_(std::make_shared<support::ReportCapture>()) {
    gavel::SetLogWriter(capture_);
  }
  ~Reports() { gavel::SetLogWriter(gavel::Stderr()); }
  support::ReportCapture& operator*() { return *capture_; }
  support::ReportCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<support::ReportCapture> capture_;
};

}  // namespace telemetry_test
