/*
 * Converts text both ways between UTF-8 and UTF-16, strictly: the first malformed sequence ends
 * the conversion with nullopt, and what was built so far is dropped. Each direction decodes one
 * code point at a time into a 32-bit value, checks it, then appends it in the other encoding. No
 * state is kept between calls, and an empty text gives an empty string, not nullopt.
 */
#include "core/wide_text.h"

#include <cstdint>

namespace {

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

} // namespace

std::optional<std::u16string> Utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    // Enough for the whole result: 1 to 3 bytes become one unit and 4 bytes become two, so units
    // never outnumber bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // The length of the sequence, and the lowest and highest value of
        // its second byte: the narrower ranges rule out the overlong forms,
        // the surrogates (ED A0..BF) and values past U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return std::nullopt; // a continuation byte, C0, C1 or F5..FF as a lead
        }
        // Checked before any index past the lead. i is below the size here, so the subtraction
        // cannot wrap.
        if (text.size() - i < length)
            return std::nullopt;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high)
            return std::nullopt;
        // The second byte passed its narrower range already; for it this loop only adds its six
        // bits. The continuation test decides for the third and fourth bytes.
        for (size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (!IsContinuation(byte))
                return std::nullopt;
            code = (code << 6) | (byte & 0x3F);
        }
        // Past the 16-bit range a surrogate pair is needed: F0 9F 98 80 gives 0x1F600, less
        // 0x10000 is 0xF600, so the units are D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::optional<std::string> Utf8FromUtf16(std::u16string_view text)
{
    std::string out;
    // Only a starting size: one unit can take three bytes, and the string grows as needed.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xDC00 && code <= 0xDFFF)
            return std::nullopt; // a low surrogate without its high one
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The end test comes first, so that the next unit is read only where there is one.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt; // a high surrogate without its low one
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low surrogate is used up here; left to the loop, it would be refused as
            // unpaired.
            ++i;
        }
        // The shortest form that holds the value is chosen, which the other direction insists on.
        // 0x20AC takes three bytes: E2 82 AC.
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}
