#include "device/win32_hid_backend.h"

// <windows.h> first: the other system headers build on it.
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>
// mingw-w64's HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h> // brings hidusage.h and hidpi.h (HidP_GetCaps), in the order they need
}

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <functional>
#include <utility>

#include "core/debug_log.h"
#include "core/wide_text.h"

static_assert(DBT_DEVICEARRIVAL == 0x8000 && DBT_DEVICEREMOVECOMPLETE == 0x8004 && DBT_DEVNODES_CHANGED == 0x0007,
              "the event codes of the seam are Windows' own");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the filter record the system expects");
static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "the attribute record the system expects");

namespace {

// Owns a kernel handle (a device file or an event).
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_Handle(handle) {}
    ~Handle()
    {
        if (Valid())
            CloseHandle(m_Handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // CreateFileW fails with INVALID_HANDLE_VALUE, CreateEventW with nullptr.
    bool Valid() const { return m_Handle != INVALID_HANDLE_VALUE && m_Handle != nullptr; }
    HANDLE Get() const { return m_Handle; }

private:
    HANDLE m_Handle;
};

// Releases the snapshot of interfaces on every path out of Enumerate.
class InterfaceSnapshot {
public:
    explicit InterfaceSnapshot(HDEVINFO set) : m_Set(set) {}
    ~InterfaceSnapshot()
    {
        if (Valid())
            SetupDiDestroyDeviceInfoList(m_Set);
    }
    InterfaceSnapshot(const InterfaceSnapshot&) = delete;
    InterfaceSnapshot& operator=(const InterfaceSnapshot&) = delete;

    bool Valid() const { return m_Set != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return m_Set; }

private:
    HDEVINFO m_Set;
};

// The system's text for an error code, without the line break and the full
// stop it ends with, so that it reads like the reasons of other platforms.
std::string SystemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text)
        message = Utf8FromWide(text);
    if (text)
        LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "system error " + std::to_string(code);
    return message;
}

HANDLE OpenInterface(const wchar_t* path, DWORD access)
{
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// The size of the interface's detail record; 0 when the system gives none.
DWORD DetailSize(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData)
{
    DWORD required = 0;
    // Fails with ERROR_INSUFFICIENT_BUFFER by design: only the size is wanted.
    SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr);
    return required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ? required : 0;
}

bool ReadDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData, std::vector<unsigned char>& buffer)
{
    if (buffer.size() < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return false;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    return SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                            nullptr) != FALSE;
}

// The collection's report lengths (report id byte included), from its
// capabilities; false when the system gives none.
bool ReadReportLengths(HANDLE device, uint16_t& inputLength, uint16_t& outputLength)
{
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed))
        return false;
    HIDP_CAPS caps{};
    const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (read) {
        inputLength = caps.InputReportByteLength;
        outputLength = caps.OutputReportByteLength;
    }
    return read;
}

// How long a cancelled write or read may take to end. The system ends a
// cancelled request at once; one that does not end even then is left to finish
// on its own (it owns what it uses), and the write or read fails all the same.
// Shorter than the write's limit: a read that waits for its cancel holds up
// the update's worker (and the window's close), and the request's end is no
// longer needed once the read has failed.
constexpr uint32_t kCancelGraceMs = 500;

