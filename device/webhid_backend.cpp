#include "device/webhid_backend.h"

#include <emscripten.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "core/debug_log.h"

// The browser's side (device/webhid_library.js, linked with --js-library):
// the page's thread awaits the browser in the ones that wait (ASYNCIFY).
extern "C" {
void WebHidInstall();
// Writes (number, vendor id, product id) for each device, at most max; returns the count.
int WebHidList(uint32_t* out, int max);
// Opens the device: nullptr when it is open, else the browser's reason (a heap copy to free).
char* WebHidOpen(int id);
void WebHidDetach(int id);
// Sends 64 payload bytes as report 0: nullptr when taken, (char*)-1 when not within limitMs,
// else the browser's reason (a heap copy to free).
char* WebHidSend(int id, const uint8_t* data, int limitMs);
// The oldest report kept, without waiting: 1 (copied to dest), 0 (none), -1 (device gone).
int WebHidTake(int id, uint8_t* dest);
// Waits at most ms for a report: 1 (one is kept), 0 (timeout), -1 (device gone).
int WebHidWait(int id, int ms);
// What names the device in every tab: "VVVV:PPPP product name" (a heap copy to free), or
// nullptr when the page has no such device.
char* WebHidIdentity(int id);
// Asks for the Web Lock name without waiting for it: its number (> 0) when this page holds
// it now, 0 when another tab or window holds it, -1 when no lock can be taken (the reason,
// a heap copy to free, in *reason).
int WebHidClaim(const char* name, char** reason);
// Lets the lock go.
void WebHidRelease(int lock);
}

namespace {

// Takes a heap copy of the browser's reason.
ChannelError BrowserError(char* reason)
{
    std::string text = reason;
    std::free(reason);
    return ChannelError::FromBrowser(std::move(text));
}

class WebHidConnection final : public HidConnection {
public:
    explicit WebHidConnection(int id) : m_Id(id) {}
    ~WebHidConnection() override { WebHidDetach(m_Id); }

    bool Write(const uint8_t* report65) override
    {
        // report65[0] is the report id (0): WebHID takes it apart from the data.
        char* const outcome = WebHidSend(m_Id, report65 + 1, static_cast<int>(HID_WRITE_LIMIT_MS));
        if (outcome == nullptr) {
            m_LastError = {};
            return true;
        }
        if (outcome == reinterpret_cast<char*>(-1)) {
            m_LastError = WriteTimeoutError();
            return false;
        }
        m_LastError = BrowserError(outcome);
        return false;
    }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        int taken = WebHidTake(m_Id, payload64);
        if (taken == 0 && timeoutMs > 0) {
            // A device that goes while the read waits fails it; it does not time out.
            const int waited = WebHidWait(m_Id, static_cast<int>(timeoutMs));
            taken = waited == 1 ? WebHidTake(m_Id, payload64) : waited;
        }
        if (taken == 1)
            return HidReadStatus::Report;
        return taken == 0 ? HidReadStatus::Timeout : HidReadStatus::Failure;
    }

    ChannelError LastError() const override { return m_LastError; }

private:
    int m_Id;
    ChannelError m_LastError;
};

class WebHidEventSource;
// The source that the page's connect and disconnect events go to: the one
// window's, while it watches.
WebHidEventSource* g_WatchingSource = nullptr;

class WebHidEventSource final : public DeviceEventSource {
public:
    ~WebHidEventSource() override
    {
        if (g_WatchingSource == this)
            g_WatchingSource = nullptr;
    }
    void SetWaker(std::function<void()> wake) override
    {
        m_Wake = std::move(wake);
        if (m_Wake)
            g_WatchingSource = this;
        else if (g_WatchingSource == this)
            g_WatchingSource = nullptr;
    }
    std::vector<uint32_t> TakeEvents() override
    {
        std::vector<uint32_t> codes(m_Codes.begin(), m_Codes.end());
        m_Codes.clear();
        return codes;
    }
    void Queue(uint32_t code)
    {
        m_Codes.push_back(code);
        if (m_Wake)
            m_Wake();
    }

private:
    std::deque<uint32_t> m_Codes;
    std::function<void()> m_Wake;
};

constexpr const char* kPathPrefix = "webhid:";

// The page's number for a device path; 0 for a path that is none.
int DeviceNumber(const std::string& path)
{
    const std::string prefix = kPathPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0)
        return 0;
    return std::atoi(path.c_str() + prefix.size());
}

class WebLockClaim final : public DeviceClaim {
public:
    explicit WebLockClaim(int lock) : m_Lock(lock) {}
    ~WebLockClaim() override
    {
        if (m_Lock > 0)
            WebHidRelease(m_Lock);
    }

private:
    int m_Lock; // 0: holds nothing
};

} // namespace

extern "C" EMSCRIPTEN_KEEPALIVE void veltra_webhid_device_event(int code)
{
    if (g_WatchingSource)
        g_WatchingSource->Queue(static_cast<uint32_t>(code));
}

WebHidBackend::WebHidBackend()
{
    WebHidInstall();
}

WebHidBackend::~WebHidBackend() = default;

std::vector<HidInterfaceInfo> WebHidBackend::Enumerate()
{
    constexpr int kMaxDevices = 32;
    uint32_t table[3 * kMaxDevices];
    const int count = WebHidList(table, kMaxDevices);
    std::vector<HidInterfaceInfo> found;
    for (int i = 0; i < count; ++i) {
        HidInterfaceInfo info;
        info.path = kPathPrefix + std::to_string(table[3 * i]);
        info.vendorId = static_cast<uint16_t>(table[3 * i + 1]);
        info.productId = static_cast<uint16_t>(table[3 * i + 2]);
        found.push_back(std::move(info));
    }
    return found;
}

std::unique_ptr<HidConnection> WebHidBackend::Open(const std::string& path, ChannelError* whyNot)
{
    const int id = DeviceNumber(path);
    char* const refused = id > 0 ? WebHidOpen(id) : nullptr;
    if (id > 0 && refused == nullptr)
        return std::make_unique<WebHidConnection>(id);
    const ChannelError error =
        refused ? BrowserError(refused) : ChannelError::FromBrowser("NotFoundError: no such device " + path);
    if (whyNot)
        *whyNot = error;
    return nullptr;
}

std::unique_ptr<DeviceEventSource> WebHidBackend::CreateEventSource()
{
    return std::make_unique<WebHidEventSource>();
}

std::unique_ptr<DeviceClaim> WebHidBackend::Claim(const std::string& path, ChannelError* whyNot)
{
    const int id = DeviceNumber(path);
    char* const identity = id > 0 ? WebHidIdentity(id) : nullptr;
    if (!identity) {
        // A device the page no longer has: the open that follows fails and says so.
        return std::make_unique<WebLockClaim>(0);
    }
    // Per model (WebHidIdentity): while one tab holds it, another tab finds a
    // second controller of the same model in use too.
    const std::string name = DeviceLockName(std::string("webhid ") + identity);
    std::free(identity);
    char* reason = nullptr;
    const int lock = WebHidClaim(name.c_str(), &reason);
    if (lock == 0) {
        if (whyNot)
            *whyNot = ChannelError::FromBrowser("the lock " + name + " is held by another tab or window");
        return nullptr;
    }
    if (lock < 0) {
        // The lock is advisory: without one this page talks as if it were alone.
        DebugPrintf("no lock for %s: %s\n", path.c_str(), reason ? reason : "reason unknown");
        std::free(reason);
        return std::make_unique<WebLockClaim>(0);
    }
    return std::make_unique<WebLockClaim>(lock);
}
