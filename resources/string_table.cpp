/*
 * Holds the Chinese and English texts as two parallel arrays and maps a numeric id to one of them.
 * Subtracting the block's base from the id gives the row, so the same row holds the same-named
 * text in either array. Rows are found by position alone: inserting or removing one in the middle
 * shifts the id of each text after it. A new text therefore goes at the end of both arrays, with a
 * new TextId and a larger count.
 */
#include "resources/string_table.h"

// Compares just the last name with the count, here 17 + 1 == 18. The order of the rows has to be
// kept by hand. An extra row does not compile, while an omitted one leaves a null pointer at the
// end of its array.
static_assert(static_cast<int>(TextId::FirmwareNotRecognized) + 1 == STRING_TABLE_TEXT_COUNT,
              "every text has a name, in index order");

namespace {

// Index order (the name of each row is its TextId); every index keeps its id even where no screen shows the text.
constexpr const char* kChineseTexts[STRING_TABLE_TEXT_COUNT] = {
    /*  0 */ "搜索",                                  // Search
    /*  1 */ "更新",                                  // Update
    /*  2 */ "正在更新固件,是否立即停止？",           // StopUpdating
    /*  3 */ "文件类型中显示的内容",                  // FileType
    /*  4 */ "升级成功。",                            // UpdateDone
    /*  5 */ "升级新固件",                            // NewFirmware
    /*  6 */ "Veltra Update v2.80",                   // Caption
    /*  7 */ "固件更新失败",                          // UpdateFailed
    /*  8 */ "正在搜索蓝牙设备",                      // SearchingBluetooth
    /*  9 */ "警告",                                  // Warning
    /* 10 */ "打开蓝牙设备错误",                      // BluetoothOpenError
    /* 11 */ "固件更新失败,请将手柄工作在 BOOT 模式", // NotInBootMode
    /* 12 */ "USB 升级",                              // UsbUpdate
    /* 13 */ "请升级到最新版本",                      // UpdateToNewest
                                                      /* 14 */
    "1. 按住 Z+START 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。", // Instructions
    /* 15 */ "当前版本为", // CurrentVersion
                           /* 16 */
    "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again", // ResetHint
    /* 17 */ "固件不匹配！", // FirmwareNotRecognized
};

// Index 13 repeats the instructions of index 14 in this block.
constexpr const char* kEnglishTexts[STRING_TABLE_TEXT_COUNT] = {
    /*  0 */ "Search",                                                   // Search
    /*  1 */ "Update",                                                   // Update
    /*  2 */ "The new firmware is updating,and it is turned off",        // StopUpdating
    /*  3 */ "File type",                                                // FileType
    /*  4 */ "Firmware upgraded!",                                       // UpdateDone
    /*  5 */ "New firmware",                                             // NewFirmware
    /*  6 */ "Veltra Update v2.80",                                      // Caption
    /*  7 */ "Firmware update failure",                                  // UpdateFailed
    /*  8 */ "Searching for Bluetooth devices",                          // SearchingBluetooth
    /*  9 */ "warning",                                                  // Warning
    /* 10 */ "Open bluetooth error",                                     // BluetoothOpenError
    /* 11 */ "Firmware update failure, please handle work in BOOT mode", // NotInBootMode
    /* 12 */ "USB Update",                                               // UsbUpdate
                                                                         /* 13 */
    "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n2. Connect to PC via USB cable.\r\n\r\n3. Click \"USB Update\" button and select firmware     file.", // UpdateToNewest
    /* 14 */
    "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n2. Connect to PC via USB cable.\r\n\r\n3. Click \"USB Update\" button and select firmware     file.", // Instructions
    /* 15 */ "and current is", // CurrentVersion
                               /* 16 */
    "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again", // ResetHint
    /* 17 */ "The Firmware not recognized!", // FirmwareNotRecognized
};

} // namespace

// Returns a pointer to a string literal, which stays valid for the whole run and must not be
// freed. There is no fallback from one language to the other.
const char* FindStringTableEntry(int id)
{
    // Id 133 gives row 133 - 129 = 4; id 147 is the first one past this block.
    if (id >= STRING_ID_CHINESE_BASE && id < STRING_ID_CHINESE_BASE + STRING_TABLE_TEXT_COUNT)
        return kChineseTexts[id - STRING_ID_CHINESE_BASE];
    // Id 242 also gives row 4, so a Chinese id plus 109 is its English counterpart.
    if (id >= STRING_ID_ENGLISH_BASE && id < STRING_ID_ENGLISH_BASE + STRING_TABLE_TEXT_COUNT)
        return kEnglishTexts[id - STRING_ID_ENGLISH_BASE];
    // Ids below 129, from 147 to 237 and from 256 up end here, so callers must be ready for
    // nullptr.
    return nullptr;
}
