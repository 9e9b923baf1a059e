// The memory protocol over one session's channel: the commands that read,
// erase and write controller memory, the connection that learns the product
// id, memory map and version word, and the flashing run.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "update/update_session.h"
#include "update/update_ui.h"

// Unacknowledged sends of one image piece after which an update gives up.
constexpr int MEMORY_PIECE_MAX_ATTEMPTS = 10;

class MemoryEngine {
public:
    MemoryEngine(UpdateSession& session, Clock& clock, UpdateUi& ui)
        : m_Session(session), m_Hid(session.hid), m_Clock(clock), m_Ui(ui)
    {
    }

    // ---- commands (result 1 for success, 0 for failure) ----
    int SendMemoryCommand(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data, uint32_t length,
                          bool withCrc);
    bool IsMemoryAck(uint32_t readResult, uint16_t command);
    int ReadDeviceMemory(uint8_t* dest, uint32_t length, uint32_t address);
    int ReadProductId(uint8_t* dest, uint32_t length);
    int EraseDeviceMemory(uint32_t address, uint32_t size);
    int WriteDeviceMemory(const uint8_t* data, uint32_t address, uint32_t length, uint32_t regionSize, bool imagePiece);
    int SendFinish();
    int SendFinishOnce();
    int WriteVersionWord(uint32_t versionSlot, uint32_t versionWord);

    // ---- sequences ----
    void ConnectMemoryDevice();
    void MemoryUpdateThread();

    UpdateSession& m_Session;
    CHid& m_Hid;
    Clock& m_Clock;
    UpdateUi& m_Ui;
};
