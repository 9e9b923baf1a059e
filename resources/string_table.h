// The compiled-in string table: the same 18 texts in Simplified Chinese
// (ids 129..146) and English (ids 238..255), UTF-8, id = block base + index.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int STRING_TABLE_TEXT_COUNT = 18;
constexpr int STRING_ID_CHINESE_BASE = 129;
constexpr int STRING_ID_ENGLISH_BASE = 238;

// The texts by name. Each value is the text's index in both blocks of
// string_table.cpp (id = block base + index), where every row names its
// text: the numbers stay, as the ids of the Windows resource do. The ones
// that no screen shows keep their place.
enum class TextId : int32_t {
    Search = 0,                 // shown by nothing
    Update = 1,                 // shown by nothing
    StopUpdating = 2,           // shown by nothing
    FileType = 3,               // the start of the package dialog's filter description
    UpdateDone = 4,             // the done label; the success box of both protocols
    NewFirmware = 5,            // the confirmation: the package's version
    Caption = 6,                // the window title, every box's caption, the removal debug line
    UpdateFailed = 7,           // the failure box
    SearchingBluetooth = 8,     // shown by nothing
    Warning = 9,                // shown by nothing
    BluetoothOpenError = 10,    // shown by nothing
    NotInBootMode = 11,         // a packet controller that is not in its boot mode
    UsbUpdate = 12,             // the button
    UpdateToNewest = 13,        // shown by nothing (the English block repeats Instructions)
    Instructions = 14,          // the info text; a controller without a firmware version
    CurrentVersion = 15,        // the confirmation: the controller's version
    ResetHint = 16,             // shown by nothing
    FirmwareNotRecognized = 17, // shown by nothing
};

// The text stored under id, or nullptr when the table has no such id.
const char* FindStringTableEntry(int id);
