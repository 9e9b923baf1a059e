// Texts between this program (UTF-8 everywhere) and the wide-character
// calls of Windows (UTF-16). Windows only.
#pragma once

#include <string>

// Invalid sequences become U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
