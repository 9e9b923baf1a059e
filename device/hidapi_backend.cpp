#include "device/hidapi_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <hidapi.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "core/debug_log.h"
#include "device/node_holders.h"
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

// Writes one report on a descriptor opened without blocking, waiting at most
// HID_WRITE_LIMIT_MS for the node to take it. The library's own write is a
// plain blocking write(): on a node whose reader has stopped (a device that
// no longer takes reports, where nothing in the kernel bounds the wait) it
// would never return. A USB hidraw node blocks inside the write up to the
// kernel's own 5 s and then fails with ETIMEDOUT: the same limit, the same
// failure.
bool WriteBounded(int fd, const uint8_t* report65, ChannelError& error)
{
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(HID_WRITE_LIMIT_MS);
    bool hungUp = false;
    size_t done = 0; // a node that is no hidraw node (a terminal) may take part of a report
    for (;;) {
        const ssize_t written = ::write(fd, report65 + done, 65 - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            if (done == 65)
                return true;
            continue;
        }
        if (written == 0) {
            error = {}; // nothing taken and no code: the channel names its own
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = ChannelError::FromErrno(errno);
            return false;
        }
        if (hungUp) {
            error = UnexplainedFailure(); // the node says it is gone, yet takes nothing
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) {
            error = WriteTimeoutError();
            return false;
        }
        pollfd writable{fd, POLLOUT, 0};
        // Rounded up, so that the whole limit passes before the write gives up.
        const int polled = ::poll(&writable, 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
        if (polled < 0 && errno != EINTR) {
            error = ChannelError::FromErrno(errno);
            return false;
        }
        if (polled > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(writable.revents & POLLOUT))
            hungUp = true; // one more write names the reason
    }
}

class HidapiConnection final : public HidConnection {
public:
    // writeFd: the node opened again for writing, without blocking (owned).
    HidapiConnection(hid_device* device, int writeFd) : m_Device(device), m_WriteFd(writeFd) {}
    ~HidapiConnection() override
    {
        ::close(m_WriteFd);
        hid_close(m_Device);
    }
    HidapiConnection(const HidapiConnection&) = delete;
    HidapiConnection& operator=(const HidapiConnection&) = delete;

    bool Write(const uint8_t* report65) override
    {
        // The report id byte 0 goes first; the kernel drops it on the wire.
        return WriteBounded(m_WriteFd, report65, m_LastError);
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
    const int m_WriteFd;
    ChannelError m_LastError;
};

// The claim on a controller: an advisory lock on a descriptor of its node,
// which the system ends when the descriptor closes, also when the process
// dies. A descriptor of its own: the library's is out of reach, and the
// channel opens each node twice (a write and a read connection), so the lock
// cannot sit on a connection's descriptor (the second would find the first's).
class NodeLock final : public DeviceClaim {
public:
    explicit NodeLock(int fd) : m_Fd(fd) {}
    ~NodeLock() override
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    const int m_Fd; // -1: a claim that holds nothing
};

} // namespace

std::unique_ptr<DeviceClaim> HidapiBackend::Claim(const std::string& path, ChannelError* whyNot)
{
    // Opened for writing only and never read, as the write descriptor of a
    // connection is; without blocking, as a node that takes no reports must
    // not hold the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // The connection's own open names the reason: nothing is locked out.
        return std::make_unique<NodeLock>(-1);
    }
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return std::make_unique<NodeLock>(fd);
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
        if (whyNot)
            *whyNot = ChannelError::FromErrno(code);
        return nullptr;
    }
    DebugPrintf("no lock on %s: %s\n", path.c_str(), DescribeChannelError(ChannelError::FromErrno(code)).c_str());
    return std::make_unique<NodeLock>(-1);
}

std::vector<NodeHolder> HidapiBackend::OtherHolders(const std::string& path)
{
    return FindNodeHolders(path, "/proc", static_cast<int>(::getpid()));
}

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
    // Reports are read through the library and written through a descriptor
    // of our own that never blocks (see WriteBounded). Never read from, it
    // takes no reports from the library's descriptor: each open of a hidraw
    // node gets its own copy of the input (and a pseudo-terminal is only read
    // through the library's).
    int writeFd = -1;
    if (device) {
        writeFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (writeFd < 0) {
            reason = ChannelError::FromErrno(errno);
            hid_close(device);
            device = nullptr;
        }
    }
    if (!device) {
        if (whyNot)
            *whyNot = reason.IsError() ? reason : UnexplainedFailure();
        return nullptr;
    }
    return std::make_unique<HidapiConnection>(device, writeFd);
}

std::unique_ptr<DeviceEventSource> HidapiBackend::CreateEventSource()
{
    return CreateUdevMonitor();
}
