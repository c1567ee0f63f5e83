/*
 * Picks the language of a request by ranking the tags of its query item or Accept-Language header
 * and handing them to an ICU matcher built over the registered tags. Registration fills one locked
 * registry, installs the printer catalogue and publishes a fresh matcher, which requests share
 * through a counted pointer and search without the lock. InitLanguages has to run before requests
 * are matched, since without a matcher the answer is the fallback language.
 */
#include "tiller/internal/lang.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tiller::internal {
namespace {

// The matcher and the tags it was built over, in the matcher's order; immutable once built.
struct Matcher {
  icu::LocaleMatcher matcher;
  // Runs parallel to the matcher's supported locales: the index of a match is an index into this
  // list, so both must be filled together.
  std::vector<std::string> tags;
};

// The process-wide registry; the lock guards both members.
struct LanguageRegistry {
  std::mutex mu;
  std::map<std::string, MessageTable, std::less<>> tables;
  std::shared_ptr<const Matcher> matcher;
};

LanguageRegistry& TheLanguageRegistry() {
  static LanguageRegistry r;
  return r;
}

// Caller holds the registry's lock.
void RebuildMatcher(LanguageRegistry& r, const std::string& preferred) {
  std::vector<std::string> order;
  // A preferred tag goes in front only when it has a table; the rest follow in the map's byte
  // order. With de, fr and zh-Hans registered, preferring fr gives fr, de, zh-Hans.
  if (!preferred.empty() && r.tables.count(preferred) != 0) order.push_back(preferred);
  for (const auto& [tag, table] : r.tables) {
    if (tag != preferred) order.push_back(tag);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder builder;
  std::vector<std::string> tags;
  for (const std::string& tag : order) {
    UErrorCode s = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(tag, s);
    if (U_FAILURE(s)) continue;  // a tag that is not BCP 47 can never be matched
    builder.addSupportedLocale(locale);
    // Added only after the locale was accepted, which keeps positions equal: if the second of
    // three tags is skipped, the third has index 1 here and in the matcher.
    tags.push_back(tag);
  }
  // No default locale: a request that matches nothing must be told apart, to answer it
  // in the fallback language.
  builder.setNoDefaultLocale();
  icu::LocaleMatcher built = builder.build(status);
  if (U_FAILURE(status)) {
    // Drops the old matcher too, so requests get the fallback language until a later rebuild
    // succeeds.
    r.matcher.reset();
    return;
  }
  // A new object is published instead of changing the old one, which a request may still be
  // searching.
  r.matcher = std::make_shared<const Matcher>(Matcher{std::move(built), std::move(tags)});
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits s at the first c into trimmed head and tail.
std::pair<std::string_view, std::string_view> Split(std::string_view s, char c) {
  const std::size_t i = s.find(c);
  if (i == std::string_view::npos) return {Trim(s), {}};
  return {Trim(s.substr(0, i)), Trim(s.substr(i + 1))};
}

std::shared_ptr<const Matcher> CurrentMatcher() {
  LanguageRegistry& r = TheLanguageRegistry();
  const std::lock_guard lock(r.mu);
  return r.matcher;
}

}  // namespace

// Reads entry by entry, drops those with weight 0 or less and sorts the others. For "en;q=0.5,
// zh_CN, fr;q=0" the entries kept are en at 0.5 and zh-CN at the default 1, so the result is
// zh-CN, en.
std::vector<LanguageRange> ParseAcceptLanguage(std::string_view s) {
  struct Entry {
    LanguageRange range;
    double q;
  };
  std::vector<Entry> entries;
  if (std::count(s.begin(), s.end(), '-') > 1000) return {};  // absurd lists are not parsed
  while (!s.empty()) {
    auto [entry, rest] = Split(s, ',');
    s = rest;
    if (entry.empty()) continue;
    auto [tag, weight] = Split(entry, ';');
    double q = 1;
    if (!weight.empty()) {
      if (weight.front() != 'q') return {};
      weight = Trim(weight.substr(1));
      if (weight.empty() || weight.front() != '=') return {};
      weight = Trim(weight.substr(1));
      const auto r = std::from_chars(weight.data(), weight.data() + weight.size(), q);
      // The number must use up the whole weight, so "0.8x" fails. from_chars also accepts "inf"
      // and "nan", and a NaN would break the ordering the sort relies on.
      if (r.ec != std::errc() || r.ptr != weight.data() + weight.size() || !std::isfinite(q)) {
        return {};
      }
    }
    LanguageRange range;
    if (tag == "*") {
      range.any = true;
    } else {
      std::string text(tag);
      std::replace(text.begin(), text.end(), '_', '-');
      UErrorCode status = U_ZERO_ERROR;
      range.locale = icu::Locale::forLanguageTag(text, status);
      // One bad entry empties the whole result; an entry with no tag, such as ";q=1", counts as
      // bad.
      if (U_FAILURE(status) || text.empty() || range.locale.isBogus()) return {};
    }
    // Checked after the tag was parsed, so a malformed tag with weight 0 still voids the list.
    if (q <= 0) continue;  // "not acceptable"
    entries.push_back({std::move(range), q});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  std::vector<LanguageRange> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.range));
  return out;
}

const std::string& LanguageParameterName() {
  static const std::string name;
  return name;
}

void registerLanguage(const std::string& tag, const MessageTable& table) {
  LanguageRegistry& r = TheLanguageRegistry();
  const std::lock_guard lock(r.mu);
  r.tables[tag] = table;
  // Installed before the new matcher is published, so a request matched to this tag finds its
  // texts.
  platform::SetCatalog(tag, table);
  // No preference is passed, so an order set through updateLangaugeMatcher lasts only until the
  // next registration.
  RebuildMatcher(r, "");
}

void updateLangaugeMatcher(const std::string& preferred) {
  LanguageRegistry& r = TheLanguageRegistry();
  const std::lock_guard lock(r.mu);
  RebuildMatcher(r, preferred);
}

std::string MatchLanguage(std::string_view accept_language) {
  std::vector<icu::Locale> desired;
  for (LanguageRange& r : ParseAcceptLanguage(accept_language)) {
    if (!r.any) desired.push_back(std::move(r.locale));  // "*" names no language by itself
  }
  // A missing, malformed or "*"-only header ends here, before the lock is taken.
  if (desired.empty()) return std::string(kFallbackLanguage);
  const std::shared_ptr<const Matcher> m = CurrentMatcher();
  if (!m) return std::string(kFallbackLanguage);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(),
                                                                          desired.end());
  const icu::LocaleMatcher::Result result = m->matcher.getBestMatchResult(it, status);
  const int index = result.getSupportedIndex();
  // A negative index means that no registered language is close enough, which can be told only
  // because the builder set no default locale.
  if (U_FAILURE(status) || index < 0 || static_cast<std::size_t>(index) >= m->tags.size()) {
    return std::string(kFallbackLanguage);
  }
  return m->tags[static_cast<std::size_t>(index)];
}

