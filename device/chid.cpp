#include "device/chid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/debug_log.h"

namespace {

constexpr AcceptedDevice kAcceptedDevices[] = {
    {ST_VENDOR_ID, 0x5750, 0},
    {MAKER_VENDOR_ID, 0x5750, 0},
    {MAKER_VENDOR_ID, 0x3208, 1},
    {MAKER_VENDOR_ID, 0x3109, 1},
};

} // namespace

std::span<const AcceptedDevice> AcceptedDevices()
{
    return kAcceptedDevices;
}

const AcceptedDevice* FindAcceptedDevice(uint16_t vendorId, uint16_t productId)
{
    for (const auto& device : kAcceptedDevices) {
        if (device.vendorId == vendorId && device.productId == productId)
            return &device;
    }
    return nullptr;
}

namespace {

// A candidate of the plain walk: opened by path when asked.
class PathCandidate final : public HidCandidate {
public:
    PathCandidate(HidBackend& backend, const HidInterfaceInfo& info) : m_Backend(backend), m_Info(info) {}
    const HidInterfaceInfo& Info() const override { return m_Info; }
    std::unique_ptr<HidConnection> Open(ChannelError* whyNot) override { return m_Backend.Open(m_Info.path, whyNot); }

private:
    HidBackend& m_Backend;
    const HidInterfaceInfo& m_Info;
};

} // namespace

void HidBackend::Walk(const std::function<bool(HidCandidate&)>& visit)
{
    for (const HidInterfaceInfo& info : Enumerate()) {
        PathCandidate candidate(*this, info);
        if (!visit(candidate))
            return;
    }
}

std::unique_ptr<DeviceClaim> HidBackend::Claim(const std::string& /*path*/, ChannelError* /*whyNot*/)
{
    return std::make_unique<DeviceClaim>();
}

bool ReportLengthsFit(const HidInterfaceInfo& info)
{
    const auto fits = [](uint16_t length) { return length == 0 || length == HID_REPORT_LENGTH; };
    return fits(info.inputReportLength) && fits(info.outputReportLength);
}

std::vector<AccessProblem> FindAccessProblems(HidBackend& backend)
{
    std::vector<AccessProblem> problems;
    const std::vector<HidInterfaceInfo> interfaces = backend.Enumerate();
    for (const auto& info : interfaces) {
        const AcceptedDevice* device = FindAcceptedDevice(info.vendorId, info.productId);
        if (!device)
            continue;
        if (!ReportLengthsFit(info)) {
            // A controller is unfit only when none of its collections fits.
            const bool anotherFits =
                std::any_of(interfaces.begin(), interfaces.end(), [&](const HidInterfaceInfo& other) {
                    return other.vendorId == info.vendorId && other.productId == info.productId &&
                           ReportLengthsFit(other);
                });
            if (!anotherFits)
                problems.push_back({info, device, {}, true});
            continue;
        }
        ChannelError error;
        if (!backend.Open(info.path, &error)) {
            if (!error.IsError())
                error = UnexplainedFailure();
            // A node that went between the enumeration and the open (the
            // cable pulled: the system lists a device for a moment after its
            // node is gone) is no controller to tell about: it is gone.
            if (ClassifyOpenRefusal(error) != OpenRefusal::Gone)
                problems.push_back({info, device, error});
        }
    }
    return problems;
}

CHid::CHid(HidBackend& backend, std::atomic<int>& memoryProtocol)
    : m_bMemoryProtocol(memoryProtocol), m_Backend(backend)
{
}

CHid::CHid(HidBackend& backend) : m_bMemoryProtocol(m_OwnMemoryProtocol), m_Backend(backend) {}

