#include "tests/umockdev/hid_testbed.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <thread>

namespace umock {

namespace {

// A vendor-defined interface with 64-byte input and output reports and no
// report ids, the shape of the controller's boot-mode interface.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // usage page (vendor 0xFF00)
    0x09, 0x01,       // usage 1
    0xA1, 0x01,       // collection (application)
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x09, 0x01,       //   usage 1
    0x81, 0x02,       //   input (data, variable, absolute)
    0x95, 0x40,       //   report count 64
    0x09, 0x01,       //   usage 1
    0x91, 0x02,       //   output (data, variable, absolute)
    0xC0,             // end collection
};

uint64_t SteadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

} // namespace

} // namespace umock

// ---- the hidraw ioctls (a UMockdevIoctlBase subclass that handles only ioctls) ----
//
// Reads and writes are left unhandled, so they reach the node's pseudo-terminal.

extern "C" {

struct HidrawIoctlHandler {
    UMockdevIoctlBase parent;
    uint16_t vendorId;
    uint16_t productId;
    // Set from the test's thread, read on the bed's ioctl thread (g_atomic_int_*).
    gint refuseDescriptorSize;
};

struct HidrawIoctlHandlerClass {
    UMockdevIoctlBaseClass parent_class;
};

G_DEFINE_TYPE(HidrawIoctlHandler, hidraw_ioctl_handler, UMOCKDEV_TYPE_IOCTL_BASE)

} // extern "C"

namespace {

// Copies bytes into the client's buffer behind the ioctl argument and
// completes the call with result; EFAULT when the buffer cannot be reached.
gboolean CompleteWithBytes(UMockdevIoctlClient* client, const void* bytes, size_t count, glong result)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    // The resolved block belongs to arg; it is written back on completion.
    UMockdevIoctlData* block = umockdev_ioctl_data_resolve(arg, 0, count, &error);
    if (!block) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    std::memcpy(block->data, bytes, count);
    umockdev_ioctl_client_complete(client, result, 0);
    return TRUE;
}

gboolean HandleHidrawIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    auto* self = reinterpret_cast<HidrawIoctlHandler*>(base);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (_IOC_TYPE(request) == 'E') {
        // Input device ioctls (EVIOCGBIT...): a hidraw node is no input device.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (_IOC_TYPE(request) != 'H')
        return FALSE;

    if (request == HIDIOCGRDESCSIZE) {
        if (g_atomic_int_get(&self->refuseDescriptorSize)) {
            // What the kernel answers once the device behind the node is gone.
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        const int size = sizeof umock::kReportDescriptor;
        return CompleteWithBytes(client, &size, sizeof size, 0);
    }
    if (request == HIDIOCGRDESC) {
        hidraw_report_descriptor descriptor{};
        descriptor.size = sizeof umock::kReportDescriptor;
        std::memcpy(descriptor.value, umock::kReportDescriptor, sizeof umock::kReportDescriptor);
        return CompleteWithBytes(client, &descriptor, sizeof descriptor, 0);
    }
    if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{};
        info.bustype = 3; // BUS_USB
        info.vendor = static_cast<__s16>(self->vendorId);
        info.product = static_cast<__s16>(self->productId);
        return CompleteWithBytes(client, &info, sizeof info, 0);
    }
    if (_IOC_NR(request) == 0x04 || _IOC_NR(request) == 0x05) { // HIDIOCGRAWNAME(len), HIDIOCGRAWPHYS(len)
        const size_t capacity = _IOC_SIZE(request);
        if (capacity == 0)
            return FALSE;
        const std::string text = _IOC_NR(request) == 0x04
                                     ? umock::Format("HID %04x:%04x", self->vendorId, self->productId)
                                     : std::string("usb-emulated/input0");
        std::vector<char> buffer(capacity, '\0');
        const size_t copied = std::min(text.size(), capacity - 1);
        std::memcpy(buffer.data(), text.data(), copied);
        return CompleteWithBytes(client, buffer.data(), capacity, static_cast<glong>(copied + 1));
    }
    return FALSE;
}

} // namespace

