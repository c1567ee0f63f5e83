/*
 * Handles listing, saving and deleting for one account, taken in each handler from the token that
 * ValidateToken must have checked first. Listing goes through a cache keyed by ListKey and asks
 * the store on a miss. Saving and deleting call checkAuth before they change an existing network,
 * and their refusals leave as exceptions, so the steps after a failed check do not run. The props
 * text reaches save already parsed, as the PropArg that ParseProps puts in its place.
 */
#include "vantor/api_network.h"

#include <memory>
#include <optional>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "shared/caches.h"
#include "shared/networks.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_network {
namespace {

using platform::Json;

// Dereferences the token without a test, so it may be called only from actions listed after
// ValidateToken.
std::uint64_t Account(const tiller::arg::Args& bag) {
  return tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
}

tiller::ActionResult list(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                          platform::http::Request&) {
  network::network filter;
  filter.Owner = Account(bag);
  filter.Name = tiller::arg::Get<std::string>(bag, "name");
  if (bag.Has("title")) filter.Title = tiller::arg::Get<std::string>(bag, "title");
  const std::int64_t page = tiller::arg::Get<std::int64_t>(bag, "page");
  const std::int64_t limit = tiller::arg::Get<std::int64_t>(bag, "limit");
  // The key serializes the filter, so each filter field must be set before this point. A condition
  // added later would let two different queries share one cached page.
  const std::string key = ListKey(filter, page, limit);
  if (const auto hit = shared::netListCache().Get(key))
    return tiller::Reply(200).WithData(network::ToJson(**hit));
  // The page is filled completely before it is stored, because other requests may read it through
  // the shared pointer from then on.
  auto page_of = std::make_shared<network::netList>();
  auto [total, rows] = shared::Networks().findNetworks(page, limit, filter);
  page_of->Total = total;
  page_of->List = std::move(rows);
  shared::netListCache().Set(key, page_of);
  return tiller::Reply(200).WithData(network::ToJson(*page_of));
}

tiller::ActionResult save(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                          platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  network::Store& store = shared::Networks();
  // Without configured ranges the whole method is closed, edits of existing networks included, and
  // the request ends before its arguments are examined.
  if (store.Ranges().empty()) throw tiller::TextReply(503, loc("disabled_set_net"));
  network::network rec;
  rec.Name = tiller::arg::Get<std::string>(bag, "name");
  rec.Owner = Account(bag);
  rec.Title = tiller::arg::Get<std::string>(bag, "title");
  // TitleRefusal returns the reason as text; an empty string means the title is acceptable.
  if (std::string why = network::TitleRefusal(rec.Title); !why.empty())
    throw tiller::TextReply(400, why);
  // The bare "B:" asks for a new network, which has no owner to compare with yet. A full name such
  // as B:10086 must belong to the account.
  if (rec.Name != "B:") network::checkAuth(rec.Name, rec.Owner, shared::OwnerLookup(), loc);
  network::Cover cover;
  if (const tiller::param::Value* given = bag.Value("props"); given && given->As<PropArg>()) {
    // Works on a copy, so the argument held in bag stays as it was parsed.
    nimbus::Prop props = given->As<PropArg>()->props;
    // name and title have parameters of their own, so a value for either inside props would
    // compete with them. The first key found ends the request with a 400 that names it.
    for (const char* key : {"ident", "name", "title"}) {
      if (!props.Get(key).empty())
        throw tiller::TextReply(400, platform::Sprintf("props中不可包含'%s'", key));
    }
    // The cover is taken before props is moved into rec, since the moved-from map can no longer
    // supply it.
    cover = network::TakeCover(props);
    props.Create();
    rec.Props = std::move(props);
  }
  store.Save(rec, loc, cover);
  // Built after Save has returned, so a save that raises sends no success reply.
  return tiller::Reply(200).WithData(network::ToJson(rec));
}

// The order matters: ownership is checked first, so a caller from another account is refused
// before learning whether the network is empty. The results of both checks are unused, which means
// each must raise to prevent the Delete below.
tiller::ActionResult remove(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                            platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string name = tiller::arg::Get<std::string>(bag, "name");
  network::checkAuth(name, Account(bag), shared::OwnerLookup(), loc);
  network::Store& store = shared::Networks();
  store.checkNetEmptyness(name, loc);
  store.Delete(name);
  return tiller::Reply(200);
}

// Builds a new parameter on each call, so the three handlers do not share one object.
tiller::param::ParamPtr Token() {
  return tiller::param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
}

}  // namespace

