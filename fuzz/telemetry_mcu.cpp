// MCU telemetry frames as the endpoint decodes them: ParseMP, the exported records with
// their value texts and the raw file's YAML text, which must read back as one sequence.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gavel/gavel.h"
#include "telemetry/aprop.h"
#include "telemetry/mprop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  const telemetry::SessionMap sessions = {
      {"A", "net:1@50"}, {"B", "power:2"}, {"C", "boot:3"}, {"D", "conn:4@50"}, {"E", "conn:4"}};
  telemetry::mprop mp = telemetry::ParseMP(telemetry::ByteView(data, size));
  for (const telemetry::Rec& r : mp.Export("SN-FUZZ", 1700000000, sessions)) {
    (void)telemetry::ValueText(r.Val);
  }
  const std::string raw = mp.RawText();
  if (!raw.empty()) {
    try {
      if (!YAML::Load(raw).IsSequence()) std::abort();
    } catch (const YAML::Exception&) {
      std::abort();
    }
  }
  return 0;
}
