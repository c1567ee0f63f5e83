// Heartbeat property lines as "/api/heartbeat" sorts them: the first three bytes pick the
// request's node number, parent and type, the rest is one line per line feed. Every kept line
// must belong to a node of the network, carry a known type and the receipt time, and keep
// only a parent of the network (or "0", "-1"); the channel list of every line must be its
// own normal form. Debug logging is on (into a sink), so that the masked records are built.
#include "vantor/heartbeat_lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "osprey/log.h"

namespace {

class Sink : public osprey::Handler {
 public:
  void Emit(osprey::LogItem& item) override { (void)item.Text(); }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setup = [] {
    gavel::SetLogWriter(nullptr);
    osprey::Setup(std::make_shared<Sink>());
    osprey::Debug(true);
    return true;
  }();
  (void)setup;
  if (size < 3) return 0;
  static const char* const kTypes[] = {"", "node", "usb", "net", "bad"};
  static const set::Set kNodes{"1", "2", "3", "65535"};
  vantor::LineDefaults d;
  d.nodeid = data[0] % 5;
  d.parent = static_cast<std::int64_t>(data[1] % 5) - 1;
  d.type = kTypes[data[2] % 5];
  d.received = 1700000000000;
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  while (true) {
    const std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  vantor::heartQue q;
  q.network = "B:1";
  vantor::SortLines(lines, d, kNodes, q);
  Check(q.props.size() + q.dprops.size() <= lines.size());
  const auto kept = [&](const nimbus::Prop& p, bool device) {
    Check(kNodes.Has(p.Get("_nodeid")));
    Check(p.Get("_updated") == "1700000000000");
    const std::string type = p.Get("_type");
    Check(device ? type == "usb" || type == "net" : type == "node");
    if (p.Has("_parent")) {
      const std::string parent = p.Get("_parent");
      Check(parent.empty() || parent == "0" || parent == "-1" || kNodes.Has(parent));
    }
  };
  for (const nimbus::Prop& p : q.props) kept(p, false);
  for (const nimbus::Prop& p : q.dprops) kept(p, true);
  for (const std::string& line : lines) {
    const std::string c = vantor::chans(line);
    Check(vantor::chans(c) == c);
  }
  return 0;
}
