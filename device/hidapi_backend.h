// The product's HidBackend: hidapi (hidraw) for enumeration and reports,
// libudev for arrival and removal events.
#pragma once

#include "device/hid_backend.h"

class HidapiBackend final : public HidBackend {
public:
    HidapiBackend();
    ~HidapiBackend() override;
    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* whyNot = nullptr) override;
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
};
