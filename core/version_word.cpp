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

bool FirmwareIsOlder(uint16_t version, uint16_t beta, uint32_t versionWord)
{
    if (versionWord == VERSION_BLANK || versionWord == VERSION_PENDING)
        return false;
    return ReleaseRank(version, beta) < ReleaseRank(VersionOf(versionWord), BetaOf(versionWord));
}

bool FirmwareIsNewer(uint16_t version, uint16_t beta, uint32_t versionWord)
{
    if (versionWord == VERSION_BLANK)
        return true;
    return ReleaseRank(version, beta) > ReleaseRank(VersionOf(versionWord), BetaOf(versionWord));
}

std::string VersionText(uint16_t version, uint16_t beta)
{
    std::string text = VersionNumberText(version);
    if (beta != 0)
        text += " beta" + std::to_string(beta);
    return text;
}