extern "C" {

static void hidraw_ioctl_handler_class_init(HidrawIoctlHandlerClass* klass)
{
    UMOCKDEV_IOCTL_BASE_CLASS(klass)->handle_ioctl = HandleHidrawIoctl;
}

static void hidraw_ioctl_handler_init(HidrawIoctlHandler* self)
{
    self->vendorId = 0;
    self->productId = 0;
    // Read atomically by the bed's ioctl thread, which gets the handler through
    // GLib, out of ThreadSanitizer's sight: written atomically from the start.
    g_atomic_int_set(&self->refuseDescriptorSize, 0);
}

} // extern "C"

namespace umock {

// ---- one device: its sysfs paths, its node and the pump behind the node ----

struct HidTestbed::Device : sim::DeviceLink {
    HidTestbed* bed = nullptr;
    std::string node;                  // "/dev/hidrawN"
    std::vector<std::string> syspaths; // usb device, interface, hid device, hidraw node
    std::shared_ptr<sim::Controller> controller;
    HidrawIoctlHandler* ioctls = nullptr; // a reference of our own
    int masterFd = -1;                    // owned by the bed; never closed here
    // One report per read: the node's other end, opened here only to see
    // whether the reader has taken what was written (never read).
    int slaveFd = -1;
    int wakeFd = -1;
    std::thread pump;
    std::atomic<bool> stop{false};
    bool present = true; // under the bed's mutex
    bool hangUpOnUnplug = true;
    mode_t savedMode = 0;
    // While the device takes no reports: the node's terminal, its output
    // stopped (as a terminal's flow control does), so that a write to the
    // node does not go through. -1 while it takes them. Under flowMutex.
    std::mutex flowMutex;
    int stoppedFd = -1;
    int takeLimit = 0; // pump thread only: reports taken before it stops (0: no limit)
    int taken = 0;     // pump thread only

    struct Pending {
        uint64_t dueMs;
        uint64_t order;
        sim::Payload payload;
        bool operator>(const Pending& other) const
        {
            return dueMs != other.dueMs ? dueMs > other.dueMs : order > other.order;
        }
    };
    // Pump thread only.
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    uint64_t sent = 0;
    bool unplugRequested = false;

    mutable std::mutex recordMutex;
    std::vector<std::array<uint8_t, 65>> written;

    ~Device() override
    {
        SetTaking(true);
        CloseSlave();
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (ioctls)
            g_object_unref(ioctls);
    }

    // ---- sim::DeviceLink (called by the controller on the pump thread) ----
    void SendReport(const sim::Payload& payload, uint32_t delayMs) override
    {
        if (!unplugRequested)
            pending.push({SteadyMs() + delayMs, sent++, payload});
    }
    void Unplug() override { unplugRequested = true; }
    uint64_t NowMs() const override { return SteadyMs(); }

    void Wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    }

