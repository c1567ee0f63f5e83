#include "telemetry/rec.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <type_traits>
#include <vector>

#include "telemetry/ipaddr.h"

namespace telemetry {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session) VALUES ";
constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
// VALUES(col) rather than a row alias: MariaDB does not know the alias.
constexpr std::string_view kUpdate =
    " ON DUPLICATE KEY UPDATE at = VALUES(at), val_s = VALUES(val_s), val_n = VALUES(val_n), "
    "scale = VALUES(scale), level = VALUES(level)";
// Rows per statement: few distinct statement texts, far below the placeholder limit.
constexpr std::size_t kRowsPerStatement = 64;

// The upsert of n rows.
std::string UpsertSql(std::size_t n) {
  std::string sql(kInsert);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ", ";
    sql += kRow;
  }
  sql += kUpdate;
  return sql;
}

// The statement's arguments for r, whose value text is text.
void AddArgs(const Rec& r, const std::string& text, std::vector<tabula::Value>& args) {
  const bool is_text = r.Scale < 0;
  // The number travels as text so that the server, not a client-side conversion, decides
  // whether it fits decimal(18,0).
  const std::string_view val_s = is_text ? std::string_view(text) : std::string_view();
  const std::string_view val_n = is_text ? std::string_view("0") : std::string_view(text);
  for (tabula::Value v :
       {tabula::Value(r.SN), tabula::Value(r.At), tabula::Value(r.Src), tabula::Value(r.Key),
        tabula::Value(val_s), tabula::Value(val_n), tabula::Value(r.Scale), tabula::Value(r.Level),
        tabula::Value(r.Session)}) {
    args.push_back(std::move(v));
  }
}

// Upserts recs[from, to) in one statement.
gavel::Error Upsert(tabula::Operator& op, const Recs& recs, std::size_t from, std::size_t to) {
  std::vector<tabula::Value> args;
  args.reserve((to - from) * 9);
  for (std::size_t i = from; i < to; ++i) AddArgs(recs[i], ValueText(recs[i].Val), args);
  try {
    op.ExecValues(tabula::Context{}, UpsertSql(to - from), args);
  } catch (...) {
    return gavel::ErrorOf(std::current_exception());
  }
  return {};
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

gavel::Error Rec::Commit(tabula::Operator& op) const { return Upsert(op, Recs{*this}, 0, 1); }

gavel::Error Commit(tabula::Operator& op, const Recs& recs) {
  for (std::size_t from = 0; from < recs.size(); from += kRowsPerStatement) {
    const std::size_t to = std::min(recs.size(), from + kRowsPerStatement);
    if (gavel::Error err = Upsert(op, recs, from, to)) return err;
  }
  return {};
}

}  // namespace telemetry
