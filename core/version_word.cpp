#include "core/version_word.h"

#include <cstdio>

std::string VersionNumberText(uint16_t hundredths)
{
    // Integer digits: the same text as "%0.2f" of hundredths / 100.0 in the C
    // locale, for every 16-bit value, whatever the process's locale.
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", static_cast<unsigned>(hundredths / 100),
                  static_cast<unsigned>(hundredths % 100));
    return text;
}

std::string VersionText(uint16_t version, uint16_t beta)
{
    std::string text = VersionNumberText(version);
    if (beta != 0)
        text += " beta" + std::to_string(beta);
    return text;
}
