// Firmware versions and the service's own version text.
//
// `Version` is a plain value. The version text behind `SysVer` is process-wide: it is set
// during program initialisation and read afterwards; reads and writes are serialised, so any
// thread may call `SysVer`. Nothing here raises.
#pragma once

#include <string>
#include <string_view>

namespace nimbus {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // "major.minor.patch".
  std::string String() const;

  bool operator==(const Version&) const = default;
};

// The first "digits[.digits[.digits]]" anywhere in `text`; missing parts are 0, a text
// without digits gives 0.0.0. A part too large for an int reads as the largest int.
Version ParseVersion(std::string_view text);

// Returns the service's version text ("" until set).
std::string SysVer();
// Sets the version text to "V<number>.<revision>", followed by "/<branch>" when a branch is
// given and is not "master", and returns it.
std::string SysVer(std::string_view number);
std::string SysVer(std::string_view number, std::string_view revision);
std::string SysVer(std::string_view number, std::string_view revision, std::string_view branch);

}  // namespace nimbus
