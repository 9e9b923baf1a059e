#include "app/access_hint.h"

#include <filesystem>

#include "app/local_text.h"
#include "core/debug_log.h"

#ifndef VELTRA_BUILD_UDEV_RULE
#define VELTRA_BUILD_UDEV_RULE "packaging/70-veltra-update.rules"
#endif

UdevRulePlaces DefaultUdevRulePlaces()
{
    return {{"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"},
            VELTRA_BUILD_UDEV_RULE};
}

AccessFix FindAccessFix(const UdevRulePlaces& places)
{
    const std::string reload = "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw";
    std::error_code error;
    for (const auto& dir : places.ruleDirs) {
        const auto path = std::filesystem::path(dir) / UDEV_RULE_FILE_NAME;
        if (std::filesystem::exists(path, error))
            return {path.string(), reload};
    }
    const std::string rule = std::filesystem::exists(places.builtRule, error)
                                 ? places.builtRule
                                 : std::string("packaging/") + UDEV_RULE_FILE_NAME;
    return {std::nullopt, "sudo install -m 0644 " + rule + " /etc/udev/rules.d/ && " + reload};
}

std::string AccessHintText(const AccessProblem& problem, const AccessFix& fix)
{
    const char* path = problem.info.path.c_str();
    const unsigned vendor = problem.info.vendorId;
    const unsigned product = problem.info.productId;
    if (UserUiLanguage() == LANG_ZH_CN) {
        return StringPrintf("手柄 %s (%04x:%04x) 已连接，但无法打开：%s。\r\n\r\n"
                            "如果没有其他程序正在使用它，请运行以下命令，让当前用户可以访问手柄：\r\n\r\n%s",
                            path, vendor, product, DescribeChannelError(problem.error).c_str(), fix.command.c_str());
    }
    return StringPrintf("The controller %s (%04x:%04x) is connected but cannot be opened: %s.\r\n\r\n"
                        "Unless another program is using it, run this command to give your user access "
                        "to the controller:\r\n\r\n%s",
                        path, vendor, product, DescribeChannelError(problem.error).c_str(), fix.command.c_str());
}
