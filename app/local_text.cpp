/*
 * Chooses the user's language and words the messages that depend on it. UserUiLanguage takes the
 * override if one is set and otherwise asks the system; the other functions call it anew each
 * time, so a changed override shows in the next text. Fixed texts come from the string table
 * through LoadLocalText, while the longer messages are put together here with file names, key ids
 * or program names in them. LanguageIdFromLocale serves the systems that describe the language by
 * a locale name.
 */
#include "app/local_text.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "core/debug_log.h"
#include "resources/string_table.h"

namespace {

// -1: no override, the locale decides.
std::atomic<int32_t> g_UiLanguageOverride{-1};

// One row of the table that maps locale names to Windows language ids.
struct LocaleLanguage {
    std::string_view name; // language_TERRITORY or a bare language
    uint16_t languageId;
};

// Names match as a whole, so the bare "zh" does not catch "zh_CN" and the order of rows does not
// affect the result. The bare rows carry the neutral id, which LanguageIdFromLocale uses for
// territories not listed.
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404}, {"zh", 0x0004},
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809},
    {"en_IN", 0x4009}, {"en", 0x0009},    {"de_DE", 0x0407}, {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"de", 0x0007},
    {"fr_FR", 0x040C}, {"fr_CA", 0x0C0C}, {"fr_BE", 0x080C}, {"fr_CH", 0x100C}, {"fr", 0x000C},    {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"es", 0x000A},    {"it_IT", 0x0410}, {"it", 0x0010},    {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"pt", 0x0016},    {"nl_NL", 0x0413}, {"nl", 0x0013},    {"ru_RU", 0x0419}, {"ru", 0x0019},    {"ja_JP", 0x0411},
    {"ja", 0x0011},    {"ko_KR", 0x0412}, {"ko", 0x0012},    {"pl_PL", 0x0415}, {"pl", 0x0015},    {"sv_SE", 0x041D},
    {"sv", 0x001D},    {"tr_TR", 0x041F}, {"tr", 0x001F},
};

// Changes ASCII letters only and ignores the C library's locale, so a Turkish locale, for one,
// cannot alter how "I" compares.
char ToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i]))
            return false;
    }
    return true;
}

// Expects the name already cut and with underscores, as LanguageIdFromLocale prepares it.
std::optional<uint16_t> LookUpLocaleName(std::string_view name)
{
    for (const auto& entry : kLocaleLanguages) {
        if (EqualsIgnoreCase(entry.name, name))
            return entry.languageId;
    }
    return std::nullopt;
}

} // namespace

std::string LoadLocalText(TextId text)
{
    // The enum value is the text's offset within a language block; adding the block's first id
    // gives the table id.
    const int32_t index = static_cast<int32_t>(text);
    const int64_t base = UserUiLanguage() == LANG_ZH_CN ? STRING_ID_CHINESE_BASE : STRING_ID_ENGLISH_BASE;
    // Computed wide so that no index, however large, overflows the id.
    const int64_t id = base + index;
    // Checked while still 64 bits wide, so the cast to int below cannot change the value. Ids
    // outside the span from the Chinese block to the end of the English one give an empty text.
    if (id < STRING_ID_CHINESE_BASE || id >= STRING_ID_ENGLISH_BASE + STRING_TABLE_TEXT_COUNT)
        return {};
    return LoadStringById(static_cast<int>(id));
}

// Tries the full name, then the language alone, then settles on US English. "de-LU.UTF-8" is cut
// to "de-LU", becomes "de_LU", is not in the table, and ends as "de" with 0x0007. "zh_TW" gives
// 0x0404, which is not LANG_ZH_CN, so its user sees the English texts.
uint16_t LanguageIdFromLocale(const std::string& locale)
{
    // language[_TERRITORY][.codeset][@modifier]
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    // "C.UTF-8" arrives here as "C", because the codeset is already cut off.
    if (name.empty() || name == "C" || name == "POSIX")
        return LANG_EN_US;
    if (auto id = LookUpLocaleName(name))
        return *id;
    // A known language in a territory the table lacks: the language's neutral id.
    const size_t underscore = name.find('_');
    if (underscore != std::string::npos) {
        if (auto id = LookUpLocaleName(std::string_view(name).substr(0, underscore)))
            return *id;
    }
    return LANG_EN_US;
}

uint16_t UserUiLanguage()
{
    // Language ids have 16 bits, so a stored override is zero or more and cannot be mistaken for
    // the -1 that means none. One atomic load keeps the test and the returned value the same even
    // if another thread sets the override in between.
    const int32_t forced = g_UiLanguageOverride.load();
    if (forced >= 0)
        return static_cast<uint16_t>(forced);
    return SystemUiLanguage();
}

void SetUiLanguageOverride(std::optional<uint16_t> languageId)
{
    g_UiLanguageOverride.store(languageId ? static_cast<int32_t>(*languageId) : -1);
}

std::string UnusableFileNameText(const std::string& shownName)
{
    if (UserUiLanguage() == LANG_ZH_CN) {
        return "无法使用所选文件的名称：\r\n\r\n" + shownName +
               "\r\n\r\n文件名中含有无效的字符。请重命名该文件后再试。";
    }
    return "The name of the chosen file cannot be used:\r\n\r\n" + shownName +
           "\r\n\r\nIt holds characters that are not valid Unicode. Rename the file and try again.";
}

