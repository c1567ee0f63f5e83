// Localised texts: texts shown to users are named by a tag and read from the text table in
// the caller's language, through a process-wide cache.
//
// `InitI18N` runs once at start-up, right after the database is opened: it remembers the
// handle and the table name (also the name of the query parameter and cookie that choose a
// request's language), creates the table when missing and inserts the caller's texts and
// this library's own, keeping rows that exist. `L10N` gives the `Localizer` of a request or
// of a language text; a localizer turns a tag (and arguments) into the text of its language.
// A looked-up text stays cached until it has gone unread for an hour.
//
// Thread-safety: everything here may be called from any thread; the text cache and the
// remembered handle are guarded. The handle passed to InitI18N must outlive every lookup.
// Failures: InitI18N returns its error (also logged); lookups never raise (a database
// failure gives "l10n:" plus the tag); RequestLang and L10N raise "L10N: invalid argument"
// for a null request.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "platform/http/request.h"
#include "tabula/tabula.h"

namespace nimbus {

// Texts by tag, as InitI18N takes them.
using Texts = std::map<std::string, std::string>;

// The four language codes every language choice ends in.
inline constexpr std::string_view kLangHans = "zh-Hans";
inline constexpr std::string_view kLangHant = "zh-Hant";
inline constexpr std::string_view kLangEnglish = "en";
inline constexpr std::string_view kLangChinese = "zh";

// Remembers db and table, creates the table when it is missing, then inserts one row per
// entry of texts (language lang, default-language mark set) and this library's built-in rows,
// leaving every row whose (tag, language) exists untouched. Drops the texts cached so far.
// Returns none, or the first failure (logged); rows inserted before it stay. A table name
// that is not a plain identifier is refused before anything is remembered.
gavel::Error InitI18N(tabula::DB& db, std::string_view table, std::string_view lang,
                      const Texts& texts);

// A language tag as one of the four codes, with the code's display name. A tag that is not
// BCP 47 is logged and gives ("zh", "中文").
std::pair<std::string, std::string> parseLang(std::string_view tag);

// The language code of a request: its query parameter named like the table, else its first
// cookie of that name, else its Accept-Language header; a value that is empty falls through.
std::string RequestLang(const platform::http::Request& request);
// Raises "L10N: invalid argument" when request is null.
std::string RequestLang(const platform::http::Request* request);
// The language code of a language text, read like an Accept-Language header ("zh-Hans"
// when it is empty or malformed).
std::string RequestLang(std::string_view lang);

// Texts of one language. A plain value: copy it freely and use it from any thread.
class Localizer {
 public:
  explicit Localizer(std::string lang) : lang_(std::move(lang)) {}

  // The language code.
  const std::string& Lang() const { return lang_; }

  // The text of tag: without arguments as stored, with arguments used as a printf-style
  // format for them. A tag without a row reads as the tag itself; "l10n:" plus the tag when
  // the table could not be read.
  std::string Format(std::string_view tag, std::span<const platform::Arg> args) const;
  template <typename... A>
  std::string operator()(std::string_view tag, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return Format(tag, {});
    } else {
      const std::array<platform::Arg, sizeof...(A)> list{platform::Arg(args)...};
      return Format(tag, list);
    }
  }

 private:
  std::string lang_;
};

// The localizer of RequestLang(argument); the same failure for a null request.
Localizer L10N(const platform::http::Request& request);
Localizer L10N(const platform::http::Request* request);
Localizer L10N(std::string_view lang);

}  // namespace nimbus
