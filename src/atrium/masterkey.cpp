/*
 * Fetches the table of master keys from the central service and keeps it for the whole process.
 * LoadMasterKeys calls getMasterKeys, which checks the reply and each slot, and then replaces the
 * one IDManager that MasterKeys hands out by reference. Nothing here locks that object, so load it
 * before other threads read it.
 */
#include "atrium/masterkey.h"

#include <chrono>
#include <variant>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "nimbus/request.h"
#include "platform/http_client/http_client.h"
#include "tiller/reply.h"

namespace atrium {

namespace {

using platform::Json;

nimbus::IDManager& Keys() {
  static nimbus::IDManager keys;
  return keys;
}

// A member name of the master-key table: decimal digits (leading zeros allowed) of 0 to 255.
bool IsSlot(std::string_view name, std::uint8_t& slot) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Leading zeros go first, so "007" counts as "7"; a name of zeros only has no other digit and
  // becomes "0".
  const std::size_t first = name.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : name.substr(first);
  // At most three digits remain, so value cannot exceed 999 and the sum below cannot overflow;
  // "256" is then refused by the range check.
  if (digits.size() > 3) return false;
  unsigned value = 0;
  for (const char ch : digits) value = value * 10 + static_cast<unsigned>(ch - '0');
  if (value > 255) return false;
  slot = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace

// An error always comes with an empty table, and one bad entry discards the rest. Missing or null
// data gives an empty table without an error.
std::pair<std::map<std::uint8_t, std::string>, gavel::Error> getMasterKeys(std::string_view base) {
  using Table = std::map<std::uint8_t, std::string>;
  auto [req, err] = nimbus::MakeRequest("GET", std::string(base) + "/api/masterkey", {});
  if (err) return {Table{}, err};
  req->deadline = platform::http_client::Clock::now() + std::chrono::seconds(10);
  platform::http_client::Response resp;
  if (auto e = platform::http_client::Do(*req, resp)) return {Table{}, e};
  if (resp.status != 200) return {Table{}, gavel::Error(resp.status_text)};
  tiller::Reply reply;
  if (auto e = reply.UnmarshalJSON(resp.body)) return {Table{}, e};
  if (reply.Code != 200) return {Table{}, gavel::Error(reply.Error())};
  const Json* data = std::get_if<Json>(&reply.Data);
  Table table;
  if (data == nullptr || data->is_null()) return {table, gavel::Error()};
  if (!data->is_object()) {
    return {Table{}, gavel::Error(platform::Sprintf("master keys: data is %s, not an object",
                                                    std::string(data->type_name())))};
  }
  for (const auto& [name, value] : data->items()) {
    std::uint8_t slot = 0;
    if (!IsSlot(name, slot)) {
      return {Table{},
              gavel::Error(platform::Sprintf("master keys: '%s' is not a slot number", name))};
    }
    if (!value.is_string()) {
      return {Table{},
              gavel::Error(platform::Sprintf("master keys: key of slot %s is %s, not a text", name,
                                             std::string(value.type_name())))};
    }
    // "7" and "07" name the same slot; the one visited later wins.
    table[slot] = value.get<std::string>();
  }
  return {std::move(table), gavel::Error()};
}

void LoadMasterKeys(std::string_view base) {
  auto [keys, err] = getMasterKeys(base);
  // Raised before the assignment, so a failed fetch leaves the earlier keys in place.
  gavel::Assert(err);
  Keys() = nimbus::IDManager(std::move(keys));
  // Asks the stored manager because keys has been moved from. An empty table passes getMasterKeys
  // without an error and is refused only here.
  if (Keys().Keys().empty()) {
    gavel::Raise(platform::Sprintf("failed to get master key from '%s'", std::string(base)));
  }
}

const nimbus::IDManager& MasterKeys() { return Keys(); }

}  // namespace atrium
