/*
 * Answers two read-only requests: network counts taken from the database, and JSON schemas read
 * from disk. The counting path runs each statement through Count, which insists on a single cell.
 * The schema path tries the account's file, then a named one, and parses whichever text
 * ReadIfExists returned first. No state is kept between calls.
 */
#include "vantor/netquery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/printf/printf.h"
#include "gavel/gavel.h"

namespace vantor {
namespace {

// The one number a COUNT query returns.
std::int64_t Count(tabula::Rows rows) {
  const tabula::Records recs = tabula::FetchRows(rows);
  gavel::Assert(recs.size() == 1 && recs.front().size() == 1, "count: %d rows", recs.size());
  // The column has no alias, so its name is taken from the record itself.
  return recs.front().Int(recs.front().begin()->first);
}

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The file's content; nullopt when it does not exist. Raises for any other failure.
std::optional<std::string> ReadIfExists(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    gavel::Raise(platform::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read means end of file or an error, which ferror tells apart below. A file of
    // exactly 8192 bytes takes a second read, returning 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    gavel::Raise(platform::Sprintf("read %s: %s", path, std::strerror(errno)));
  }
  return out;
}

}  // namespace

platform::Json NetQuery(tabula::Operator& db, std::string_view net, std::string_view owner) {
  platform::Json out = platform::Json::object();
  out["total"] = Count(tabula::Query(db, "SELECT COUNT(*) FROM network"));
  // net wins when both filters are given; with neither, "count" is absent rather than 0.
  if (!net.empty()) {
    out["count"] = Count(tabula::Query(db, "SELECT COUNT(*) FROM network WHERE name=?", net));
  } else if (!owner.empty()) {
    out["count"] = Count(tabula::Query(db, "SELECT COUNT(*) FROM network WHERE owner=?", owner));
  }
  return out;
}

bool PlainSchemaName(std::string_view fn) {
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would stop
  // before it.
  return fn != "." && fn != ".." && fn.find_first_of(std::string_view("/\\\0", 3)) == fn.npos;
}

std::optional<platform::Json> NetSchema(std::string_view dir, std::uint64_t account,
                                        std::string_view fn) {
  const std::string base = std::string(dir) + "/";
  // Decimal digits only, so this name needs no PlainSchemaName check: account 42 gives "42.json".
  std::string path = base + std::to_string(account) + ".json";
  std::optional<std::string> text = ReadIfExists(path);
  if (!text) {
    const std::string_view name = fn.empty() ? kDefaultSchema : fn;
    if (!PlainSchemaName(name)) return std::nullopt;
    // path is reassigned so that a parse error below names the file actually read.
    path = base + std::string(name) + ".json";
    text = ReadIfExists(path);
    if (!text) return std::nullopt;
  }
  try {
    return platform::SortKeys(platform::ParseOwnJson(*text));
  } catch (const platform::Json::exception& e) {
    gavel::Raise(platform::Sprintf("%s: %s", path, e.what()));
  }
}

}  // namespace vantor
