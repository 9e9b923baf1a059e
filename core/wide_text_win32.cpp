// The conversions in Windows' own wide characters: the exact ones on top of
// the portable UTF-16 conversions, the plain ones through the system.
#include <windows.h>

#include "core/wide_text.h"

// The exact conversions copy unit by unit between the two types, which loses nothing only while
// their sizes match.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 code units");

std::optional<std::wstring> ExactWideFromUtf8(std::string_view text)
{
    std::optional<std::u16string> wide = Utf16FromUtf8(text);
    if (!wide)
        return std::nullopt;
    // wchar_t and char16_t are distinct types even at equal size, so the units are copied, not the
    // string moved.
    return std::wstring(wide->begin(), wide->end());
}

std::optional<std::string> ExactUtf8FromWide(std::wstring_view text)
{
    return Utf8FromUtf16(std::u16string(text.begin(), text.end()));
}

std::wstring WideFromUtf8(const std::string& text)
{
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures. With the length passed explicitly, no terminator is counted,
    // and without MB_ERR_INVALID_CHARS bad bytes are replaced instead of failing the call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Utf8FromWide(const std::wstring& text)
{
    if (text.empty())
        return {};
    // Measured first, then converted, as above. For CP_UTF8 the last two arguments must be null.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}