bool SameInterfacePath(const std::string& a, const std::string& b)
{
#ifdef _WIN32
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

CHid::~CHid()
{
    if (m_NotifyHandle && m_NotifyWindow)
        m_NotifyWindow->WatchDeviceEvents(nullptr);
    m_NotifyHandle.reset();
    m_WriteHandle.reset();
    m_ReadHandle.reset();
    ReleaseClaim();
}

int CHid::FindDevice(std::unique_ptr<HidConnection>& handle)
{
    // The interfaces present are walked once, in enumeration order, and the
    // walk stops at the first match: no later interface is opened.
    int found = 0;
    m_Backend.Walk([&](HidCandidate& candidate) {
        const HidInterfaceInfo& info = candidate.Info();
        if (!m_OnlyPath.empty() && !SameInterfacePath(info.path, m_OnlyPath))
            return true;
        // An interface that cannot be opened is skipped without a debug line.
        auto connection = candidate.Open();
        if (!connection)
            return true;
        DebugPrintf("VendorID:0x%x ProductID:0x%x\n", info.vendorId, info.productId);
        const AcceptedDevice* accepted = FindAcceptedDevice(info.vendorId, info.productId);
        if (!accepted)
            return true; // the connection closes here
        if (!ReportLengthsFit(info)) {
            // Windows refuses a write whose length is not the collection's
            // output report length: a collection of the controller with other
            // lengths (a composite device has several) is not the one.
            DebugPrintf("skipped %s: input report %u bytes, output report %u bytes, not %u\n", info.path.c_str(),
                        unsigned{info.inputReportLength}, unsigned{info.outputReportLength}, HID_REPORT_LENGTH);
            return true;
        }
        m_DevicePath = info.path;
        DebugPrintf("m_DevicePath:%s\n", m_DevicePath.c_str());
        m_bMemoryProtocol = accepted->memoryProtocol;
        handle = std::move(connection);
        found = 1;
        return false;
    });
    return found;
}

int CHid::Probe()
{
    std::unique_ptr<HidConnection> handle;
    int found = FindDevice(handle);
    if (m_NotifyRegistered == 0) {
        RegisterNotification();
        m_NotifyRegistered = 1;
    }
    if (found) {
        m_Present = 1;
        handle.reset(); // the probe's handle only served to read the attributes
        return 1;
    }
    m_Present = 0;
    return 0;
}

int CHid::RegisterNotification()
{
    m_NotifyHandle = m_Backend.CreateEventSource();
    if (!m_NotifyHandle)
        return 0; // a device set without events (nothing was refused)
    if (m_NotifyWindow) {
        m_NotifyWindow->WatchDeviceEvents(m_NotifyHandle.get());
        // The window registered itself with the source; the system may have
        // refused it (Windows: RegisterDeviceNotificationW returned null).
        // Not retried: the window then learns of no arrival or removal.
        const ChannelError refused = m_NotifyHandle->DeliveryError();
        if (refused.IsError()) {
            DebugPrintf("RegisterNotification failed: %s\n", DescribeChannelError(refused).c_str());
            return 0;
        }
    }
    return 1;
}

int CHid::Open()
{
    // The handles and the claim of an earlier Open end before they are
    // replaced: a lock on the node is per descriptor, and a second one taken
    // while the first lives would find the controller held by this very copy.
    ReleaseClaim();
    m_Holders.clear();
    ChannelError held;
    m_Claim = m_Backend.Claim(m_DevicePath, &held);
    if (!m_Claim) {
        DebugPrintf("%s is in use by another copy of the tool: %s\n", m_DevicePath.c_str(),
                    DescribeChannelError(held).c_str());
        m_LastOpen = OpenResult::InUse;
        return 0;
    }
    // Another program that has the node open (a game, a configuration
    // tool) would read the controller's answers meant for this copy, or
    // write between its reports: nothing is sent while one does.
    m_Holders = m_Backend.OtherHolders(m_DevicePath);
    if (!m_Holders.empty()) {
        std::string names;
        for (const NodeHolder& holder : m_Holders)
            names += StringPrintf("%s%s (pid %d)", names.empty() ? "" : ", ", holder.program.c_str(), holder.pid);
        DebugPrintf("%s is open in another program: %s\n", m_DevicePath.c_str(), names.c_str());
        m_Claim.reset();
        m_LastOpen = OpenResult::InUse;
        return 0;
    }
    m_LastOpen = OpenResult::Failed;
    m_WriteHandle = m_Backend.Open(m_DevicePath);
    if (!m_WriteHandle)
        return 0;
    m_ReadHandle = m_Backend.Open(m_DevicePath);
    if (!m_ReadHandle)
        return 0;
    SetReadTimeout(200);
    m_LastOpen = OpenResult::Opened;
    return 1;
}

void CHid::ReleaseClaim()
{
    // The handles go first: a copy that is not talking to the controller
    // keeps no descriptor of it open, so that another copy, looking for
    // programs that have the node open, does not take this one for such a
    // program.
    m_WriteHandle.reset();
    m_ReadHandle.reset();
    m_Claim.reset();
}

uint32_t CHid::ReadReport(uint8_t* dest, uint8_t count)
{
    if (!m_ReadHandle)
        return WAIT_ABANDONED;
    uint8_t payload[64];
    switch (m_ReadHandle->Read(payload, m_ReadTimeout.load())) {
    case HidReadStatus::Report:
        if (count > 0)
            std::memcpy(dest, payload, std::min<size_t>(count, sizeof payload));
        return WAIT_OBJECT_0;
    case HidReadStatus::Timeout:
        return WAIT_TIMEOUT;
    case HidReadStatus::NoHandle:
        return WAIT_ABANDONED;
    case HidReadStatus::Failure:
        break;
    }
    // A read that failed (device gone, I/O error) never comes back as a report.
    return WAIT_FAILED;
}

int CHid::WriteReport(const uint8_t* source, uint8_t count)
{
    count = std::min<uint8_t>(count, 64);
    m_byOutputReport[0] = 0;
    if (count > 0)
        std::memcpy(m_byOutputReport + 1, source, count);
    ChannelError error;
    if (!m_WriteHandle) {
        error = NoHandleError();
    } else {
        if (m_WriteHandle->Write(m_byOutputReport))
            return 1;
        error = m_WriteHandle->LastError();
        if (!error.IsError())
            error = UnexplainedFailure();
    }
    std::lock_guard lock(m_LastWriteErrorMutex);
    m_LastWriteError = std::move(error);
    return 0;
}

ChannelError CHid::LastWriteError() const
{
    std::lock_guard lock(m_LastWriteErrorMutex);
    return m_LastWriteError;
}

void CHid::SetReadTimeout(uint32_t milliseconds)
{
    m_ReadTimeout = milliseconds;
}
