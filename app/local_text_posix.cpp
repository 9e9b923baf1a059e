// The texts and the user's language elsewhere (Linux, the page): the
// compiled-in table, and the language of the POSIX locale variables.
#include <cstdlib>

#include "app/local_text.h"
#include "resources/string_table.h"

std::string LoadStringById(int id)
{
    const char* text = FindStringTableEntry(id);
    return text ? std::string(text) : std::string();
}

uint16_t SystemUiLanguage()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return LanguageIdFromLocale(value);
    }
    return LANG_EN_US;
}
