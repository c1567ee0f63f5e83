// An AP telemetry report as the endpoint decodes it: TLV items into the record, the session
// texts and the exported records with their value texts. Parse and Export may refuse a
// report by raising; anything else is a fault.
#include <cstddef>
#include <cstdint>

#include "gavel/gavel.h"
#include "telemetry/aprop.h"
#include "telemetry/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  const telemetry::ByteView bytes(data, size);
  (void)telemetry::tlv(bytes);
  telemetry::aprop ap;
  try {
    ap.Parse(bytes);
    const telemetry::SessionMap sessions = ap.Sessions(1700000000);
    for (const telemetry::Rec& r : ap.Export("SN-FUZZ", 1700000000, sessions)) {
      (void)telemetry::ValueText(r.Val);
    }
  } catch (const gavel::Failure&) {
  }
  return 0;
}
