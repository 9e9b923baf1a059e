#include "simulator/fault_injector.h"

#include <utility>

namespace sim {

const char* InjectedFaultName(InjectedFault fault)
{
    switch (fault) {
    case InjectedFault::None:
        return "none";
    case InjectedFault::LoseRequest:
        return "lost request";
    case InjectedFault::LoseAnswers:
        return "lost answer";
    case InjectedFault::LateAnswers:
        return "late";
    case InjectedFault::GarbageAnswers:
        return "garbage";
    case InjectedFault::SpoilCode:
        return "wrong code";
    case InjectedFault::Silence:
        return "silence";
    case InjectedFault::Unplug:
        return "unplug";
    }
    return "?";
}

// The link the wrapped controller answers through while a fault acts on its
// answers; everything else goes straight to the device.
class FaultInjector::SpoilingLink final : public DeviceLink {
public:
    SpoilingLink(DeviceLink& device, const Plan& plan, const CodeField& code, int report)
        : m_Device(device), m_Plan(plan), m_Code(code), m_Noise(plan.seed * 2654435761u + static_cast<uint32_t>(report))
    {
    }

    void SendReport(const Payload& payload, uint32_t delayMs) override
    {
        Payload answer = payload;
        switch (m_Plan.fault) {
        case InjectedFault::LoseRequest:
        case InjectedFault::LoseAnswers:
        case InjectedFault::Silence:
        case InjectedFault::Unplug:
            return;
        case InjectedFault::LateAnswers:
            delayMs += m_Plan.lateMs;
            break;
        case InjectedFault::GarbageAnswers:
            for (uint8_t& byte : answer)
                byte = NextNoise();
            break;
        case InjectedFault::SpoilCode: {
            uint32_t value = 0;
            for (size_t i = 0; i < m_Code.width; ++i)
                value |= static_cast<uint32_t>(answer[m_Code.offset + i]) << (8 * i);
            value ^= m_Code.flipMask;
            for (size_t i = 0; i < m_Code.width; ++i)
                answer[m_Code.offset + i] = static_cast<uint8_t>(value >> (8 * i));
            break;
        }
        case InjectedFault::None:
            break;
        }
        m_Device.SendReport(answer, delayMs);
    }

    void Unplug() override { m_Device.Unplug(); }
    uint64_t NowMs() const override { return m_Device.NowMs(); }

private:
    uint8_t NextNoise()
    {
        // xorshift32: the same garbage for the same seed and report.
        m_Noise ^= m_Noise << 13;
        m_Noise ^= m_Noise >> 17;
        m_Noise ^= m_Noise << 5;
        return static_cast<uint8_t>(m_Noise >> 24);
    }

    DeviceLink& m_Device;
    const Plan& m_Plan;
    const CodeField& m_Code;
    uint32_t m_Noise;
};

FaultInjector::FaultInjector(std::shared_ptr<Controller> inner, CodeField code)
    : m_Inner(std::move(inner)), m_Code(code)
{
}

void FaultInjector::Arm(const Plan& plan)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Plan = plan;
    m_Reports = 0;
    m_Fired = false;
}

int FaultInjector::ReportsSeen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Reports;
}

bool FaultInjector::Fired() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Fired;
}

void FaultInjector::OnOutputReport(const uint8_t* report65, DeviceLink& link)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Unplugged)
        return;
    const int report = ++m_Reports;
    const bool hit = m_Plan.fault != InjectedFault::None &&
                     (report == m_Plan.atReport || (m_Plan.fault == InjectedFault::Silence && report > m_Plan.atReport &&
                                                    m_Plan.atReport > 0));
    if (!hit) {
        m_Inner->OnOutputReport(report65, link);
        return;
    }
    m_Fired = true;
    if (m_Plan.fault == InjectedFault::LoseRequest)
        return;
    SpoilingLink spoiled(link, m_Plan, m_Code, report);
    m_Inner->OnOutputReport(report65, spoiled);
    if (m_Plan.fault == InjectedFault::Unplug) {
        m_Unplugged = true;
        link.Unplug();
    }
}

} // namespace sim
