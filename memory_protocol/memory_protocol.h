// Memory protocol: the host reads, erases and writes controller memory with
// request frames, each answered by one acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t MEMORY_FRAME_TAG = 5;
constexpr uint32_t MEMORY_MAX_DATA = 46;
constexpr uint32_t MEMORY_FRAME_HEADER = 17;

constexpr uint16_t CMD_WRITE_DATA = 2;
constexpr uint16_t CMD_WRITE_IMAGE = 3;
constexpr uint16_t CMD_ERASE = 4;
constexpr uint16_t CMD_READ_MEMORY = 5;
constexpr uint16_t CMD_FINISH = 7;
constexpr uint16_t CMD_READ_PRODUCT_ID = 8;

// Memory map (image base, version slot) by the product id the controller reports.
constexpr uint32_t MEMORY_MAP_DEFAULT_IMAGE_BASE = 0x08014000; // no product id read
constexpr uint32_t MEMORY_MAP_DEFAULT_VERSION_SLOT = 0x08014034;
constexpr uint32_t PRODUCT_ID_3009 = 0x3009;
constexpr uint32_t MEMORY_MAP_3009_IMAGE_BASE = 0x08003400;
constexpr uint32_t MEMORY_MAP_3009_VERSION_SLOT = 0x08003434;
constexpr uint32_t MEMORY_MAP_OTHER_IMAGE_BASE = 0x01018000;
constexpr uint32_t MEMORY_MAP_OTHER_VERSION_SLOT = 0x01017040;
constexpr uint32_t SECOND_IMAGE_ADDRESS = 0x40000000;
constexpr uint32_t VERSION_SLOT_ERASE_SIZE = 32;

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final xor); 0xFFFF for no bytes.
uint16_t CalcCrc16(const uint8_t* data, size_t length);
