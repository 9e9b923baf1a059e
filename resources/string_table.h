// The compiled-in string table: the same 18 texts in Simplified Chinese
// (ids 129..146) and English (ids 238..255), UTF-8, id = block base + index.
#pragma once

#include <cstddef>

constexpr int STRING_TABLE_TEXT_COUNT = 18;
constexpr int STRING_ID_CHINESE_BASE = 129;
constexpr int STRING_ID_ENGLISH_BASE = 238;

// The text stored under id, or nullptr when the table has no such id.
const char* FindStringTableEntry(int id);