    // Waits on the wake descriptor only, at most timeoutMs.
    void Idle(int timeoutMs) const
    {
        pollfd wake{wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeoutMs) > 0) {
            uint64_t drained;
            [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &drained, sizeof drained);
        }
    }

    // Stops or restarts the output of the node's terminal: while it is
    // stopped, the host's writes to the node wait (or fail with EAGAIN
    // without blocking), and poll does not call the node writable.
    void SetTaking(bool taking)
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        if (!taking && stoppedFd < 0) {
            char slave[128];
            if (::ptsname_r(masterFd, slave, sizeof slave) != 0)
                return;
            stoppedFd = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (stoppedFd >= 0)
                ::tcflow(stoppedFd, TCOOFF);
        } else if (taking && stoppedFd >= 0) {
            ::tcflow(stoppedFd, TCOON);
            ::close(stoppedFd);
            stoppedFd = -1;
        }
    }

    void CloseSlave()
    {
        if (slaveFd >= 0)
            ::close(slaveFd);
        slaveFd = -1;
    }

    // Whether nothing written to the node waits unread. A poll of the node's
    // end first moves what the terminal still buffers to the reader's queue,
    // so a report written just before is counted.
    bool ReaderCaughtUp() const
    {
        pollfd unread{slaveFd, POLLIN, 0};
        return ::poll(&unread, 1, 0) == 0;
    }

    // A report is due, but the reader has not taken the one before.
    bool HoldingReport() const
    {
        return slaveFd >= 0 && !pending.empty() && pending.top().dueMs <= SteadyMs() && !ReaderCaughtUp();
    }

    void DeliverDueReports()
    {
        const uint64_t now = SteadyMs();
        while (!pending.empty() && pending.top().dueMs <= now) {
            if (slaveFd >= 0 && !ReaderCaughtUp())
                return;
            const sim::Payload payload = pending.top().payload;
            pending.pop();
            // One write per report, so that a read of the node returns it whole.
            // Without a reader (EIO) the report is lost, as on a real node.
            ssize_t result;
            do {
                result = ::write(masterFd, payload.data(), payload.size());
            } while (result < 0 && errno == EINTR);
        }
    }

    void Run()
    {
        std::vector<uint8_t> partial; // host bytes not yet forming a whole report
        uint8_t buffer[4096];
        while (!stop.load()) {
            DeliverDueReports();
            int timeoutMs = -1;
            if (HoldingReport()) {
                timeoutMs = 1; // look again shortly whether the reader has taken it
            } else if (!pending.empty()) {
                const uint64_t now = SteadyMs();
                const uint64_t due = pending.top().dueMs;
                timeoutMs = due > now ? static_cast<int>(std::min<uint64_t>(due - now, INT_MAX)) : 0;
            }
            pollfd fds[2] = {{masterFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t drained;
                [[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &drained, sizeof drained);
                continue;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t count = ::read(masterFd, buffer, sizeof buffer);
            if (count < 0) {
                // EIO: nobody has the node open (yet, or any more); look again shortly.
                if (errno == EIO)
                    Idle(timeoutMs < 0 || timeoutMs > 2 ? 2 : timeoutMs);
                continue;
            }
            partial.insert(partial.end(), buffer, buffer + count);
            size_t used = 0;
            while (partial.size() - used >= 65 && !unplugRequested) {
                std::array<uint8_t, 65> report;
                std::memcpy(report.data(), partial.data() + used, report.size());
                used += report.size();
                {
                    std::lock_guard<std::mutex> lock(recordMutex);
                    written.push_back(report);
                }
                if (controller)
                    controller->OnOutputReport(report.data(), *this);
                if (takeLimit > 0 && ++taken >= takeLimit) {
                    SetTaking(false);
                    takeLimit = 0;
                }
            }
            partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(used));
            if (unplugRequested) {
                bed->Remove(*this);
                return;
            }
        }
    }
};

// ---- the bed ----

bool HidTestbed::PreloadActive()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

HidTestbed::HidTestbed()
{
    if (!PreloadActive())
        throw std::runtime_error("the umockdev preload library is not active: run under umockdev-wrapper");
    m_Bed = umockdev_testbed_new();
    if (!m_Bed)
        throw std::runtime_error("cannot create the umockdev test bed");
}

HidTestbed::~HidTestbed()
{
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [node, device] : m_Devices)
            devices.push_back(device);
    }
    for (auto& device : devices) {
        device->stop = true;
        device->Wake();
        if (device->pump.joinable())
            device->pump.join();
    }
    // The bed closes the nodes' terminals and removes its directory.
    g_object_unref(m_Bed);
}

std::string HidTestbed::RootDir() const
{
    gchar* root = umockdev_testbed_get_root_dir(m_Bed);
    std::string out = root ? root : "";
    g_free(root);
    return out;
}

