// HTTP header fields: an ordered multimap whose names compare without regard to letter case.
// Names are stored in canonical form ("content-type" -> "Content-Type") as they go on the
// wire. Not thread-safe; one owner (a request or a response) at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Canonical form of a field name: first letter and every letter after "-" upper case.
  // A name with a character outside the HTTP token set is returned unchanged.
  static std::string Canonical(std::string_view name);
  // Whether name is a non-empty HTTP token (fields with other names are never sent).
  static bool ValidName(std::string_view name);

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in the order added.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces all values of the field by one. CR and LF in the value are replaced by blanks
  // so that no caller can split a header.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Appends a field whose name is already canonical and whose value holds no CR or LF (the
  // server's parser guarantees both); skips the checks of Add.
  void AddCanonical(std::string name, std::string value);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform::http
