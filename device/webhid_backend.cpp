#include "device/webhid_backend.h"

#include <emscripten.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>


namespace {

// The page's side of the devices: Module.webHid keeps each granted device
// with the page's number for it, its input reports not yet read (a
// connection's queue, as a hidraw node keeps its reports until they are read)
// and the read that waits for the next one.
EM_JS(void, WebHidInstall, (), {
    if (Module.webHid)
        return;
    const limit = 64;
    Module.webHid = {
        entries: [],
        nextId: 1,
        // Where a round trip's time goes (bench/web_update.mjs reads it), the
        // last samples of each: awaiting sendReport, from its end to the
        // answer's event, from the event to the C++ code taking the report
        // (its resumption), the C++ code's time from taking a report to its
        // next send.
        stats: {send: [], answer: [], take: [], code: []},
        // A ring of 8192 samples each: a round trip costs one store, however long the update.
        sampled: {send: 0, answer: 0, take: 0, code: 0},
        sample(kind, ms) {
            this.stats[kind][this.sampled[kind]++ % 8192] = ms;
        },
        byId(id) { return this.entries.find(e => e.id === id) || null; },
        wake(entry) {
            const waiter = entry.waiter;
            entry.waiter = null;
            if (waiter)
                waiter();
        },
        // A granted device that is connected; returns its number.
        add(device) {
            let entry = this.entries.find(e => e.device === device);
            if (!entry) {
                entry = {id: this.nextId++, device: device, reports: [], waiter: null, attached: false};
                this.entries.push(entry);
                device.addEventListener("inputreport", event => {
                    if (!entry.attached)
                        return;
                    const data = new Uint8Array(event.data.buffer, event.data.byteOffset, event.data.byteLength);
                    const payload = new Uint8Array(64);
                    payload.set(data.subarray(0, 64));
                    payload.arrived = performance.now();
                    if (entry.sentAt) {
                        this.sample("answer", payload.arrived - entry.sentAt);
                        entry.sentAt = 0;
                    }
                    entry.reports.push(payload);
                    if (entry.reports.length > limit)
                        entry.reports.shift();
                    this.wake(entry);
                });
            }
            return entry.id;
        },
        // A device that was disconnected: its reads and writes fail from now on.
        remove(device) {
            const at = this.entries.findIndex(e => e.device === device);
            if (at < 0)
                return;
            const entry = this.entries[at];
            this.entries.splice(at, 1);
            entry.attached = false;
            this.wake(entry);
        },
        errorText(error) {
            return (error && error.name ? error.name + ": " : "") + (error && error.message ? error.message : String(error));
        },
    };
});

// Writes (number, vendor id, product id) for each device, at most max; returns the count.
EM_JS(int, WebHidList, (uint32_t * out, int max), {
    const entries = Module.webHid.entries.slice(0, max);
    entries.forEach((entry, i) => {
        HEAPU32[(out >> 2) + 3 * i] = entry.id;
        HEAPU32[(out >> 2) + 3 * i + 1] = entry.device.vendorId;
        HEAPU32[(out >> 2) + 3 * i + 2] = entry.device.productId;
    });
    return entries.length;
});

// Opens the device (once: it stays open while the page lives) and starts
// keeping its reports. 0 when it is open, else the browser's reason (a heap
// copy for the caller to free).
EM_ASYNC_JS(char*, WebHidOpen, (int id), {
    const entry = Module.webHid.byId(id);
    if (!entry)
        return allocateUTF8("NotFoundError: the device is no longer connected");
    try {
        if (!entry.device.opened)
            await entry.device.open();
    } catch (error) {
        return allocateUTF8(Module.webHid.errorText(error));
    }
    entry.reports = [];
    entry.attached = true;
    return 0;
});

// Stops keeping the device's reports (the next connection starts afresh).
EM_JS(void, WebHidDetach, (int id), {
    const entry = Module.webHid.byId(id);
    if (!entry)
        return;
    entry.attached = false;
    entry.reports = [];
    Module.webHid.wake(entry);
});

// Sends the 64 payload bytes at data as report 0. 0 when the device took
// it, -1 when it did not within limitMs, else the browser's reason (a heap
// copy for the caller to free).
EM_ASYNC_JS(char*, WebHidSend, (int id, const uint8_t* data, int limitMs), {
    const entry = Module.webHid.byId(id);
    if (!entry || !entry.attached)
        return allocateUTF8("NotFoundError: the device is no longer connected");
    const payload = HEAPU8.slice(data, data + 64);
    const start = performance.now();
    if (entry.takenAt) {
        Module.webHid.sample("code", start - entry.takenAt);
        entry.takenAt = 0;
    }
    let timer = 0;
    const late = new Promise(resolve => { timer = setTimeout(() => resolve("late"), limitMs); });
    try {
        const outcome = await Promise.race([entry.device.sendReport(0, payload), late]);
        clearTimeout(timer);
        entry.sentAt = performance.now();
        Module.webHid.sample("send", entry.sentAt - start);
        return outcome === "late" ? -1 : 0;
    } catch (error) {
        clearTimeout(timer);
        return allocateUTF8(Module.webHid.errorText(error));
    }
});

// Takes the oldest report kept, without waiting: 1 (copied to dest), 0 (none), -1 (device gone).
EM_JS(int, WebHidTake, (int id, uint8_t* dest), {
    const entry = Module.webHid.byId(id);
    if (!entry || !entry.attached)
        return -1;

    if (!entry.reports.length)
        return 0;
    const report = entry.reports.shift();
    HEAPU8.set(report, dest);
    entry.takenAt = performance.now();
    Module.webHid.sample("take", entry.takenAt - report.arrived);
    return 1;
});

// Waits at most ms for a report to be kept: 1 (one is), 0 (timeout), -1 (device gone).
EM_ASYNC_JS(int, WebHidWait, (int id, int ms), {
    const entry = Module.webHid.byId(id);
    if (!entry || !entry.attached)
        return -1;
    if (!entry.reports.length) {
        await new Promise(resolve => {
            const timer = setTimeout(() => { entry.waiter = null; resolve(); }, ms);
            entry.waiter = () => { clearTimeout(timer); resolve(); };
        });
    }
    if (entry.reports.length)
        return 1;
    return Module.webHid.byId(id) && entry.attached ? 0 : -1;
});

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
    const std::string prefix = kPathPrefix;
    int id = 0;
    if (path.compare(0, prefix.size(), prefix) == 0)
        id = std::atoi(path.c_str() + prefix.size());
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
