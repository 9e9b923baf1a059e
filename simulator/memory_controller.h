// A simulated controller that speaks the memory protocol: it keeps a memory
// (sparse, unwritten bytes read 0xFF), erases regions, takes writes only into
// erased bytes and only with a matching data CRC, reports a configurable
// product id, and acknowledges each request it carried out. Fault knobs make
// it lose requests, lose, delay or spoil answers and pull its own cable.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "simulator/sim_backend.h"

namespace sim {

class MemoryController : public Controller {
public:
    struct Config {
        uint32_t productId = 0x00001234; // answered to CMD_READ_PRODUCT_ID
        uint32_t answerDelayMs = 0;      // every answer becomes readable this late
        // Every answer repeats, in its bytes 6 to 17, the request it answers
        // (data length, CRC, region size, address); else those bytes are 0.
        bool repeatsRequest = true;
    };

    // One request as the controller received it.
    struct Request {
        uint16_t command = 0;
        uint32_t address = 0;
        uint32_t regionSize = 0;
        uint16_t dataLength = 0;   // the frame's data length field
        uint16_t crc = 0;          // the frame's CRC field
        std::vector<uint8_t> data; // write commands: the data bytes carried
        bool accepted = false;     // carried out (a write that landed, a known command)
        uint64_t timeMs = 0;
    };

    enum class FaultKind {
        Drop,         // the request is carried out, its answer is lost
        Lose,         // the request is damaged on its way: not carried out, not answered
        Late,         // the answer becomes readable delayMs later than usual
        WrongCommand, // the answer names a neighbouring command (command ^ 1: 3 -> 2)
        BadStatus,    // the answer's word at offset 2 is 1
    };
    struct Fault {
        uint16_t command = 0;
        int nth = 0; // 1-based among the requests of that command; 0: every one
        FaultKind kind = FaultKind::Drop;
        uint32_t delayMs = 0;
    };

    MemoryController() = default;
    explicit MemoryController(Config config) : m_Config(config) {}

    // ---- configuration (any time) ----
    void SetProductId(uint32_t id);
    void SetRepeatsRequest(bool repeats);
    void AddFault(const Fault& fault);
    void DropAnswer(uint16_t command, int nth) { AddFault({command, nth, FaultKind::Drop, 0}); }
    void DropAllAnswers(uint16_t command) { AddFault({command, 0, FaultKind::Drop, 0}); }
    void LoseRequest(uint16_t command, int nth) { AddFault({command, nth, FaultKind::Lose, 0}); }
    // The answer may come after the host has stopped waiting for it (and sent again).
    void AnswerLate(uint16_t command, int nth, uint32_t delayMs) { AddFault({command, nth, FaultKind::Late, delayMs}); }
    // The first requests are served; request number requests + 1 pulls the cable.
    void UnplugAfterRequests(int requests);
    // Plugged in again after it pulled its cable: it takes requests again (no
    // unplug to come) and keeps its memory, half-written regions included.
    void PlugBackIn();
    // Puts bytes into memory as they are, without erasing (factory content).
    void Poke(uint32_t address, const std::vector<uint8_t>& bytes);
    void PokeWord(uint32_t address, uint32_t word);

    // ---- what happened ----
    std::vector<Request> Requests() const;
    // The requests of command among those from the first-th on (0: all).
    std::vector<Request> RequestsOf(uint16_t command, size_t first = 0) const;
    // The faults added that never acted: their request never came (a test
    // whose fault does not fire tests nothing of that fault).
    std::vector<Fault> UnfiredFaults() const;
    std::vector<uint8_t> Memory(uint32_t address, uint32_t count) const;
    uint32_t Word(uint32_t address) const;
    bool IsErased(uint32_t address) const;

    void OnOutputReport(const uint8_t* report65, DeviceLink& link) override;

private:
    struct ErasedRange {
        uint64_t begin;
        uint64_t end;
    };
    uint8_t ByteAt(uint32_t address) const;
    bool InErasedRange(uint32_t address) const;
    bool ErasedAt(uint32_t address) const;
    // The fault that applies to the occurrence-th request of command, if
    // any; it counts as fired.
    std::optional<Fault> FaultFor(uint16_t command, int occurrence);
    bool CarryOut(Request& request, Payload& answer);

    mutable std::mutex m_Mutex;
    Config m_Config;
    std::vector<Fault> m_Faults;
    std::vector<bool> m_FaultFired; // per fault
    std::vector<Request> m_Requests;
    std::map<uint16_t, int> m_CommandCounts;
    int m_UnplugAfter = -1;
    int m_RequestCount = 0;
    bool m_Unplugged = false;
    // Bytes with a value of their own; any other byte reads 0xFF. A byte is
    // erased when it lies in an erased range and holds no value of its own.
    std::map<uint32_t, uint8_t> m_Bytes;
    std::vector<ErasedRange> m_Erased;
};

} // namespace sim
