// A simulated set of HID devices behind the HidBackend seam. Tests, benchmarks
// and the demo plug and unplug devices (any vendor/product pair, several at
// once) and attach a controller model that answers the host's reports.
// Time comes from the injected clock: with a VirtualClock a read that waits
// advances virtual time instead of sleeping. Benchmarks can put the devices on
// a timed wire (WireModel) that paces reports as a USB endpoint would.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Timing of a full-speed USB interrupt endpoint in each direction, for
// benchmarks. Time is divided into frames; each direction carries at most one
// report per frame. A host write is held until the start of the next free
// frame after the call (the call returns once its frame has gone), and the
// controller receives it at that frame. The controller then works on it for
// its processing time (one report after the other); a report it sends becomes
// readable at the start of the next free frame after its work is done (plus
// any delay the controller asks for).
// On a VirtualClock the schedule runs in virtual time (whole milliseconds);
// on any other clock it runs in real time on the monotonic clock that
// SystemClock reads, with waits that sleep (no polling).
struct WireModel {
    uint32_t frameUs = 1000;
    // The controller's time for one output report when processingFor is not set.
    uint32_t processingUs = 0;
    // The controller's time for this output report (report65[0] is the report id).
    // Called with the backend's lock held: it must not call into the backend.
    std::function<uint32_t(const uint8_t* report65)> processingFor;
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
    // A device that another copy of the tool talks to (another process, as
    // far as this one can tell): every Claim of it is refused until cleared.
    void SetHeldElsewhere(const std::string& path, bool held);
    // Other programs that have the device open (as a game holding the node),
    // until set again (empty: none).
    void SetOtherHolders(const std::string& path, std::vector<NodeHolder> holders);
    bool IsPresent(const std::string& path) const;
    // Connections currently open (a leak shows as a growing count).
    size_t OpenConnectionCount() const;
    // Every output report written to the device, in order (65 bytes each).
    std::vector<std::array<uint8_t, 65>> WrittenReports(const std::string& path) const;
    // Sends an input report from the device without a host write (as a
    // controller's own report), readable delayMs after now on every open connection.
    void InjectReport(const std::string& path, const Payload& payload, uint32_t delayMs = 0);

    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override;
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
    // One claim per device at a time, as the lock of the real backends gives
    // (two channels of one process exclude each other too); refused with
    // EWOULDBLOCK, as a node's lock is.
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override;
    std::vector<NodeHolder> OtherHolders(const std::string& path) override;
    bool Simulated() const override { return true; }

    Clock& GetClock() { return m_Clock; }

    // Puts every device on the timed wire (see WireModel), or takes them off
    // it (nullopt, the default: reports are written and answered at once).
    // Change it only while no connection is reading or writing.
    void SetWireModel(std::optional<WireModel> model);

    struct Device;
    struct EventQueue;
    class Connection;

private:
    friend class SimDeviceLink;

    void RaiseLocked(uint32_t code);
    Device* FindLocked(const std::string& path) const;
    void UnplugLocked(Device& device);
    void SendReportLocked(Device& device, const Payload& payload, uint32_t delayMs);
    // ---- the wire model ----
    uint64_t WireNowUs() const;
    void WireSleepUntilUs(uint64_t t) const;
    uint64_t FirstFrameAfterUs(uint64_t t) const;

    Clock& m_Clock;
    VirtualClock* const m_VirtualClock; // the same clock when it is virtual, else nullptr
    mutable std::mutex m_Mutex;
    std::vector<std::shared_ptr<Device>> m_Devices; // plug order, unplugged ones included
    std::vector<std::weak_ptr<EventQueue>> m_EventQueues;
    size_t m_NextIndex = 0;
    size_t m_OpenConnections = 0;
    // Read on every write and read: the wire model costs one test when it is off.
    std::atomic<bool> m_WireOn{false};
    WireModel m_Wire;                   // guarded by m_Mutex
    std::condition_variable m_WireWake; // a report arrived or a device went (wire model, real time)
};

} // namespace sim
