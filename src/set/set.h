// Set: an unordered set of texts with set algebra and a JSON form (an array of strings).
//
// A default-constructed set is empty. A Set has no lock: it belongs to one task at a time or
// is replaced whole; concurrent reads of an unchanging set are safe. Nothing here raises;
// UnmarshalJSON reports bad input as a returned error.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/json.h"
#include "gavel/gavel.h"

namespace set {

class Set {
 public:
  Set() = default;
  Set(std::initializer_list<std::string_view> items) { Add(items); }
  static Set New() { return Set(); }

  // Makes each item a member.
  template <typename... S>
  void Add(const S&... items) {
    (members_.emplace(std::string_view(items)), ...);
  }
  void Add(std::initializer_list<std::string_view> items);
  void AddAll(const std::vector<std::string>& items);

  bool Has(std::string_view item) const;
  std::size_t Len() const { return members_.size(); }
  // The members, in no fixed order.
  std::vector<std::string> Slice() const;
  // A new set of the members that are not in other.
  Set Sub(const Set& other) const;
  // A new set of the texts that are members of exactly one of the two sets.
  Set Diff(const Set& other) const;
  // The members joined by ",", in no fixed order; "" for an empty set.
  std::string String() const;

  // A JSON array of the members, in no fixed order; "[]" for an empty set, never null.
  std::string MarshalJSON() const;
  // Replaces the set by the strings of a JSON array (duplicates collapse; null gives an
  // empty set). Any other JSON returns the error and leaves the set unchanged.
  gavel::Error UnmarshalJSON(std::string_view bytes);

  bool operator==(const Set& o) const { return members_ == o.members_; }

 private:
  std::unordered_set<std::string> members_;
};

// For records that hold a set: the same array as MarshalJSON.
void to_json(platform::Json& j, const Set& s);

}  // namespace set
