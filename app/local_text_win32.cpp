// The texts and the user's language on Windows: the program's STRINGTABLE
// resource (made from the compiled-in table) and the user's interface language.
#include <windows.h>

#include "app/local_text.h"
#include "core/wide_text.h"

std::string LoadStringById(int id)
{
    // String ids are 16 bits: a larger one would be cut to another entry's id.
    if (id < 0 || id > 0xFFFF)
        return {};
    // With no buffer, LoadStringW hands out the resource's own text (not
    // terminated) and its length.
    const wchar_t* text = nullptr;
    const int length =
        LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr)
        return {};
    return Utf8FromWide(std::wstring(text, static_cast<size_t>(length)));
}

uint16_t SystemUiLanguage()
{
    return ::GetUserDefaultUILanguage();
}
