#include "app/local_text.h"

std::string LoadLocalText(int)
{
    return {};
}
std::string LoadStringById(int)
{
    return {};
}
uint16_t LanguageIdFromLocale(const std::string&)
{
    return LANG_EN_US;
}
uint16_t GetUserDefaultUILanguage()
{
    return LANG_EN_US;
}
void SetUiLanguageOverride(std::optional<uint16_t>) {}
