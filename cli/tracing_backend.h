// A HidBackend that wraps another and writes every report written and read
// as hex with a timestamp, one line each, to the console's error stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/console.h"
#include "core/clock.h"
#include "device/hid_backend.h"

class TracingBackend final : public HidBackend {
public:
    // console: where trace lines go (its err stream); nullptr for no trace.
    TracingBackend(HidBackend& inner, Clock& clock, Console* console);

    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override;
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override;
    std::vector<NodeHolder> OtherHolders(const std::string& path) override { return m_Inner.OtherHolders(path); }
    bool Simulated() const override { return m_Inner.Simulated(); }

    // One trace line: "[   1.234] <path> <what>".
    void Trace(const std::string& path, const std::string& what);
    static std::string Hex(const uint8_t* bytes, size_t count);

private:
    class Connection;

    HidBackend& m_Inner;
    Clock& m_Clock;
    Console* const m_Console;
    const uint64_t m_StartMs;
};
