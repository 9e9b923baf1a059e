#include "simulator/sim_backend.h"

// Waiting events make a descriptor readable where the system has eventfd
// (VELTRA_SIM_EVENT_FD, set by the build): not on Windows, nor in the browser
// (the page's event loop has no descriptors).
#ifdef VELTRA_SIM_EVENT_FD
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace sim {

namespace {

// Reports a connection holds before the oldest is dropped (as a hidraw node's ring).
constexpr size_t kConnectionQueueLimit = 64;

// The backend whose lock the current thread holds while a controller runs, so
// that the controller's calls through its DeviceLink do not lock again.
thread_local const SimBackend* t_LockedBackend = nullptr;

struct PendingReport {
    Payload payload;
    uint64_t readyUs; // readable from this time on (microseconds of the backend's time)
};

constexpr uint64_t kNoReplyBase = UINT64_MAX;

} // namespace

// The link a device's controller acts through. Calls made while this thread
// holds the backend's lock (inside OnOutputReport) run directly; calls from
// anywhere else take the lock first.
class SimDeviceLink final : public DeviceLink {
public:
    SimDeviceLink(SimBackend& backend, SimBackend::Device& device) : m_Backend(backend), m_Device(device) {}
    void SendReport(const Payload& payload, uint32_t delayMs) override;
    void Unplug() override;
    uint64_t NowMs() const override;

private:
    SimBackend& m_Backend;
    SimBackend::Device& m_Device;
};

struct SimBackend::Device {
    Device(SimBackend& backend, std::string devicePath, uint16_t vid, uint16_t pid, std::shared_ptr<Controller> model)
        : path(std::move(devicePath)), vendorId(vid), productId(pid), controller(std::move(model)), link(backend, *this)
    {
    }

    const std::string path;
    const uint16_t vendorId;
    const uint16_t productId;
    const std::shared_ptr<Controller> controller;
    SimDeviceLink link;
    // Everything below is guarded by the backend's lock.
    bool present = true;
    bool openable = true;
    bool heldElsewhere = false;
    std::vector<NodeHolder> holders; // other programs that have it open
    // Set while a claim of this process lives; the claim clears it, also
    // after the backend is gone.
    std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);
    std::vector<Connection*> connections;
    std::vector<std::array<uint8_t, 65>> written;
    // The wire model's schedule of this device's endpoints (microseconds).
    uint64_t lastOutFrameUs = 0; // the frame of the latest host write
    uint64_t lastInFrameUs = 0;  // the frame of the latest report to the host
    uint64_t busyUntilUs = 0;    // the controller's work on the reports it was given ends here
    // While the controller works on a write: when that work is done, else kNoReplyBase.
    uint64_t replyBaseUs = kNoReplyBase;
};

struct SimBackend::EventQueue {
    ~EventQueue()
    {
#ifdef VELTRA_SIM_EVENT_FD
        if (fd >= 0)
            ::close(fd);
#endif
    }

    // Queues an event and tells the window: the descriptor becomes readable
    // and the waker runs. The waker only posts (it never waits for the window).
    void Push(uint32_t code)
    {
        std::lock_guard lock(mutex);
        events.push_back(code);
#ifdef VELTRA_SIM_EVENT_FD
        const uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
#endif
        if (wake)
            wake();
    }

    int fd = -1; // eventfd: readable while events wait (none on Windows)
    std::mutex mutex;
    std::deque<uint32_t> events;
    std::function<void()> wake;
};

namespace {

class SimEventSource final : public DeviceEventSource {
public:
    explicit SimEventSource(std::shared_ptr<SimBackend::EventQueue> queue) : m_Queue(std::move(queue)) {}

    int Fd() const override { return m_Queue->fd; }

    void SetWaker(std::function<void()> wake) override
    {
        std::lock_guard lock(m_Queue->mutex);
        m_Queue->wake = std::move(wake);
    }

    std::vector<uint32_t> TakeEvents() override
    {
        std::lock_guard lock(m_Queue->mutex);
#ifdef VELTRA_SIM_EVENT_FD
        uint64_t counter = 0;
        // Makes the descriptor not readable again; EAGAIN when nothing was waiting.
        while (::read(m_Queue->fd, &counter, sizeof counter) < 0 && errno == EINTR) {
        }
#endif
        std::vector<uint32_t> events(m_Queue->events.begin(), m_Queue->events.end());
        m_Queue->events.clear();
        return events;
    }

private:
    // Shared with the backend's weak list: the source stays valid on its own.
    std::shared_ptr<SimBackend::EventQueue> m_Queue;
};

} // namespace

// One open handle on a simulated device, with its own input queue: it receives
// the reports sent while it is open, nothing from before.
// A connection must not outlive the backend that opened it.
class SimBackend::Connection final : public HidConnection {
public:
    Connection(SimBackend& backend, std::shared_ptr<Device> device) : m_Backend(backend), m_Device(std::move(device)) {}

