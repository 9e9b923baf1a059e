/*
 * Writes each byte as two hex digits, high half first: 0xA5 gives "a5", no bytes an empty string.
 */
#include "core/crypto.h"

namespace crypto {

std::string HexOf(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace crypto
