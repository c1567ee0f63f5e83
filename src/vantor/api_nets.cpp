/*
 * Answers the two methods of one path, which share the network store but no other state. The GET
 * handler passes its time argument straight to the store and sends back what it returns. For POST,
 * ParsePropsList turns the raw text into a PropsList, and edit expects to find that type, not the
 * text, under "props". edit then builds one record and one cover per line, checks the account
 * against each network, and hands the whole batch to the store in a single call after the loop.
 */
#include "vantor/api_nets.h"

#include <utility>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "nimbus/util.h"
#include "shared/networks.h"
#include "shared/trusted.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_nets {
namespace {

using platform::Json;
using tiller::param::CheckResult;

// No token is read here, so admission rests on the access control that declare attaches to this
// handler.
tiller::ActionResult keys(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                          platform::http::Request&) {
  const std::int64_t updated = tiller::arg::Get<std::int64_t>(bag, "updated");
  return tiller::Reply(200).WithData(shared::Networks().KeysSince(updated));
}

tiller::ActionResult edit(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                          platform::http::Request& r) {
  const tiller::param::Value* given = bag.Value("props");
  const PropsList* lines = given ? given->As<PropsList>() : nullptr;
  // declare does not mark props as required, so a request without it arrives with a null pointer.
  // The assertion stops it before the loop dereferences lines.
  gavel::Assert(lines != nullptr, "props is required");
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::uint64_t account = tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
  std::vector<std::pair<network::network, network::Cover>> edits;
  for (const nimbus::Prop& line : lines->list) {
    network::network rec;
    rec.Name = line.Get("name");
    rec.Owner = account;
    // The result is not used, so a refusal has to leave by exception. Because UpdateAll comes
    // after the loop, a refusal on the third line also leaves the first two unwritten.
    network::checkAuth(rec.Name, account, shared::OwnerLookup(), loc);
    // Works on a copy of the map, from which the fields with a place of their own are removed. A
    // line with name, title and color ends with color alone in rest.
    nimbus::Prop::Map rest = line.Entries();
    rest.erase("name");
    // Only a non-empty title moves into Title. An empty one stays in rest as a property, which
    // agrees with how ParsePropsList counts it.
    if (const std::string title = line.Get("title"); !title.empty()) {
      rec.Title = title;
      rest.erase("title");
    }
    network::Cover cover;
    // A line with just a name and a title skips this block, so its Props and cover stay as
    // constructed.
    if (!rest.empty()) {
      rec.Props = nimbus::Prop(std::move(rest));
      cover = network::TakeCover(rec.Props);
    }
    edits.emplace_back(std::move(rec), std::move(cover));
  }
  shared::Networks().UpdateAll(edits);
  return tiller::Reply(200);
}

tiller::Reply Example(std::int64_t code, const char* text) {
  tiller::Reply example(code);
  example.WithHelp(text);
  return example;
}

// The doubled backslash shows a reader the two characters \n, while EditLines splits at real line
// feeds.
constexpr char kEditHelp[] =
    "编辑（多个）网络\n"
    "\n"
    "\t\t1. 本API允许编辑多个网络，网络之间的props用“\\n”分隔即可\n"
    "\t\t2. 每个网络的属性中必须包含其标识“name”（例如B:10086）\n"
    "\t\t3. 编辑网络名称“title”或者修改其门面图片“image”也在props中指定\n"
    "\t\t";

}  // namespace

Json PropsList::ToJson() const {
  Json out = Json::array();
  for (const nimbus::Prop& p : list) {
    auto [json, err] = p.JsonValue();
    gavel::Assert(err);
    out.push_back(std::move(json));
  }
  return out;
}

// With "a\n\nb" the pieces are "a", an empty one that is dropped, and "b". When no line feed
// remains, nl becomes the text's size and start ends one past it, which stops the loop. Empty text
// makes one pass and yields nothing.
std::vector<std::string_view> EditLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = nimbus::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The first bad line rejects the whole text, so edit does not see a partial list. Messages are
// escaped because Reject takes a format, in which a percent sign from the caller's input would be
// read as a directive.
CheckResult ParsePropsList(const std::string& text) {
  PropsList out;
  for (const std::string_view line : EditLines(text)) {
    nimbus::Prop props;
    props.Create();
    // The bound is the network's properties': name and title are the line's own.
    if (const gavel::Error err = props.Parse(line, nimbus::kPropComma, nimbus::kPropMaxKeys + 2))
      return CheckResult::Reject(platform::EscapePercent(err.Text()), {});
    // Parse must allow the loosest case, a name plus a title, so the exact limit is tested here.
    // With a name alone own is 1, and a line with kPropMaxKeys + 2 entries passes Parse but fails
    // this test. The 1 presumes a name; a line lacking one is rejected just below.
    const std::size_t own = 1 + (props.Get("title").empty() ? 0 : 1);
    if (props.Entries().size() > nimbus::kPropMaxKeys + own)
      return CheckResult::Reject(platform::EscapePercent(nimbus::TooManyProps().Text()), {});
    if (props.Get("name").empty()) {
      return CheckResult::Reject(
          platform::EscapePercent(platform::Sprintf("props中缺少'name'（%s）", line)), {});
    }
    if (!props.Get("ident").empty()) return CheckResult::Reject("props中不可包含'ident'", {});
    if (const std::string why = network::TitleRefusal(props.Get("title")); !why.empty())
      return CheckResult::Reject(platform::EscapePercent(why), {});
    out.list.push_back(std::move(props));
  }
  if (out.list.empty()) return CheckResult::Reject("props中应至少包含一个有效网络属性", {});
  return CheckResult::Replace(std::move(out));
}

// ValidateToken is listed ahead of edit because edit dereferences the token without a test.
void declare(const std::vector<platform::http::Mux*>& muxes) {
  using tiller::param::New;
  tiller::Register(
      tiller::api::New("/api/networks")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(New<std::int64_t>("updated")->WithHelp("更新时间戳（毫秒级）"))
                  ->WithAccessControl(shared::TrustedRange(), false)
                  ->WithActions(keys)
                  ->WithHelp("获取网络清单（仅供KESTREL本地调用）"),
              tiller::handler::New("POST")
                  ->WithParams(New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                               New<std::string>("props")
                                   ->WithCheckers(
                                       tiller::param::NewChecker<std::string>(ParsePropsList)
                                           ->WithHelp("CSV格式的key:val对（val为空表示删除该属性，"
                                                      "多个网络以换行符分隔）"))
                                   ->WithHelp("网络属性"))
                  ->WithActions(tilleraux::ValidateToken, edit)
                  ->WithReplySpec(Example(200, "编辑成功"),
                                  Example(404, "（至少一个）网络标识不存在"),
                                  Example(403, "（至少一个）网络不属于令牌持有者"))
                  ->WithHelp(kEditHelp)),
      muxes);
}

}  // namespace vantor::api_nets
