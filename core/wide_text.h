// Texts between this program (UTF-8 everywhere) and the wide-character calls
// of Windows (UTF-16).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Exact conversions: nothing when the text does not convert as it is, that is
// UTF-8 that is not valid (a stray or missing continuation byte, an overlong
// form, an encoded surrogate, past U+10FFFF) or UTF-16 with an unpaired
// surrogate. A name (a path, an argument) goes through these: a name that
// does not convert is refused, never replaced by another name that might
// exist. Every platform, so that the rules are the same wherever they run.
std::optional<std::u16string> Utf16FromUtf8(std::string_view text);
std::optional<std::string> Utf8FromUtf16(std::u16string_view text);

#ifdef _WIN32
// The exact conversions in Windows' own wide characters.
std::optional<std::wstring> ExactWideFromUtf8(std::string_view text);
std::optional<std::string> ExactUtf8FromWide(std::wstring_view text);

// For texts that are only shown or logged: what does not convert becomes
// U+FFFD, and the rest of the text stays readable.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
#endif