// A non-empty query value decides alone: when it matches nothing the result is the fallback, and
// the header is not consulted. Only the first value of a repeated parameter counts.
std::string MatchPreferredLanguage(const platform::http::Request& request) {
  if (!request.raw_query.empty()) {
    const platform::http::Values& query = request.Query();
    if (auto it = query.find(LanguageParameterName());
        it != query.end() && !it->second.empty() && !it->second.front().empty()) {
      return MatchLanguage(it->second.front());
    }
  }
  return MatchLanguage(request.header.Get("Accept-Language"));
}

platform::Printer PrinterFor(const std::string& tag) { return platform::Printer(tag); }

const MessageTable& SimplifiedChineseTable() {
  // Each key is the English format itself. Numbered verbs let a translation reorder its arguments:
  // with id, 3 and 5 the fourth entry reads "length (3) less than min (5 bytes) (arg: id)" in
  // English, while the Chinese text names the argument first.
  static const MessageTable table{
      {"invalid content-type '%s'", "不允许内容类型为'%s'"},
      {"argument '%[1]s' is not valid (%[2]v)", "参数'%[1]s'的值非法（%[2]v）"},
      {"missing required argument '%s'", "缺少必须参数'%s'"},
      {"length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)",
       "参数'%[1]s'太短（%[2]d），至少应为%[3]d字节"},
      {"length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)",
       "参数'%[1]s'太长（%[2]d），不能超过%[3]d字节"},
      {"length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)",
       "参数'%[1]s'太短（%[2]d），至少应为%[3]d字符"},
      {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)",
       "参数'%[1]s'太长（%[2]d），不能超过%[3]d字符"},
      {"value (%[2]v) less than min (%[3]v) (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"},
      {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d"},
      {"value (%[2]v) not less than max (%[3]v) (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]d）应该小于%[3]d"},
      {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]d）应该大于%[3]d"},
      {"value (%[2]v) is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中"},
      {"case-insensitive text '%[2]v' is not allowed (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]v）不在允许列表中（不区分大小写）"},
      {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]s）应该以'%[3]s'打头"},
      {"'%[2]s' does not end with '%[3]s' (arg: %[1]s)",
       "参数'%[1]s'的值（%[2]s）应该以'%[3]s'结尾"},
      {"'%[2]s' does not match '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）不匹配模式'%[3]s'"},
      {"contains illegal character '%[2]s' (arg: %[1]s)", "参数'%[1]s'的值包含不允许的字符'%[2]s'"},
      {"length between %[1]d~%[2]d bytes", "长度必须在%[1]d~%[2]d字节之间"},
      {"length at least %[1]d bytes", "长度不能小于%[1]d字节"},
      {"length at most %[1]d bytes", "长度不能大于%[1]d字节"},
      {"length between %[1]d~%[2]d characters", "长度必须在%[1]d~%[2]d字符之间"},
      {"length at least %[1]d characters", "长度不能小于%[1]d字符"},
      {"length at most %[1]d characters", "长度不能大于%[1]d字符"},
      {"value between %[1]v~%[2]v", "值必须在%[1]v~%[2]v之间"},
      {"value less than %v", "值必须小于%v"},
      {"value greater than %v", "值必须大于%v"},
      {"one of: %s", "下列值之一：%s"},
      {"one of: %s (case-insensitive)", "下列值之一：%s（不区分大小写）"},
      {"has prefix: %s", "以'%s'开头"},
      {"has prefix: %s (case insensitive)", "以'%s'开头（不区分大小写）"},
      {"has suffix: %s", "以'%s'结尾"},
      {"has suffix: %s (case insensitive)", "以'%s'结尾（不区分大小写）"},
      {"matches regular expression: %s", "匹配正则表达式：%s"},
      {"consists of these characters: %s", "仅包含下列字符：%s"},
      {"consists of uppercase English letters", "仅包含大写英文字母"},
      {"consists of lowercase English letters", "仅包含小写英文字母"},
      {"consists of English letters", "仅包含英文字母"},
      {"consists of English letters or digits", "仅包含英文字母和数字"},
      {"consists of digits 0-9", "仅包含数字"},
      {"consists of hexadecimal digits 0-9 and A-F", "仅包含16进制数字（0-9,A-F）"},
      {"Mock data. Backend not implemented", "这是模拟数据，后端接口未实现"},
      {"Request failed due to a technical issue. Please retry later or contact support.",
       "请求因技术问题失败。请稍后再试或联系支持。"},
  };
  return table;
}

void InitLanguages() {
  static std::once_flag once;
  // Callers that arrive during the first run wait for it to finish, so the table is registered by
  // the time their call returns.
  std::call_once(once, [] { registerLanguage("zh-Hans", SimplifiedChineseTable()); });
}

}  // namespace tiller::internal
