/*
 * Turns a tag and a language choice into display text. RequestLang reduces a query value, cookie
 * or header to one of four codes through parseLang, and a Localizer joins that code with a tag
 * into a cache key. On a miss the cache calls LoadText, which splits the key again and queries the
 * table remembered by InitI18N. InitI18N therefore has to run first: before it, lookups fail and
 * requests have no parameter or cookie name to look for.
 */
#include "nimbus/l10n.h"

#include <unicode/locid.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "nimbus/util.h"
#include "platform/cache/cache.h"
#include "tiller/internal/lang.h"

namespace nimbus {
namespace {

using namespace std::chrono_literals;

// This library's own rows, stored in Simplified Chinese as default-language texts.
struct BuiltinRow {
  std::string_view tag;
  std::string_view txt;
};
constexpr std::string_view kBuiltinLang = "zh-Hans";
constexpr BuiltinRow kBuiltinRows[] = {
    {"nimbus:role_admin", "管理员"},
    {"nimbus:err_passwd_length", "密码长度必须为6~16个字符"},
    {"nimbus:err_passwd_charset", "密码只允许使用0x20(空格)到0x7E(~)之间的字符"},
    {"nimbus:err_passwd_strength", "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类"},
};

constexpr auto kTextLifetime = 1h;

// What InitI18N remembers; written at start-up, read by every cache load.
struct TextStore {
  std::mutex mu;
  tabula::DB* db = nullptr;  // guarded by mu; owned by the caller of InitI18N
  std::string table;         // guarded by mu
};

// A function-local static is built on first use, with initialisation guarded by the language, so
// no static constructor elsewhere can meet it unbuilt.
TextStore& Store() {
  static TextStore store;
  return store;
}

// Copies both values under one lock, so the handle and the table name belong to the same InitI18N
// call and no query runs while the mutex is held.
std::pair<tabula::DB*, std::string> Remembered() {
  TextStore& s = Store();
  const std::lock_guard lock(s.mu);
  return {s.db, s.table};
}

using TextCache = platform::Cache<std::string, std::string>;

// The text of a cache key (code ":" tag): the row of the code, else the last default row
// read, else the tag itself. A failure is logged and gives nothing, so that nothing is cached.
std::optional<TextCache::Loaded> LoadText(const std::string& key) {
  // Splits at the first colon, since tags contain colons themselves: "en:nimbus:role_admin" gives
  // code "en" and tag "nimbus:role_admin".
  const std::size_t colon = key.find(':');
  const std::string code = key.substr(0, colon);
  const std::string tag = colon == std::string::npos ? std::string() : key.substr(colon + 1);
  std::optional<std::string> text;
  // An error raised inside leaves text unset, which is how the failure is told apart from a tag
  // without a row.
  gavel::Catch([&] {
    const auto [db, table] = Remembered();
    gavel::Assert(db != nullptr, "L10N: InitI18N has not run");
    tabula::Rows rows = tabula::Query(
        *db, "SELECT lng,txt FROM " + table + " WHERE tag=? AND (lng=? OR def=1)", tag, code);
    std::string found;
    // The exact language may come before or after default rows, so reading goes on past the
    // defaults and stops at the exact row. For code "en", a default "zh-Hans" row is kept until an
    // "en" row replaces it.
    tabula::FetchRow(rows, [&](const tabula::Record& r) {
      found = r.Str("txt");
      return r.Str("lng") != code;
    });
    // A row whose txt is empty reads like a missing row and also gives the tag.
    text = found.empty() ? tag : std::move(found);
  });
  if (!text) return std::nullopt;
  return TextCache::Loaded{std::move(*text), kTextLifetime};
}

TextCache& Cache() {
  static TextCache cache([] {
    TextCache::Options o;
    o.lifetime = kTextLifetime;
    o.extend_on_read = true;
    o.loader = LoadText;
    return o;
  }());
  return cache;
}

// The primary key on (tag,lng) is what lets INSERT IGNORE in InitI18N recognise a row that exists;
// without it each start would add duplicates.
std::string CreateTableSql(std::string_view table) {
  return platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s (\n"
      "  lng varchar(8) NOT NULL COMMENT '语言标识',\n"
      "  tag varchar(32) NOT NULL COMMENT '信息标识',\n"
      "  txt varchar(1024) NOT NULL COMMENT '文字内容',\n"
      "  def tinyint NOT NULL DEFAULT 0 COMMENT '是否为默认语言',\n"
      "  created datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
      "  updated datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE "
      "CURRENT_TIMESTAMP(3),\n"
      "  PRIMARY KEY (tag,lng)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci "
      "COMMENT='语言定义'",
      table);
}

// The canonical BCP 47 form of tag ("_" read as "-"), or nullopt when it is not one.
std::optional<icu::Locale> ParseTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  std::string text(tag);
  // Lets the underscore spelling through, so "zh_Hant" parses like "zh-Hant".
  std::replace(text.begin(), text.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(text, status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return locale;
}

std::optional<std::string> CanonicalTag(std::string_view tag) {
  const std::optional<icu::Locale> locale = ParseTag(tag);
  if (!locale) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out = locale->toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || out.empty()) return std::nullopt;
  return out;
}

[[noreturn]] void InvalidArgument() { gavel::Raise("L10N: invalid argument"); }

}  // namespace

gavel::Error InitI18N(tabula::DB& db, std::string_view table, std::string_view lang,
                      const Texts& texts) {
  return gavel::Catch([&] {
    gavel::Assert(PlainIdentifier(table), "InitI18N: invalid table name '%s'", table);
    {
      TextStore& s = Store();
      const std::lock_guard lock(s.mu);
      s.db = &db;
      s.table = std::string(table);
    }
    // Runs after the new table is remembered, so loads that start once the cache is empty read the
    // new table.
    Cache().Clear();  // cached texts belong to the table remembered before
    tabula::Exec(db, CreateTableSql(table));
    tabula::Stmt insert = tabula::Prepare(
        db, platform::Sprintf("INSERT IGNORE INTO %s (lng,tag,txt,def) VALUES (?,?,?,?)", table));
    for (const auto& [tag, txt] : texts) insert.Exec(lang, tag, txt, 1);
    // Comes after the caller's texts, so a caller that supplies "nimbus:role_admin" in "zh-Hans"
    // keeps its own wording and the built-in row is ignored.
    for (const BuiltinRow& row : kBuiltinRows) insert.Exec(kBuiltinLang, row.tag, row.txt, 1);
  });
}

std::pair<std::string, std::string> parseLang(std::string_view tag) {
  const std::optional<icu::Locale> locale = ParseTag(tag);
  const std::optional<std::string> canonical = CanonicalTag(tag);
  if (!locale || !canonical) {
    gavel::Log("parseLang: unrecognized language '%s'", tag);
    return {std::string(kLangChinese), "中文"};
  }
  // The two script codes are matched against the whole canonical tag, while English needs just the
  // language part. So "en-US" gives "en", but "zh-Hans-CN" and "fr" both fall to the last return
  // and give "zh".
  if (*canonical == kLangHans) return {std::string(kLangHans), "简体中文"};
  if (*canonical == kLangHant) return {std::string(kLangHant), "繁体中文"};
  if (std::string_view(locale->getLanguage()) == kLangEnglish) {
    return {std::string(kLangEnglish), "English"};
  }
  return {std::string(kLangChinese), "中文"};
}

std::string RequestLang(std::string_view lang) {
  const std::vector<tiller::internal::LanguageRange> ranges =
      tiller::internal::ParseAcceptLanguage(lang);
  // Nothing usable gives "zh-Hans", whereas a well-formed but unsupported language goes through
  // parseLang and gives "zh".
  if (ranges.empty()) return std::string(kLangHans);
  // "*" (any language) is no tag, yet it is a well-formed entry: it stands for "mul".
  if (ranges.front().any) return parseLang("mul").first;
  UErrorCode status = U_ZERO_ERROR;
  const std::string tag = ranges.front().locale.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || tag.empty()) return std::string(kLangHans);
  return parseLang(tag).first;
}

