#include "simulator/sim_backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace sim {

namespace {

// Reports a connection holds before the oldest is dropped (as a hidraw node's ring).
constexpr size_t kConnectionQueueLimit = 64;

// The backend whose lock the current thread holds while a controller runs, so
// that the controller's calls through its DeviceLink do not lock again.
thread_local const SimBackend* t_LockedBackend = nullptr;

struct PendingReport {
    Payload payload;
    uint64_t readyMs;
};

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
    std::vector<Connection*> connections;
    std::vector<std::array<uint8_t, 65>> written;
};

struct SimBackend::EventQueue {
    ~EventQueue()
    {
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1; // eventfd: readable while events wait
    std::mutex mutex;
    std::deque<uint32_t> events;
};

namespace {

class SimEventSource final : public DeviceEventSource {
public:
    explicit SimEventSource(std::shared_ptr<SimBackend::EventQueue> queue) : m_Queue(std::move(queue)) {}

    int Fd() const override { return m_Queue->fd; }

    std::vector<uint32_t> TakeEvents() override
    {
        std::lock_guard lock(m_Queue->mutex);
        uint64_t counter = 0;
        // Makes the descriptor not readable again; EAGAIN when nothing was waiting.
        while (::read(m_Queue->fd, &counter, sizeof counter) < 0 && errno == EINTR) {
        }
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
        std::lock_guard lock(m_Backend.m_Mutex);
        if (!m_Device->present)
            return false;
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
        return true;
    }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        std::optional<PendingReport> report;
        uint64_t now = 0;
        {
            std::lock_guard lock(m_Backend.m_Mutex);
            if (!m_Device->present)
                return HidReadStatus::Failure;
            now = m_Backend.m_Clock.NowMs();
            if (!m_Queue.empty() && m_Queue.front().readyMs <= now + timeoutMs) {
                report = m_Queue.front();
                m_Queue.pop_front();
            }
        }
        // The lock is not held while time passes.
        if (!report) {
            m_Backend.m_Clock.SleepMs(timeoutMs);
            return HidReadStatus::Timeout;
        }
        if (report->readyMs > now) {
            if (m_Backend.m_VirtualClock)
                m_Backend.m_VirtualClock->AdvanceTo(report->readyMs);
            else
                m_Backend.m_Clock.SleepMs(static_cast<uint32_t>(report->readyMs - now));
        }
        std::memcpy(payload64, report->payload.data(), report->payload.size());
        return HidReadStatus::Report;
    }

    // Called with the backend's lock held.
    void Deliver(const PendingReport& report)
    {
        // Ordered by ready time; reports due at the same time keep their sending order.
        auto at = std::upper_bound(m_Queue.begin(), m_Queue.end(), report.readyMs,
                                   [](uint64_t t, const PendingReport& r) { return t < r.readyMs; });
        m_Queue.insert(at, report);
        if (m_Queue.size() > kConnectionQueueLimit)
            m_Queue.pop_front();
    }

private:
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

std::unique_ptr<HidConnection> SimBackend::Open(const std::string& path, std::string* whyNot)
{
    std::lock_guard lock(m_Mutex);
    auto it = std::find_if(m_Devices.begin(), m_Devices.end(),
                           [&](const std::shared_ptr<Device>& d) { return d->present && d->path == path; });
    if (it == m_Devices.end()) {
        if (whyNot)
            *whyNot = "No such device";
        return nullptr;
    }
    if (!(*it)->openable) {
        if (whyNot)
            *whyNot = "Permission denied";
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
    queue->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->fd < 0)
        return nullptr;
    std::lock_guard lock(m_Mutex);
    std::erase_if(m_EventQueues, [](const std::weak_ptr<EventQueue>& q) { return q.expired(); });
    m_EventQueues.push_back(queue);
    return std::make_unique<SimEventSource>(std::move(queue));
}

void SimBackend::RaiseLocked(uint32_t code)
{
    for (const auto& weak : m_EventQueues) {
        auto queue = weak.lock();
        if (!queue)
            continue;
        std::lock_guard queueLock(queue->mutex);
        queue->events.push_back(code);
        const uint64_t one = 1;
        while (::write(queue->fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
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
    RaiseLocked(DBT_DEVICEREMOVECOMPLETE);
}

void SimBackend::SendReportLocked(Device& device, const Payload& payload, uint32_t delayMs)
{
    if (!device.present)
        return;
    const PendingReport report{payload, m_Clock.NowMs() + delayMs};
    for (Connection* connection : device.connections)
        connection->Deliver(report);
}

} // namespace sim
