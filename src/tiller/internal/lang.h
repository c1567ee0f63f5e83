// The framework's language: which registered language answers a request, and the
// framework's own texts in Simplified Chinese.
//
// The registry maps a language tag (BCP 47) to its message table; registering a table also
// installs it as the printer catalogue of that tag and rebuilds the matcher over the
// registered tags. Registration takes the registry's lock and happens during start-up
// (InitLanguages); matching takes the lock only to copy a reference to the current matcher,
// so any number of request tasks may match at once. Nothing here throws on bad input: a
// header that does not parse, or that matches no registered language, gives English.
#pragma once

#include <unicode/locid.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/printf/printf.h"
#include "platform/http/request.h"

namespace tiller::internal {

// A language's translations: English key -> translated format.
using MessageTable = platform::Catalog;

// The language of a request that matches no registered one.
inline constexpr std::string_view kFallbackLanguage = "en";

// Name of the query parameter that overrides Accept-Language. Empty in this program, so
// only a query item with an empty name ("?=zh-Hans") counts.
const std::string& LanguageParameterName();

// Records table for tag (replacing an earlier one), installs it as the tag's printer
// catalogue and rebuilds the matcher. Thread-safe.
void registerLanguage(const std::string& tag, const MessageTable& table);

// Rebuilds the matcher over every registered tag, preferred first when it is given and
// registered (the framework gives none). Thread-safe.
void updateLangaugeMatcher(const std::string& preferred = "");

// One entry of an Accept-Language list.
struct LanguageRange {
  icu::Locale locale;  // the entry's tag, "_" read as "-"; unset when any is true
  bool any = false;    // the entry is "*": any language
};

// The entries of an Accept-Language value ("tag[;q=weight]" separated by commas, blanks
// around the parts ignored) that have a weight above 0, by falling weight (ties in the order
// given). Empty when any entry is malformed (a tag that is not BCP 47, a weight that is not a
// number) or the list is absurdly long. Also reads the language texts of the service's
// language table, which follow the same rules.
std::vector<LanguageRange> ParseAcceptLanguage(std::string_view value);

// The registered tag ("zh-Hans") that best matches an Accept-Language value, else "en".
// The entries of ParseAcceptLanguage are tried in its order; "*" is passed over.
std::string MatchLanguage(std::string_view accept_language);

// The language of a request: the query value of LanguageParameterName() when it is not
// empty, else the Accept-Language header, matched by MatchLanguage.
std::string MatchPreferredLanguage(const platform::http::Request& request);

// The printer of the framework's texts for a tag that MatchPreferredLanguage returned.
platform::Printer PrinterFor(const std::string& tag);

// Registers the built-in Simplified Chinese table under "zh-Hans". Call once at start-up,
// before requests are served; later calls (from any thread) do nothing.
void InitLanguages();

// The built-in Simplified Chinese table (42 entries).
const MessageTable& SimplifiedChineseTable();

}  // namespace tiller::internal
