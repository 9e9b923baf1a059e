/*
 * Pins the user-visible texts and the way one of two languages is chosen for them. The expected
 * strings are literals, compared with what the lookups return by string id and by TextId index,
 * where an index selects a row and the current language selects the block. The language comes from
 * an override when one is set, otherwise from the locale variables, or from the system on Windows.
 * Override and environment belong to the whole process, so the fixture cleans both up after every
 * test. A last table checks the sentence shown when a controller is already in use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/local_text.h"

namespace {

// Unicode code points in a UTF-8 string (continuation bytes are not counted).
size_t CodePoints(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the bit pattern 10xxxxxx, so the top two bits decide. 手 is E6 89
        // 8B: E6 masks to C0 and counts, 89 and 8B mask to 80 and do not, which gives one code
        // point for three bytes.
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

const std::string kChineseInstructions =
    "1. 按住 Z+START 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。";
// The two runs of spaces are built by length, so their widths of 15 and 5 can be read here; in the
// string table further down the same text is spelled out in full.
const std::string kEnglishInstructions = "1. Press and hold Z+START to power on" + std::string(15, ' ') +
                                         "controller, LED on the top will blink in red.\r\n\r\n"
                                         "2. Connect to PC via USB cable.\r\n\r\n"
                                         "3. Click \"USB Update\" button and select firmware" +
                                         std::string(5, ' ') + "file.";

// Keeps the language override and the locale variables as the test found them.
class LocalTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied at once, because the pointer from getenv may become invalid when
            // a test calls setenv. An empty optional records a variable that was not set, which
            // differs from one set to an empty string.
            m_Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
#endif
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a failed ASSERT in the test body, so a forced language
        // does not leak into the next test, several of which start by relying on no override being
        // set.
        SetUiLanguageOverride(std::nullopt);
#ifndef _WIN32
        // Variables that did not exist before are removed again instead of being left behind
        // empty.
        for (const auto& [name, value] : m_Saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
#endif
    }
#ifndef _WIN32
    // A null value removes the variable and "" sets it to empty, so a table row can express both
    // states.
    static void SetOrUnset(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
#endif

    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Filled in SetUp, outside Windows only. The names are kept as bare pointers, which is fine
    // because they point to the string literals in kVariables.
    std::vector<std::pair<const char*, std::optional<std::string>>> m_Saved;
};

struct LanguageCase {
    uint16_t languageId;
    bool chinese;
};

// The comparison must cover all 16 bits. 0x0404, 0x0C04, 0x1004 and 0x0004 have the same primary
// language as 0x0804 (the low ten bits are 4), and 0x8804 differs from it in the top bit alone, so
// a test on the primary language or the low byte would wrongly pick Chinese for them.
TEST_F(LocalTextTest, OnlyExactly0804SelectsTheChineseBlock)
{
    const LanguageCase cases[] = {
        {0x0804, true},  {0x0409, false}, {0x0404, false}, {0x1004, false},
        {0x0C04, false}, {0x0004, false}, {0x0809, false}, {0x8804, false},
    };
    for (const auto& c : cases) {
        // Names the failing language id in hex, since the loop runs the same checks for each row.
        SCOPED_TRACE(testing::Message() << "language 0x" << std::hex << c.languageId);
        SetUiLanguageOverride(c.languageId);
        EXPECT_EQ(LoadLocalText(TextId::UpdateFailed), c.chinese ? "固件更新失败" : "Firmware update failure");
        EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), c.chinese ? "USB 升级" : "USB Update");
        // The blocks are not parallel in content here: the Chinese entry is a short request to
        // upgrade, while the English one repeats the whole instructions.
        EXPECT_EQ(LoadLocalText(TextId::UpdateToNewest),
                  c.chinese ? std::string("请升级到最新版本") : kEnglishInstructions);
        EXPECT_EQ(LoadLocalText(TextId::Instructions), c.chinese ? kChineseInstructions : kEnglishInstructions);
        // Caption and reset hint read the same in both blocks, so these two checks do not depend
        // on c.chinese.
        EXPECT_EQ(LoadLocalText(TextId::Caption), "Veltra Update v2.80");
        EXPECT_EQ(LoadLocalText(TextId::ResetHint), "* If anything wrong. Hold START 8 seconds can reset controller. "
                                                    "You can try to update firmware again");
    }
}

TEST_F(LocalTextTest, TextsKeepTheirPunctuationAndSpacing)
{
    SetUiLanguageOverride(LANG_ZH_CN);
    EXPECT_EQ(LoadLocalText(TextId::StopUpdating), "正在更新固件,是否立即停止？");
    EXPECT_EQ(LoadLocalText(TextId::UpdateDone), "升级成功。");
    EXPECT_EQ(LoadLocalText(TextId::NotInBootMode), "固件更新失败,请将手柄工作在 BOOT 模式");
    EXPECT_EQ(LoadLocalText(TextId::FirmwareNotRecognized), "固件不匹配！");
    // Counted in code points because each Chinese character takes three bytes in UTF-8; a byte
    // count would not match the visible length. The 69 include the two "\r\n\r\n" separators, four
    // code points each.
    EXPECT_EQ(CodePoints(LoadLocalText(TextId::Instructions)), 69u);

    SetUiLanguageOverride(LANG_EN_US);
    EXPECT_EQ(LoadLocalText(TextId::StopUpdating), "The new firmware is updating,and it is turned off");
    EXPECT_EQ(LoadLocalText(TextId::FileType), "File type");
    EXPECT_EQ(LoadLocalText(TextId::UpdateDone), "Firmware upgraded!");
    EXPECT_EQ(LoadLocalText(TextId::CurrentVersion), "and current is");
    const std::string instructions = LoadLocalText(TextId::Instructions);
    EXPECT_EQ(CodePoints(instructions), 194u);
    // Equal byte and code point counts show that the English text is pure ASCII.
    EXPECT_EQ(instructions.size(), 194u);
    // With the words on both sides in the pattern, this matches exactly 15 spaces; the next check
    // makes sure that no longer run follows "power on" anywhere.
    EXPECT_NE(instructions.find("power on" + std::string(15, ' ') + "controller,"), std::string::npos);
    EXPECT_EQ(instructions.find("power on" + std::string(16, ' ')), std::string::npos);
    EXPECT_NE(instructions.find("firmware" + std::string(5, ' ') + "file."), std::string::npos);
}

// Ties the two ways of lookup together: index i is id 129 + i in the Chinese block and 238 + i in
// the English one, so index 17 is 146 and 255. Inserting a text in the middle of one block shifts
// the ids after it and breaks this.
TEST_F(LocalTextTest, EveryIndexHasItsIdInBothBlocks)
{
    for (int index = 0; index < 18; ++index) {
        SCOPED_TRACE(index);
        // Without the two emptiness checks, the comparisons below would also pass if both lookups
        // found nothing.
        EXPECT_FALSE(LoadStringById(129 + index).empty());
        EXPECT_FALSE(LoadStringById(238 + index).empty());
        SetUiLanguageOverride(LANG_ZH_CN);
        EXPECT_EQ(LoadLocalText(static_cast<TextId>(index)), LoadStringById(129 + index));
        SetUiLanguageOverride(LANG_EN_US);
        EXPECT_EQ(LoadLocalText(static_cast<TextId>(index)), LoadStringById(238 + index));
    }
}

// The whole string table, both blocks, as the user must see it.
struct TableRow {
    int chineseId;
    const char* chinese;
    int englishId;
    const char* english;
};

// The position of a row is its text index and must agree with its ids: row 12 carries 129 + 12 =
// 141 and 238 + 12 = 250. A new text needs a row at the same position as its TextId value.
const TableRow kStringTable[] = {
    {129, "搜索", 238, "Search"},
    {130, "更新", 239, "Update"},
    {131, "正在更新固件,是否立即停止？", 240, "The new firmware is updating,and it is turned off"},
    {132, "文件类型中显示的内容", 241, "File type"},
    {133, "升级成功。", 242, "Firmware upgraded!"},
    {134, "升级新固件", 243, "New firmware"},
    {135, "Veltra Update v2.80", 244, "Veltra Update v2.80"},
    {136, "固件更新失败", 245, "Firmware update failure"},
    {137, "正在搜索蓝牙设备", 246, "Searching for Bluetooth devices"},
    {138, "警告", 247, "warning"},
    {139, "打开蓝牙设备错误", 248, "Open bluetooth error"},
    {140, "固件更新失败,请将手柄工作在 BOOT 模式", 249, "Firmware update failure, please handle work in BOOT mode"},
    {141, "USB 升级", 250, "USB Update"},
    {142, "请升级到最新版本", 251,
     "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n"
     "2. Connect to PC via USB cable.\r\n\r\n"
     "3. Click \"USB Update\" button and select firmware     file."},
    {143,
     "1. 按住 Z+START 开机，电源指示灯闪烁。\r\n\r\n"
     "2. 插入 USB 线。\r\n\r\n"
     "3. 点击 USB 升级按钮，选择升级文件升级。",
     252,
     "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n"
     "2. Connect to PC via USB cable.\r\n\r\n"
     "3. Click \"USB Update\" button and select firmware     file."},
    {144, "当前版本为", 253, "and current is"},
    {145, "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again", 254,
     "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again"},
    {146, "固件不匹配！", 255, "The Firmware not recognized!"},
};
// The loops over the table use the literal 18. A shorter table would let them read past its end,
// and the extra rows of a longer one would go unchecked.
static_assert(std::size(kStringTable) == 18);

// Compares both lookups with literal texts, where EveryIndexHasItsIdInBothBlocks only compares
// them with each other.
TEST_F(LocalTextTest, EveryTextOfBothBlocksIsExactlyAsShipped)
{
    for (int index = 0; index < 18; ++index) {
        const TableRow& row = kStringTable[index];
        SCOPED_TRACE(testing::Message() << "index " << index);
        EXPECT_EQ(LoadStringById(row.chineseId), row.chinese) << "id " << row.chineseId;
        EXPECT_EQ(LoadStringById(row.englishId), row.english) << "id " << row.englishId;
        SetUiLanguageOverride(LANG_ZH_CN);
        EXPECT_EQ(LoadLocalText(static_cast<TextId>(index)), row.chinese);
        SetUiLanguageOverride(LANG_EN_US);
        EXPECT_EQ(LoadLocalText(static_cast<TextId>(index)), row.english);
    }
}

TEST_F(LocalTextTest, MissingIdsGiveEmptyTexts)
{
    // 128 and 147 lie just outside the first block (129 to 146), 237 and 256 just outside the
    // second (238 to 255), and 200 falls in the gap between them.
    for (int id : {0, 128, 147, 200, 237, 256, -1, 1 << 30})
        EXPECT_EQ(LoadStringById(id), "") << "id " << id;
    for (uint16_t language : {LANG_ZH_CN, LANG_EN_US}) {
        SetUiLanguageOverride(language);
        // -1 and 18 are the nearest invalid indexes. The two int limits catch a lookup that adds
        // the block's first id before it checks the range: 129 + 2147483647 overflows. The
        // smallest int is written as a subtraction because 2147483648 does not fit an int literal.
        for (int index : {-1, 18, 2147483647, -2147483647 - 1})
            EXPECT_EQ(LoadLocalText(static_cast<TextId>(index)), "") << "language " << language << " index " << index;
    }
}

// A language id is the sublanguage shifted left by ten bits plus the primary language: zh_MO gives
// (5 << 10) + 4 = 0x1404. The part after "." or "@" has no influence. A bare "zh" keeps only the
// primary language, and so does de_LI with 0x0007, while names with no known language fall back to
// 0x0409.
TEST_F(LocalTextTest, LocaleNamesMapToLanguageIds)
{
    const struct {
        const char* locale;
        uint16_t languageId;
    } cases[] = {
        {"zh_CN", 0x0804},
        {"zh_CN.UTF-8", 0x0804},
        {"zh_CN.GB18030", 0x0804},
        {"zh_TW.UTF-8", 0x0404},
        {"zh_HK.UTF-8", 0x0C04},
        {"zh_SG", 0x1004},
        {"zh_MO", 0x1404},
        {"zh", 0x0004},
        {"zh.UTF-8", 0x0004},
        {"en_US.UTF-8", 0x0409},
        {"en_GB.UTF-8", 0x0809},
        {"de_DE.UTF-8@euro", 0x0407},
        {"fr_FR@euro", 0x040C},
        {"ja_JP.UTF-8", 0x0411},
        {"de_LI.UTF-8", 0x0007},
        {"C", 0x0409},
        {"C.UTF-8", 0x0409},
        {"POSIX", 0x0409},
        {"", 0x0409},
        {"xx_YY.UTF-8", 0x0409},
        {"@", 0x0409},
        {"_CN", 0x0409},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LanguageIdFromLocale(c.locale), c.languageId) << "locale \"" << c.locale << "\"";
}

#ifdef _WIN32

// Windows asks the system for the language; the locale variables play no part
// there (under Wine the system's answer follows the locale Wine runs in).
TEST_F(LocalTextTest, WithoutOverrideTheSystemLanguageDecides)
{
    const LANGID system = ::GetUserDefaultUILanguage();
    const bool chinese = system == LANG_ZH_CN;
    EXPECT_EQ(UserUiLanguage(), system);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), chinese ? "USB 升级" : "USB Update");
    // Forces the language the system does not select, so the text has to change whichever language
    // the machine runs in.
    SetUiLanguageOverride(chinese ? LANG_EN_US : LANG_ZH_CN);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), chinese ? "USB Update" : "USB 升级");
    SetUiLanguageOverride(std::nullopt);
    EXPECT_EQ(UserUiLanguage(), system);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), chinese ? "USB 升级" : "USB Update");
}

#else

// LC_ALL goes before LC_MESSAGES, and that before LANG. An empty variable counts as unset and
// passes the choice on, as in the third row, where the empty LC_ALL leaves it to LC_MESSAGES. With
// nothing usable the result is 0x0409.
TEST_F(LocalTextTest, FirstSetNonEmptyLocaleVariableDecides)
{
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        uint16_t languageId;
    } cases[] = {
        {"zh_CN.UTF-8", "en_US.UTF-8", "en_GB.UTF-8", 0x0804},
        {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", 0x0409},
        {"", "zh_CN.UTF-8", "en_US.UTF-8", 0x0804},
        {nullptr, "zh_TW.UTF-8", "zh_CN.UTF-8", 0x0404},
        {nullptr, "", "zh_CN.UTF-8", 0x0804},
        {nullptr, nullptr, "zh_SG.UTF-8", 0x1004},
        {"", "", "", 0x0409},
        {nullptr, nullptr, nullptr, 0x0409},
    };
    for (const auto& c : cases) {
        // All three variables are written for every row, so neither the previous row nor the
        // environment the test was started in can influence the result.
        SetOrUnset("LC_ALL", c.lcAll);
        SetOrUnset("LC_MESSAGES", c.lcMessages);
        SetOrUnset("LANG", c.lang);
        EXPECT_EQ(UserUiLanguage(), c.languageId) << "LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
                                                  << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
                                                  << " LANG=" << (c.lang ? c.lang : "(unset)");
    }
}

// Neither the override nor the locale may be cached: the same call must follow each change
// immediately, including a new LC_ALL after texts have already been loaded.
TEST_F(LocalTextTest, OverrideWinsOverTheLocaleAndIsAskedAtEveryCall)
{
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), "USB 升级");
    SetUiLanguageOverride(LANG_EN_US);
    EXPECT_EQ(UserUiLanguage(), LANG_EN_US);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), "USB Update");
    SetUiLanguageOverride(std::nullopt);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), "USB 升级");
    setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), "USB Update");
}

#endif

// One thread flips the override 2000 times while this one loads the same text. Either language is
// acceptable for a load, but the result must be one complete text of the two.
TEST_F(LocalTextTest, OverrideMayChangeWhileAnotherThreadLoadsTexts)
{
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (int i = 0; i < 2000; ++i)
            SetUiLanguageOverride(i % 2 ? LANG_ZH_CN : LANG_EN_US);
        done = true;
    });
    size_t loads = 0;
    // The second condition guarantees at least one load even if the switcher finishes before this
    // loop begins.
    while (!done || loads == 0) {
        const std::string text = LoadLocalText(TextId::UpdateFailed);
        ASSERT_TRUE(text == "固件更新失败" || text == "Firmware update failure") << text;
        ++loads;
    }
    switcher.join();
}

} // namespace

// The "in use" box names the copies that the lock keeps out, and never those
// it cannot see: a desktop copy's lock is invisible to a page in a browser,
// and a page's to the desktop copies and to other browsers.
TEST_F(LocalTextTest, TheInUseTextNamesOnlyWhatItsLockKeepsOut)
{
    const struct {
        uint16_t language;
        InUseScope scope;
        std::vector<std::string> named;
        // Matched as plain substrings with case significant, so a new wording that merely contains
        // "tab" or "page" inside a longer word would fail too.
        std::vector<std::string> never;
    } cases[] = {
        {LANG_EN_US,
         InUseScope::ThisComputer,
         {"another copy of this tool on this computer"},
         {"browser", "page", "tab"}},
        {LANG_EN_US,
         InUseScope::ThisBrowser,
         {"another tab of this page in this browser", "of the same model"},
         {"computer", "window", "terminal"}},
        {LANG_ZH_CN, InUseScope::ThisComputer, {"这台电脑上本工具的另一个副本"}, {"浏览器", "页面", "标签页"}},
        {LANG_ZH_CN, InUseScope::ThisBrowser, {"此浏览器中本页面的另一个标签页", "同型号"}, {"电脑", "窗口", "终端"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + (c.scope == InUseScope::ThisBrowser ? " page" : " desktop"));
        SetUiLanguageOverride(c.language);
        const std::string text = ControllerInUseText("/dev/hidraw3", c.scope);
        // The device path handed in must appear unchanged, so that the user can tell which
        // controller is meant.
        EXPECT_NE(text.find("/dev/hidraw3"), std::string::npos) << text;
        for (const std::string& word : c.named)
            EXPECT_NE(text.find(word), std::string::npos) << word << " missing from " << text;
        for (const std::string& word : c.never)
            EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    }
}
