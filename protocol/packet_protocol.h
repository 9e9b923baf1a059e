// Packet protocol: the host announces the image and the controller asks for
// each piece. Frames: 0, type, 16-bit body length, body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

constexpr uint8_t FIRMWARE_PACKET = 22;
constexpr uint8_t DEVICE_IDENTIFICATION = 25;
constexpr uint8_t UPDATE_START = 26;
constexpr uint8_t RECEIVE_TIMEOUT = 29;

// Commands (host to controller, byte 4 of a FIRMWARE_PACKET frame).
constexpr uint8_t SET_FIRMWARE_DATA = 0;
constexpr uint8_t SET_FIRMWARE_INFO = 1;
constexpr uint8_t SET_FIRMWARE_END = 2;
constexpr uint8_t GET_FIRMWARE_VERSION = 4;

// Reply codes (controller to host).
constexpr uint8_t FIRMWARE_VERSION = 4;
constexpr uint8_t FIRMWARE_DATA_REQUEST = 20;
constexpr uint8_t FIRMWARE_FAILURE_21 = 21;
constexpr uint8_t FIRMWARE_FAILURE_24 = 24;

constexpr int FIRMWARE_DATA_PIECE = 32; // image bytes per data request
constexpr int REPORT_FRAME_PIECE = 39;  // frame bytes per output report
constexpr int FIRMWARE_INFO_SIZE = 28;
constexpr int FRAME_BUFFER_SIZE = 1024;

// The FIRMWARE_PACKET frame of a command: 0, 22, the 16-bit body length, the
// command, then (with data) the 16-bit data length and the data. Nothing
// when it cannot be built whole: a cut frame would reach the controller as
// different data (more than the frame buffer holds, or data promised and
// none given). A length of 0 or less is the short form without data.
std::optional<std::vector<uint8_t>> EncodeFirmwarePacket(uint8_t command, const uint8_t* data, int length);

// The report bodies that carry a frame: each a count byte and up to piece
// frame bytes. SET_FIRMWARE_DATA travels in pieces of 39 frame bytes; every
// other command in one report, which it must fit (nothing otherwise).
std::vector<std::vector<uint8_t>> SplitIntoReports(const std::vector<uint8_t>& frame, uint8_t command);

// The body of a control report: 5, 0, type, 1, 0, value.
std::array<uint8_t, 6> EncodeControlMessage(uint8_t type, uint8_t value);

// The 28 bytes of SET_FIRMWARE_INFO: version word, address and size, then zeros.
std::array<uint8_t, FIRMWARE_INFO_SIZE> EncodeFirmwareInfo(uint32_t versionWord, uint32_t address, uint32_t size);

// The controller's identification (the body of a type-25 frame, frame byte 4 on).
struct DeviceIdentification {
    uint32_t Serial[6] = {};
    uint8_t FirmwareType = 0;
    uint8_t HardwareRevision = 0;
    uint16_t ProductCode = 0;
    static DeviceIdentification Decode(const uint8_t* body);
};

// The version word of a FIRMWARE_VERSION reply (body bytes 3..6).
uint32_t DecodeFirmwareVersion(const uint8_t* body);

// Frame byte 4 on: where the body of a received frame begins.
constexpr int FRAME_BODY_OFFSET = 4;
