// A controller that sits in front of another controller and spoils steps of
// the conversation: at the n-th host report (counted from Arm) it loses the
// report or its answers, delays the answers, replaces them with garbage,
// spoils their code field, goes silent for good, or pulls the cable. Several
// faults can be planned for one run (a late answer, then a lost report, ...),
// each at its own report. It knows nothing of the protocol but where the code
// lies in an answer, so one injector serves both protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "simulator/sim_backend.h"

namespace sim {

// Where an answer carries its code (little-endian, 1 or 2 bytes, counted in
// the 64 payload bytes) and the bits that a spoiled code has flipped.
struct CodeField {
    size_t offset = 0;
    size_t width = 1;
    uint32_t flipMask = 1;
};

enum class InjectedFault {
    None,
    LoseRequest,    // the report never reaches the controller
    LoseAnswers,    // the answers to the report never arrive
    LateAnswers,    // the answers to the report arrive lateMs later than the controller sent them
    GarbageAnswers, // each answer to the report is replaced by pseudo-random bytes
    SpoilCode,      // each answer to the report has its code field flipped
    Silence,        // no answer arrives from this report on
    Unplug,         // the controller takes the report, then the cable goes
};

const char* InjectedFaultName(InjectedFault fault);

class FaultInjector : public Controller {
public:
    struct Plan {
        InjectedFault fault = InjectedFault::None;
        int atReport = 0;    // 1-based, counted from Arm
        uint32_t lateMs = 0; // LateAnswers
        uint32_t seed = 1;   // GarbageAnswers
    };

    FaultInjector(std::shared_ptr<Controller> inner, CodeField code);

    // Starts counting host reports afresh and sets what happens at report plan.atReport.
    void Arm(const Plan& plan);
    // The same for several faults, each at its own report. When two plans name
    // the same report the first one acts; a Silence stays in force from its report on.
    void Arm(const std::vector<Plan>& plans);
    // Host reports seen since the last Arm.
    int ReportsSeen() const;
    // True once every plan has met its report.
    bool Fired() const;

    void OnOutputReport(const uint8_t* report65, DeviceLink& link) override;

private:
    class SpoilingLink;

    // The plan that acts on report (nullptr: none). Called with m_Mutex held.
    const Plan* PlanFor(int report) const;

    const std::shared_ptr<Controller> m_Inner;
    const CodeField m_Code;
    mutable std::mutex m_Mutex;
    std::vector<Plan> m_Plans;
    std::vector<bool> m_Fired; // per plan
    int m_Reports = 0;
    bool m_Unplugged = false;
};

} // namespace sim
