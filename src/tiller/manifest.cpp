/*
 * Answers a GET request with a JSON list of endpoint specs, in the language matched to the
 * request. ListAPIs declares the handler and its parameters; ListAction reads them from the
 * argument bag and either merges the tags of all specs or narrows the specs by endpoint, method
 * and tags. ManifestExample supplies the sample reply that documents this handler's own output.
 */
#include <set>

#include "tiller/api/api.h"
#include "tiller/internal/lang.h"
#include "tiller/param/checker.h"
#include "tiller/tiller.h"

namespace tiller {

namespace {

using platform::Json;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

struct TagItem {
  std::string category;
  std::string value;
};

// An empty value selects specs that lack the category or hold it with no values, so "team:" finds
// specs without a team. Otherwise the value must equal one of the category's values exactly, case
// included.
bool Selects(const TagItem& item, const ApiSpec& s) {
  const auto it = s.Tags.find(item.category);
  if (item.value.empty()) return it == s.Tags.end() || it->second.empty();
  return it != s.Tags.end() &&
         std::find(it->second.begin(), it->second.end(), item.value) != it->second.end();
}

Json SpecList(const std::vector<ApiSpec>& specs) {
  Json list = Json::array();
  for (const ApiSpec& s : specs) list.push_back(s.ToJson());
  return list;
}

ActionResult ListAction(arg::Args& bag, platform::http::ResponseWriter&,
                        platform::http::Request& r) {
  const platform::Printer printer = internal::PrinterFor(internal::MatchPreferredLanguage(r));
  if (arg::Get<bool>(bag, "tagsonly")) {
    // Sets merge values repeated across specs: {a: x, y} and {a: y, z} become {a: x, y, z}.
    std::map<std::string, std::set<std::string>> all;
    for (const ApiSpec& s : Specs("", "", &printer)) {
      for (const auto& [category, values] : s.Tags)
        all[category].insert(values.begin(), values.end());
    }
    Json data = Json::array();
    // Without any tags the reply is 200 with an empty array, not an array holding an empty tags
    // object.
    if (!all.empty()) {
      TagMap tags;
      for (const auto& [category, values] : all)
        tags[category].assign(values.begin(), values.end());
      data.push_back(Json{{"tags", TagsJson(tags)}});
    }
    return Reply(200).WithData(std::move(data));
  }
  const std::string endpoint = arg::Get<std::string>(bag, "endpoint");
  const std::string method = arg::Get<std::string>(bag, "method");
  std::vector<TagItem> items;
  for (const std::string& item : arg::GetCSV<std::string>(bag, "tags").first) {
    // Only the first colon splits, so "a:b:c" is category "a" with value "b:c". Key lower-cases
    // the category, while the value is merely trimmed and keeps its case.
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) {
      // With no colon the whole item is a value of the category whose name is empty.
      items.push_back({"", std::string(Trim(item))});
    } else {
      items.push_back({Key(item.substr(0, colon)), std::string(Trim(item.substr(colon + 1)))});
    }
  }
  std::vector<ApiSpec> specs = Specs(endpoint, method, &printer);
  if (!items.empty()) {
    // Items are alternatives: "a:x,b:y" keeps a spec that carries either tag, and only a spec
    // matching none is dropped.
    std::erase_if(specs, [&](const ApiSpec& s) {
      return std::none_of(items.begin(), items.end(),
                          [&](const TagItem& item) { return Selects(item, s); });
    });
  }
  // Reached both when Specs finds nothing and when the tag filter removes everything.
  if (specs.empty()) return Reply(404).WithHelp("No matching endpoint");
  return Reply(200).WithData(SpecList(specs));
}

Reply ManifestExample() {
  ApiSpec s;
  s.Endpoint = "/api/endpoint";
  s.Method = "GET";
  s.Help = {"Describe API usage"};
  s.Params.push_back(ParamSpec{
      std::string(), "city", "string", {{"describe param rules"}}, {"describe param"}, true});
  Reply out(200);
  out.WithData(Json::array({"data returned", "can be any format", "supported by JSON"}));
  out.WithHelp("describe output data");
  s.Output.push_back(ReplyDesc{out, "application/json", false});
  s.Tags = {{"category1", {"tag1", "tag2"}}};
  return Reply(200).WithHelp("List of APIs").WithData(Json::array({s.ToJson()}));
}

}  // namespace

std::shared_ptr<api::API> ListAPIs(std::string_view endpoint,
                                   std::shared_ptr<const NetRange> range) {
  // TextIsOneOf accepts "get" without rewriting it, so the checker does not put the method into
  // upper case for ListAction.
  auto h =
      handler::GET()
          ->WithAccessControl(std::move(range), true)
          ->WithHelp("List of available APIs")
          ->WithParams(
              param::New<std::string>("endpoint")
                  ->WithHelp("API Path")
                  ->WithCheckers(param::TextHasPrefix("/", false)->WithHelp("Must start with `/`")),
              param::New<std::string>("method")
                  ->WithHelp("HTTP Method")
                  ->WithCheckers(param::TextIsOneOf("GET", "POST", "DELETE")
                                     ->WithHelp("GET/POST/DELETE (case-insensitive)")),
              param::New<std::string>("tags")->WithHelp("Filter tags (CSV)"),
              param::New<bool>("tagsonly")->WithHelp("Get all tags only (ignore other params)"))
          ->WithActions(Action(ListAction))
          ->WithReplySpec(ManifestExample());
  return api::New(endpoint)->WithHandlers(h)->EnableGZIP();
}

}  // namespace tiller