    ~Connection() override
    {
        std::lock_guard lock(m_Backend.m_Mutex);
        auto& list = m_Device->connections;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        --m_Backend.m_OpenConnections;
    }

    bool Write(const uint8_t* report65) override
    {
        if (m_Backend.m_WireOn.load(std::memory_order_relaxed))
            return WriteOnWire(report65);
        std::lock_guard lock(m_Backend.m_Mutex);
        if (!m_Device->present)
            return false;
        HandOver(report65);
        return true;
    }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        if (m_Backend.m_WireOn.load(std::memory_order_relaxed))
            return ReadOnWire(payload64, timeoutMs);
        std::optional<PendingReport> report;
        uint64_t now = 0;
        {
            std::lock_guard lock(m_Backend.m_Mutex);
            if (!m_Device->present)
                return HidReadStatus::Failure;
            now = m_Backend.m_Clock.NowMs();
            if (!m_Queue.empty() && m_Queue.front().readyUs <= (now + timeoutMs) * 1000) {
                report = m_Queue.front();
                m_Queue.pop_front();
            }
        }
        // The lock is not held while time passes.
        if (!report) {
            m_Backend.m_Clock.SleepMs(timeoutMs);
            return HidReadStatus::Timeout;
        }
        const uint64_t readyMs = report->readyUs / 1000;
        if (readyMs > now) {
            if (m_Backend.m_VirtualClock)
                m_Backend.m_VirtualClock->AdvanceTo(readyMs);
            else
                m_Backend.m_Clock.SleepMs(static_cast<uint32_t>(readyMs - now));
        }
        std::memcpy(payload64, report->payload.data(), report->payload.size());
        return HidReadStatus::Report;
    }

    // Called with the backend's lock held.
    void Deliver(const PendingReport& report)
    {
        // Ordered by ready time; reports due at the same time keep their sending order.
        auto at = std::upper_bound(m_Queue.begin(), m_Queue.end(), report.readyUs,
                                   [](uint64_t t, const PendingReport& r) { return t < r.readyUs; });
        m_Queue.insert(at, report);
        if (m_Queue.size() > kConnectionQueueLimit)
            m_Queue.pop_front();
    }

private:
    // Records the report and hands it to the controller. Called with the backend's lock held.
    void HandOver(const uint8_t* report65)
    {
        std::array<uint8_t, 65> report;
        std::memcpy(report.data(), report65, report.size());
        m_Device->written.push_back(report);
        if (m_Device->controller) {
            struct LockMark {
                explicit LockMark(const SimBackend* backend) { t_LockedBackend = backend; }
                ~LockMark() { t_LockedBackend = nullptr; }
            } mark(&m_Backend);
            m_Device->controller->OnOutputReport(report.data(), m_Device->link);
        }
    }

    bool WriteOnWire(const uint8_t* report65)
    {
        std::unique_lock lock(m_Backend.m_Mutex);
        if (!m_Device->present)
            return false;
        // The next frame the endpoint has free; the report leaves with it.
        const uint64_t frameUs = m_Backend.m_Wire.frameUs;
        const uint64_t frame =
            std::max(m_Backend.FirstFrameAfterUs(m_Backend.WireNowUs()), m_Device->lastOutFrameUs + frameUs);
        m_Device->lastOutFrameUs = frame;
        const WireModel& wire = m_Backend.m_Wire;
        const uint64_t processing = wire.processingFor ? wire.processingFor(report65) : wire.processingUs;
        lock.unlock();
        m_Backend.WireSleepUntilUs(frame);
        lock.lock();
        if (!m_Device->present)
            return false;
        // The controller's timeline follows the frames, not the moment this
        // thread woke up: a late wake-up does not move its answers.
        const uint64_t done = std::max(frame, m_Device->busyUntilUs) + processing;
        m_Device->busyUntilUs = done;
        m_Device->replyBaseUs = done;
        HandOver(report65);
        m_Device->replyBaseUs = kNoReplyBase;
        return true;
    }

    HidReadStatus ReadOnWire(uint8_t* payload64, uint32_t timeoutMs)
    {
        std::unique_lock lock(m_Backend.m_Mutex);
        const uint64_t deadline = m_Backend.WireNowUs() + uint64_t{timeoutMs} * 1000;
        for (;;) {
            if (!m_Device->present)
                return HidReadStatus::Failure;
            const uint64_t now = m_Backend.WireNowUs();
            if (!m_Queue.empty() && m_Queue.front().readyUs <= now) {
                std::memcpy(payload64, m_Queue.front().payload.data(), m_Queue.front().payload.size());
                m_Queue.pop_front();
                return HidReadStatus::Report;
            }
            if (now >= deadline)
                return HidReadStatus::Timeout;
            uint64_t wake = deadline;
            if (!m_Queue.empty())
                wake = std::min(wake, m_Queue.front().readyUs);
            if (m_Backend.m_VirtualClock) {
                lock.unlock();
                m_Backend.m_VirtualClock->AdvanceTo((wake + 999) / 1000);
                lock.lock();
            } else {
                // Woken early by a new report or an unplug; the loop looks again.
                m_Backend.m_WireWake.wait_until(lock,
                                                std::chrono::steady_clock::time_point(std::chrono::microseconds(wake)));
            }
        }
    }

    SimBackend& m_Backend;
    const std::shared_ptr<Device> m_Device;
    std::deque<PendingReport> m_Queue; // guarded by the backend's lock
};

