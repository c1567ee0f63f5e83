#include "schema/janitor.h"

#include "base/printf/printf.h"
#include "gavel/gavel.h"

namespace schema {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month;
using std::chrono::year_month_day;

}  // namespace

year_month_day AddMonths(year_month_day date, int months) {
  const year_month target = year_month{date.year(), date.month()} + std::chrono::months{months};
  return year_month_day{sys_days{target / day{1}} + days{static_cast<unsigned>(date.day()) - 1}};
}

std::string DateText(year_month_day date) {
  return platform::Sprintf("%04d-%02d-%02d", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

year_month_day LocalDate(platform::Clock::TimePoint now) {
  const std::tm local = platform::LocalTm(now);
  return year_month_day{std::chrono::year{local.tm_year + 1900},
                        std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

SysLogCutoffs CutoffsFor(year_month_day today) {
  return {DateText(AddMonths(today, -1)), DateText(AddMonths(today, -12))};
}

void SysLogPass(tabula::Operator& db, year_month_day today) {
  const SysLogCutoffs cut = CutoffsFor(today);
  tabula::Exec(db, "DELETE FROM syslog WHERE created<? AND event IN ('online','offline','shift')",
               cut.presence);
  tabula::Exec(db,
               "DELETE FROM syslog WHERE created<? AND NOT event IN ('online','offline','shift')",
               cut.other);
}

std::unique_ptr<platform::PeriodicTask> NewSysLogJanitor(tabula::DB& db,
                                                         const platform::Clock& clock) {
  using namespace std::chrono_literals;
  return std::make_unique<platform::PeriodicTask>(
      "syslog-janitor", 60s, platform::PeriodicTask::Every{13h},
      [&db, &clock] { SysLogPass(db, LocalDate(clock.Now())); });
}

}  // namespace schema
