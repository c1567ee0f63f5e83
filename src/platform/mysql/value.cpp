/*
 * Turns values and date-times into text, and RFC 3339 text back into a time point. Value::Text
 * uses LocalDateTime for time points, while Rfc3339 formats broken-down date-times; both share
 * AppendFraction. ParseRfc3339 reads fixed positions through Digits and gives nullopt when a part
 * does not fit. Local results depend on the process's zone, and Rfc3339 remembers the last offset
 * per thread.
 */
#include "platform/mysql/value.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace platform::mysql {

namespace {

// Appends ".ddd" for a fraction of `digits` decimal places, trailing zeros dropped; nothing
// when the fraction is zero.
void AppendFraction(std::string& out, long long frac, int digits) {
  if (frac == 0) return;
  char buf[16];
  // Zero-padding keeps the place value: 45000 with 6 digits gives "045000" and then ".045";
  // without it the text would read ".45".
  std::snprintf(buf, sizeof buf, "%0*lld", digits, frac);
  std::string_view f(buf);
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  out += '.';
  out += f;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The bounds check lets callers ask for a position past the end; out is set only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kDouble:
      return DefaultText(Arg(d_));
    case Kind::kText:
      return s_;
    case Kind::kBytes: {
      std::string out = "[";
      for (std::size_t i = 0; i < s_.size(); ++i) {
        if (i) out += ' ';
        // The unsigned cast makes byte 0xff print as 255 rather than -1: bytes 1 and 255 give "[1
        // 255]".
        out += std::to_string(static_cast<unsigned char>(s_[i]));
      }
      return out + "]";
    }
    case Kind::kTime:
      return LocalDateTime(t_);
  }
  return "";
}

std::string LocalDateTime(TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction from going negative before 1970: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  const auto secs = floor<seconds>(t);
  const long long micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  AppendFraction(out, micros, 6);
  return out;
}

std::string Rfc3339(const CivilTime& c, bool utc) {
  if (c.year == 0 && c.month == 0 && c.day == 0 && c.hour == 0 && c.minute == 0 && c.second == 0 &&
      c.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  long offset = 0;  // seconds east of UTC
  // Zone offsets change on hour boundaries at most: remember the last hour looked up.
  thread_local long long cached_hour = -1;
  thread_local long cached_offset = 0;
  // Packs date and hour into one number, 2024-03-05 at 14h giving 2024030514, so the initial -1
  // matches no real hour.
  const long long hour_key =
      ((static_cast<long long>(c.year) * 100 + c.month) * 100 + c.day) * 100 + c.hour;
  if (!utc && hour_key == cached_hour) {
    offset = cached_offset;
  } else if (!utc) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // -1 lets mktime work out whether daylight saving applies.
    tm.tm_isdst = -1;
    const std::time_t tt = std::mktime(&tm);
    std::tm local{};
    if (tt != static_cast<std::time_t>(-1) && localtime_r(&tt, &local)) offset = local.tm_gmtoff;
    cached_hour = hour_key;
    cached_offset = offset;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out(buf);
  AppendFraction(out, c.microsecond, 6);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the size, so -1800 gives "-00:30"; signed division would lose
    // it in an hour of 0. -12600 gives "-03:30".
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::optional<TimePoint> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // Digits checks its own bounds, and the length test comes before the first direct index: 20
  // characters is the shortest form, ending in Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped; fewer are scaled up below, so ".5" gives 5
      // and then 500000000.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Refuses days the month lacks, such as 2023-02-29, and also second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // The clock fields are local to the offset, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return time_point_cast<TimePoint::duration>(t + nanoseconds(nanos));
}

}  // namespace platform::mysql
