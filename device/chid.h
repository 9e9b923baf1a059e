// CHid: the tool's only link to the controller. Finds it among the HID
// interfaces, selects the device protocol, and exchanges 65-byte reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/hid_backend.h"

#ifndef VELTRA_MAKER_VENDOR_ID
#define VELTRA_MAKER_VENDOR_ID 0x3F1A
#endif

// The maker's USB vendor id (a build-time constant, CMake cache variable).
constexpr uint16_t MAKER_VENDOR_ID = VELTRA_MAKER_VENDOR_ID;
constexpr uint16_t ST_VENDOR_ID = 0x0483;

// Results of CHid::ReadReport: the wait results of Windows. Its headers
// (<windows.h>) define the same names, with the same values, as macros: where
// those are in scope first, they stand for these.
#ifndef WAIT_OBJECT_0
constexpr uint32_t WAIT_OBJECT_0 = 0;
#endif
#ifndef WAIT_ABANDONED
constexpr uint32_t WAIT_ABANDONED = 128; // also: no read handle
#endif
#ifndef WAIT_TIMEOUT
constexpr uint32_t WAIT_TIMEOUT = 258;
#endif
#ifndef WAIT_FAILED
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
#endif

struct AcceptedDevice {
    uint16_t vendorId;
    uint16_t productId;
    int memoryProtocol; // the value bMemoryProtocol takes
};

// The accepted (vendor, product) pairs, in the order they are compared.
std::span<const AcceptedDevice> AcceptedDevices();
// The table entry for a pair, or nullptr when the pair is not accepted.
const AcceptedDevice* FindAcceptedDevice(uint16_t vendorId, uint16_t productId);

// Whether two interface paths name the same interface: Windows paths are
// case-insensitive (its notifications give them in upper case, its
// enumeration in lower case); Linux device nodes compare exactly.
bool SameInterfacePath(const std::string& a, const std::string& b);

// An accepted controller that is present but cannot be used: it cannot be
// opened (no access rule in force, or another program holds it; error says
// why), or it has no collection whose report lengths fit the 65-byte reports
// (unfitReports; its lengths are in info, and error is empty).
struct AccessProblem {
    HidInterfaceInfo info;
    const AcceptedDevice* device = nullptr;
    ChannelError error;
    bool unfitReports = false;
};
// The length of every report on the wire, report id byte included.
constexpr unsigned HID_REPORT_LENGTH = 65;
// Whether an interface's report lengths fit the 65-byte reports (lengths not
// known count as fitting).
bool ReportLengthsFit(const HidInterfaceInfo& info);

// Every accepted controller present that cannot be used, in enumeration order:
// one that cannot be opened, or whose collections all have other report lengths.
std::vector<AccessProblem> FindAccessProblems(HidBackend& backend);

// How the channel's last Open ended.
enum class OpenResult : uint8_t {
    None,   // no Open yet
    Opened, // both handles are open and this copy holds the controller's claim
    InUse,  // another copy of the tool talks to the controller, or another program has its node open
            // (Holders() names them): nothing was opened
    Failed, // a handle did not open
};

class CHid {
public:
    // memoryProtocol: the flag that discovery sets (1 memory protocol, 0 packet
    // protocol), the session's; without one the channel keeps its own.
    CHid(HidBackend& backend, std::atomic<int>& memoryProtocol);
    explicit CHid(HidBackend& backend);
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    // 1 when an accepted controller was found; handle is then open on it.
    int FindDevice(std::unique_ptr<HidConnection>& handle);
    // 1 when a controller is present. Registers for notifications at its first call.
    int Probe();
    int RegisterNotification();
    // 1 when both handles are open; read timeout becomes 200 ms. First claims
    // the controller for this copy of the tool (see device_claim.h): while
    // another copy holds it, nothing is opened (LastOpen() says InUse). The
    // claim lasts until ReleaseClaim, the next Open or the channel's end.
    int Open();
    // Ends the exchange: closes both handles, then the claim; another copy
    // may talk to the controller now. The window's thread calls it when an
    // exchange ends (a version query, an update), so that an idle window
    // locks nobody out and holds no descriptor of the controller. The next
    // Open opens the handles anew: what another copy's exchange left queued
    // meanwhile is never read.
    void ReleaseClaim();
    // How the last Open ended (kept after Release).
    OpenResult LastOpen() const { return m_LastOpen; }
    // When the last Open ended InUse because other programs have the node
    // open: those programs; empty when another copy of the tool holds the claim.
    const std::vector<NodeHolder>& Holders() const { return m_Holders; }
    // 0 when a report arrived (count payload bytes copied to dest); WAIT_TIMEOUT,
    // WAIT_ABANDONED (no read handle) or WAIT_FAILED otherwise.
    uint32_t ReadReport(uint8_t* dest, uint8_t count);
    // Nonzero when the 65-byte report was written; 0 otherwise.
    int WriteReport(const uint8_t* source, uint8_t count);
    void SetReadTimeout(uint32_t milliseconds);
    // Why the last WriteReport failed, as the connection reports it (errno on
    // Linux, GetLastError() on Windows); never empty after a failure: where
    // the connection knows no code, or no write handle is open, the
    // platform's own code for that stands in (see channel_error.h).
    ChannelError LastWriteError() const;

    HidBackend& Backend() { return m_Backend; }

    // When set, discovery looks at this interface path only: the channel of
    // one controller among several (a front end that updates each in turn or
    // all at once). Empty: the first accepted controller, as enumerated.
    std::string m_OnlyPath;
    NotifyWindow* m_NotifyWindow = nullptr;
    std::atomic<int> m_Present{0};
    std::unique_ptr<HidConnection> m_WriteHandle;
    std::unique_ptr<HidConnection> m_ReadHandle;
    std::string m_DevicePath;
    std::atomic<uint32_t> m_ReadTimeout{10};
    int m_NotifyRegistered = 0;
    std::unique_ptr<DeviceEventSource> m_NotifyHandle;
    // The output report: WriteReport builds each report in it and never
    // clears it, so payload bytes past a write's count keep earlier values.
    uint8_t m_byOutputReport[65] = {};
    // The input buffer both protocols read into (64 payload bytes).
    uint8_t m_byInputReport[64] = {};
    // 1 when the last discovery found a memory-protocol controller, 0 for the
    // packet protocol; kept from the discovery before when none is found.
    std::atomic<int>& m_bMemoryProtocol;

private:
    std::atomic<int> m_OwnMemoryProtocol{0};
    // Held from Open to ReleaseClaim; the thread that opens is the one that releases.
    std::unique_ptr<DeviceClaim> m_Claim;
    OpenResult m_LastOpen = OpenResult::None;
    std::vector<NodeHolder> m_Holders;
    HidBackend& m_Backend;
    mutable std::mutex m_LastWriteErrorMutex;
    ChannelError m_LastWriteError; // under m_LastWriteErrorMutex
};