std::string HidTestbed::Plug(const UsbHidDevice& plugged)
{
    auto device = std::make_shared<Device>();
    device->bed = this;
    device->controller = plugged.controller;
    device->hangUpOnUnplug = plugged.hangUpOnUnplug;
    device->takeLimit = plugged.takeReports;

    std::lock_guard<std::mutex> lock(m_Mutex);
    const int index = ++m_Plugged;
    const std::string hidraw = "hidraw" + std::to_string(index - 1);
    device->node = "/dev/" + hidraw;

    const std::string usb = Format("/devices/pci0000:00/0000:00:14.0/usb1/1-%u", static_cast<unsigned>(index));
    const std::string interface = usb + Format("/1-%u:1.%u", static_cast<unsigned>(index), plugged.interfaceNumber);
    const std::string hid = interface + Format("/0003:%04X:%04X", plugged.vendorId, plugged.productId) +
                            Format(".%04X", static_cast<unsigned>(index));
    const std::string node = hid + "/hidraw/" + hidraw;
    std::string description;
    description += "P: " + usb + "\n";
    description += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    description += Format("E: PRODUCT=%x/%x/100\n", plugged.vendorId, plugged.productId);
    description += Format("A: idVendor=%04x\nA: idProduct=%04x\n", plugged.vendorId, plugged.productId);
    description += "A: bcdDevice=0100\nA: manufacturer=Emulated\nA: product=Emulated HID device\n";
    description += Format("A: busnum=1\nA: devnum=%u\n\n", static_cast<unsigned>(index + 1));
    description += "P: " + interface + "\n";
    description += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    description += Format("A: bInterfaceNumber=%02x\nA: bInterfaceClass=03\n\n", plugged.interfaceNumber);
    description += "P: " + hid + "\n";
    description += "E: SUBSYSTEM=hid\n";
    description += Format("E: HID_ID=0003:0000%04X:0000%04X\n", plugged.vendorId, plugged.productId);
    description += "E: HID_NAME=Emulated HID device\nE: HID_UNIQ=" + plugged.serial + "\n";
    description += "H: report_descriptor=" + Hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n";
    description += "P: " + node + "\n";
    description += "N: " + hidraw + "\n";
    description += "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + hidraw + "\n";

    auto* handler = static_cast<HidrawIoctlHandler*>(g_object_new(hidraw_ioctl_handler_get_type(), nullptr));
    handler->vendorId = plugged.vendorId;
    handler->productId = plugged.productId;
    // Attached before the node exists, so that the node answers from its first open.
    GError* error = nullptr;
    const gboolean attached =
        umockdev_testbed_attach_ioctl(m_Bed, device->node.c_str(), UMOCKDEV_IOCTL_BASE(handler), &error);
    device->ioctls = handler; // the bed takes a reference of its own
    if (!attached) {
        const std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the hidraw ioctls: " + why);
    }

    // Adding the devices raises their "add" uevents, parents first.
    if (!umockdev_testbed_add_from_string(m_Bed, description.c_str(), &error)) {
        const std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the device to the bed: " + why);
    }
    device->syspaths = {"/sys" + usb, "/sys" + interface, "/sys" + hid, "/sys" + node};

    device->masterFd = umockdev_testbed_get_dev_fd(m_Bed, device->node.c_str());
    if (device->masterFd < 0)
        throw std::runtime_error("the bed gave no terminal for " + device->node);
    // Reports are bytes, not text: no echo, no line editing, no translation.
    termios mode;
    if (::tcgetattr(device->masterFd, &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(device->masterFd, TCSANOW, &mode);
    }
    const int flags = ::fcntl(device->masterFd, F_GETFL);
    ::fcntl(device->masterFd, F_SETFL, flags | O_NONBLOCK);
    if (plugged.oneReportPerRead) {
        char slave[128];
        if (::ptsname_r(device->masterFd, slave, sizeof slave) != 0)
            throw std::runtime_error("no terminal name for " + device->node);
        device->slaveFd = ::open(slave, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (device->slaveFd < 0)
            throw std::runtime_error("cannot open the terminal of " + device->node);
    }
    device->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (device->wakeFd < 0)
        throw std::runtime_error("no eventfd for the pump");

    m_Devices[device->node] = device;
    device->pump = std::thread([raw = device.get()] { raw->Run(); });
    return device->node;
}

void HidTestbed::Remove(Device& device)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!device.present)
        return;
    device.present = false;
    if (device.hangUpOnUnplug)
        HangUpLocked(device);
    device.CloseSlave();
    device.SetTaking(true); // a write that waits is let go (and fails, when hung up)
    for (auto path = device.syspaths.rbegin(); path != device.syspaths.rend(); ++path)
        umockdev_testbed_uevent(m_Bed, path->c_str(), "remove");
    GError* error = nullptr;
    if (!umockdev_testbed_detach_ioctl(m_Bed, device.node.c_str(), &error))
        g_clear_error(&error);
    umockdev_testbed_remove_device(m_Bed, device.syspaths.front().c_str());
}

void HidTestbed::HangUpLocked(Device& device)
{
    // The last reference to the terminal's master end goes, so reads and
    // writes on the program's open handles fail from now on, and the
    // terminal, the node's target, is no more. The descriptor number stays
    // taken (by a placeholder) because the bed closes it.
    const int placeholder = ::eventfd(0, EFD_CLOEXEC);
    if (placeholder >= 0) {
        ::dup2(placeholder, device.masterFd);
        ::close(placeholder);
    }
}

