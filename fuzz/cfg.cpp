// The configuration loader on YAML text in memory, with every check and default of a load.
// The load creates the back-up directory; this harness keeps it from touching the file
// system by answering mkdir itself.
#include "cfg/cfg.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gavel/gavel.h"

extern "C" int mkdir(const char*, mode_t) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!cfg::LoadConfigText(text, "/fuzz/etc/vantor.yaml")) {
    (void)cfg::IsBanned("SN-0001");
    (void)cfg::ATRIUMAddr();
  }
  return 0;
}
