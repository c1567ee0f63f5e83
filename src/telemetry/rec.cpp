#include "telemetry/rec.h"

#include <array>
#include <bit>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "tabula/multirow.h"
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

// Statements of 256, 128, ..., 1 rows: a connection caches at most nine texts. A statement
// also stays near tabula's kMaxBytes of values, well inside the server's packet, however long the
// reported texts.
constexpr std::size_t kMaxRows = 256;

// The upsert of n rows, n a power of two up to kMaxRows.
const std::string& UpsertOf(std::size_t n) {
  static const std::array<std::string, std::bit_width(kMaxRows)> texts = [] {
    std::array<std::string, std::bit_width(kMaxRows)> out;
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::string sql(kInsert);
      for (std::size_t i = 0; i < (std::size_t{1} << k); ++i) {
        if (i > 0) sql += ", ";
        sql += kRow;
      }
      out[k] = sql + std::string(kOnDuplicate);
    }
    return out;
  }();
  return texts.at(std::bit_width(n) - 1);
}

// The column values of r: val_s and val_n by its scale. The number travels as text so that
// the server, not a client-side conversion, decides whether it fits decimal(18,0).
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

// About the bytes a row's values take in a statement.
std::size_t RowBytes(const Rec& r) {
  const std::size_t value =
      std::holds_alternative<std::string>(r.Val) ? std::get<std::string>(r.Val).size() : 40;
  return value + r.SN.size() + r.Src.size() + r.Key.size() + r.Level.size() + r.Session.size() + 32;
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

gavel::Error Rec::Commit(tabula::Operator& op) const { return telemetry::Commit(op, {*this}); }

gavel::Error Commit(tabula::Operator& op, const Recs& recs) {
  try {
    CommitOrRaise(op, recs);
  } catch (...) {
    return gavel::ErrorOf(std::current_exception());
  }
  return {};
}

void CommitOrRaise(tabula::Operator& op, const Recs& recs) {
  std::vector<tabula::Value> args;
  for (std::size_t at = 0; at < recs.size();) {
    std::size_t fit = 1;
    for (std::size_t bytes = RowBytes(recs[at]); at + fit < recs.size() && fit < kMaxRows; ++fit) {
      bytes += RowBytes(recs[at + fit]);
      if (bytes > tabula::kMaxBytes) break;
    }
    const std::size_t rows = std::bit_floor(fit);
    args.clear();
    for (std::size_t i = at; i < at + rows; ++i) AppendRow(recs[i], args);
    op.ExecValues({}, UpsertOf(rows), args);
    at += rows;
  }
}

}  // namespace telemetry
