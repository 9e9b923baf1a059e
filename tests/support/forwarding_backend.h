// A device set that hands every call to another one: the base of the tests'
// device sets that change one answer of a real or simulated set and keep the
// rest (a set lent to a front end, one that looks plugged in, one whose
// device goes at its open).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"

class ForwardingBackend : public HidBackend {
public:
    explicit ForwardingBackend(HidBackend& inner) : m_Inner(inner) {}

    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        return m_Inner.Open(path, whyNot);
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        return m_Inner.Claim(path, whyNot);
    }
    std::vector<NodeHolder> OtherHolders(const std::string& path) override { return m_Inner.OtherHolders(path); }
    bool Simulated() const override { return m_Inner.Simulated(); }

protected:
    HidBackend& m_Inner;
};
