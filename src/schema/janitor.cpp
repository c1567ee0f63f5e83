#include "schema/janitor.h"

#include <ctime>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "platform/channel/sleep.h"

namespace schema {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month;
using std::chrono::year_month_day;

void Run(const std::stop_token& stop, tabula::DB* db, std::chrono::seconds first_wait,
         std::chrono::seconds period) {
  if (!platform::SleepFor(stop, first_wait)) return;
  do {
    gavel::Catch([&] { SysLogPass(*db, LocalDate(std::chrono::system_clock::now())); });
  } while (platform::SleepFor(stop, period));
}

}  // namespace

year_month_day AddMonths(year_month_day date, int months) {
  const year_month target = year_month{date.year(), date.month()} + std::chrono::months{months};
  return year_month_day{sys_days{target / day{1}} + days{static_cast<unsigned>(date.day()) - 1}};
}

std::string DateText(year_month_day date) {
  return platform::Sprintf("%04d-%02d-%02d", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

year_month_day LocalDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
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

DBJanitor::DBJanitor(tabula::DB& db, std::chrono::seconds first_wait, std::chrono::seconds period)
    : task_([&db, first_wait, period](std::stop_token stop) {
        Run(stop, &db, first_wait, period);
      }) {}

void DBJanitor::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

DBJanitor startDBJanitor(tabula::DB& db) { return DBJanitor(db); }

}  // namespace schema