std::string RequestLang(const platform::http::Request& request) {
  const std::string name = Remembered().second;
  const platform::http::Values& query = request.Query();
  // Looks at the first value of the parameter; if that is empty, the cookies are asked next, even
  // when a second value is present.
  if (auto it = query.find(name);
      it != query.end() && !it->second.empty() && !it->second.front().empty()) {
    return RequestLang(it->second.front());
  }
  for (const platform::http::Cookie& c : request.Cookies()) {
    if (c.name != name) continue;
    if (!c.value.empty()) return RequestLang(c.value);
    // The first cookie of this name settles the matter: when it is empty the header decides, and a
    // later cookie of the same name is not read.
    break;
  }
  return RequestLang(request.header.Get("Accept-Language"));
}

std::string RequestLang(const platform::http::Request* request) {
  if (request == nullptr) InvalidArgument();
  return RequestLang(*request);
}

std::string Localizer::Format(std::string_view tag, std::span<const platform::Arg> args) const {
  // LoadText cuts this key at its first colon, so the language code must not contain one.
  std::string key = lang_;
  key.append(":").append(tag);
  std::optional<std::string> text = Cache().Get(key);
  // The failed load left no cache entry, so a later call for the same tag queries the table again.
  if (!text) return "l10n:" + std::string(tag);
  // Skips formatting, so a "%" in a text used without arguments stays an ordinary character.
  if (args.empty()) return std::move(*text);
  return platform::Format(*text, args);
}

Localizer L10N(const platform::http::Request& request) { return Localizer(RequestLang(request)); }

Localizer L10N(const platform::http::Request* request) { return Localizer(RequestLang(request)); }

Localizer L10N(std::string_view lang) { return Localizer(RequestLang(lang)); }

}  // namespace nimbus
