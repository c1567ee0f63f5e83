// The framework's language matching as other packages use it; see tiller/internal/lang.h.
#pragma once

#include "tiller/internal/lang.h"

namespace tiller {

using internal::InitLanguages;
using internal::LanguageRange;
using internal::MatchLanguage;
using internal::ParseAcceptLanguage;

}  // namespace tiller
