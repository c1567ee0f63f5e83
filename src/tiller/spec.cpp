/*
 * Builds the manifest's JSON from plain description values, with ApiSpec::ToJson calling the
 * ToJson of each parameter and reply it contains.
 */
#include "tiller/spec.h"

namespace tiller {

using platform::Json;

Json TagsJson(const TagMap& tags) {
  Json out = Json::object();
  for (const auto& [category, values] : tags) out[category] = values;
  return out;
}

Json ParamSpec::ToJson() const {
  Json out = Json::object();
  // Tests presence, so a default of "" is still written.
  if (Default) out["default"] = *Default;
  out["name"] = Name;
  out["type"] = Type;
  // Only a list without entries is left out; a checker with an empty rule still contributes its
  // empty inner list, which keeps positions matched to checkers.
  if (!Rules.empty()) out["rules"] = Rules;
  if (!Help.empty()) out["help"] = Help;
  out["required"] = Required;
  return out;
}

Json ReplyDesc::ToJson() const {
  Json out = Json::object();
  out["spec"] = Spec.ToJson();
  out["mime"] = Mime;
  out["raw"] = Raw;
  return out;
}

Json ApiSpec::ToJson() const {
  Json out = Json::object();
  if (!Tags.empty()) out["tags"] = TagsJson(Tags);
  out["endpoint"] = Endpoint;
  out["method"] = Method;
  if (!Help.empty()) out["help"] = Help;
  if (!Params.empty()) {
    Json list = Json::array();
    for (const ParamSpec& p : Params) list.push_back(p.ToJson());
    out["params"] = std::move(list);
  }
  if (!Output.empty()) {
    Json list = Json::array();
    for (const ReplyDesc& d : Output) list.push_back(d.ToJson());
    out["output"] = std::move(list);
  }
  return out;
}

}  // namespace tiller
