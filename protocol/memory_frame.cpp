/*
 * Turns memory-protocol requests into 64-byte payloads and recognises the answers to them. Make
 * clips the length and computes the CRC, Encode lays the fields out little-endian, and the
 * response checks compare fixed offsets of a received payload. A frame holds only a pointer to its
 * data, so the caller's buffer must stay valid until Encode has run.
 */
#include <algorithm>
#include <cstring>

#include "core/version_word.h"
#include "protocol/memory_protocol.h"

uint16_t CalcCrc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bits of crc and byte decide together, which feeds the data in least
            // significant bit first.
            if ((crc ^ byte) & 1)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<uint16_t>(crc >> 1);
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

MemoryCommandFrame MemoryCommandFrame::Make(uint16_t command, uint32_t address, uint32_t regionSize,
                                            const uint8_t* data, uint32_t length, bool withCrc)
{
    MemoryCommandFrame frame;
    const uint32_t clipped = std::min(length, MEMORY_MAX_DATA);
    frame.Command = command;
    frame.DataLength = static_cast<uint16_t>(clipped);
    // Without data bytes the CRC covers nothing (0xFFFF).
    frame.DataCrc = withCrc ? CalcCrc16(data, data ? clipped : 0) : 0;
    frame.RegionSize = regionSize;
    frame.Address = address;
    frame.Data = data;
    return frame;
}

size_t MemoryCommandFrame::Encode(uint8_t* out64) const
{
    std::memset(out64, 0, 64);
    out64[0] = MEMORY_FRAME_TAG;
    StoreLe16(out64 + 1, Command);
    StoreLe16(out64 + 3, 0);
    StoreLe16(out64 + 5, DataLength);
    StoreLe16(out64 + 7, DataCrc);
    StoreLe32(out64 + 9, RegionSize);
    StoreLe32(out64 + 13, Address);
    size_t count = MEMORY_FRAME_HEADER;
    if (Data) {
        // Make's clip to 46 keeps this copy inside the buffer: 17 header bytes and 46 data bytes
        // fill 63 of 64.
        std::memcpy(out64 + MEMORY_FRAME_HEADER, Data, DataLength);
        count += DataLength;
    }
    return count;
}

bool MemoryResponse::Acknowledges(const uint8_t* body64, uint16_t command)
{
    return body64[0] == 0 && body64[1] == MEMORY_FRAME_TAG && LoadLe16(body64 + 2) == 0 &&
           LoadLe16(body64 + 4) == command;
}

bool MemoryResponse::NamesRead(const uint8_t* body64, uint32_t address, uint32_t length)
{
    return LoadLe16(body64 + ECHO_DATA_LENGTH_OFFSET) == length &&
           LoadLe32(body64 + ECHO_REGION_SIZE_OFFSET) == length && LoadLe32(body64 + ECHO_ADDRESS_OFFSET) == address;
}
