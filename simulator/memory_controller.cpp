/*
 * Simulates a controller that serves memory-protocol requests from a sparse map of written bytes
 * and a list of erased ranges. OnOutputReport parses a frame, counts it, looks up a planned fault,
 * lets CarryOut act on the memory, logs the request and sends the answer; a refused request gets
 * no answer at all. The remaining public methods prepare or inspect this state. They take the
 * mutex directly or through another method, while the private helpers expect it to be held
 * already.
 */
#include "simulator/memory_controller.h"

#include "core/version_word.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace sim {

namespace {

// The controller's own view of the protocol, written apart from the host's
// constants so that a wrong value on either side shows up in the tests.
constexpr uint8_t FRAME_TAG = 5;
constexpr uint16_t WRITE_DATA = 2;
constexpr uint16_t WRITE_IMAGE = 3;
constexpr uint16_t ERASE = 4;
constexpr uint16_t READ_MEMORY = 5;
constexpr uint16_t FINISH = 7;
constexpr uint16_t READ_PRODUCT_ID = 8;
constexpr uint32_t MAX_DATA = 46;
constexpr size_t HEADER = 17;
constexpr size_t ANSWER_DATA_OFFSET = 18;
// The request's fields from its data length on, repeated in the answer.
constexpr size_t ANSWER_ECHO_FROM = 5;
// Request bytes 5 to 16 land at answer bytes 6 to 17, ending just before the read data at 18.
constexpr size_t ANSWER_ECHO_OFFSET = 6;

// The controller checks the data with its own table-driven CRC-16 (poly 0xA001
// reflected, start 0xFFFF), independent of the host's bitwise one.
uint16_t ControllerCrc(const uint8_t* data, size_t length)
{
    // Built once, on the first call. Each entry is the register after eight shifts of one byte
    // value, for example table[1] = 0xC0C1.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            uint16_t value = static_cast<uint16_t>(n);
            for (int k = 0; k < 8; ++k)
                value = (value & 1) ? static_cast<uint16_t>((value >> 1) ^ 0xA001) : static_cast<uint16_t>(value >> 1);
            t[n] = value;
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace

void MemoryController::SetProductId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config.productId = id;
}

void MemoryController::SetRepeatsRequest(bool repeats)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Config.repeatsRequest = repeats;
}

// Adds to both vectors because m_FaultFired is indexed like m_Faults. The per-command counts that
// nth is compared with are not restarted here.
void MemoryController::AddFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Faults.push_back(fault);
    m_FaultFired.push_back(false);
}

// The limit applies to the running total, not to requests from now on: with 3 already received, a
// limit of 5 lets two more through and the sixth pulls the cable. A negative value turns it off.
void MemoryController::UnplugAfterRequests(int requests)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_UnplugAfter = requests;
}

void MemoryController::PlugBackIn()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Unplugged = false;
    // The total already exceeds the old limit, so leaving it set would unplug again at the next
    // request.
    m_UnplugAfter = -1;
}

// Bypasses the CRC and erase rules. A poked byte counts as written, so until the next erase a host
// write there can at most repeat its value.
void MemoryController::Poke(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (size_t i = 0; i < bytes.size(); ++i)
        m_Bytes[static_cast<uint32_t>(address + i)] = bytes[i];
}

// Takes no lock, since Poke locks the same non-recursive mutex.
void MemoryController::PokeWord(uint32_t address, uint32_t word)
{
    Poke(address, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                   static_cast<uint8_t>(word >> 24)});
}

std::vector<MemoryController::Request> MemoryController::Requests() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
}

// first is an index into the whole log, not among the matches. The log size noted before a step
// therefore selects just the requests that came later.
std::vector<MemoryController::Request> MemoryController::RequestsOf(uint16_t command, size_t first) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<Request> found;
    for (size_t i = first; i < m_Requests.size(); ++i) {
        if (m_Requests[i].command == command)
            found.push_back(m_Requests[i]);
    }
    return found;
}

