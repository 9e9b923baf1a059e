#include "device/hidapi_backend.h"

#include <fcntl.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "device/udev_monitor.h"

namespace {

// hidapi keeps one error text for the whole process (the reason of the last
// failed open or enumeration), set and freed by every such call, and freed
// for good only by hid_exit. Every call that touches it goes through this
// lock, so that two backends on two threads neither race on the text nor read
// each other's reason. The lock also guards the count of living backends: the
// first one starts the library, the last one ends it.
std::mutex g_LibraryMutex;
int g_Backends = 0;          // under g_LibraryMutex
bool g_LibraryReady = false; // under g_LibraryMutex

std::string Narrow(const wchar_t* text)
{
    if (!text)
        return {};
    std::mbstate_t state{};
    const wchar_t* source = text;
    const size_t length = std::wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) {
        // Not representable in the current locale: keep the ASCII part.
        std::string ascii;
        for (const wchar_t* p = text; *p; ++p)
            ascii.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
        return ascii;
    }
    std::string out(length, '\0');
    source = text;
    state = std::mbstate_t{};
    std::wcsrtombs(out.data(), &source, length, &state);
    return out;
}

// Whether the node can be opened as a HID node: it opens, and answers
// HIDIOCGRDESCSIZE. The system's reason when it does not.
//
// hidapi 0.13 must not be handed a node that opens but refuses that ioctl (a
// node whose device went between the open and the ioctl, or no hidraw node at
// all): it writes its error text into the handle it has just freed, which
// leaks the text and can corrupt the heap. Such a node is refused here, before
// the library sees it. (The library still meets one whose device goes after
// this look, in the instant between the library's own open and its ioctl.)
bool LooksOpenable(const std::string& path, ChannelError* whyNot)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *whyNot = ChannelError::FromErrno(errno);
        return false;
    }
    int descriptorSize = 0;
    const bool answers = ::ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) >= 0;
    if (!answers)
        *whyNot = ChannelError::FromErrno(errno);
    ::close(fd);
    return answers;
}

class HidapiConnection final : public HidConnection {
public:
    explicit HidapiConnection(hid_device* device) : m_Device(device) {}
    ~HidapiConnection() override { hid_close(m_Device); }
    HidapiConnection(const HidapiConnection&) = delete;
    HidapiConnection& operator=(const HidapiConnection&) = delete;

    bool Write(const uint8_t* report65) override
    {
        // The report id byte 0 goes first; the kernel drops it on the wire.
        errno = 0;
        if (hid_write(m_Device, report65, 65) == 65)
            return true;
        // No code after a short write: the channel then names its own.
        m_LastError = errno != 0 ? ChannelError::FromErrno(errno) : ChannelError{};
        return false;
    }

    ChannelError LastError() const override { return m_LastError; }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        unsigned char buffer[64] = {};
        const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
        const int result = hid_read_timeout(m_Device, buffer, sizeof buffer, timeout);
        if (result < 0)
            return HidReadStatus::Failure;
        if (result == 0)
            return HidReadStatus::Timeout;
        std::memcpy(payload64, buffer, sizeof buffer);
        return HidReadStatus::Report;
    }

private:
    hid_device* const m_Device;
    ChannelError m_LastError;
};

} // namespace

HidapiBackend::HidapiBackend()
{
    std::lock_guard<std::mutex> lock(g_LibraryMutex);
    if (g_Backends++ == 0)
        g_LibraryReady = hid_init() == 0;
}

HidapiBackend::~HidapiBackend()
{
    std::lock_guard<std::mutex> lock(g_LibraryMutex);
    if (--g_Backends == 0) {
        // Frees the library's error text. Connections still open stay usable:
        // a handle needs nothing that hid_exit takes away.
        hid_exit();
        g_LibraryReady = false;
    }
}

std::vector<HidInterfaceInfo> HidapiBackend::Enumerate()
{
    std::vector<HidInterfaceInfo> interfaces;
    std::lock_guard<std::mutex> lock(g_LibraryMutex);
    if (!g_LibraryReady)
        return interfaces;
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* info = list; info; info = info->next) {
        if (!info->path)
            continue;
        interfaces.push_back({info->path, info->vendor_id, info->product_id});
    }
    hid_free_enumeration(list);
    return interfaces;
}

std::unique_ptr<HidConnection> HidapiBackend::Open(const std::string& path, ChannelError* whyNot)
{
    ChannelError reason;
    hid_device* device = nullptr;
    if (LooksOpenable(path, &reason)) {
        std::lock_guard<std::mutex> lock(g_LibraryMutex);
        if (!g_LibraryReady) {
            reason = {ErrorSystem::None, 0, "HID library not available"};
        } else {
            errno = 0;
            device = hid_open_path(path.c_str());
            const int code = errno;
            if (!device) {
                // The library's text, read before another call replaces it;
                // the errno of its own open where it left one.
                const std::string text = Narrow(hid_error(nullptr));
                reason = code != 0 ? ChannelError::FromErrno(code) : ChannelError{ErrorSystem::None, 0, text};
            }
        }
    }
    if (!device) {
        if (whyNot)
            *whyNot = reason.IsError() ? reason : UnexplainedFailure();
        return nullptr;
    }
    return std::make_unique<HidapiConnection>(device);
}

std::unique_ptr<DeviceEventSource> HidapiBackend::CreateEventSource()
{
    return CreateUdevMonitor();
}
