// Free-form property sets as requests and stored columns bring them in: the first byte picks
// the item separator of Parse, the rest up to the first NUL is parsed into one set and the
// rest after it read as JSON into another, which is then merged into the first. Checked on
// the way: a failed read leaves the set absent, the export reads back to itself, a merge is
// refused only past the key bound and then changes nothing, and a second merge of the same
// set changes nothing.
#include "nimbus/prop.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The export of p, read back into a fresh set, exports to the same text.
std::string RoundTrip(const nimbus::Prop& p) {
  auto [json, err] = p.MarshalJSON();
  if (err) std::abort();  // entries that came in through a reader are normalised
  nimbus::Prop back;
  if (back.UnmarshalJSON(json) || back.MarshalJSON().first != json) std::abort();
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const nimbus::PropFormat format = data[0] & 1 ? nimbus::kPropLines : nimbus::kPropComma;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = in.find('\0');
  const std::string_view items = in.substr(0, nul);
  const std::string_view json = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  nimbus::Prop base;
  if (base.Parse(items, format) && !base.Absent()) std::abort();
  const std::string before = RoundTrip(base);

  nimbus::Prop other;
  if (other.UnmarshalJSON(json) && !other.Absent()) std::abort();
  RoundTrip(other);

  nimbus::Prop merged = base;
  const auto [changed, err] = merged.Merge(other);
  // Both sets came through a reader, so only the key bound can refuse their merge.
  if (err) {
    if (err.Text() != nimbus::TooManyProps().Text() || merged != base) std::abort();
    return 0;
  }
  if (!changed && merged != base) std::abort();
  for (const auto& [k, v] : other.Entries())
    if (merged.Get(k) != v) std::abort();
  if (merged.Merge(other).first) std::abort();
  if (!changed && RoundTrip(merged) != before) std::abort();

  // A set whose entries were stored as given: a bad key fails the merge and changes nothing.
  nimbus::Prop raw;
  raw.Set(std::string(items.substr(0, items.find(':'))), std::string(json));
  nimbus::Prop target = base;
  if (target.Merge(raw).second && target != base) std::abort();
  return 0;
}
