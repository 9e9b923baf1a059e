/*
 * Turns a controller that cannot be used into words for the user, and into a shell command that
 * gives access on Linux. AdviceFor reduces the problem to one AccessAdvice value, AdviceText words
 * that value, and AccessHintText puts a sentence about the cause in front of it. FindAccessFix
 * stands apart from this chain: it looks for the udev rule on disk and builds the command, which
 * the caller then passes in as fix.
 */
#include "app/access_hint.h"

#include <filesystem>

#include "app/local_text.h"
#include "core/debug_log.h"

#ifndef VELTRA_BUILD_UDEV_RULE
// Used when the build does not define its own path; being relative, it is looked up from the
// working directory.
#define VELTRA_BUILD_UDEV_RULE "packaging/70-veltra-update.rules"
#endif

UdevRulePlaces DefaultUdevRulePlaces()
{
    // The order matters: FindAccessFix reports the first folder that holds the rule, so a copy in
    // /etc is named before a packaged one.
    return {{"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"},
            VELTRA_BUILD_UDEV_RULE};
}

namespace {

// A command that writes the rule (one line per accepted controller, as the
// rule file of the build holds them), for a user who has no copy of the file.
std::string WriteRuleCommand()
{
    std::string lines;
    for (const AcceptedDevice& device : AcceptedDevices()) {
        // Each rule is one single-quoted shell word, so its double quotes reach the file
        // unchanged. The ids are padded to four lower-case hex digits, the form sysfs shows and
        // udev compares as text: 0x12 is written as 0012.
        lines += StringPrintf(" 'SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", "
                              "TAG+=\"uaccess\"'",
                              static_cast<unsigned>(device.vendorId), static_cast<unsigned>(device.productId));
    }
    // The shell's printf repeats its format for each argument, which puts every rule on a line of
    // its own. The file is written by tee under sudo because a plain redirection would be opened
    // by the user's shell, without root's rights.
    return "printf '%s\\n'" + lines + " | sudo tee /etc/udev/rules.d/" + UDEV_RULE_FILE_NAME + " >/dev/null";
}

} // namespace

AccessFix FindAccessFix(const UdevRulePlaces& places)
{
    // Reloading alone leaves nodes that already exist as they are; the trigger makes udev apply
    // the new rules to them. The && chain stops at the first step that fails.
    const std::string reload = "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";
    if (places.ruleDirs.empty() && places.builtRule.empty())
        return {std::nullopt, WriteRuleCommand() + " && " + reload};
    // With an error code, exists() answers false for a folder that cannot be read instead of
    // throwing, so the search goes on to the next one.
    std::error_code error;
    for (const auto& dir : places.ruleDirs) {
        const auto path = std::filesystem::path(dir) / UDEV_RULE_FILE_NAME;
        if (std::filesystem::exists(path, error))
            return {path.string(), reload};
    }
    // Without the built file the command falls back to the packaging folder, for example
    // packaging/70-veltra-update.rules, a path that holds from the top of the source tree.
    const std::string rule = std::filesystem::exists(places.builtRule, error)
                                 ? places.builtRule
                                 : std::string("packaging/") + UDEV_RULE_FILE_NAME;
    return {std::nullopt, "sudo install -m 0644 " + rule + " /etc/udev/rules.d/ && " + reload};
}

// The tests run from the most specific cause to the least. A Windows AccessDenied gives
// WindowsAccessDenied, while the same refusal from another system gives UdevRule.
AccessAdvice AdviceFor(const AccessProblem& problem, BrowserHost host)
{
    // Reports that do not fit decide the advice whatever the error says, since gaining access
    // would not change their lengths.
    if (problem.unfitReports)
        return AccessAdvice::BootMode;
    // A browser's refusal carries no reason to classify, so the host system alone decides, before
    // ClassifyOpenRefusal is asked.
    if (problem.error.system == ErrorSystem::Browser)
        return host == BrowserHost::Linux ? AccessAdvice::UdevRule : AccessAdvice::CloseOtherProgram;
    const bool windows = problem.error.system == ErrorSystem::Windows;
    switch (ClassifyOpenRefusal(problem.error)) {
    case OpenRefusal::InUse:
        return AccessAdvice::CloseOtherProgram;
    case OpenRefusal::AccessDenied:
        return windows ? AccessAdvice::WindowsAccessDenied : AccessAdvice::UdevRule;
    case OpenRefusal::Gone:
        // No access rule brings back a controller that is not there.
        return windows ? AccessAdvice::Replug : AccessAdvice::PlugInAgain;
    case OpenRefusal::None:
    case OpenRefusal::Other:
        break;
    }
    // Reached for refusals without a known kind: the most general advice of each system.
    return windows ? AccessAdvice::Replug : AccessAdvice::UdevRule;
}

