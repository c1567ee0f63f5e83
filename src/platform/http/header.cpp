/*
 * Keeps header fields as a list in insertion order and finds them by a linear scan that ignores
 * ASCII letter case. Set and Add bring the name to canonical form and strip line ends from the
 * value before storing; AddCanonical stores both as given. Because lookups fold case on both
 * sides, they do not depend on how a stored name is spelled.
 */
#include "platform/http/header.h"

#include <algorithm>

namespace platform::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Replaces byte for byte, so the length stays the same: "a", CR, LF, "b" becomes "a", two blanks,
// "b".
std::string CleanValue(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  // A name with a character outside the token set is left as given, so that a bad name is
  // visible rather than silently turned into a different one.
  for (char c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    // A letter after "-" is raised and the others are lowered: "x-FOO-bar" becomes "X-Foo-Bar".
    upper = c == '-';
  }
  return out;
}

bool Header::ValidName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// An absent field and a field with an empty value both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(Canonical(name), CleanValue(value));
    return;
  }
  // The first match keeps its place in the order and its stored name; just its value changes.
  it->second = CleanValue(value);
  // Drop every later value of the same field.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(Canonical(name), CleanValue(value));
}

void Header::AddCanonical(std::string name, std::string value) {
  // Both strings are moved in without a look at their content, so a CR or LF in the value would be
  // stored as it is.
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace platform::http
