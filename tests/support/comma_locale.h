// Puts a locale that writes numbers with a decimal comma in force for the C
// library (scripts/setup generates de_DE.UTF-8 on Linux; Windows names its
// locales its own way). False when none exists.
#pragma once

#include <clocale>

namespace testlocale {

inline bool UseCommaLocale()
{
    for (const char* name : {"de_DE.UTF-8", "de-DE", "German_Germany.1252", "German"}) {
        if (std::setlocale(LC_ALL, name))
            return true;
    }
    return false;
}

} // namespace testlocale