// One write: the report, its control block, and what the writing thread
// hands back. Shared by the caller and the thread that issues it, so that it
// stays valid until the system is done with it, however long the caller waited.
struct WriteRequest {
    std::shared_ptr<Handle> device;
    OVERLAPPED overlapped{};
    uint8_t report[65] = {};
    Handle ioDone{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle finished{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Written before finished is set, read after it is seen set.
    bool ok = false;
    DWORD error = ERROR_SUCCESS;
};

// Issues the write and waits for its end, on a pool thread: WriteFile itself
// may not return while the device does not take the report (Wine's HID
// class passes a report on synchronously, even on an overlapped handle), and
// the caller's wait must stay bounded all the same.
void CALLBACK IssueWrite(PTP_CALLBACK_INSTANCE, void* context)
{
    const std::unique_ptr<std::shared_ptr<WriteRequest>> owner(static_cast<std::shared_ptr<WriteRequest>*>(context));
    WriteRequest& request = **owner;
    const HANDLE device = request.device->Get();
    DWORD written = 0;
    BOOL ok = WriteFile(device, request.report, sizeof request.report, nullptr, &request.overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(device, &request.overlapped, &written, TRUE);
    request.ok = ok != FALSE;
    request.error = ok ? ERROR_SUCCESS : GetLastError();
    SetEvent(request.finished.Get());
}

// Waits for the event at most ms milliseconds, counted on the steady clock so
// that the whole time passes even where a wait returns a little early.
DWORD WaitFull(HANDLE event, uint32_t ms)
{
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        const DWORD waited = WaitForSingleObject(event, left > 0 ? static_cast<DWORD>(left) : 0);
        if (waited != WAIT_TIMEOUT || left <= 0)
            return waited;
    }
}

// One read: the report's buffer, its control block and its event. Owned by
// the caller and, when its cancel has not ended it in time, by a pool wait
// that frees it once the system ends it.
struct ReadRequest {
    std::shared_ptr<Handle> device;
    OVERLAPPED overlapped{};
    uint8_t report[65] = {};
    Handle arrived{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

void CALLBACK ReleaseEndedRead(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT wait, TP_WAIT_RESULT)
{
    delete static_cast<std::shared_ptr<ReadRequest>*>(context);
    // Allowed from the wait's own callback: the wait is freed once it returns.
    CloseThreadpoolWait(wait);
}

// Keeps a read that has not ended alive until its event says it has. Should
// the pool not take the wait, the request is kept for the life of the
// process: a little memory rather than a buffer the system may still write.
void ReleaseWhenEnded(std::shared_ptr<ReadRequest> request)
{
    auto* context = new std::shared_ptr<ReadRequest>(std::move(request));
    PTP_WAIT wait = CreateThreadpoolWait(&ReleaseEndedRead, context, nullptr);
    if (!wait)
        return;
    SetThreadpoolWait(wait, (*context)->arrived.Get(), nullptr);
}

class Win32HidConnection final : public HidConnection {
public:
    explicit Win32HidConnection(HANDLE device) : m_Handle(std::make_shared<Handle>(device)), m_Device(device) {}
    ~Win32HidConnection() override
    {
        // A write that still waits ends now; the handle closes once it has.
        CancelIoEx(m_Device, nullptr);
    }
    Win32HidConnection(const Win32HidConnection&) = delete;
    Win32HidConnection& operator=(const Win32HidConnection&) = delete;

    bool Write(const uint8_t* report65) override
    {
        auto request = std::make_shared<WriteRequest>();
        if (!request->ioDone.Valid() || !request->finished.Valid())
            return Failed(GetLastError());
        request->device = m_Handle;
        std::memcpy(request->report, report65, sizeof request->report);
        request->overlapped.hEvent = request->ioDone.Get();
        auto* context = new std::shared_ptr<WriteRequest>(request);
        if (!TrySubmitThreadpoolCallback(&IssueWrite, context, nullptr)) {
            const DWORD error = GetLastError();
            delete context;
            return Failed(error);
        }
        // The write is synchronous: it waits for its own end, for at most
        // HID_WRITE_LIMIT_MS. The byte count is not examined.
        if (WaitFull(request->finished.Get(), HID_WRITE_LIMIT_MS) != WAIT_OBJECT_0) {
            // The device has not taken the report: cancel this request (not
            // the reads), and give the cancel a moment to end it.
            CancelIoEx(m_Device, &request->overlapped);
            if (WaitForSingleObject(request->finished.Get(), kCancelGraceMs) != WAIT_OBJECT_0)
                return Failed(ERROR_TIMEOUT);
        }
        if (request->ok)
            return true; // taken, perhaps between the end of the wait and the cancel
        return Failed(request->error == ERROR_OPERATION_ABORTED ? ERROR_TIMEOUT : request->error);
    }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        auto request = std::make_shared<ReadRequest>();
        if (!request->arrived.Valid())
            return HidReadStatus::Failure;
        request->device = m_Handle;
        request->overlapped.hEvent = request->arrived.Get();
        // Issued here, not on another thread: the request must exist when its
        // timeout cancels it, or a read issued after the cancel would stay
        // pending and take the next report from the device.
        if (!ReadFile(m_Device, request->report, sizeof request->report, nullptr, &request->overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return HidReadStatus::Failure; // refused at once (the device is gone)

        const DWORD waited = WaitForSingleObject(request->arrived.Get(), timeoutMs);
        DWORD transferred = 0;
        if (waited == WAIT_OBJECT_0) {
            if (!GetOverlappedResult(m_Device, &request->overlapped, &transferred, FALSE))
                return HidReadStatus::Failure; // completed with an error (unplugged during the wait)
            std::memcpy(payload64, request->report + 1, 64);
            return HidReadStatus::Report;
        }

        // Timeout (or a failed wait): cancel this request (not a write under
        // way) and give the cancel a moment to end it. One that does not end
        // even then (Wine's device host does not end it while it is stuck in
        // a write to the device) is left to end on its own: the read fails,
        // and the request stays alive until the system is done with it.
        CancelIoEx(m_Device, &request->overlapped);
        if (WaitForSingleObject(request->arrived.Get(), kCancelGraceMs) != WAIT_OBJECT_0) {
            ReleaseWhenEnded(std::move(request));
            return HidReadStatus::Failure;
        }
        const bool completed = GetOverlappedResult(m_Device, &request->overlapped, &transferred, FALSE) != FALSE;
        const DWORD error = completed ? ERROR_SUCCESS : GetLastError();
        if (waited != WAIT_TIMEOUT && waited != WAIT_ABANDONED)
            return HidReadStatus::Failure;
        if (completed) {
            // A report arrived between the end of the wait and the cancel: it
            // has left the device's queue, so it is delivered rather than lost.
            std::memcpy(payload64, request->report + 1, 64);
            return HidReadStatus::Report;
        }
        return error == ERROR_OPERATION_ABORTED ? HidReadStatus::Timeout : HidReadStatus::Failure;
    }

    ChannelError LastError() const override { return m_LastError; }

private:
    bool Failed(DWORD error)
    {
        // Never empty after a failure, even from a system call that set no code.
        m_LastError =
            error != ERROR_SUCCESS ? ChannelError::FromWindows(error, SystemMessage(error)) : UnexplainedFailure();
        return false;
    }

    // Shared with the writes under way: closed once the last of them has ended.
    const std::shared_ptr<Handle> m_Handle;
    const HANDLE m_Device;
    ChannelError m_LastError;
};

// One interface of a walk. Its ids and report lengths are read through a
// handle opened for reading and writing, or else through one without access
// rights (which the system grants for devices that others hold, and where
// access is denied). The handle opened for reading and writing is the one
// Open hands over: each interface is opened once per walk.
class Win32Candidate final : public HidCandidate {
public:
    explicit Win32Candidate(const wchar_t* path)
    {
        m_Info.path = Utf8FromWide(path);
        m_Handle = OpenInterface(path, GENERIC_READ | GENERIC_WRITE);
        if (m_Handle == INVALID_HANDLE_VALUE)
            m_OpenError = GetLastError();
    }
    ~Win32Candidate() override
    {
        if (m_Handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_Handle);
    }
    Win32Candidate(const Win32Candidate&) = delete;
    Win32Candidate& operator=(const Win32Candidate&) = delete;

    // Reads the ids and the report lengths; false when the interface gives no attributes.
    bool ReadInfo()
    {
        Handle withoutAccess(m_Handle == INVALID_HANDLE_VALUE ? OpenInterface(WideFromUtf8(m_Info.path).c_str(), 0)
                                                              : INVALID_HANDLE_VALUE);
        const HANDLE device = m_Handle != INVALID_HANDLE_VALUE ? m_Handle : withoutAccess.Get();
        if (device == INVALID_HANDLE_VALUE)
            return false;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(device, &attributes))
            return false;
        m_Info.vendorId = attributes.VendorID;
        m_Info.productId = attributes.ProductID;
        ReadReportLengths(device, m_Info.inputReportLength, m_Info.outputReportLength);
        return true;
    }

    const HidInterfaceInfo& Info() const override { return m_Info; }

    std::unique_ptr<HidConnection> Open(ChannelError* whyNot) override
    {
        if (m_Handle == INVALID_HANDLE_VALUE) {
            const DWORD error = m_OpenError != ERROR_SUCCESS ? m_OpenError : ERROR_INVALID_HANDLE;
            if (whyNot)
                *whyNot = ChannelError::FromWindows(error, SystemMessage(error));
            return nullptr;
        }
        const HANDLE handle = std::exchange(m_Handle, INVALID_HANDLE_VALUE);
        m_OpenError = ERROR_INVALID_HANDLE; // handed over: a second Open gets nothing
        return std::make_unique<Win32HidConnection>(handle);
    }

private:
    HidInterfaceInfo m_Info;
    HANDLE m_Handle = INVALID_HANDLE_VALUE;
    DWORD m_OpenError = ERROR_SUCCESS;
};

class Win32DeviceNotification final : public DeviceEventSource {
public:
    Win32DeviceNotification() = default;
    ~Win32DeviceNotification() override { Unregister(); }
    Win32DeviceNotification(const Win32DeviceNotification&) = delete;
    Win32DeviceNotification& operator=(const Win32DeviceNotification&) = delete;

    bool DeliverToWindow(void* nativeWindow) override
    {
        Unregister();
        if (!nativeWindow)
            return false;
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_reserved = 0;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        m_Notification =
            RegisterDeviceNotificationW(static_cast<HWND>(nativeWindow), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!m_Notification) {
            const DWORD error = GetLastError();
            m_Error =
                error != ERROR_SUCCESS ? ChannelError::FromWindows(error, SystemMessage(error)) : UnexplainedFailure();
            return false;
        }
        m_Error = {};
        return true;
    }

    ChannelError DeliveryError() const override { return m_Error; }

    // The window receives WM_DEVICECHANGE itself: nothing waits here.
    std::vector<uint32_t> TakeEvents() override { return {}; }

private:
    void Unregister()
    {
        if (m_Notification)
            UnregisterDeviceNotification(m_Notification);
        m_Notification = nullptr;
    }

    HDEVNOTIFY m_Notification = nullptr;
    ChannelError m_Error;
};

// The claim on a controller: a named mutex per device path, owned while the
// claim lives. The claim is the mutex's ownership, not its existence: a copy
// that opens the mutex only to find it owned holds a handle of it for a
// moment, and the holder that lets go and claims again meanwhile must still
// get it (a claim judged by ERROR_ALREADY_EXISTS would refuse the holder
// then). A copy that dies owning it frees it: the system abandons the mutex,
// and the next copy's wait takes it (WAIT_ABANDONED).
//
// Ownership belongs to a thread and counts again on that thread, so two
// claims of one process never meet at the mutex: the process keeps its own
// list of the controllers it holds. The claim is released on the thread that
// took it (the channel's thread); ended on another thread, it only closes its
// handle, and the mutex stays owned until the owning thread ends or no
// handle of it is left.
std::mutex g_HeldMutex;
std::set<std::wstring> g_Held; // the names this process owns, under g_HeldMutex

class MutexClaim final : public DeviceClaim {
public:
    MutexClaim(HANDLE mutex, std::wstring name) : m_Mutex(mutex), m_Name(std::move(name)), m_Owner(GetCurrentThreadId())
    {
    }
    ~MutexClaim() override
    {
        if (GetCurrentThreadId() == m_Owner)
            ReleaseMutex(m_Mutex);
        CloseHandle(m_Mutex);
        std::lock_guard<std::mutex> lock(g_HeldMutex);
        g_Held.erase(m_Name);
    }
    MutexClaim(const MutexClaim&) = delete;
    MutexClaim& operator=(const MutexClaim&) = delete;

private:
    const HANDLE m_Mutex;
    const std::wstring m_Name;
    const DWORD m_Owner;
};

} // namespace

std::unique_ptr<DeviceClaim> Win32HidBackend::Claim(const std::string& path, ChannelError* whyNot)
{
    // In the global namespace: a controller is one for the whole machine, and
    // a copy in another session (another user's, a remote desktop) reaches
    // the same device. A mutex, unlike a file mapping, needs no privilege
    // there.
    const std::wstring name = WideFromUtf8("Global\\" + DeviceLockName(path));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // It exists and was made by a copy of another user, who holds
            // it now (it lives only as long as a claim holds it open).
            if (whyNot)
                *whyNot = ChannelError::FromWindows(error, SystemMessage(error));
            return nullptr;
        }
        DebugPrintf("no lock for %s: %s\n", path.c_str(),
                    DescribeChannelError(ChannelError::FromWindows(error, SystemMessage(error))).c_str());
        return std::make_unique<DeviceClaim>();
    }
    {
        std::lock_guard<std::mutex> lock(g_HeldMutex);
        if (!g_Held.count(name)) {
            const DWORD waited = WaitForSingleObject(mutex, 0);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                g_Held.insert(name);
                return std::make_unique<MutexClaim>(mutex, name);
            }
        }
    }
    // Owned by another copy (or by this process, for another channel).
    CloseHandle(mutex);
    if (whyNot)
        *whyNot = ChannelError::FromWindows(ERROR_ALREADY_EXISTS, SystemMessage(ERROR_ALREADY_EXISTS));
    return nullptr;
}

