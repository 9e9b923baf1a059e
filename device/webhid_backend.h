// The browser's HID devices (WebHID), for the page. The page's script hands
// over the devices the user has granted it (navigator.hid.getDevices(), the
// chooser of requestDevice) and their connect/disconnect events through
// Module.webHid (made by this backend); everything else happens here.
//
// WebHID lives on the page's thread. A write awaits device.sendReport and a
// read the next "inputreport" event (or its timeout): the C++ caller is
// suspended meanwhile and resumed by the browser (ASYNCIFY), so the engines
// run unchanged, and the page stays alive while they wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"

class WebHidBackend final : public HidBackend {
public:
    WebHidBackend();
    ~WebHidBackend() override;

    // The granted devices that are connected, in the order the page got
    // them; the path of each is "webhid:N" (N: the page's number for it).
    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override;
    // Connect and disconnect events of the granted devices, as arrival and removal.
    std::unique_ptr<DeviceEventSource> CreateEventSource() override;
    // A Web Lock per controller, shared by every tab and window of the
    // browser's profile on the page's origin. "webhid:N" is this page's own
    // number, which another tab gives to another device or none: the lock is
    // named from what the browser shows of the device in every tab, its
    // vendor id, product id and product name. WebHID gives no serial number,
    // so two identical controllers share one lock: a tab then waits for the
    // other's update to end even when it would talk to the other controller,
    // which errs on the safe side. Held until the claim is destroyed.
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override;
};

// Called by the page's script for each connect (DBT_DEVICEARRIVAL) and
// disconnect (DBT_DEVICEREMOVECOMPLETE) event, after Module.webHid has been
// told of the device. Never suspends: it only queues the code and wakes the
// window, so the page may call it while an update is waiting for the browser.
extern "C" void veltra_webhid_device_event(int code);
