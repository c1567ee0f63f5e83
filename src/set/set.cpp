#include "set/set.h"

#include <utility>

namespace set {

void Set::Add(std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) members_.emplace(item);
}

void Set::AddAll(const std::vector<std::string>& items) {
  members_.insert(items.begin(), items.end());
}

bool Set::Has(std::string_view item) const { return members_.contains(std::string(item)); }

std::vector<std::string> Set::Slice() const {
  return std::vector<std::string>(members_.begin(), members_.end());
}

Set Set::Sub(const Set& other) const {
  Set out;
  for (const auto& m : members_)
    if (!other.members_.contains(m)) out.members_.insert(m);
  return out;
}

Set Set::Diff(const Set& other) const {
  Set out = Sub(other);
  for (const auto& m : other.members_)
    if (!members_.contains(m)) out.members_.insert(m);
  return out;
}

std::string Set::String() const {
  std::string out;
  bool first = true;
  for (const auto& m : members_) {
    if (!first) out += ',';
    out += m;
    first = false;
  }
  return out;
}

void to_json(platform::Json& j, const Set& s) {
  j = platform::Json::array();
  for (auto& m : s.Slice()) j.push_back(std::move(m));
}

std::string Set::MarshalJSON() const {
  platform::Json j;
  to_json(j, *this);
  return platform::WriteJson(j);
}

gavel::Error Set::UnmarshalJSON(std::string_view bytes) {
  platform::Json j;
  try {
    j = platform::ParseJson(bytes);
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  if (j.is_null()) {
    members_.clear();
    return {};
  }
  if (!j.is_array())
    return gavel::Error(std::string("json: cannot unmarshal ") + j.type_name() +
                        " into a set of strings");
  std::unordered_set<std::string> next;
  for (const auto& item : j) {
    if (!item.is_string())
      return gavel::Error(std::string("json: cannot unmarshal ") + item.type_name() +
                          " into a set member of type string");
    next.insert(item.get<std::string>());
  }
  members_ = std::move(next);
  return {};
}

}  // namespace set