void SimDeviceLink::SendReport(const Payload& payload, uint32_t delayMs)
{
    std::unique_lock lock(m_Backend.m_Mutex, std::defer_lock);
    if (t_LockedBackend != &m_Backend)
        lock.lock();
    m_Backend.SendReportLocked(m_Device, payload, delayMs);
}

void SimDeviceLink::Unplug()
{
    std::unique_lock lock(m_Backend.m_Mutex, std::defer_lock);
    if (t_LockedBackend != &m_Backend)
        lock.lock();
    m_Backend.UnplugLocked(m_Device);
}

uint64_t SimDeviceLink::NowMs() const
{
    return m_Backend.GetClock().NowMs();
}

SimBackend::SimBackend(Clock& clock) : m_Clock(clock), m_VirtualClock(dynamic_cast<VirtualClock*>(&clock)) {}

SimBackend::~SimBackend() = default;

std::string SimBackend::Plug(uint16_t vendorId, uint16_t productId, std::shared_ptr<Controller> controller)
{
    std::lock_guard lock(m_Mutex);
    // Paths are never reused, so a stale path never names a newer device.
    std::string path = "/dev/sim/hidraw" + std::to_string(m_NextIndex++);
    m_Devices.push_back(std::make_shared<Device>(*this, path, vendorId, productId, std::move(controller)));
    RaiseLocked(DBT_DEVICEARRIVAL);
    return path;
}

void SimBackend::Unplug(const std::string& path)
{
    std::lock_guard lock(m_Mutex);
    if (Device* device = FindLocked(path))
        UnplugLocked(*device);
}

void SimBackend::RaiseTreeChange()
{
    std::lock_guard lock(m_Mutex);
    RaiseLocked(DBT_DEVNODES_CHANGED);
}

void SimBackend::SetOpenable(const std::string& path, bool openable)
{
    std::lock_guard lock(m_Mutex);
    if (Device* device = FindLocked(path))
        device->openable = openable;
}

void SimBackend::SetHeldElsewhere(const std::string& path, bool held)
{
    std::lock_guard lock(m_Mutex);
    if (Device* device = FindLocked(path))
        device->heldElsewhere = held;
}

void SimBackend::SetOtherHolders(const std::string& path, std::vector<NodeHolder> holders)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (Device* device = FindLocked(path))
        device->holders = std::move(holders);
}

std::vector<NodeHolder> SimBackend::OtherHolders(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const Device* device = FindLocked(path);
    return device && device->present ? device->holders : std::vector<NodeHolder>{};
}

namespace {

class SimClaim final : public DeviceClaim {
public:
    explicit SimClaim(std::shared_ptr<std::atomic<bool>> claimed) : m_Claimed(std::move(claimed)) {}
    ~SimClaim() override { m_Claimed->store(false); }

private:
    const std::shared_ptr<std::atomic<bool>> m_Claimed;
};

} // namespace

std::unique_ptr<DeviceClaim> SimBackend::Claim(const std::string& path, ChannelError* whyNot)
{
    std::lock_guard lock(m_Mutex);
    Device* device = FindLocked(path);
    if (!device || !device->present)
        return std::make_unique<DeviceClaim>(); // the open that follows says it is gone
    bool expected = false;
    if (!device->heldElsewhere && device->claimed->compare_exchange_strong(expected, true))
        return std::make_unique<SimClaim>(device->claimed);
    if (whyNot)
        *whyNot = ChannelError::FromErrno(EWOULDBLOCK);
    return nullptr;
}

bool SimBackend::IsPresent(const std::string& path) const
{
    std::lock_guard lock(m_Mutex);
    const Device* device = FindLocked(path);
    return device && device->present;
}

size_t SimBackend::OpenConnectionCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_OpenConnections;
}

std::vector<std::array<uint8_t, 65>> SimBackend::WrittenReports(const std::string& path) const
{
    std::lock_guard lock(m_Mutex);
    const Device* device = FindLocked(path);
    return device ? device->written : std::vector<std::array<uint8_t, 65>>{};
}

