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

// A request as it travels in the payload of one output report: the 17-byte
// header, then the data bytes of the write commands. Fields little-endian.
struct MemoryCommandFrame {
    uint16_t Command = 0;
    uint16_t DataLength = 0; // the caller's length clipped to 46 (reads: the bytes asked for)
    uint16_t DataCrc = 0;    // CalcCrc16 of the data for the write commands, else 0
    uint32_t RegionSize = 0;
    uint32_t Address = 0;
    const uint8_t* Data = nullptr; // DataLength bytes follow the header when set

    // A request: length is clipped to 46; withCrc stores the data's CRC (over
    // no bytes, 0xFFFF, when there are none).
    static MemoryCommandFrame Make(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data,
                                   uint32_t length, bool withCrc);
    // Writes the frame into out (64 bytes, zero-filled first) and returns the
    // count of bytes to send: 17, plus the data bytes when there are any.
    size_t Encode(uint8_t* out64) const;
};

// The controller's answer in the 64 payload bytes of an input report: byte 0
// is 0, byte 1 the tag, the word at 2 is 0 and the word at 4 names the
// command it answers; a read's bytes begin at offset 18.
struct MemoryResponse {
    static constexpr size_t DATA_OFFSET = 18;
    // Bytes 6 to 17 are not part of the acknowledgement. A controller that
    // repeats there the request it answers (data length at 6, CRC at 8,
    // region size at 10, address at 14, each as in the request) names the
    // read an answer belongs to.
    static constexpr size_t ECHO_DATA_LENGTH_OFFSET = 6;
    static constexpr size_t ECHO_REGION_SIZE_OFFSET = 10;
    static constexpr size_t ECHO_ADDRESS_OFFSET = 14;
    // True when body64 acknowledges command.
    static bool Acknowledges(const uint8_t* body64, uint16_t command);
    // True when body64 repeats the request of a read of length bytes (at most
    // 46) at address.
    static bool NamesRead(const uint8_t* body64, uint32_t address, uint32_t length);
};
