// Packet protocol: the host announces the image and the controller asks for
// each piece. Frames: 0, type, 16-bit body length, body.
#pragma once

#include <cstdint>

#include "device/chid.h"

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

constexpr int FIRMWARE_DATA_PIECE = 32;   // image bytes per data request
constexpr int REPORT_FRAME_PIECE = 39;    // frame bytes per output report
constexpr int FIRMWARE_INFO_SIZE = 28;
constexpr int FRAME_BUFFER_SIZE = 1024;

// Builds a FIRMWARE_PACKET frame and writes it through the channel:
// one report for commands other than 0, pieces of at most 39 frame bytes for
// SET_FIRMWARE_DATA.
void SendFirmwarePacket(CHid& channel, uint8_t command, const uint8_t* data, int length);
// Writes the control frame 0, type, 1, 0, value as one report; true when written.
bool SendControlMessage(CHid& channel, uint8_t type, uint8_t value);