std::shared_ptr<HidTestbed::Device> HidTestbed::StopPump(const std::string& node)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(node);
        if (it == m_Devices.end())
            return nullptr;
        device = it->second;
    }
    device->stop = true;
    device->Wake();
    if (device->pump.joinable() && device->pump.get_id() != std::this_thread::get_id())
        device->pump.join();
    return device;
}

void HidTestbed::Unplug(const std::string& node)
{
    if (const std::shared_ptr<Device> device = StopPump(node))
        Remove(*device);
}

void HidTestbed::DropNode(const std::string& node)
{
    const std::shared_ptr<Device> device = StopPump(node);
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!device->present)
        return;
    HangUpLocked(*device);
    device->CloseSlave();
}

void HidTestbed::SetOpenable(const std::string& node, bool openable)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(node);
    if (it == m_Devices.end() || !it->second->present)
        return;
    Device& device = *it->second;
    gchar* root = umockdev_testbed_get_root_dir(m_Bed);
    const std::string file = std::string(root) + node; // follows the link to the terminal
    g_free(root);
    struct stat info;
    if (::stat(file.c_str(), &info) != 0)
        return;
    if (!openable) {
        if ((info.st_mode & 07777) != 0)
            device.savedMode = info.st_mode & 07777;
        ::chmod(file.c_str(), 0);
    } else if ((info.st_mode & 07777) == 0) {
        ::chmod(file.c_str(), device.savedMode ? device.savedMode : 0620);
    }
}

void HidTestbed::SetTakingReports(const std::string& node, bool taking)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(node);
    if (it == m_Devices.end() || !it->second->present)
        return;
    it->second->SetTaking(taking);
}

void HidTestbed::RaiseChange(const std::string& node)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(node);
    if (it == m_Devices.end() || !it->second->present)
        return;
    umockdev_testbed_uevent(m_Bed, it->second->syspaths.back().c_str(), "change");
}

void HidTestbed::SetDescriptorSizeRefused(const std::string& node, bool refused)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(node);
    if (it == m_Devices.end() || !it->second->present)
        return;
    g_atomic_int_set(&it->second->ioctls->refuseDescriptorSize, refused ? 1 : 0);
}

bool HidTestbed::IsPresent(const std::string& node) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Devices.find(node);
    return it != m_Devices.end() && it->second->present;
}

std::vector<std::array<uint8_t, 65>> HidTestbed::WrittenReports(const std::string& node) const
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(node);
        if (it == m_Devices.end())
            return {};
        device = it->second;
    }
    std::lock_guard<std::mutex> lock(device->recordMutex);
    return device->written;
}

// ---- permissions for root ----

namespace {

constexpr uint32_t kFileOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool ThreadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool SetThreadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    // The raw call changes the calling thread only, which is what is wanted here.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

PermissionsEnforced::PermissionsEnforced()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!ThreadCapabilities(data) || (data[0].effective & kFileOverrides) == 0)
        return;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        m_Saved[i][0] = data[i].effective;
        m_Saved[i][1] = data[i].permitted;
        m_Saved[i][2] = data[i].inheritable;
    }
    data[0].effective &= ~kFileOverrides;
    m_Dropped = SetThreadCapabilities(data);
}

PermissionsEnforced::~PermissionsEnforced()
{
    if (!m_Dropped)
        return;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        data[i].effective = m_Saved[i][0];
        data[i].permitted = m_Saved[i][1];
        data[i].inheritable = m_Saved[i][2];
    }
    SetThreadCapabilities(data);
}

// ---- running under the wrapper ----

void ReexecUnderWrapper(int argc, char** argv)
{
    if (HidTestbed::PreloadActive())
        return;
    // Once only: a wrapper that does not preload must not loop.
    if (std::getenv("VELTRA_UMOCKDEV_REEXEC"))
        return;
    ::setenv("VELTRA_UMOCKDEV_REEXEC", "1", 1);
    // The preload library comes ahead of a sanitizer runtime in the library
    // list, which AddressSanitizer accepts only when told so.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    ::setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    self[length] = '\0';
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    std::fprintf(stderr, "cannot start umockdev-wrapper: %s\n", std::strerror(errno));
}

} // namespace umock