// Each text says that nothing was sent to the controller, so the caller must refuse the package
// before its first write. keyId is read for UnknownSigner only.
std::string PackageRefusedText(TrustRefusal why, const std::string& keyId)
{
    const bool chinese = UserUiLanguage() == LANG_ZH_CN;
    switch (why) {
    case TrustRefusal::Unsigned:
        return chinese ? "此固件包没有手柄制造商的签名，因此没有向手柄发送任何数据。\r\n\r\n请使用制造商发布的固件包。"
                       : "This firmware package is not signed by the controller's maker, so nothing was sent to "
                         "the controller.\r\n\r\nUse a package that the maker published.";
    case TrustRefusal::UnknownSigner:
        // Without a key id there is no claim to quote; the text then speaks of a signature form
        // that cannot be read.
        if (keyId.empty()) {
            return chinese ? "此固件包的签名格式本工具无法识别，签名未经验证，因此没有向手柄发送任何数据。\r\n\r\n"
                             "请使用制造商发布的固件包。"
                           : "This firmware package carries a signature in a form this tool cannot read, so the "
                             "signature is not verified and nothing was sent to the controller.\r\n\r\nUse a "
                             "package that the maker published.";
        }
        return chinese ? "此固件包声称由密钥 ID " + keyId +
                             " 签名，但本工具不认识该密钥，因此该声明未经验证，没有向手柄发送任何数据。\r\n\r\n"
                             "请使用制造商发布的固件包。"
                       : "This firmware package claims to be signed by key ID " + keyId +
                             ", which this tool does not know, so the claim is not verified and nothing was sent to "
                             "the controller.\r\n\r\nUse a package that the maker published.";
    case TrustRefusal::SimulatedOnly:
        return chinese ? "这是演示固件包，只用于模拟手柄。它不含真正的固件，因此没有向手柄发送任何数据。\r\n\r\n"
                         "请使用制造商为您的手柄发布的固件包。"
                       : "This is the demo package, made for the simulated controller only. It holds no real "
                         "firmware, so nothing was sent to the controller.\r\n\r\nUse a package that the maker "
                         "published for your controller.";
    case TrustRefusal::Unreadable:
        return chinese ? "无法完整读取此固件包（读取出错，或文件在读取时被截短），因此没有向手柄发送任何数据。\r\n\r\n"
                         "请检查该文件所在的磁盘或网络位置，然后再试。"
                       : "This firmware package could not be read through (a read error, or the file was cut "
                         "short while it was read), so nothing was sent to the controller.\r\n\r\nCheck the "
                         "disk or network place the file is on, then try again.";
    case TrustRefusal::Damaged:
        return chinese ? "此固件包在签名之后已被更改或损坏，因此没有向手柄发送任何数据。\r\n\r\n请重新下载该固件包。"
                       : "This firmware package has been changed or damaged since it was signed, so nothing was "
                         "sent to the controller.\r\n\r\nDownload the package again.";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one lacks its text.
    return {};
}

// The scope changes who is named as the other user, and the last part quotes the button's label
// through LoadLocalText, so that it matches what the window shows in that language.
std::string ControllerInUseText(const std::string& path, InUseScope scope)
{
    const bool page = scope == InUseScope::ThisBrowser;
    if (UserUiLanguage() == LANG_ZH_CN) {
        return "手柄 " + path +
               (page
                    ? " 正被此浏览器中本页面的另一个标签页使用（或另一个同型号的手柄正被使用：浏览器无法让页面区分同型号的手柄）"
                    : " 正被这台电脑上本工具的另一个副本（另一个窗口或终端程序）使用") +
               "，本副本没有向它发送任何数据。\r\n\r\n请等待" + (page ? "另一个标签页" : "另一个副本") +
               "完成，或关闭它，然后再次点击“" + LoadLocalText(TextId::UsbUpdate) + "”按钮。";
    }
    return "The controller " + path + " is in use by " +
           // The page's lock is per model: the browser gives a page nothing that
           // tells two controllers of one model apart, so the text says so.
           (page ? "another tab of this page in this browser, or another controller of the same model is (the "
                   "browser does not let a page tell two of them apart)"
                 : "another copy of this tool on this computer (another window or the terminal tool)") +
           "; nothing was sent to it.\r\n\r\nWait until the other " + (page ? "tab" : "copy") +
           " is done, or close it, then press \"" + LoadLocalText(TextId::UsbUpdate) + "\" again.";
}

// Joins the holders into one list for both languages, for example "game (pid 12), ? (pid 34)",
// where the question mark stands for a program without a known name.
std::string ControllerHeldText(const std::string& path, const std::vector<NodeHolder>& holders)
{
    std::string names;
    for (const NodeHolder& holder : holders) {
        const std::string program = holder.program.empty() ? "?" : holder.program;
        // The comma depends on names as it was before this append, so the first holder gets none.
        names += StringPrintf("%s%s (pid %d)", names.empty() ? "" : ", ", program.c_str(), holder.pid);
    }
    if (UserUiLanguage() == LANG_ZH_CN) {
        return "手柄 " + path + " 正被其他程序打开：" + names +
               "。本工具没有向它发送任何数据。\r\n\r\n请关闭这些程序，然后再次点击“" +
               LoadLocalText(TextId::UsbUpdate) + "”按钮。";
    }
    return "The controller " + path + " is open in another program: " + names +
           ". Nothing was sent to it.\r\n\r\nClose that program, then press \"" + LoadLocalText(TextId::UsbUpdate) +
           "\" again.";
}
