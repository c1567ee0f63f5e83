// Test helper: the framework's printers (Simplified Chinese installed on first use) and the
// printing of parameter messages the way the request road does it.
#pragma once

#include <string>
#include <vector>

#include "base/printf/printf.h"
#include "tiller/internal/lang.h"
#include "tiller/param/value.h"

namespace tiller::testing {

inline void InstallFrameworkTexts() { internal::InitLanguages(); }

inline const platform::Printer& English() {
  static const platform::Printer p("en");
  return p;
}

inline const platform::Printer& Chinese() {
  InstallFrameworkTexts();
  static const platform::Printer p("zh-Hans");
  return p;
}

inline std::string Print(const platform::Printer& p, const param::ParametricMessage& m) {
  return p.Format(m.Text, m.Args);
}

// The 400 reply's message and data: the first message, and the second or "".
struct Reply400 {
  std::string mesg;
  std::string data;
};
inline Reply400 Printed(const platform::Printer& p,
                        const std::vector<param::ParametricMessage>& messages) {
  Reply400 r;
  if (!messages.empty()) r.mesg = Print(p, messages[0]);
  if (messages.size() > 1) r.data = Print(p, messages[1]);
  return r;
}

}  // namespace tiller::testing
