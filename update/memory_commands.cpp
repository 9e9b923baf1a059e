/*
 * Sends the memory protocol's commands as single reports and waits for the controller's
 * acknowledgement. Reads resend their request after a failed read, while erase, write and finish
 * go out once and leave any resend to the caller. Every exchange reads into the channel's one
 * input buffer, so commands must run one after another.
 */
#include <algorithm>
#include <cstring>

#include "core/version_word.h"
#include "protocol/memory_protocol.h"
#include "update/memory_engine.h"

namespace {

constexpr uint32_t ERASE_FIRST_WAIT_MS = 1000;
constexpr uint32_t FINISH_FIRST_WAIT_MS = 1;
constexpr uint32_t MISS_WAIT_MS = 500;
constexpr int READ_COMMAND_READS = 5;
constexpr int ACK_READS = 20;

} // namespace

int MemoryEngine::SendMemoryCommand(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data,
                                    uint32_t length, bool withCrc)
{
    uint8_t frame[64];
    const size_t count = MemoryCommandFrame::Make(command, address, regionSize, data, length, withCrc).Encode(frame);
    // The callers here ignore this result: a send that failed shows up as a missing
    // acknowledgement.
    return m_Hid.WriteReport(frame, static_cast<uint8_t>(count));
}

// The read result is tested first, so the buffer is judged only after a read that filled it. The
// match is on the command alone, so a late answer to an earlier request of the same command also
// passes.
bool MemoryEngine::IsMemoryAck(uint32_t readResult, uint16_t command)
{
    return readResult == WAIT_OBJECT_0 && MemoryResponse::Acknowledges(m_Hid.m_byInputReport, command);
}

namespace {

// A read command: one request, up to five reads. A failed read sends the
// request again; a report that is not the acknowledgement only costs a read.
int ReadCommand(MemoryEngine& engine, uint16_t command, uint8_t* dest, uint32_t length, uint32_t address)
{
    engine.SendMemoryCommand(command, address, length, nullptr, length, false);
    for (int read = 0; read < READ_COMMAND_READS && !engine.m_Ui.IsClosing(); ++read) {
        const uint32_t result = engine.m_Hid.ReadReport(engine.m_Hid.m_byInputReport, 64);
        if (engine.IsMemoryAck(result, command)) {
            // dest is written only here, so it keeps its old bytes when the result is 0. At most
            // MEMORY_MAX_DATA bytes are copied, even for a larger length.
            std::memcpy(dest, engine.m_Hid.m_byInputReport + MemoryResponse::DATA_OFFSET,
                        std::min(length, MEMORY_MAX_DATA));
            return 1;
        }
        if (result != WAIT_OBJECT_0)
            engine.SendMemoryCommand(command, address, length, nullptr, length, false);
    }
    return 0;
}

// Up to twenty reads for the acknowledgement of command, with a wait before
// the first and after every miss (no waits when both are 0).
int AwaitAck(MemoryEngine& engine, uint16_t command, uint32_t firstWaitMs, uint32_t missWaitMs)
{
    // A closing window ends the waits at once: the command then counts as
    // unanswered, as after an unplug.
    Clock& clock = engine.m_Clock;
    if (firstWaitMs && !clock.SleepUnlessWoken(firstWaitMs, engine.m_Ui.Wake()))
        return 0;
    for (int read = 0; read < ACK_READS && !engine.m_Ui.IsClosing(); ++read) {
        if (engine.IsMemoryAck(engine.m_Hid.ReadReport(engine.m_Hid.m_byInputReport, 64), command))
            return 1;
        // The wait follows the last miss too: an erase never acknowledged sleeps 1000 + 20 * 500 =
        // 11000 ms, besides the time its reads take.
        if (missWaitMs && !clock.SleepUnlessWoken(missWaitMs, engine.m_Ui.Wake()))
            return 0;
    }
    return 0;
}

} // namespace

int MemoryEngine::ReadDeviceMemory(uint8_t* dest, uint32_t length, uint32_t address)
{
    return ReadCommand(*this, CMD_READ_MEMORY, dest, length, address);
}

int MemoryEngine::ReadProductId(uint8_t* dest, uint32_t length)
{
    return ReadCommand(*this, CMD_READ_PRODUCT_ID, dest, length, 0);
}

int MemoryEngine::EraseDeviceMemory(uint32_t address, uint32_t size)
{
    SendMemoryCommand(CMD_ERASE, address, size, nullptr, 0, false);
    return AwaitAck(*this, CMD_ERASE, ERASE_FIRST_WAIT_MS, MISS_WAIT_MS);
}

int MemoryEngine::WriteDeviceMemory(const uint8_t* data, uint32_t address, uint32_t length, uint32_t regionSize,
                                    bool imagePiece)
{
    // Separate commands keep the acknowledgement of an image piece from passing for that of a data
    // write such as the version word.
    const uint16_t command = imagePiece ? CMD_WRITE_IMAGE : CMD_WRITE_DATA;
    SendMemoryCommand(command, address, regionSize, data, length, true);
    // No sleeps here: up to twenty reads follow each other directly, which keeps a long run of
    // pieces fast.
    return AwaitAck(*this, command, 0, 0);
}

int MemoryEngine::SendFinish()
{
    SendMemoryCommand(CMD_FINISH, 0, 0, nullptr, 0, false);
    return AwaitAck(*this, CMD_FINISH, FINISH_FIRST_WAIT_MS, MISS_WAIT_MS);
}

int MemoryEngine::SendFinishOnce()
{
    SendMemoryCommand(CMD_FINISH, 0, 0, nullptr, 0, false);
    // One read decides: a timeout or any other report gives 0, with no further wait.
    return IsMemoryAck(m_Hid.ReadReport(m_Hid.m_byInputReport, 64), CMD_FINISH) ? 1 : 0;
}

int MemoryEngine::WriteVersionWord(uint32_t versionSlot, uint32_t versionWord)
{
    // Without an acknowledged erase the word is not sent.
    if (!EraseDeviceMemory(versionSlot, VERSION_SLOT_ERASE_SIZE))
        return 0;
    uint8_t bytes[4];
    StoreLe32(bytes, versionWord);
    return WriteDeviceMemory(bytes, versionSlot, sizeof bytes, sizeof bytes, false);
}
