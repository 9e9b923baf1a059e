// The product's HidBackend: hidapi (hidraw) for enumeration and reports,
// libudev for arrival and removal events.
//
// Several backends may live at once, on any threads: the first one made starts
// hidapi (hid_init), the last one to go ends it (hid_exit, which frees what
// the library keeps for the process). Connections may outlive their backend.
#pragma once

#include "device/hid_backend.h"

class HidapiBackend final : public HidBackend {
public:
    HidapiBackend();
    ~HidapiBackend() override;
    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override;
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
    // An exclusive flock on a descriptor of the node, taken without waiting:
    // refused (EWOULDBLOCK) while another copy holds one.
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override;
    // The user's other processes that have the node open (their descriptors
    // under /proc).
    std::vector<NodeHolder> OtherHolders(const std::string& path) override;
};