Json PropArg::ToJson() const {
  auto [json, err] = props.JsonValue();
  // Raises if the map could not be converted, so a partial value is not returned.
  gavel::Assert(err);
  return json;
}

// Unlike the bulk checker, it passes no key bound of its own to Parse, as name and title do not
// travel in this text. The parser's message may quote input, so it is escaped before Reject reads
// it as a format.
tiller::param::CheckResult ParseProps(const std::string& text) {
  PropArg arg;
  arg.props.Create();
  if (const gavel::Error err = arg.props.Parse(text, nimbus::kPropComma))
    return tiller::param::CheckResult::Reject(platform::EscapePercent(err.Text()), {});
  return tiller::param::CheckResult::Replace(std::move(arg));
}

// The underscores keep the two numbers apart: page 1 with limit 11 ends in "_1_11", page 11 with
// limit 1 in "_11_1". Without them both would end in "111" and share an entry.
std::string ListKey(const network::network& filter, std::int64_t page, std::int64_t limit) {
  return platform::Sprintf("%s_%d_%d", platform::WriteJson(network::ToJson(filter)), page, limit);
}

// The checkers keep page at 1 or more and limit within 1 to 100, and list relies on this, passing
// both to the store without a test. An omitted page or limit becomes 1 or 10.
void declare(const std::vector<platform::http::Mux*>& muxes) {
  using tiller::param::New;
  tiller::Register(
      tiller::api::New("/api/network")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(Token(), New<std::string>("name")->WithHelp("网络标识"),
                               New<std::string>("title")->WithHelp("网络名称"),
                               New<std::int64_t>("page")
                                   ->WithDefault(1)
                                   ->WithCheckers(tiller::param::ValueGreaterThan(std::int64_t{0})
                                                      ->WithHelp("最小为1的整数"))
                                   ->WithHelp("返回的页码"),
                               New<std::int64_t>("limit")
                                   ->WithDefault(10)
                                   ->WithCheckers(tiller::param::ValueBetween(std::int64_t{1},
                                                                              std::int64_t{100})
                                                      ->WithHelp("1~100之间的整数"))
                                   ->WithHelp("每页返回条数"))
                  ->WithActions(tilleraux::ValidateToken, list)
                  ->WithHelp("获取网络列表"),
              tiller::handler::New("DELETE")
                  ->WithParams(Token(),
                               New<std::string>("name")->IsRequired()->WithHelp("网络标识"))
                  ->WithActions(tilleraux::ValidateToken, remove)
                  ->WithHelp("删除网络"),
              tiller::handler::New("POST")
                  ->WithParams(
                      Token(),
                      New<std::string>("name")->IsRequired()->WithHelp("网络标识"),
                      New<std::string>("title")->WithHelp("网络名称"),
                      New<std::string>("props")
                          ->WithCheckers(
                              tiller::param::NewChecker<std::string>(ParseProps)
                                  ->WithHelp("格式：key:"
                                             "val（key必须是长度不超过32的标识符，val不得包含空格，"
                                             "为空表示删除该key）"))
                          ->WithHelp("网络属性"))
                  ->WithActions(tilleraux::ValidateToken, save)
                  ->WithHelp("新增/编辑网络")),
      muxes);
}

}  // namespace vantor::api_network
