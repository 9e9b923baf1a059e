#include "device/hidapi_backend.h"

#include <fcntl.h>
#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <system_error>

#include "device/udev_monitor.h"

namespace {

bool InitHidapi()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = hid_init() == 0; });
    return ready;
}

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

// Why a node cannot be opened: the system's own answer for the node when it
// refuses it, else what the library said.
std::string WhyNotOpened(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::system_category().message(errno);
    ::close(fd);
    std::string reason = Narrow(hid_error(nullptr));
    return reason.empty() ? std::string("Unknown error") : reason;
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
        return hid_write(m_Device, report65, 65) == 65;
    }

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
};

} // namespace

HidapiBackend::HidapiBackend()
{
    InitHidapi();
}

HidapiBackend::~HidapiBackend() = default;

std::vector<HidInterfaceInfo> HidapiBackend::Enumerate()
{
    std::vector<HidInterfaceInfo> interfaces;
    if (!InitHidapi())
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

std::unique_ptr<HidConnection> HidapiBackend::Open(const std::string& path, std::string* whyNot)
{
    if (!InitHidapi()) {
        if (whyNot)
            *whyNot = "HID library not available";
        return nullptr;
    }
    hid_device* device = hid_open_path(path.c_str());
    if (!device) {
        if (whyNot)
            *whyNot = WhyNotOpened(path);
        return nullptr;
    }
    return std::make_unique<HidapiConnection>(device);
}

std::unique_ptr<DeviceEventSource> HidapiBackend::CreateEventSource()
{
    return CreateUdevMonitor();
}
