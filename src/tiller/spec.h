// The self-description of endpoints that the manifest serves: one ApiSpec per (endpoint,
// verb), with its parameters (ParamSpec) and example replies (ReplyDesc). Plain values built
// per manifest request; ToJson writes the members in their declared order and leaves out the
// empty optional ones. Nothing here raises.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tiller/reply.h"

namespace tiller {

using TagMap = std::map<std::string, std::vector<std::string>>;

struct ParamSpec {
  std::optional<std::string> Default;
  std::string Name;
  std::string Type;
  std::vector<std::vector<std::string>> Rules;
  std::vector<std::string> Help;
  bool Required = false;

  platform::Json ToJson() const;
};

struct ReplyDesc {
  Reply Spec;
  std::string Mime;
  bool Raw = false;

  platform::Json ToJson() const;
};

struct ApiSpec {
  TagMap Tags;
  std::string Endpoint;
  std::string Method;
  std::vector<std::string> Help;
  std::vector<ParamSpec> Params;
  std::vector<ReplyDesc> Output;

  platform::Json ToJson() const;
};

// A map from category to its values as a JSON object (keys in byte order).
platform::Json TagsJson(const TagMap& tags);

}  // namespace tiller
