/*
 * Parses firmware version numbers out of free text and keeps the service's own version text.
 * Parsing is stateless apart from a pattern compiled once. The `SysVer` overloads with arguments
 * all go through one setter, which replaces a mutex-guarded string; the one without arguments
 * copies that string out.
 */
#include "nimbus/version.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

#include "base/printf/printf.h"

namespace nimbus {
namespace {

// A present part of a version: decimal digits only (the pattern guarantees it).
int ReadPart(std::string_view digits) {
  // An optional group that took no part in the match arrives as an empty piece.
  if (digits.empty()) return 0;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `from_chars` leaves `value` untouched on overflow, so without this line a huge part would read
  // as 0.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int>::max();
  return value;
}

struct VersionText {
  std::mutex mu;
  std::string text;  // guarded by mu
};

// Built at the first call, so initialisers in other source files can set the version whatever
// order they run in.
VersionText& Current() {
  static VersionText current;
  return current;
}

// Number "2", revision "7" and branch "dev" give "V2.7/dev"; branch "master" gives "V2.7". The
// text is put together before the lock is taken, and the returned copy is made while it is still
// held.
std::string SetSysVer(std::string_view number, std::string_view revision,
                      std::optional<std::string_view> branch) {
  std::string text = "V";
  text.append(number).append(".").append(revision);
  if (branch && *branch != "master") text.append("/").append(*branch);
  VersionText& v = Current();
  const std::lock_guard lock(v.mu);
  v.text = std::move(text);
  return v.text;
}

}  // namespace

std::string Version::String() const { return platform::Sprintf("%d.%d.%d", major, minor, patch); }

// The match may start anywhere: "fw-12.4" gives 12.4.0. The captured pieces point into `text`, so
// they are converted before returning.
Version ParseVersion(std::string_view text) {
  static const RE2 pattern(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
  re2::StringPiece major, minor, patch;
  Version v;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &major, &minor,
                         &patch)) {
    return v;
  }
  v.major = ReadPart(major);
  v.minor = ReadPart(minor);
  v.patch = ReadPart(patch);
  return v;
}

std::string SysVer() {
  VersionText& v = Current();
  const std::lock_guard lock(v.mu);
  return v.text;
}

std::string SysVer(std::string_view number) { return SetSysVer(number, {}, std::nullopt); }

std::string SysVer(std::string_view number, std::string_view revision) {
  return SetSysVer(number, revision, std::nullopt);
}

std::string SysVer(std::string_view number, std::string_view revision, std::string_view branch) {
  return SetSysVer(number, revision, branch);
}

}  // namespace nimbus