void SimBackend::InjectReport(const std::string& path, const Payload& payload, uint32_t delayMs)
{
    std::lock_guard lock(m_Mutex);
    if (Device* device = FindLocked(path))
        SendReportLocked(*device, payload, delayMs);
}

std::vector<HidInterfaceInfo> SimBackend::Enumerate()
{
    std::lock_guard lock(m_Mutex);
    std::vector<HidInterfaceInfo> interfaces;
    for (const auto& device : m_Devices) {
        if (device->present)
            interfaces.push_back({device->path, device->vendorId, device->productId});
    }
    return interfaces;
}

std::unique_ptr<HidConnection> SimBackend::Open(const std::string& path, ChannelError* whyNot)
{
    std::lock_guard lock(m_Mutex);
    auto it = std::find_if(m_Devices.begin(), m_Devices.end(),
                           [&](const std::shared_ptr<Device>& d) { return d->present && d->path == path; });
    if (it == m_Devices.end()) {
        if (whyNot)
            *whyNot = ChannelError::FromErrno(ENODEV, "No such device");
        return nullptr;
    }
    if (!(*it)->openable) {
        if (whyNot)
            *whyNot = ChannelError::FromErrno(EACCES, "Permission denied");
        return nullptr;
    }
    auto connection = std::make_unique<Connection>(*this, *it);
    (*it)->connections.push_back(connection.get());
    ++m_OpenConnections;
    return connection;
}

std::unique_ptr<DeviceEventSource> SimBackend::CreateEventSource()
{
    auto queue = std::make_shared<EventQueue>();
#ifdef VELTRA_SIM_EVENT_FD
    queue->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->fd < 0)
        return nullptr;
#endif
    std::lock_guard lock(m_Mutex);
    std::erase_if(m_EventQueues, [](const std::weak_ptr<EventQueue>& q) { return q.expired(); });
    m_EventQueues.push_back(queue);
    return std::make_unique<SimEventSource>(std::move(queue));
}

void SimBackend::RaiseLocked(uint32_t code)
{
    for (const auto& weak : m_EventQueues) {
        if (auto queue = weak.lock())
            queue->Push(code);
    }
}

SimBackend::Device* SimBackend::FindLocked(const std::string& path) const
{
    for (const auto& device : m_Devices) {
        if (device->path == path)
            return device.get();
    }
    return nullptr;
}

void SimBackend::UnplugLocked(Device& device)
{
    if (!device.present)
        return;
    device.present = false;
    if (m_WireOn.load(std::memory_order_relaxed))
        m_WireWake.notify_all();
    RaiseLocked(DBT_DEVICEREMOVECOMPLETE);
}

void SimBackend::SendReportLocked(Device& device, const Payload& payload, uint32_t delayMs)
{
    if (!device.present)
        return;
    if (!m_WireOn.load(std::memory_order_relaxed)) {
        const PendingReport report{payload, (m_Clock.NowMs() + delayMs) * 1000};
        for (Connection* connection : device.connections)
            connection->Deliver(report);
        return;
    }
    // An answer leaves when the controller's work on the write is done; a
    // report of its own accord when it is sent. Either goes with the next free frame.
    const uint64_t base = device.replyBaseUs != kNoReplyBase ? device.replyBaseUs : WireNowUs();
    const uint64_t frame =
        std::max(FirstFrameAfterUs(base + uint64_t{delayMs} * 1000), device.lastInFrameUs + m_Wire.frameUs);
    device.lastInFrameUs = frame;
    const PendingReport report{payload, frame};
    for (Connection* connection : device.connections)
        connection->Deliver(report);
    m_WireWake.notify_all();
}

void SimBackend::SetWireModel(std::optional<WireModel> model)
{
    std::lock_guard lock(m_Mutex);
    if (model && model->frameUs == 0)
        model->frameUs = 1;
    m_Wire = model ? std::move(*model) : WireModel{};
    for (const auto& device : m_Devices) {
        device->lastOutFrameUs = 0;
        device->lastInFrameUs = 0;
        device->busyUntilUs = 0;
    }
    m_WireOn = model.has_value();
}

uint64_t SimBackend::WireNowUs() const
{
    if (m_VirtualClock)
        return m_VirtualClock->NowMs() * 1000;
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SimBackend::WireSleepUntilUs(uint64_t t) const
{
    if (m_VirtualClock) {
        m_VirtualClock->AdvanceTo((t + 999) / 1000);
        return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(t)));
}

uint64_t SimBackend::FirstFrameAfterUs(uint64_t t) const
{
    const uint64_t frameUs = m_Wire.frameUs;
    return (t / frameUs + 1) * frameUs;
}

} // namespace sim
