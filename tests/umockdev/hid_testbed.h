// A test bed of emulated USB HID devices for running the product's real device
// code (hidapi on hidraw, the libudev monitor) without hardware.
//
// The bed is a umockdev sandbox: a fake sysfs holding, for each plugged
// device, the USB device, its interface, the HID device (uevent with
// HID_ID=0003:0000VVVV:0000PPPP) and the hidraw node; a fake /dev/hidrawN
// backed by a pseudo-terminal; and synthetic uevents that reach libudev
// monitors. A simulated controller (sim::Controller) sits behind each node:
// a pump thread reads the 65-byte reports the program writes to the node,
// hands each to the controller and writes the controller's 64-byte reports
// back when they are due.
//
// Requirements:
//  - The process runs under umockdev-wrapper (the preload library redirects
//    /sys, /dev and netlink sockets into the bed). CTest runs the programs
//    through ${VELTRA_UMOCKDEV_RUNNER} (tests/umockdev/run_under_umockdev.sh);
//    a program started by hand calls ReexecUnderWrapper first.
//  - One HidTestbed at a time per process, created before the code under test
//    opens its first udev monitor or HID node, and destroyed after it.
//  - The bed's nodes answer what hidapi and Wine's HID bus ask of a hidraw
//    node: the report descriptor (a vendor-defined interface with 64-byte
//    input and output reports), the raw info, name and physical path; the
//    input device ioctls are refused (ENOTTY), as a hidraw node does.
//
// Usage (CMake target veltra_umockdev_harness, present when the tests are built):
//
//     umock::HidTestbed bed;
//     auto pad = std::make_shared<sim::MemoryController>();
//     std::string node = bed.Plug({MAKER_VENDOR_ID, 0x3208, 0, pad});  // "/dev/hidraw0"
//     HidapiBackend backend;           // sees exactly the bed's devices
//     ...
//     bed.Unplug(node);                // open handles fail, "remove" uevents
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/sim_backend.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace umock {

// One USB HID interface of the bed.
struct UsbHidDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    // Answers the host's output reports; nullptr gives a device that stays silent.
    std::shared_ptr<sim::Controller> controller;
    // Hands the reader one input report at a time: the next report waits until
    // the node's reader has taken the one before. A pseudo-terminal keeps no
    // report boundaries, so a reader that asks for more than one report's
    // bytes (Wine's HID bus does) would otherwise get two reports as one.
    bool oneReportPerRead = false;
    // Unplug hangs up the node's terminal, so that reads and writes on handles
    // still open fail. Off for a reader that would be killed by the hangup:
    // Wine's device host opens the node as a session leader without
    // O_NOCTTY, so the terminal becomes its controlling terminal and a hangup
    // sends it SIGHUP. Such a reader learns of the removal from the uevent.
    bool hangUpOnUnplug = true;
    // After this many output reports the device takes no more (as one that
    // hangs): writes to its node no longer go through. 0: it always takes them.
    int takeReports = 0;
    // The serial number the hid device reports (HID_UNIQ); empty for none.
    std::string serial = {};
};

class HidTestbed {
public:
    HidTestbed();
    ~HidTestbed();
    HidTestbed(const HidTestbed&) = delete;
    HidTestbed& operator=(const HidTestbed&) = delete;

    // True when the umockdev preload library is active in this process.
    static bool PreloadActive();

    // Adds a device; the bed raises its "add" uevents as it goes (USB device,
    // interface, HID device, hidraw node: parents first). Returns its node,
    // "/dev/hidrawN", ready to be opened. Enumeration follows the order of
    // plugging for the first nine devices of a bed (sysfs path order).
    std::string Plug(const UsbHidDevice& device);

    // Pulls the cable: handles open on the node fail from now on (unless the
    // device was plugged without hangUpOnUnplug), "remove" uevents are raised
    // (hidraw node first) and the device leaves the bed.
    // A controller pulls its own cable with DeviceLink::Unplug. Unknown or
    // already removed nodes are ignored.
    void Unplug(const std::string& node);

    // The first half of a pulled cable, in the order the kernel takes it:
    // the node goes (handles open on it fail, and an open finds no node,
    // ENOENT) while the device is still listed, and no uevent is raised yet.
    // Unplug completes it.
    void DropNode(const std::string& node);

    // A node that the program may not open (mode 000). A process running as
    // root opens it anyway, unless the opening thread holds a PermissionsEnforced.
    void SetOpenable(const std::string& node, bool openable);

    // A node that opens but then refuses HIDIOCGRDESCSIZE with ENODEV, as a
    // node does when its device goes between the program's open and its
    // first ioctl. Reads and writes are unchanged.
    void SetDescriptorSizeRefused(const std::string& node, bool refused);

    // Whether the device takes the host's output reports (see
    // UsbHidDevice::takeReports); once it takes them again, a write that
    // waits goes through.
    void SetTakingReports(const std::string& node, bool taking);

    // Raises a "change" uevent on the hidraw node, as "udevadm trigger" does
    // once new rules are in place.
    void RaiseChange(const std::string& node);

    bool IsPresent(const std::string& node) const;
    // Every output report written to the node, in order (65 bytes each, report id first).
    std::vector<std::array<uint8_t, 65>> WrittenReports(const std::string& node) const;
    // The bed's root directory (holds sys/ and dev/).
    std::string RootDir() const;

    struct Device;

private:
    friend struct Device;
    // Hangs up the node, raises the removal uevents and removes the device.
    void Remove(Device& device);
    // Stops the device's pump and hangs up its node. Under m_Mutex.
    void HangUpLocked(Device& device);
    std::shared_ptr<Device> StopPump(const std::string& node);

    UMockdevTestbed* m_Bed = nullptr;
    mutable std::mutex m_Mutex; // guards the bed and the device table
    std::map<std::string, std::shared_ptr<Device>> m_Devices;
    int m_Plugged = 0;
};

// While it lives, file permissions hold for the calling thread even when the
// process runs as root (the thread's file-access override capabilities are
// set aside and given back at the end). Does nothing for other users.
class PermissionsEnforced {
public:
    PermissionsEnforced();
    ~PermissionsEnforced();
    PermissionsEnforced(const PermissionsEnforced&) = delete;
    PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;

private:
    bool m_Dropped = false;
    uint32_t m_Saved[2][3] = {};
};

// When the preload library is not active, runs this program again under
// umockdev-wrapper with the same arguments and does not return. Returns when
// the preload is active, or when the wrapper cannot be started.
void ReexecUnderWrapper(int argc, char** argv);

} // namespace umock
