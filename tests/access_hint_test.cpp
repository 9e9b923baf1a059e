// What the user is told about a controller that is there but cannot be used:
// the words follow the reason (the system that refused it and how), in both
// languages; a Windows refusal never gets the udev commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/access_hint.h"
#include "app/local_text.h"

namespace {

constexpr uint32_t kWinAccessDenied = 5;
constexpr uint32_t kWinSharingViolation = 32;
constexpr uint32_t kWinGeneralFailure = 31;
constexpr uint32_t kWinDeviceNotConnected = 1167;
// EACCES as the C library numbers it: Linux's 13; the browser build's C
// library has numbers of its own.
#ifdef __EMSCRIPTEN__
const std::string kEacces = "2";
#else
const std::string kEacces = "13";
#endif

class AccessHintTest : public ::testing::Test {
protected:
    void TearDown() override { SetUiLanguageOverride(std::nullopt); }
};

AccessProblem Problem(ChannelError error, bool unfit = false)
{
    AccessProblem problem;
    problem.info = {"\\\\?\\hid#vid_3f1a&pid_3208#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x3F1A, 0x3208,
                    unfit ? uint16_t{9} : uint16_t{0}, unfit ? uint16_t{33} : uint16_t{0}};
    problem.device = FindAcceptedDevice(0x3F1A, 0x3208);
    problem.error = std::move(error);
    problem.unfitReports = unfit;
    return problem;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(AccessHintTest, TheWordsFollowTheSystemAndTheKindOfRefusal)
{
    const AccessFix fix{std::nullopt, "sudo install -m 0644 rule /etc/udev/rules.d/ && sudo udevadm trigger"};
    const struct {
        const char* name;
        AccessProblem problem;
        AccessAdvice advice;
        // Parts that each language's text must hold (beyond the path and ids).
        std::vector<std::string> english;
        std::vector<std::string> chinese;
    } cases[] = {
        {"Linux: permission denied",
         Problem(ChannelError::FromErrno(EACCES)),
         AccessAdvice::UdevRule,
         {"cannot be opened: Permission denied (errno " + kEacces + ")", "run this command", fix.command},
         {"无法打开：Permission denied (errno " + kEacces + ")", fix.command}},
        {"Windows: another program has it open",
         Problem(ChannelError::FromWindows(kWinSharingViolation, "The process cannot access the file")),
         AccessAdvice::CloseOtherProgram,
         {"another program has it open: The process cannot access the file (Windows error 32)", "a game",
          "controller configuration tool", "second copy of this tool", "unplug the controller and plug it in again"},
         {"另一个程序正在使用它", "(Windows error 32)", "游戏", "手柄设置工具", "本工具的另一个副本", "重新插入"}},
        {"Windows: access denied",
         Problem(ChannelError::FromWindows(kWinAccessDenied, "Access is denied")),
         AccessAdvice::WindowsAccessDenied,
         {"cannot be opened: Access is denied (Windows error 5)", "Windows did not give this tool access",
          "run this tool as administrator"},
         {"无法打开：Access is denied (Windows error 5)", "Windows 拒绝", "管理员身份"}},
        {"Windows: gone while opened",
         Problem(ChannelError::FromWindows(kWinDeviceNotConnected)),
         AccessAdvice::Replug,
         {"(Windows error 1167)", "Unplug the controller and plug it in again"},
         {"(Windows error 1167)", "拔下手柄后重新插入"}},
        {"Windows: another failure",
         Problem(ChannelError::FromWindows(kWinGeneralFailure)),
         AccessAdvice::Replug,
         {"(Windows error 31)", "restart Windows"},
         {"(Windows error 31)", "重新启动 Windows"}},
        {"reports that do not fit",
         Problem(ChannelError{}, true),
         AccessAdvice::BootMode,
         {"its reports do not fit this tool (input 9, output 33 bytes; 65 are needed)", "boot mode", "Z+START"},
         {"输入 9 字节，输出 33 字节，需要 65 字节", "BOOT 模式", "Z+START"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AdviceFor(c.problem), c.advice);
        for (uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
            SCOPED_TRACE(language);
            SetUiLanguageOverride(language);
            const std::string text = AccessHintText(c.problem, fix);
            EXPECT_TRUE(Has(text, c.problem.info.path + " (3f1a:3208)")) << text;
            for (const std::string& part : language == LANG_ZH_CN ? c.chinese : c.english)
                EXPECT_TRUE(Has(text, part)) << "missing \"" << part << "\" in\n" << text;
            const bool udev = c.advice == AccessAdvice::UdevRule;
            EXPECT_EQ(Has(text, "udevadm"), udev) << text;
            EXPECT_EQ(Has(text, "sudo"), udev) << text;
            // Chinese texts are Chinese throughout, the English ones have no Chinese.
            EXPECT_EQ(Has(text, "手柄"), language == LANG_ZH_CN) << text;
        }
        if (c.advice != AccessAdvice::UdevRule) {
            SetUiLanguageOverride(LANG_EN_US);
            EXPECT_TRUE(Has(AccessHintText(c.problem, fix), AccessAdviceLine(c.advice)))
                << "the terminal's advice is not the window's";
        }
    }
}

TEST_F(AccessHintTest, ABrowsersRefusalIsExplainedForTheSystemUnderTheBrowser)
{
    // The browser does not say why it could not open the device: on Linux it
    // is the missing rule (the browser opens the hidraw node itself), with a
    // command that writes the rule (the page's user has no copy of the file);
    // elsewhere another program holds the controller.
    const AccessProblem problem = Problem(ChannelError::FromBrowser("NotAllowedError: Failed to open the device."));
    EXPECT_EQ(ClassifyOpenRefusal(problem.error), OpenRefusal::Other);
    EXPECT_EQ(DescribeChannelError(problem.error), "NotAllowedError: Failed to open the device. (browser)");
    EXPECT_EQ(AdviceFor(problem, BrowserHost::Linux), AccessAdvice::UdevRule);
    EXPECT_EQ(AdviceFor(problem, BrowserHost::Other), AccessAdvice::CloseOtherProgram);

    const AccessFix written = FindAccessFix(UdevRulePlaces{});
    EXPECT_FALSE(written.installedRule);
    EXPECT_EQ(written.command,
              "printf '%s\\n'"
              " 'SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"5750\", TAG+=\"uaccess\"'"
              " 'SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"3f1a\", ATTRS{idProduct}==\"5750\", TAG+=\"uaccess\"'"
              " 'SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"3f1a\", ATTRS{idProduct}==\"3208\", TAG+=\"uaccess\"'"
              " 'SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"3f1a\", ATTRS{idProduct}==\"3109\", TAG+=\"uaccess\"'"
              " | sudo tee /etc/udev/rules.d/70-veltra-update.rules >/dev/null"
              " && sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw");
}

TEST_F(AccessHintTest, AChosenFileWhoseNameCannotBeUsedIsExplainedInTheUsersLanguage)
{
    const std::string shown = "C:\\packages\\pkg\xEF\xBF\xBD.dat"; // U+FFFD where the name is damaged
    SetUiLanguageOverride(LANG_EN_US);
    const std::string english = UnusableFileNameText(shown);
    SetUiLanguageOverride(LANG_ZH_CN);
    const std::string chinese = UnusableFileNameText(shown);
    for (const std::string& text : {english, chinese})
        EXPECT_TRUE(Has(text, "\r\n\r\n" + shown + "\r\n\r\n")) << text;
    EXPECT_TRUE(Has(english, "Rename the file")) << english;
    EXPECT_TRUE(Has(chinese, "请重命名该文件")) << chinese;
}

} // namespace
