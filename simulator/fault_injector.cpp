/*
 * Forwards host reports to a wrapped controller and disturbs the ones named by the armed plans.
 * OnOutputReport counts a report and looks up its plan; unless the request itself is to be lost,
 * the controller then runs with a SpoilingLink in place of the real link, which drops, delays or
 * alters its answers. One mutex guards plans, count and unplugged flag. It stays locked while the
 * wrapped controller runs, so nothing reached from there may call back into the injector.
 */
#include "simulator/fault_injector.h"

#include <algorithm>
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
    // xorshift never leaves a zero state; the report number, at least 1, keeps seed 0 from
    // producing one.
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
            // With width 2 and flipMask 1, the bytes 05 00 become 04 00.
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
    // References suffice because the link lives only for one OnOutputReport call, with the plans
    // locked.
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
    Arm(std::vector<Plan>{plan});
}

void FaultInjector::Arm(const std::vector<Plan>& plans)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Plans.clear();
    for (const Plan& plan : plans) {
        // A None plan left at report 0 would never be met, as counting starts at 1, and Fired
        // would stay false.
        if (plan.fault != InjectedFault::None)
            m_Plans.push_back(plan);
    }
    m_Fired.assign(m_Plans.size(), false);
    // m_Unplugged is not reset: arming again does not reconnect a pulled cable.
    m_Reports = 0;
}

int FaultInjector::ReportsSeen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Reports;
}

bool FaultInjector::Fired() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // all_of is true for an empty list, hence the separate test for having plans.
    return !m_Plans.empty() && std::all_of(m_Fired.begin(), m_Fired.end(), [](bool fired) { return fired; });
}

const FaultInjector::Plan* FaultInjector::PlanFor(int report) const
{
    // A controller gone silent stays silent whatever else was planned.
    for (const Plan& plan : m_Plans) {
        // The comparison is strict, so at the Silence plan's own report the list order below
        // decides. Requiring atReport above 0 keeps an unset plan from silencing everything.
        if (plan.fault == InjectedFault::Silence && plan.atReport > 0 && report > plan.atReport)
            return &plan;
    }
    for (const Plan& plan : m_Plans) {
        if (report == plan.atReport)
            return &plan;
    }
    return nullptr;
}

void FaultInjector::OnOutputReport(const uint8_t* report65, DeviceLink& link)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Unplugged)
        return;
    const int report = ++m_Reports;
    const Plan* plan = PlanFor(report);
    if (!plan) {
        m_Inner->OnOutputReport(report65, link);
        return;
    }
    // plan points into m_Plans, so the subtraction gives its index in the parallel m_Fired.
    m_Fired[static_cast<size_t>(plan - m_Plans.data())] = true;
    if (plan->fault == InjectedFault::LoseRequest)
        return;
    SpoilingLink spoiled(link, *plan, m_Code, report);
    m_Inner->OnOutputReport(report65, spoiled);
    // The controller has already handled the report here, so its memory may have changed although
    // the host gets no answer.
    if (plan->fault == InjectedFault::Unplug) {
        m_Unplugged = true;
        link.Unplug();
    }
}

} // namespace sim