std::vector<MemoryController::Fault> MemoryController::UnfiredFaults() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<Fault> unfired;
    for (size_t i = 0; i < m_Faults.size(); ++i) {
        if (!m_FaultFired[i])
            unfired.push_back(m_Faults[i]);
    }
    return unfired;
}

std::vector<uint8_t> MemoryController::Memory(uint32_t address, uint32_t count) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = ByteAt(address + i);
    return bytes;
}

// Leaves the locking to Memory, as a second lock on the mutex would not be allowed.
uint32_t MemoryController::Word(uint32_t address) const
{
    const std::vector<uint8_t> bytes = Memory(address, 4);
    return LoadLe32(bytes.data());
}

bool MemoryController::IsErased(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ErasedAt(address);
}

// An address without an entry reads as 0xFF, whether it was erased or never touched.
uint8_t MemoryController::ByteAt(uint32_t address) const
{
    const auto it = m_Bytes.find(address);
    return it == m_Bytes.end() ? 0xFF : it->second;
}

bool MemoryController::InErasedRange(uint32_t address) const
{
    return std::any_of(m_Erased.begin(), m_Erased.end(),
                       [address](const ErasedRange& range) { return address >= range.begin && address < range.end; });
}

// Tells an erased byte from one that merely reads 0xFF: it must lie in an erased range and have no
// stored value since.
bool MemoryController::ErasedAt(uint32_t address) const
{
    return InErasedRange(address) && m_Bytes.find(address) == m_Bytes.end();
}

// The first matching fault in the order of adding wins, and only that one is marked as fired. An
// nth of 0 matches each occurrence of the command.
std::optional<MemoryController::Fault> MemoryController::FaultFor(uint16_t command, int occurrence)
{
    for (size_t i = 0; i < m_Faults.size(); ++i) {
        const Fault& fault = m_Faults[i];
        if (fault.command == command && (fault.nth == 0 || fault.nth == occurrence)) {
            m_FaultFired[i] = true;
            return fault;
        }
    }
    return std::nullopt;
}

// Fills in only the data part of the answer; the caller writes the header. False means the request
// is refused and stays unanswered.
bool MemoryController::CarryOut(Request& request, Payload& answer)
{
    switch (request.command) {
    case ERASE: {
        // 64-bit arithmetic keeps a region at the top of the address space from wrapping:
        // 0xFFFFFFF0 + 0x20 gives 0x100000010, and the stored bytes from begin to the end of the
        // map are removed.
        const uint64_t begin = request.address;
        const uint64_t end = begin + request.regionSize;
        m_Bytes.erase(m_Bytes.lower_bound(request.address),
                      end > UINT32_MAX ? m_Bytes.end() : m_Bytes.lower_bound(static_cast<uint32_t>(end)));
        m_Erased.push_back({begin, end});
        return true;
    }
    case WRITE_DATA:
    case WRITE_IMAGE: {
        // A write without data must carry 0xFFFF, the CRC of no bytes.
        if (ControllerCrc(request.data.data(), request.data.size()) != request.crc)
            return false;
        // A byte takes a value only once per erase; writing the value it already
        // took again (a piece sent twice) changes nothing and is accepted.
        for (size_t i = 0; i < request.data.size(); ++i) {
            const uint32_t address = static_cast<uint32_t>(request.address + i);
            const bool writable = ErasedAt(address) || (InErasedRange(address) && ByteAt(address) == request.data[i]);
            if (!writable)
                return false;
        }
        // Stores only after the loop above has accepted each byte, so a refused write leaves the
        // memory unchanged.
        for (size_t i = 0; i < request.data.size(); ++i)
            m_Bytes[static_cast<uint32_t>(request.address + i)] = request.data[i];
        return true;
    }
    case READ_MEMORY: {
        // The cap fits the payload exactly: 18 + 46 = 64 bytes.
        const uint32_t count = std::min<uint32_t>(request.dataLength, MAX_DATA);
        for (uint32_t i = 0; i < count; ++i)
            answer[ANSWER_DATA_OFFSET + i] = ByteAt(request.address + i);
        return true;
    }
    case READ_PRODUCT_ID: {
        uint8_t id[4];
        for (int i = 0; i < 4; ++i)
            id[i] = static_cast<uint8_t>(m_Config.productId >> (8 * i));
        // The id goes out lowest byte first: 0x3009 becomes 09 30 00 00, and a request for 2 bytes
        // gets 09 30.
        const uint32_t count = std::min<uint32_t>(request.dataLength, 4);
        std::copy(id, id + count, answer.begin() + ANSWER_DATA_OFFSET);
        return true;
    }
    case FINISH:
        return true;
    default:
        return false;
    }
}