namespace {

// The advice in the user's words; UdevRule has its command to show.
std::string AdviceText(AccessAdvice advice, bool chinese, const AccessFix& fix)
{
    switch (advice) {
    case AccessAdvice::UdevRule:
        return chinese ? "如果没有其他程序正在使用它，请运行以下命令，让当前用户可以访问手柄：\r\n\r\n" + fix.command
                       : "Unless another program is using it, run this command to give your user access to the "
                         "controller:\r\n\r\n" +
                             fix.command;
    case AccessAdvice::CloseOtherProgram:
        return chinese ? "请关闭正在使用它的程序（例如游戏、手柄设置工具或本工具的另一个副本），"
                         "或拔下手柄后重新插入。"
                       : "Close the program that uses it: a game, a controller configuration tool, or a second copy "
                         "of this tool. Or unplug the controller and plug it in again.";
    case AccessAdvice::WindowsAccessDenied:
        return chinese ? "Windows 拒绝了本工具访问手柄。请关闭可能占用它的程序（例如游戏、手柄设置工具或本工具的"
                         "另一个副本），然后拔下手柄并重新插入。如果仍然不行，请以管理员身份运行本工具。"
                       : "Windows did not give this tool access to it. Close the programs that may hold it (a game, "
                         "a controller configuration tool, a second copy of this tool), then unplug the controller "
                         "and plug it in again. If that does not help, run this tool as administrator.";
    case AccessAdvice::Replug:
        return chinese ? "请拔下手柄后重新插入。如果仍然不行，请重新启动 Windows。"
                       : "Unplug the controller and plug it in again. If that does not help, restart Windows.";
    case AccessAdvice::PlugInAgain:
        return chinese ? "手柄已经断开：请重新插入。" : "It is no longer connected: plug it in again.";
    case AccessAdvice::BootMode:
        return chinese ? "手柄可能没有处于 BOOT 模式：请关闭手柄，按住 Z+START 开机，然后重新连接。"
                       : "It may not be in its boot mode: switch it off, hold Z+START while switching it on, and "
                         "connect it again.";
    }
    return {};
}

} // namespace

// Picks the sentence about the cause by advice and not by error code, so that cause and remedy
// cannot contradict each other. The path pointer borrows from problem, which outlives the
// formatting.
std::string AccessHintText(const AccessProblem& problem, const AccessFix& fix, BrowserHost host)
{
    const char* path = problem.info.path.c_str();
    const unsigned vendor = problem.info.vendorId;
    const unsigned product = problem.info.productId;
    const bool chinese = UserUiLanguage() == LANG_ZH_CN;
    const AccessAdvice advice = AdviceFor(problem, host);
    const std::string reason = DescribeChannelError(problem.error);
    std::string what;
    if (advice == AccessAdvice::BootMode) {
        // The system's reason is left out of this sentence: the lengths found are the explanation,
        // and they are shown beside the length needed.
        const unsigned input = problem.info.inputReportLength;
        const unsigned output = problem.info.outputReportLength;
        what = chinese ? StringPrintf("手柄 %s (%04x:%04x) 已连接，但它的报告长度与本工具不符"
                                      "（输入 %u 字节，输出 %u 字节，需要 65 字节）。",
                                      path, vendor, product, input, output)
                       : StringPrintf("The controller %s (%04x:%04x) is connected, but its reports do not fit this "
                                      "tool (input %u, output %u bytes; 65 are needed).",
                                      path, vendor, product, input, output);
    } else if (advice == AccessAdvice::CloseOtherProgram) {
        what = chinese ? StringPrintf("手柄 %s (%04x:%04x) 已连接，但另一个程序正在使用它：%s。", path, vendor, product,
                                      reason.c_str())
                       : StringPrintf("The controller %s (%04x:%04x) is connected, but another program has it "
                                      "open: %s.",
                                      path, vendor, product, reason.c_str());
    } else {
        what = chinese
                   ? StringPrintf("手柄 %s (%04x:%04x) 已连接，但无法打开：%s。", path, vendor, product, reason.c_str())
                   : StringPrintf("The controller %s (%04x:%04x) is connected but cannot be opened: %s.", path, vendor,
                                  product, reason.c_str());
    }
    return what + "\r\n\r\n" + AdviceText(advice, chinese, fix);
}

std::string AccessAdviceLine(AccessAdvice advice)
{
    // The empty fix has no command to show, so UdevRule would end in a colon with nothing after
    // it; callers print that command themselves.
    return AdviceText(advice, false, AccessFix{});
}
