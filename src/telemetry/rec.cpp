#include "telemetry/rec.h"

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "telemetry/ipaddr.h"

namespace telemetry {
namespace {

// VALUES(col) rather than a row alias: MariaDB does not know the alias.
constexpr std::string_view kInsert =
    "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session) VALUES ";
constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kOnDuplicate =
    " ON DUPLICATE KEY UPDATE at = VALUES(at), val_s = VALUES(val_s), val_n = VALUES(val_n), "
    "scale = VALUES(scale), level = VALUES(level)";

constexpr std::size_t kMaxRows = 256;

// The upsert of n rows.
const std::string& UpsertOf(std::size_t n) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(kMaxRows + 1);
    for (std::size_t rows = 1; rows <= kMaxRows; rows *= 2) {
      std::string sql(kInsert);
      for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) sql += ", ";
        sql += kRow;
      }
      out[rows] = sql + std::string(kOnDuplicate);
    }
    return out;
  }();
  return texts[n];
}

// The column values of r: val_s and val_n by its scale.
void AppendRow(const Rec& r, std::vector<tabula::Value>& args) {
  std::string text = ValueText(r.Val);
  const bool is_text = r.Scale < 0;
  args.emplace_back(r.SN);
  args.emplace_back(r.At);
  args.emplace_back(r.Src);
  args.emplace_back(r.Key);
  args.emplace_back(is_text ? std::move(text) : std::string());
  args.emplace_back(is_text ? std::string("0") : std::move(text));
  args.emplace_back(r.Scale);
  args.emplace_back(r.Level);
  args.emplace_back(r.Session);
}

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
    op.Exec(UpsertOf(1), SN, At, Src, Key, val_s, val_n, Scale, Level, Session);
  } catch (...) {
    return gavel::ErrorOf(std::current_exception());
  }
  return {};
}

gavel::Error Commit(tabula::Operator& op, const Recs& recs) {
  std::vector<tabula::Value> args;
  for (std::size_t at = 0; at < recs.size();) {
    std::size_t rows = kMaxRows;
    while (rows > recs.size() - at) rows /= 2;
    args.clear();
    for (std::size_t i = at; i < at + rows; ++i) AppendRow(recs[i], args);
    try {
      op.ExecValues({}, UpsertOf(rows), args);
    } catch (...) {
      return gavel::ErrorOf(std::current_exception());
    }
    at += rows;
  }
  return {};
}

}  // namespace telemetry
