#include "simulator/sim_backend.h"

namespace sim {
struct SimBackend::Device {};
struct SimBackend::EventQueue {};
SimBackend::SimBackend(Clock& clock) : m_Clock(clock) {}
SimBackend::~SimBackend() = default;
std::string SimBackend::Plug(uint16_t, uint16_t, std::shared_ptr<Controller>)
{
    return {};
}
void SimBackend::Unplug(const std::string&) {}
void SimBackend::RaiseTreeChange() {}
void SimBackend::SetOpenable(const std::string&, bool) {}
bool SimBackend::IsPresent(const std::string&) const
{
    return false;
}
size_t SimBackend::OpenConnectionCount() const
{
    return 0;
}
std::vector<std::array<uint8_t, 65>> SimBackend::WrittenReports(const std::string&) const
{
    return {};
}
std::vector<HidInterfaceInfo> SimBackend::Enumerate()
{
    return {};
}
std::unique_ptr<HidConnection> SimBackend::Open(const std::string&, std::string*)
{
    return nullptr;
}
std::unique_ptr<DeviceEventSource> SimBackend::CreateEventSource()
{
    return nullptr;
}
void SimBackend::RaiseLocked(uint32_t) {}
} // namespace sim
