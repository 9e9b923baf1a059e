#include "device/hidapi_backend.h"

#include "device/udev_monitor.h"

HidapiBackend::HidapiBackend() = default;
HidapiBackend::~HidapiBackend() = default;

std::vector<HidInterfaceInfo> HidapiBackend::Enumerate()
{
    return {};
}

std::unique_ptr<HidConnection> HidapiBackend::Open(const std::string&, std::string*)
{
    return nullptr;
}

std::unique_ptr<DeviceEventSource> HidapiBackend::CreateEventSource()
{
    return CreateUdevMonitor();
}
