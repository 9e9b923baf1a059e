#include "device/device_claim.h"

#include <cstdint>
#include <cstdio>

std::string DeviceLockName(const std::string& path, size_t maxLength)
{
    static const char kPrefix[] = "veltra-update.controller.";
    std::string folded;
    folded.reserve(path.size());
    for (char c : path)
        folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

    std::string name = kPrefix;
    for (unsigned char c : folded) {
        // Windows keeps '\' for its namespaces; a byte outside printable ASCII
        // (a UTF-8 path) is kept readable and unambiguous the same way.
        if (c == '\\' || c == '%' || c < 0x21 || c > 0x7E) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned>(c));
            name += escaped;
        } else {
            name += static_cast<char>(c);
        }
    }
    if (name.size() <= maxLength)
        return name;
    // FNV-1a over the folded path: stable across builds and platforms.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : folded) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kPrefix) + "hash." + digits;
}
