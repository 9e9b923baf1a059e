#include "resources/string_table.h"

namespace {

// Index order; every index keeps its id even where no screen shows the text.
constexpr const char* kChineseTexts[STRING_TABLE_TEXT_COUNT] = {
    /*  0 */ "搜索",
    /*  1 */ "更新",
    /*  2 */ "正在更新固件,是否立即停止？",
    /*  3 */ "文件类型中显示的内容",
    /*  4 */ "升级成功。",
    /*  5 */ "升级新固件",
    /*  6 */ "Veltra Update v2.80",
    /*  7 */ "固件更新失败",
    /*  8 */ "正在搜索蓝牙设备",
    /*  9 */ "警告",
    /* 10 */ "打开蓝牙设备错误",
    /* 11 */ "固件更新失败,请将手柄工作在 BOOT 模式",
    /* 12 */ "USB 升级",
    /* 13 */ "请升级到最新版本",
    /* 14 */ "1. 按住 Z+START 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。",
    /* 15 */ "当前版本为",
    /* 16 */ "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again",
    /* 17 */ "固件不匹配！",
};

// Index 13 repeats the instructions of index 14 in this block.
constexpr const char* kEnglishTexts[STRING_TABLE_TEXT_COUNT] = {
    /*  0 */ "Search",
    /*  1 */ "Update",
    /*  2 */ "The new firmware is updating,and it is turned off",
    /*  3 */ "File type",
    /*  4 */ "Firmware upgraded!",
    /*  5 */ "New firmware",
    /*  6 */ "Veltra Update v2.80",
    /*  7 */ "Firmware update failure",
    /*  8 */ "Searching for Bluetooth devices",
    /*  9 */ "warning",
    /* 10 */ "Open bluetooth error",
    /* 11 */ "Firmware update failure, please handle work in BOOT mode",
    /* 12 */ "USB Update",
    /* 13 */ "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n2. Connect to PC via USB cable.\r\n\r\n3. Click \"USB Update\" button and select firmware     file.",
    /* 14 */ "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n2. Connect to PC via USB cable.\r\n\r\n3. Click \"USB Update\" button and select firmware     file.",
    /* 15 */ "and current is",
    /* 16 */ "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again",
    /* 17 */ "The Firmware not recognized!",
};

} // namespace

const char* FindStringTableEntry(int id)
{
    if (id >= STRING_ID_CHINESE_BASE && id < STRING_ID_CHINESE_BASE + STRING_TABLE_TEXT_COUNT)
        return kChineseTexts[id - STRING_ID_CHINESE_BASE];
    if (id >= STRING_ID_ENGLISH_BASE && id < STRING_ID_ENGLISH_BASE + STRING_TABLE_TEXT_COUNT)
        return kEnglishTexts[id - STRING_ID_ENGLISH_BASE];
    return nullptr;
}
