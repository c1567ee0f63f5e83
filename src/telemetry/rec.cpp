#include "telemetry/rec.h"

#include <exception>
#include <type_traits>

#include "telemetry/ipaddr.h"

namespace telemetry {
namespace {

// VALUES(col) rather than a row alias: MariaDB does not know the alias.
constexpr std::string_view kUpsert =
    "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE at = VALUES(at), "
    "val_s = VALUES(val_s), val_n = VALUES(val_n), scale = VALUES(scale), "
    "level = VALUES(level)";

}  // namespace

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, IP>) {
          return IPText(x.bytes);
        } else if constexpr (std::is_signed_v<T>) {
          return std::to_string(static_cast<long long>(x));
        } else {
          return std::to_string(static_cast<unsigned long long>(x));
        }
      },
      v);
}

gavel::Error Rec::Commit(tabula::Operator& op) const {
  const std::string text = ValueText(Val);
  const bool is_text = Scale < 0;
  // The number travels as text so that the server, not a client-side conversion, decides
  // whether it fits decimal(18,0).
  const std::string_view val_s = is_text ? std::string_view(text) : std::string_view();
  const std::string_view val_n = is_text ? std::string_view("0") : std::string_view(text);
  try {
    op.Exec(kUpsert, SN, At, Src, Key, val_s, val_n, Scale, Level, Session);
  } catch (...) {
    return gavel::ErrorOf(std::current_exception());
  }
  return {};
}

gavel::Error Commit(tabula::Operator& op, const Recs& recs) {
  for (const Rec& r : recs) {
    if (gavel::Error err = r.Commit(op)) return err;
  }
  return {};
}

}  // namespace telemetry
