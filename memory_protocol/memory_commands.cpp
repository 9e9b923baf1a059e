/*
 * Builds the memory protocol's request frames, sends them as HID reports and checks the answers.
 * Reads go through ReadCommand, which repeats its request after a failed read, while erase, write
 * and finish send theirs once and then only listen. Answers land in the dialog's one input report
 * buffer, so each has to be checked, and its data copied out, before the next read. The commands
 * return 1 when acknowledged and 0 when not.
 */
#include <algorithm>
#include <cstring>

#include "app/update_dlg.h"
#include "core/version_word.h"
#include "memory_protocol/memory_protocol.h"

namespace {

constexpr uint32_t ERASE_FIRST_WAIT_MS = 1000;
constexpr uint32_t FINISH_FIRST_WAIT_MS = 1;
constexpr uint32_t MISS_WAIT_MS = 500;
constexpr int READ_COMMAND_READS = 5;
constexpr int ACK_READS = 20;

} // namespace

uint16_t CalcCrc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Data bits enter lowest first, and the polynomial is applied only where the CRC's low
            // bit differs from the data bit. The single byte 0xFF matches the initial ones eight
            // times and gives 0x00FF; the byte 0x00 gives 0x40BF.
            if ((crc ^ byte) & 1)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<uint16_t>(crc >> 1);
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

// The length goes into the frame even without data, which is how a read says how many bytes it
// wants. Anything above 46 is cut without notice, so a caller has to split longer data itself. The
// largest frame is 17 + 46 = 63 bytes and fits the 64-byte buffer.
int CUpdateDlg::SendMemoryCommand(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data,
                                  uint32_t length, bool withCrc)
{
    uint8_t frame[64] = {};
    const uint32_t clipped = std::min(length, MEMORY_MAX_DATA);
    frame[0] = MEMORY_FRAME_TAG;
    StoreLe16(frame + 1, command);
    StoreLe16(frame + 3, 0);
    StoreLe16(frame + 5, static_cast<uint16_t>(clipped));
    // Without data bytes the CRC covers nothing (0xFFFF).
    const uint16_t crc = withCrc ? CalcCrc16(data, data ? clipped : 0) : 0;
    StoreLe16(frame + 7, crc);
    StoreLe32(frame + 9, regionSize);
    StoreLe32(frame + 13, address);
    uint32_t count = MEMORY_FRAME_HEADER;
    if (data) {
        std::memcpy(frame + MEMORY_FRAME_HEADER, data, clipped);
        count += clipped;
    }
    return m_Hid.WriteReport(frame, static_cast<uint8_t>(count));
}

// An answer begins with a zero byte, so its fields sit one byte later than in a request, and its
// zero word comes before the command instead of after it. Comparing the command keeps a late
// answer to another command from counting.
bool CUpdateDlg::IsMemoryAck(uint32_t readResult, uint16_t command)
{
    const uint8_t* answer = m_Hid.m_byInputReport;
    return readResult == WAIT_OBJECT_0 && answer[0] == 0 && answer[1] == MEMORY_FRAME_TAG && LoadLe16(answer + 2) == 0 &&
           LoadLe16(answer + 4) == command;
}

namespace {

// A read command: one request, up to five reads. A failed read sends the
// request again; a report that is not the acknowledgement only costs a read.
int ReadCommand(CUpdateDlg& dlg, uint16_t command, uint8_t* dest, uint32_t length, uint32_t address)
{
    dlg.SendMemoryCommand(command, address, length, nullptr, length, false);
    for (int read = 0; read < READ_COMMAND_READS && !dlg.IsClosing(); ++read) {
        const uint32_t result = dlg.m_Hid.ReadReport(dlg.m_Hid.m_byInputReport, 64);
        if (dlg.IsMemoryAck(result, command)) {
            // The data follows the leading zero byte and the 17 header bytes; 18 + 46 ends exactly
            // at the 64 bytes of the report.
            std::memcpy(dest, dlg.m_Hid.m_byInputReport + 18, std::min(length, MEMORY_MAX_DATA));
            return 1;
        }
        if (result != WAIT_OBJECT_0)
            dlg.SendMemoryCommand(command, address, length, nullptr, length, false);
    }
    return 0;
}

// Up to twenty reads for the acknowledgement of command, with a wait before
// the first and after every miss (no waits when both are 0).
int AwaitAck(CUpdateDlg& dlg, uint16_t command, uint32_t firstWaitMs, uint32_t missWaitMs)
{
    // A closing window ends the waits at once: the command then counts as
    // unanswered, as after an unplug.
    Clock& clock = dlg.GetClock();
    if (firstWaitMs && !clock.SleepUnlessWoken(firstWaitMs, dlg.Wake()))
        return 0;
    for (int read = 0; read < ACK_READS && !dlg.IsClosing(); ++read) {
        if (dlg.IsMemoryAck(dlg.m_Hid.ReadReport(dlg.m_Hid.m_byInputReport, 64), command))
            return 1;
        // The wait also follows the last miss, so an unanswered erase takes 1000 + 20 * 500 ms, 11
        // seconds, plus the reads themselves.
        if (missWaitMs && !clock.SleepUnlessWoken(missWaitMs, dlg.Wake()))
            return 0;
    }
    return 0;
}

} // namespace

int CUpdateDlg::ReadDeviceMemory(uint8_t* dest, uint32_t length, uint32_t address)
{
    return ReadCommand(*this, CMD_READ_MEMORY, dest, length, address);
}

int CUpdateDlg::ReadProductId(uint8_t* dest, uint32_t length)
{
    return ReadCommand(*this, CMD_READ_PRODUCT_ID, dest, length, 0);
}

int CUpdateDlg::EraseDeviceMemory(uint32_t address, uint32_t size)
{
    SendMemoryCommand(CMD_ERASE, address, size, nullptr, 0, false);
    return AwaitAck(*this, CMD_ERASE, ERASE_FIRST_WAIT_MS, MISS_WAIT_MS);
}

// No waits are added here, since they would recur for each piece: an image of 5000 bytes needs 109
// writes.
int CUpdateDlg::WriteDeviceMemory(const uint8_t* data, uint32_t address, uint32_t length, uint32_t regionSize,
                                  bool imagePiece)
{
    const uint16_t command = imagePiece ? CMD_WRITE_IMAGE : CMD_WRITE_DATA;
    SendMemoryCommand(command, address, regionSize, data, length, true);
    return AwaitAck(*this, command, 0, 0);
}

int CUpdateDlg::SendFinish()
{
    SendMemoryCommand(CMD_FINISH, 0, 0, nullptr, 0, false);
    return AwaitAck(*this, CMD_FINISH, FINISH_FIRST_WAIT_MS, MISS_WAIT_MS);
}

// A single read decides, so a silent controller costs one read instead of SendFinish's twenty with
// their waits.
int CUpdateDlg::SendFinishOnce()
{
    SendMemoryCommand(CMD_FINISH, 0, 0, nullptr, 0, false);
    return IsMemoryAck(m_Hid.ReadReport(m_Hid.m_byInputReport, 64), CMD_FINISH) ? 1 : 0;
}

// The write goes out only after the erase was acknowledged. When the write then fails, the result
// is 0 although the erase has already been done.
int CUpdateDlg::WriteVersionWord(uint32_t versionSlot, uint32_t versionWord)
{
    if (!EraseDeviceMemory(versionSlot, VERSION_SLOT_ERASE_SIZE))
        return 0;
    uint8_t bytes[4];
    StoreLe32(bytes, versionWord);
    return WriteDeviceMemory(bytes, versionSlot, sizeof bytes, sizeof bytes, false);
}
