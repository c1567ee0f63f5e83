// The service's built-in texts: the Chinese texts of the tags that its replies, captions and
// log views use, stored into the text table at start-up as default-language rows.
//
// The table is built once, at its first use, and only read afterwards, so any thread may read
// it. Texts keep their printf-style verbs ("%s", "%v") for the localizer to fill.
#pragma once

#include <string_view>

#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "tabula/tabula.h"

namespace vantor {

// The text table and the language its built-in rows are stored under.
inline constexpr std::string_view kTextTable = "lang";
inline constexpr std::string_view kTextLang = "zh_CN";

// The built-in texts by tag (100 entries).
const nimbus::Texts& BuiltinTexts();

// The start-up step of the text store: InitI18N with db, kTextTable, kTextLang and
// BuiltinTexts(). Rows that exist already are kept. Returns InitI18N's error (logged there);
// db must outlive every text lookup.
gavel::Error InitTexts(tabula::DB& db);

}  // namespace vantor