void Win32HidBackend::Walk(const std::function<bool(HidCandidate&)>& visit)
{
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    InterfaceSnapshot snapshot(
        SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!snapshot.Valid())
        return;

    // The detail record of the first interface is sized for it and reused for
    // the others; a longer path makes the record grow.
    std::vector<unsigned char> detail;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(snapshot.Get(), nullptr, &hidClass, index, &interfaceData))
            break;
        if (detail.empty())
            detail.resize(DetailSize(snapshot.Get(), interfaceData));
        if (!ReadDetail(snapshot.Get(), interfaceData, detail)) {
            // Ask this interface's size again and try it once more; a second
            // failure skips it.
            const DWORD size = DetailSize(snapshot.Get(), interfaceData);
            if (size == 0)
                continue;
            detail.assign(size, 0);
            if (!ReadDetail(snapshot.Get(), interfaceData, detail))
                continue;
        }
        Win32Candidate candidate(reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data())->DevicePath);
        if (!candidate.ReadInfo())
            continue;
        if (!visit(candidate))
            return;
    }
}

std::vector<HidInterfaceInfo> Win32HidBackend::Enumerate()
{
    std::vector<HidInterfaceInfo> interfaces;
    Walk([&](HidCandidate& candidate) {
        interfaces.push_back(candidate.Info());
        return true;
    });
    return interfaces;
}

std::unique_ptr<HidConnection> Win32HidBackend::Open(const std::string& path, ChannelError* whyNot)
{
    const std::wstring widePath = WideFromUtf8(path);
    HANDLE device = OpenInterface(widePath.c_str(), GENERIC_READ | GENERIC_WRITE);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (whyNot)
            *whyNot = ChannelError::FromWindows(error, SystemMessage(error));
        return nullptr;
    }
    return std::make_unique<Win32HidConnection>(device);
}

std::unique_ptr<DeviceEventSource> Win32HidBackend::CreateEventSource()
{
    return std::make_unique<Win32DeviceNotification>();
}
