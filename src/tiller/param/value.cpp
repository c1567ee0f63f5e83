#include "tiller/param/value.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tiller::param::detail {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void RaiseUnsupportedJson(const std::type_info& type) {
  gavel::Raise("json: unsupported type: " + TypeName(type));
}

}  // namespace tiller::param::detail
