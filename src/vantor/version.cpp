/*
 * Passes three fixed constants to nimbus::SysVer; the branch does not show in the text that comes
 * back.
 */
#include "vantor/version.h"

#include <string_view>

#include "nimbus/version.h"

namespace vantor {
namespace {

constexpr std::string_view kRelease = "901";
constexpr std::string_view kCommit = "26dez45";
constexpr std::string_view kBranch = "master";

}  // namespace

std::string InitVersion() { return nimbus::SysVer(kRelease, kCommit, kBranch); }

}  // namespace vantor
