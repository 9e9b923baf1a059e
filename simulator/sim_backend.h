// A simulated set of HID devices behind the HidBackend seam. Tests, benchmarks
// and the demo plug and unplug devices (any vendor/product pair, several at
// once) and attach a controller model that answers the host's reports.
// Time comes from the injected clock: with a VirtualClock a read that waits
// advances virtual time instead of sleeping.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "device/hid_backend.h"

namespace sim {

using Payload = std::array<uint8_t, 64>;

// What a controller model can do to the device it sits behind.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Queues one input report for the host, readable delayMs after now.
    virtual void SendReport(const Payload& payload, uint32_t delayMs = 0) = 0;
    // Removes the device (as a cable pull): later reads and writes fail.
    virtual void Unplug() = 0;
    virtual uint64_t NowMs() const = 0;
};

// A controller model: receives every output report the host writes.
class Controller {
public:
    virtual ~Controller() = default;
    // report65[0] is the report id, report65[1..64] the payload. Called with
    // the backend's lock held: do not call back into the backend but through link.
    virtual void OnOutputReport(const uint8_t* report65, DeviceLink& link) = 0;
};

class SimBackend : public HidBackend {
public:
    explicit SimBackend(Clock& clock);
    ~SimBackend() override;

    // Adds a device at the end of the enumeration order and raises an arrival
    // event; returns its path ("/dev/sim/hidrawN").
    std::string Plug(uint16_t vendorId, uint16_t productId, std::shared_ptr<Controller> controller = nullptr);
    // Removes a device and raises a removal event. Unknown paths are ignored.
    void Unplug(const std::string& path);
    // Raises a device-tree change event (no device changes).
    void RaiseTreeChange();
    // A device that exists but cannot be opened (as a node without permission).
    void SetOpenable(const std::string& path, bool openable);
    bool IsPresent(const std::string& path) const;
    // Connections currently open (a leak shows as a growing count).
    size_t OpenConnectionCount() const;
    // Every output report written to the device, in order (65 bytes each).
    std::vector<std::array<uint8_t, 65>> WrittenReports(const std::string& path) const;
    // Sends an input report from the device without a host write (as a
    // controller's own report), readable delayMs after now on every open connection.
    void InjectReport(const std::string& path, const Payload& payload, uint32_t delayMs = 0);

    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* whyNot = nullptr) override;
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;

    Clock& GetClock() { return m_Clock; }

    struct Device;
    struct EventQueue;
    class Connection;

private:
    friend class SimDeviceLink;

    void RaiseLocked(uint32_t code);
    Device* FindLocked(const std::string& path) const;
    void UnplugLocked(Device& device);
    void SendReportLocked(Device& device, const Payload& payload, uint32_t delayMs);

    Clock& m_Clock;
    VirtualClock* const m_VirtualClock; // the same clock when it is virtual, else nullptr
    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<Device>> m_Devices; // plug order, unplugged ones included
    std::vector<std::weak_ptr<EventQueue>> m_EventQueues;
    size_t m_NextIndex = 0;
    size_t m_OpenConnections = 0;
};

} // namespace sim
