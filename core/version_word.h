// The version word: low 16 bits the version times 100, high 16 bits a beta number.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t VERSION_PENDING = 0x5A5A5A5A; // no version received yet
constexpr uint32_t VERSION_BLANK = 0xFFFFFFFF;   // the controller holds no firmware version

constexpr uint16_t VersionOf(uint32_t word)
{
    return static_cast<uint16_t>(word & 0xFFFF);
}
constexpr uint16_t BetaOf(uint32_t word)
{
    return static_cast<uint16_t>(word >> 16);
}

// The one version formatter. A version is shown as its hundredths with two
// decimals ("1.37" for 137), always with a decimal point: printf's "%0.2f"
// would follow LC_NUMERIC and write "1,37" wherever the locale uses a comma
// (and a toolkit may set the locale from the environment behind our back).
std::string VersionNumberText(uint16_t hundredths);
// "1.37", or "1.37 beta2" when the beta number is not 0.
std::string VersionText(uint16_t version, uint16_t beta);
inline std::string VersionWordText(uint32_t word)
{
    return VersionText(VersionOf(word), BetaOf(word));
}

// A version's place in release order, to compare: a beta of 1.40 comes after
// 1.37 and before 1.40, and a lower beta before a higher one.
constexpr uint64_t ReleaseRank(uint16_t version, uint16_t beta)
{
    return (uint64_t{version} << 17) | (beta == 0 ? 0x10000u : beta);
}
// Whether a firmware of version and beta comes before the controller's
// version word, in release order. A controller without firmware (VERSION_BLANK) or
// whose version is not known (VERSION_PENDING) holds nothing to come before.
bool FirmwareIsOlder(uint16_t version, uint16_t beta, uint32_t versionWord);
// The same order the other way: whether it comes after the version word;
// everything comes after VERSION_BLANK.
bool FirmwareIsNewer(uint16_t version, uint16_t beta, uint32_t versionWord);

// Little-endian helpers shared by the file format and both protocols.
inline uint16_t LoadLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
