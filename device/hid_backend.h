// The seam between the channel (CHid) and the machine's HID devices.
// Implementations: hidapi + libudev (the product), the simulator (tests, demo).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/channel_error.h"
#include "device/device_claim.h"

// Device-change event codes, as the window receives them. Windows' own
// headers (<dbt.h>) define the same codes, with the same values, as macros:
// where those are in scope first, they stand for these.
#ifndef DBT_DEVNODES_CHANGED
constexpr uint32_t DBT_DEVNODES_CHANGED = 0x0007;
#endif
#ifndef DBT_DEVICEARRIVAL
constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
#endif
#ifndef DBT_DEVICEREMOVECOMPLETE
constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
#endif

struct HidInterfaceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The collection's report lengths in bytes, report id byte included; 0
    // when the platform does not tell them (hidraw through hidapi).
    uint16_t inputReportLength = 0;
    uint16_t outputReportLength = 0;
};

enum class HidReadStatus {
    Report,   // a report arrived; its 64 payload bytes were copied
    Timeout,  // nothing arrived within the timeout
    NoHandle, // the connection is not usable (closed)
    Failure,  // the read failed (device gone, I/O error)
};

// How long a write waits for the device to take its report before it fails
// (ETIMEDOUT, ERROR_TIMEOUT). A healthy controller takes a report within a
// few milliseconds (a full-speed interrupt endpoint is served every 1 ms);
// one that stops taking them must not hold its caller for ever (a version
// query on the window's thread, a window that closes during an update).
// Linux's own USB HID driver gives up on an output report after the same
// 5000 ms (USB_CTRL_SET_TIMEOUT), so a stuck write fails alike on every
// platform, and the limit is far above anything a working device needs,
// even on a loaded machine.
constexpr uint32_t HID_WRITE_LIMIT_MS = 5000;

// One open interface: writes one 65-byte output report, reads one input report.
class HidConnection {
public:
    virtual ~HidConnection() = default;
    // report[0] is the report id (always 0), report[1..64] the payload.
    // Returns true when the whole report was written; false when the device
    // refused it or did not take it within HID_WRITE_LIMIT_MS.
    virtual bool Write(const uint8_t* report65) = 0;
    // Waits at most timeoutMs for one input report and copies its 64 payload
    // bytes (no report id byte) to payload64. Nothing is copied unless the
    // result is Report.
    virtual HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) = 0;
    // Why the last Write failed, with the system that gave the code; empty
    // when the connection does not know.
    virtual ChannelError LastError() const { return {}; }
};

// A source of device arrival and removal events. A window learns that events
// wait in one of three ways, whichever the source offers:
//  - a descriptor that becomes readable (libudev; the window's event loop watches it),
//  - a waker that the source calls from any thread (the simulator, where no
//    descriptor exists: Windows),
//  - the system's own notification to a native window (Windows: the window
//    receives WM_DEVICECHANGE itself, and TakeEvents has nothing).
class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    // -1 when the source has no descriptor.
    virtual int Fd() const { return -1; }
    // wake is called (from any thread) each time events were queued; the
    // window then calls TakeEvents on its own thread. An empty function stops it.
    virtual void SetWaker(std::function<void()> wake) { (void)wake; }
    // Registers a native window (an HWND on Windows) for the system's own
    // device-change messages; false when the source cannot (or the platform has none).
    virtual bool DeliverToWindow(void* nativeWindow)
    {
        (void)nativeWindow;
        return false;
    }
    // Why the system refused the last DeliverToWindow; empty when it did not
    // (or when it was never asked).
    virtual ChannelError DeliveryError() const { return {}; }
    // Drains the waiting events: DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE or
    // DBT_DEVNODES_CHANGED codes in arrival order.
    virtual std::vector<uint32_t> TakeEvents() = 0;
};

// What receives device-change notifications: the update window. A window
// given a source watches it (on its own thread) and hands each event to its
// OnDeviceChange; given nullptr it stops watching.
class NotifyWindow {
public:
    virtual ~NotifyWindow() = default;
    virtual void WatchDeviceEvents(DeviceEventSource* source) = 0;
};

// One interface met while walking the interfaces present (HidBackend::Walk):
// its record, and the way to open it for reports. Where the walk already had
// to open the interface to learn its ids, Open hands over that connection
// instead of opening the interface a second time.
class HidCandidate {
public:
    virtual ~HidCandidate() = default;
    virtual const HidInterfaceInfo& Info() const = 0;
    // The interface open for reports; nullptr with the reason when it cannot
    // be. At most once per candidate.
    virtual std::unique_ptr<HidConnection> Open(ChannelError* whyNot = nullptr) = 0;
};

// A program that has a controller's node open: its process id and name (as
// the system names the process; may be empty where it cannot be read).
struct NodeHolder {
    int pid = 0;
    std::string program;
    bool operator==(const NodeHolder&) const = default;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // The HID interfaces present now, in enumeration order.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Visits the interfaces present, in enumeration order, until visit
    // returns false; no interface after that one is looked at (or opened).
    // This one enumerates and opens on demand (by path).
    virtual void Walk(const std::function<bool(HidCandidate&)>& visit);
    // Opens an interface for reports; nullptr when it cannot be opened, with
    // the reason in *whyNot when given (e.g. EACCES, ERROR_SHARING_VIOLATION).
    virtual std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) = 0;
    // A source of HID arrival/removal events; nullptr when none can be made.
    virtual std::unique_ptr<DeviceEventSource> CreateEventSource() = 0;
    // Claims the interface at path for an exchange of reports (see
    // device_claim.h); nullptr when another copy of the tool holds it, with
    // the system's word for that in *whyNot when given (for debug lines).
    // Where no lock can be taken (the platform has none, or the system
    // refuses to make one for another reason) the claim holds nothing: the
    // lock is advisory, and the copy then talks as if no other copy existed.
    // This one holds nothing.
    virtual std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr);
    // The other programs that have the interface at path open now, as far as
    // the system lets this copy see (Linux: the user's own processes); this
    // process is never among them. Empty where the system tells nothing
    // (Windows reports a program that holds a device at the open instead, as
    // a sharing violation). This one tells nothing.
    virtual std::vector<NodeHolder> OtherHolders(const std::string& path)
    {
        (void)path;
        return {};
    }
    // True only for the simulated controllers: the demo's test key is trusted
    // for them and for no device of the machine.
    virtual bool Simulated() const { return false; }
};
