// The product's HidBackend on Windows: the HID class and device setup
// services for enumeration (SetupDi*, HidD_GetAttributes), device files with
// overlapped reads for reports, and RegisterDeviceNotificationW for arrival
// and removal (the window receives WM_DEVICECHANGE itself).
//
// Paths cross the seam as UTF-8. Every connection is one handle opened for
// reading and writing, overlapped: reads wait with a timeout, and a write
// waits for its own completion, so a connection serves as the channel's write
// handle and as its read handle alike.
#pragma once

#include "device/hid_backend.h"

class Win32HidBackend final : public HidBackend {
public:
    // The HID interfaces present whose attributes can be read. One that the
    // program cannot open for reports is listed all the same (its attributes
    // are read through a handle without access rights), so that Open names the
    // reason; one that gives no attributes at all is left out.
    // Each listed with its report lengths (HidP_GetCaps).
    std::vector<HidInterfaceInfo> Enumerate() override;
    // Opens each interface once, in order, to read its attributes, and hands
    // that handle over when the interface is taken; stops where visit says.
    void Walk(const std::function<bool(HidCandidate&)>& visit) override;
    // nullptr with the system's message (FormatMessageW) when CreateFileW refuses.
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override;
    // A source whose DeliverToWindow registers an HWND for HID interface
    // arrival and removal; its TakeEvents has nothing.
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
    // A named mutex per device path (DeviceLockName, in the Global namespace),
    // taken without waiting; an abandoned one counts as free.
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override;
};