void MemoryController::OnOutputReport(const uint8_t* report65, DeviceLink& link)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Unplugged)
        return;
    // Skips the byte in front of the 64-byte payload, so the offsets below are those of the frame.
    const uint8_t* frame = report65 + 1;
    if (frame[0] != FRAME_TAG)
        return; // not a memory-protocol frame

    Request request;
    request.command = LoadLe16(frame + 1);
    request.dataLength = LoadLe16(frame + 5);
    request.crc = LoadLe16(frame + 7);
    request.regionSize = LoadLe32(frame + 9);
    request.address = LoadLe32(frame + 13);
    request.timeMs = link.NowMs();
    if (request.command == WRITE_DATA || request.command == WRITE_IMAGE) {
        // The length field tells where the data ends; later report bytes are stale.
        const size_t length = std::min<size_t>(request.dataLength, 64 - HEADER);
        request.data.assign(frame + HEADER, frame + HEADER + length);
    }

    ++m_RequestCount;
    // The request that crosses the limit is logged but neither carried out nor counted under its
    // command.
    if (m_UnplugAfter >= 0 && m_RequestCount > m_UnplugAfter) {
        m_Unplugged = true;
        m_Requests.push_back(request);
        link.Unplug();
        return;
    }

    // Incremented before the lookup, so nth 1 means the first request of this command. Lost
    // requests count too.
    const int occurrence = ++m_CommandCounts[request.command];
    const std::optional<Fault> fault = FaultFor(request.command, occurrence);
    if (fault && fault->kind == FaultKind::Lose) {
        // A frame damaged on the wire fails the controller's checks: it is
        // neither carried out nor answered.
        m_Requests.push_back(request);
        return;
    }
    Payload answer{};
    // Runs before the answer faults below, so a write takes effect even when its answer is
    // dropped. The host can then send the same piece again and have it accepted.
    request.accepted = CarryOut(request, answer);
    m_Requests.push_back(request);
    if (!request.accepted)
        return;

    answer[0] = 0;
    answer[1] = FRAME_TAG;
    answer[2] = 0;
    answer[3] = 0;
    answer[4] = static_cast<uint8_t>(request.command);
    answer[5] = static_cast<uint8_t>(request.command >> 8);
    // Without the repeat, answer bytes 6 to 17 stay zero.
    if (m_Config.repeatsRequest)
        std::copy(frame + ANSWER_ECHO_FROM, frame + HEADER, answer.begin() + ANSWER_ECHO_OFFSET);
    uint32_t delay = m_Config.answerDelayMs;
    if (fault) {
        switch (fault->kind) {
        case FaultKind::Drop:
        // Lose has already returned above; the label only completes the switch.
        case FaultKind::Lose:
            return;
        case FaultKind::Late:
            delay += fault->delayMs;
            break;
        case FaultKind::WrongCommand:
            answer[4] = static_cast<uint8_t>(request.command ^ 1); // 3 -> 2, 5 -> 4, ...
            break;
        case FaultKind::BadStatus:
            // A nonzero word at offset 2 makes the host's Acknowledges return false.
            answer[2] = 1;
            break;
        }
    }
    link.SendReport(answer, delay);
}

} // namespace sim
