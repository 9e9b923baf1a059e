// The Windows HID channel end to end: SetupDi/HidD enumeration, CreateFileW,
// WriteFile and overlapped ReadFile, and WM_DEVICECHANGE on a window, under
// Wine against simulated controllers behind emulated hidraw nodes.
//
// Runs under tests/umockdev/wine_hid_bed (native), which holds the test bed:
// a line "@bed COMMAND" written to standard output is carried out there and
// answered with one line on standard input (see wine_hid_bed.cpp).
#include <windows.h>
#include <dbt.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/wide_text.h"
#include "device/chid.h"
#include "device/win32_hid_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/write_watch.h"
#include "tests/wine/bed_command.h"

namespace {

constexpr uint16_t FOREIGN_VENDOR = 0x1234;
constexpr uint16_t FOREIGN_PRODUCT = 0x5678;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // what the bed's memory controller reports

// ---- the test bed, across the process boundary ----

// The path that "package KIND SIZE" wrote; empty (and a failure) when none.
std::string Package(const std::string& kind, size_t size)
{
    const std::string answer = Bed("package " + kind + " " + std::to_string(size));
    if (answer.rfind("ok ", 0) != 0) {
        ADD_FAILURE() << answer;
        return {};
    }
    return answer.substr(3);
}

// Runs the window's messages (sent ones included) until none is left.
void PumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Pumps messages until done() holds; false when it still does not after a
// long while. Wine takes the bed's uevents asynchronously: this is the wait
// for that, the bound only guards against a hang.
bool WaitUntil(const std::function<bool()>& done, ULONGLONG boundMs = 30000)
{
    const ULONGLONG deadline = GetTickCount64() + boundMs;
    for (;;) {
        PumpMessages();
        if (done())
            return true;
        if (GetTickCount64() > deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// The handles this process holds now. (GetProcessHandleCount answers 0
// under Wine; the system's handle table is there.)
long OwnHandleCount()
{
    std::vector<unsigned char> table(1 << 20);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status =
            NtQuerySystemInformation(SystemHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004L)) { // STATUS_INFO_LENGTH_MISMATCH
            table.resize(table.size() * 2);
            continue;
        }
        if (status != 0)
            return -1;
        break;
    }
    const auto* handles = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(table.data());
    long count = 0;
    for (ULONG i = 0; i < handles->Count; ++i) {
        if (handles->Handle[i].OwnerPid == GetCurrentProcessId())
            ++count;
    }
    return count;
}

std::string VersionTitle(uint16_t version)
{
    return StringPrintf("%s(GamePad V%0.2f)", LoadLocalText(TextId::Caption).c_str(), version / 100.0);
}

// ---- a message-only window that receives WM_DEVICECHANGE ----

struct DeviceChange {
    WPARAM code;
    std::string path; // the interface named by the message, if any
};

class DeviceChangeWindow {
public:
    DeviceChangeWindow()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &DeviceChangeWindow::Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VeltraDeviceChangeTest";
        RegisterClassW(&windowClass); // fails harmlessly once it exists
        m_Window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        if (m_Window)
            SetWindowLongPtrW(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~DeviceChangeWindow()
    {
        if (m_Window)
            DestroyWindow(m_Window);
    }
    DeviceChangeWindow(const DeviceChangeWindow&) = delete;
    DeviceChangeWindow& operator=(const DeviceChangeWindow&) = delete;

    HWND Handle() const { return m_Window; }
    // Called for each WM_DEVICECHANGE, as the update window's handler is.
    std::function<void(WPARAM)> onChange;
    const std::vector<DeviceChange>& Changes() const { return m_Changes; }
    bool Saw(WPARAM code, const std::string& path) const
    {
        return std::any_of(m_Changes.begin(), m_Changes.end(),
                           [&](const DeviceChange& c) { return c.code == code && SameInterfacePath(c.path, path); });
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<DeviceChangeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != WM_DEVICECHANGE || !self)
            return DefWindowProcW(window, message, wParam, lParam);
        DeviceChange change{wParam, {}};
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && header &&
            header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
            change.path = Utf8FromWide(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_name);
        self->m_Changes.push_back(change);
        if (self->onChange)
            self->onChange(wParam);
        return TRUE;
    }

    HWND m_Window = nullptr;
    std::vector<DeviceChange> m_Changes;
};

// The scripted view of a window that registers its native handle for the
// channel's notifications, as the update window does.
class NativeWindowView : public ScriptedView {
public:
    explicit NativeWindowView(HWND window) : m_Window(window) {}
    void WatchDeviceEvents(DeviceEventSource* source) override
    {
        ScriptedView::WatchDeviceEvents(source);
        if (source)
            m_Registered = source->DeliverToWindow(m_Window);
    }
    bool Registered() const { return m_Registered; }

private:
    HWND m_Window;
    bool m_Registered = false;
};

// Each test runs in a bed and a Wine of its own (CTest runs the program once
// per test), which start without devices of the bed. Wine lists HID devices
// of its own beside the bed's: a virtual mouse and keyboard. No test removes
// two devices: Wine 8 may lose a removal that arrives while its device
// manager still removes another device (that device then stays listed).
class WineHidTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BedInterfaces().empty()); }

    // The interfaces of the bed's devices: the maker's and the foreign one.
    std::vector<HidInterfaceInfo> BedInterfaces()
    {
        std::vector<HidInterfaceInfo> interfaces = backend.Enumerate();
        std::erase_if(interfaces, [](const HidInterfaceInfo& info) {
            return info.vendorId != MAKER_VENDOR_ID && info.vendorId != FOREIGN_VENDOR;
        });
        return interfaces;
    }

    // The path of the listed interface with these ids; empty when none is listed.
    std::string Path(uint16_t vendorId, uint16_t productId)
    {
        for (const HidInterfaceInfo& info : backend.Enumerate()) {
            if (info.vendorId == vendorId && info.productId == productId)
                return info.path;
        }
        return {};
    }

    // Plugs a device ("KIND ARGS...", see the bed) and waits until Wine lists
    // it; its interface path. Without the wait, returns at once with "".
    std::string Plug(const std::string& what, uint16_t vendorId, uint16_t productId, bool waitForListing = true)
    {
        const std::string answer = Bed("plug " + what);
        if (answer != "ok") {
            ADD_FAILURE() << answer;
            return {};
        }
        if (!waitForListing)
            return {};
        std::string path;
        EXPECT_TRUE(WaitUntil([&] { return !(path = Path(vendorId, productId)).empty(); }))
            << "Wine never listed the device plugged with: " << what;
        return path;
    }

    // Pulls the cable of the device of that kind (without waiting for Wine).
    void Unplug(const std::string& kind) { EXPECT_EQ(Bed("unplug " + kind), "ok"); }

    Win32HidBackend backend;
};

// ---------------------------------------------------------------- the backend

using Win32HidBackendTest = WineHidTest;

TEST_F(Win32HidBackendTest, EnumerationListsEachInterfaceWithItsIdsAndDiscoveryTakesTheController)
{
    const std::string foreign = Plug("foreign", FOREIGN_VENDOR, FOREIGN_PRODUCT);
    const std::string pad = Plug("memory 130", MAKER_VENDOR_ID, 0x3208);
    ASSERT_FALSE(foreign.empty());
    ASSERT_FALSE(pad.empty());
    EXPECT_FALSE(SameInterfacePath(foreign, pad));

    // The bed's collections have 64-byte reports: 65 bytes with the report id.
    const std::vector<HidInterfaceInfo> bed = BedInterfaces();
    ASSERT_EQ(bed.size(), 2u);
    for (const HidInterfaceInfo& info : bed) {
        EXPECT_EQ(info.inputReportLength, 65) << info.path;
        EXPECT_EQ(info.outputReportLength, 65) << info.path;
    }
    for (const HidInterfaceInfo& info : backend.Enumerate()) {
        ChannelError whyNot;
        EXPECT_NE(backend.Open(info.path, &whyNot), nullptr) << info.path << ": " << DescribeChannelError(whyNot);
    }

    DebugCapture log;
    CHid hid{backend};
    std::unique_ptr<HidConnection> handle;
    ASSERT_EQ(hid.FindDevice(handle), 1);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(hid.m_DevicePath, pad);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    EXPECT_TRUE(log.Contains(StringPrintf("VendorID:0x%x ProductID:0x%x\n", MAKER_VENDOR_ID, 0x3208)));
    EXPECT_TRUE(log.Contains("m_DevicePath:" + pad + "\n"));
    EXPECT_TRUE(FindAccessProblems(backend).empty());
}

TEST_F(Win32HidBackendTest, OpenOfAnInterfaceThatIsNotThereGivesTheSystemsReason)
{
    const char* const paths[] = {
        "",
        R"(\\?\hid#vid_3f1a&pid_3208#0&0000&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
        R"(Z:\no\such\device)",
    };
    for (const char* path : paths) {
        ChannelError whyNot;
        EXPECT_EQ(backend.Open(path, &whyNot), nullptr) << path;
        EXPECT_EQ(whyNot.system, ErrorSystem::Windows) << path;
        EXPECT_NE(whyNot.code, 0u) << path;
        EXPECT_FALSE(whyNot.message.empty()) << path;
        EXPECT_EQ(whyNot.message.find("system error"), std::string::npos) << "no text for the code: " << whyNot.message;
    }
}

TEST_F(Win32HidBackendTest, RepeatedDiscoveryOpensAndReadsLeaveNoHandleBehind)
{
    ASSERT_FALSE(Plug("echo", MAKER_VENDOR_ID, 0x3109).empty());
    CHid hid{backend};
    uint8_t payload[64] = {1, 2, 3};
    // One round first: what the system keeps for the process once is not a leak.
    auto round = [&] {
        ASSERT_EQ(hid.Probe(), 1);
        ASSERT_EQ(hid.Open(), 1);
        ASSERT_EQ(hid.WriteReport(payload, 64), 1);
        hid.SetReadTimeout(5000); // a bound: the answers end the waits
        ASSERT_EQ(hid.ReadReport(payload, 64), WAIT_OBJECT_0);
        ASSERT_EQ(hid.ReadReport(payload, 64), WAIT_OBJECT_0);
        hid.SetReadTimeout(1);
        ASSERT_EQ(hid.ReadReport(payload, 64), WAIT_TIMEOUT);
    };
    round();
    const long before = OwnHandleCount();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 20 && !HasFatalFailure(); ++i)
        round();
    // The channel keeps its two handles from the last Open; nothing else stays.
    EXPECT_EQ(OwnHandleCount(), before);
}

// One copy at a time: while a claim on the controller lives, any other claim
// (another process's, or this one's) is refused and the channel opens nothing;
// the claim ends on whichever thread lets it go.
TEST_F(Win32HidBackendTest, AClaimedControllerIsRefusedToEveryOtherClaimUntilItEnds)
{
    const std::string path = Plug("echo", MAKER_VENDOR_ID, 0x3109);
    ASSERT_FALSE(path.empty());
    std::unique_ptr<DeviceClaim> held = backend.Claim(path);
    ASSERT_NE(held, nullptr);
    ChannelError why;
    EXPECT_EQ(backend.Claim(path, &why), nullptr);
    EXPECT_EQ(why.code, static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    CHid hid{backend};
    ASSERT_EQ(hid.Probe(), 1);
    EXPECT_NE(hid.Open(), 1);
    EXPECT_EQ(hid.LastOpen(), OpenResult::InUse);

    std::thread([&held] { held.reset(); }).join(); // ended on another thread
    EXPECT_EQ(hid.Open(), 1);
    EXPECT_EQ(backend.Claim(path), nullptr) << "the channel's open holds the controller";
}

// A copy refused at the claim holds a handle of the lock for a moment: the
// holder that lets go and claims again meanwhile gets it, and the refused
// copy's handle claims nothing. (The handle is opened here by the lock's name,
// as the refused copy's open of it is.)
TEST_F(Win32HidBackendTest, AHandleOfTheLockThatAnotherCopyMerelyHoldsNeverRefusesTheHolder)
{
    const std::string path = Plug("echo", MAKER_VENDOR_ID, 0x3109);
    ASSERT_FALSE(path.empty());
    std::unique_ptr<DeviceClaim> held = backend.Claim(path);
    ASSERT_NE(held, nullptr);
    const std::wstring name = WideFromUtf8("Global\\" + DeviceLockName(path));
    HANDLE refusedCopys = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(refusedCopys, nullptr) << "no lock by the name " << DeviceLockName(path);
    // Whether another thread (as another copy) could take the lock now: the
    // holder's own thread would take it again, so it is asked elsewhere.
    const auto takenElsewhere = [&] {
        DWORD waited = WAIT_FAILED;
        std::thread([&] {
            waited = WaitForSingleObject(refusedCopys, 0);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
                ReleaseMutex(refusedCopys);
        }).join();
        return waited != WAIT_TIMEOUT;
    };
    EXPECT_FALSE(takenElsewhere()) << "the claim does not own the lock";

    held.reset();
    held = backend.Claim(path);
    EXPECT_NE(held, nullptr) << "the holder was refused while another copy merely held a handle of the lock";
    EXPECT_FALSE(takenElsewhere());
    held.reset();
    EXPECT_TRUE(takenElsewhere()) << "the ended claim still owns the lock";
    CloseHandle(refusedCopys);
}

// ---------------------------------------------------------------- the channel

using Win32HidChannelTest = WineHidTest;

TEST_F(Win32HidChannelTest, ReportsTravelOneByOneAndAnEmptyReadTimesOut)
{
    ASSERT_FALSE(Plug("echo", MAKER_VENDOR_ID, 0x3109).empty());
    CHid hid{backend};
    ASSERT_EQ(hid.Probe(), 1);
    ASSERT_EQ(hid.Open(), 1);
    hid.SetReadTimeout(50);

    uint8_t dest[64];
    std::memset(dest, 0xA5, sizeof dest);
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_TIMEOUT);
    EXPECT_TRUE(std::all_of(dest, dest + 64, [](uint8_t b) { return b == 0xA5; })) << "a timed-out read copied bytes";

    // The controller answers each report with two at once; each read takes
    // exactly one of them, in order: none merged, lost or stale (the
    // cancelled read before must not have taken one).
    hid.SetReadTimeout(5000); // a bound: the answers end the waits
    for (int i = 0; i < 100; ++i) {
        uint8_t report[64];
        for (int j = 0; j < 64; ++j)
            report[j] = static_cast<uint8_t>(i * 7 + j);
        ASSERT_EQ(hid.WriteReport(report, 64), 1) << "report " << i;
        for (int answer = 1; answer <= 2; ++answer) {
            ASSERT_EQ(hid.ReadReport(dest, 64), WAIT_OBJECT_0) << "report " << i << " answer " << answer;
            for (int j = 0; j < 64; ++j)
                ASSERT_EQ(dest[j], static_cast<uint8_t>(report[j] + answer))
                    << "report " << i << " answer " << answer << " byte " << j;
        }
    }
    hid.SetReadTimeout(50);
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_TIMEOUT);
}

TEST_F(Win32HidChannelTest, UnplugFailsTheWaitingReadAndLaterWritesWithTheSystemsCode)
{
    const std::string pad = Plug("echo", MAKER_VENDOR_ID, 0x3109);
    CHid hid{backend};
    ASSERT_EQ(hid.Probe(), 1);
    ASSERT_EQ(hid.Open(), 1);
    // A handle of its own, to learn what the system answers a write once the device is gone.
    const std::wstring widePath(pad.begin(), pad.end());
    const HANDLE own = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);

    // A read that waits (the bound only guards against a hang) while the
    // cable goes: it ends as a failure, never as a report. The pause lets the
    // read be under way when the cable goes (a read issued after that fails
    // at once, with the same result).
    hid.SetReadTimeout(60000);
    uint8_t dest[64];
    std::memset(dest, 0xA5, sizeof dest);
    std::atomic<uint32_t> result{0};
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        reading = true;
        result = hid.ReadReport(dest, 64);
    });
    while (!reading)
        Sleep(1);
    Sleep(200);
    Unplug("echo");
    reader.join();
    EXPECT_EQ(result.load(), WAIT_FAILED);
    EXPECT_TRUE(std::all_of(dest, dest + 64, [](uint8_t b) { return b == 0xA5; }));

    const uint8_t report[64] = {1};
    EXPECT_EQ(hid.WriteReport(report, 64), 0);
    uint8_t raw[65] = {};
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(own, raw, sizeof raw, &written, nullptr));
    const DWORD systemCode = GetLastError();
    CloseHandle(own);
    EXPECT_NE(systemCode, 0u);
    EXPECT_EQ(hid.LastWriteError().system, ErrorSystem::Windows);
    EXPECT_EQ(hid.LastWriteError().code, systemCode);

    EXPECT_TRUE(WaitUntil([&] { return hid.Probe() == 0; }));
    EXPECT_EQ(hid.m_DevicePath, pad);
    EXPECT_EQ(hid.m_Present.load(), 0);
}

// A device that stops taking reports: the write waits for it at most the
// 5 s limit, is cancelled and fails with ERROR_TIMEOUT, and the channel does
// not hang; once the device takes reports again, so does the channel.
// (Under Wine, WriteFile itself does not return while the device host's
// write to the node waits: the bound holds all the same.)
TEST_F(Win32HidChannelTest, WriteThatTheDeviceDoesNotTakeFailsAfterTheLimit)
{
    ASSERT_FALSE(Plug("echo", MAKER_VENDOR_ID, 0x3109).empty());
    CHid hid{backend};
    ASSERT_EQ(hid.Probe(), 1);
    ASSERT_EQ(hid.Open(), 1);
    hid.SetReadTimeout(5000); // a bound: the answers end the waits
    uint8_t report[64] = {7};
    uint8_t dest[64];
    ASSERT_EQ(hid.WriteReport(report, 64), 1);
    ASSERT_EQ(hid.ReadReport(dest, 64), WAIT_OBJECT_0);
    ASSERT_EQ(hid.ReadReport(dest, 64), WAIT_OBJECT_0);
    ASSERT_EQ(Bed("stall echo"), "ok");
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(hid.WriteReport(report, 64), 0);
    const ULONGLONG failedAfter = GetTickCount64() - start;
    EXPECT_GE(failedAfter, 5000u - 16u);    // the tick count moves in steps of up to 16 ms
    EXPECT_LT(failedAfter, 5000u + 30000u); // bounded, with room for a loaded machine
    EXPECT_EQ(hid.LastWriteError().system, ErrorSystem::Windows);
    EXPECT_EQ(hid.LastWriteError().code, static_cast<uint32_t>(ERROR_TIMEOUT));

    ASSERT_EQ(Bed("resume echo"), "ok");
    report[0] = 9;
    EXPECT_EQ(hid.WriteReport(report, 64), 1);
}

// ---------------------------------------------------------------- the window

class Win32HidWindowTest : public WineHidTest {
protected:
    void SetUp() override
    {
        WineHidTest::SetUp();
        ASSERT_NE(window.Handle(), nullptr);
        window.onChange = [this](WPARAM code) { dlg.OnDeviceChange(static_cast<uint32_t>(code)); };
    }
    void TearDown() override { window.onChange = nullptr; }

    void Open()
    {
        ASSERT_EQ(dlg.OnInitDialog(), 1);
        ASSERT_NE(view.WatchedSource(), nullptr);
        ASSERT_TRUE(view.Registered()) << "RegisterDeviceNotificationW failed";
    }

    // Presses the button and waits for the worker while the window keeps
    // taking its messages, as a window does.
    void RunUpdate(const std::string& package)
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        WaitUntil([&] { return !dlg.IsUpdateRunning(); });
        dlg.WaitForWorker();
    }

    DeviceChangeWindow window;
    NativeWindowView view{window.Handle()};
    DebugCapture log;
    WriteWatch watch{backend};
    CUpdateDlg dlg{view, watch, DefaultClock()};
};

TEST_F(Win32HidWindowTest, ArrivalAndRemovalReachTheRegisteredWindow)
{
    Open();
    EXPECT_FALSE(view.ButtonEnabled());
    view.ClearHistory();

    Plug("memory 0x82", MAKER_VENDOR_ID, 0x3208, false);
    ASSERT_TRUE(WaitUntil([&] { return view.ButtonEnabled(); })) << "no arrival reached the window";
    EXPECT_TRUE(window.Saw(DBT_DEVICEARRIVAL, dlg.m_Hid.m_DevicePath)) << dlg.m_Hid.m_DevicePath;
    EXPECT_EQ(view.Title(), VersionTitle(130));
    EXPECT_EQ(dlg.m_DeviceInfo.ProductId, MEMORY_PRODUCT_ID);

    Unplug("memory");
    ASSERT_TRUE(WaitUntil([&] { return !view.ButtonEnabled(); })) << "no removal reached the window";
    EXPECT_TRUE(window.Saw(DBT_DEVICEREMOVECOMPLETE, dlg.m_Hid.m_DevicePath));
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption));
    EXPECT_EQ(log.Count(LoadLocalText(TextId::Caption)), 1u);
}

struct ProtocolCase {
    const char* name; // the bed's controller kind
    uint16_t usbProduct;
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

class Win32HidWindowUpdateTest : public Win32HidWindowTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Win32HidWindowUpdateTest, TheImageIsFlashedByteForByte)
{
    const std::string kind = GetParam().name;
    ASSERT_FALSE(Plug(kind + " 130", MAKER_VENDOR_ID, GetParam().usbProduct).empty());
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(dlg.m_Session.dwDeviceVersion.load(), 130u);

    const std::string package = Package(kind, 200);
    ASSERT_FALSE(package.empty());
    RunUpdate(package);

    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", "\n " + LoadLocalText(TextId::UpdateDone) + " \n"}));
    EXPECT_TRUE(view.DoneShown());
    EXPECT_TRUE(view.ButtonEnabled());
    EXPECT_EQ(Bed("check " + kind), "ok");
}

TEST_P(Win32HidWindowUpdateTest, AnUnplugMidTransferEndsTheRunWithTheFailureText)
{
    // The memory controller pulls its cable at its 7th request (the 4th
    // image piece), the packet controller after its 5th frame (the 2nd piece).
    const std::string kind = GetParam().name;
    const std::string unplugAfter = kind == "memory" ? "6" : "5";
    const std::string pad = Plug(kind + " 130 unplug-after=" + unplugAfter, MAKER_VENDOR_ID, GetParam().usbProduct);
    ASSERT_FALSE(pad.empty());
    Open();
    ASSERT_TRUE(view.ButtonEnabled());

    const std::string package = Package(kind, 460);
    ASSERT_FALSE(package.empty());
    RunUpdate(package);

    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", LoadLocalText(TextId::UpdateFailed) + "\n"}));
    EXPECT_FALSE(view.DoneShown());
    EXPECT_EQ(dlg.m_Session.bStop.load(), 1);
    EXPECT_EQ(Bed("check " + kind + " unfinished"), "ok");
    // The removal reaches the window, which acts on it once the worker has ended.
    EXPECT_TRUE(WaitUntil([&] { return !view.ButtonEnabled() && window.Saw(DBT_DEVICEREMOVECOMPLETE, pad); }));
    EXPECT_EQ(view.Title(), LoadLocalText(TextId::Caption));
}

// The controller stops taking reports in the middle of an update, and the
// window is closed while the worker waits in a write that does not go
// through: Close returns once that write has given up (the 5 s limit), not
// never, and the controller holds no finished update. (Wine's device host
// stays in its own write to the node until the device takes reports again:
// nothing the worker does after the failed write may wait for that host.)
TEST_P(Win32HidWindowUpdateTest, ClosingTheWindowDuringAStuckWriteReturnsOnceTheWriteGivesUp)
{
    const std::string kind = GetParam().name;
    ASSERT_FALSE(Plug(kind + " 130", MAKER_VENDOR_ID, GetParam().usbProduct).empty());
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    const std::string package = Package(kind, 64000);
    ASSERT_FALSE(package.empty());
    view.QueueFile(package);
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<uint32_t> progress = view.Progress();
        return std::any_of(progress.begin(), progress.end(), [](uint32_t percent) { return percent > 0; });
    })) << "the transfer did not begin";
    ASSERT_EQ(Bed("stall " + kind), "ok");
    // The worker's next write is one that the controller does not take.
    watch.Mark();
    ASSERT_TRUE(watch.WaitForWrite()) << "the transfer did not reach a write after the stall";

    std::atomic<bool> closed{false};
    const ULONGLONG start = GetTickCount64();
    std::thread closer([&] {
        dlg.Close();
        closed = true;
    });
    // The window's thread keeps taking its messages meanwhile, as a window does.
    const bool returned = WaitUntil([&] { return closed.load(); }, 60000);
    const ULONGLONG closedAfter = GetTickCount64() - start;
    if (!returned)
        Bed("resume " + kind); // lets the stuck write go, so that the worker and the closer can end
    closer.join();
    EXPECT_TRUE(returned) << "Close did not return within 60 s";
    EXPECT_LT(closedAfter, 5000u + 30000u); // bounded, with room for a loaded machine
    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_NE(dlg.m_Session.lastRun.end, RunEnd::Updated);
    EXPECT_EQ(dlg.m_Hid.LastWriteError().system, ErrorSystem::Windows);
    EXPECT_EQ(dlg.m_Hid.LastWriteError().code, static_cast<uint32_t>(ERROR_TIMEOUT));
    EXPECT_EQ(Bed("check " + kind + " unfinished"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Protocols, Win32HidWindowUpdateTest,
                         ::testing::Values(ProtocolCase{"memory", 0x3208}, ProtocolCase{"packet", 0x5750}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- two copies

// The second copy of the tool: this program started again with
// --second-copy, a window's logic of its own on the same controller, while
// the first copy (the test) holds it. It starts up, and the user presses the
// button. Exit code 0 when every box it showed said that the controller is
// in use (the start-up's and the press's), it offered no file and did not
// run; what differed goes to standard output.
int RunAsSecondCopy()
{
    Win32HidBackend backend;
    ScriptedView view;
    CUpdateDlg dlg{view, backend, DefaultClock()};
    dlg.OnInitDialog();
    dlg.OnUsbUpdateClicked();
    dlg.Close();
    std::vector<std::string> faults;
    const std::string inUse = ControllerInUseText(dlg.m_Hid.m_DevicePath, InUseScope::ThisComputer);
    if (dlg.m_Hid.m_DevicePath.empty())
        faults.push_back("the second copy found no controller");
    if (view.MessageTexts() != std::vector<std::string>{inUse, inUse}) {
        faults.push_back("its boxes were not the in-use text, once at start-up and once at the press:");
        for (const std::string& text : view.MessageTexts())
            faults.push_back("  box: " + text);
    }
    if (!view.FileDialogs().empty())
        faults.push_back("it offered a file");
    if (dlg.m_Session.lastRun.end != RunEnd::InUse)
        faults.push_back("its press did not end as in use");
    for (const std::string& fault : faults)
        std::printf("second copy: %s\n", fault.c_str());
    return faults.empty() ? 0 : 1;
}

// Starts this program as the second copy and waits for it (the bound only
// guards against a hang); its exit code, or -1.
int SecondCopyExitCode()
{
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        return -1;
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --second-copy";
    // Its output goes where this program's does; its input is nothing (the
    // bed's answers are this program's).
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    if (nothing != INVALID_HANDLE_VALUE)
        CloseHandle(nothing);
    if (!started)
        return -1;
    DWORD exitCode = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &exitCode);
    else
        TerminateProcess(process.hProcess, 124);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

// A copy that holds the controller's claim and then does nothing: this
// program started with --hold EVENT. It finds the controller, claims it, sets
// the named event and waits until it is killed.
int RunAsHolder(const char* eventName)
{
    Win32HidBackend backend;
    CHid hid{backend};
    if (hid.Probe() != 1)
        return 2;
    std::unique_ptr<DeviceClaim> claim = backend.Claim(hid.m_DevicePath);
    if (!claim)
        return 3;
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, WideFromUtf8(eventName).c_str());
    if (!ready || !SetEvent(ready))
        return 4;
    Sleep(INFINITE);
    return 0;
}

// A copy that holds the controller is ended by TerminateProcess (it releases
// nothing itself): the next copy's press updates the controller.
TEST_F(Win32HidWindowTest, AHolderEndedByTerminateProcessLeavesTheControllerToTheNextCopy)
{
    ASSERT_FALSE(Plug("memory 130", MAKER_VENDOR_ID, 0x3208).empty());
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    const std::string eventName = "veltra-test-holder-" + std::to_string(GetCurrentProcessId());
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, WideFromUtf8(eventName).c_str());
    ASSERT_NE(ready, nullptr);
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --hold " + WideFromUtf8(eventName);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(
        CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &holder));
    const HANDLE either[] = {ready, holder.hProcess};
    const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 120000);
    ASSERT_EQ(woke, static_cast<DWORD>(WAIT_OBJECT_0)) << "the holder did not claim the controller";

    view.ClearHistory();
    dlg.OnUsbUpdateClicked();
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::InUse) << "the holder's claim was not seen";

    ASSERT_TRUE(TerminateProcess(holder.hProcess, 9));
    ASSERT_EQ(WaitForSingleObject(holder.hProcess, 120000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    CloseHandle(ready);

    view.ClearHistory();
    const std::string package = Package("memory", 200);
    ASSERT_FALSE(package.empty());
    RunUpdate(package);
    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", "\n " + LoadLocalText(TextId::UpdateDone) + " \n"}));
    EXPECT_EQ(Bed("check memory"), "ok");
}

// Two copies of the tool on one controller: while the first waits at its
// confirmation (its claim lasts the whole run), a second copy starts and
// presses its button. The second is told that the controller is in use and
// sends it nothing; the first then updates it whole.
TEST_F(Win32HidWindowTest, ASecondCopyIsToldTheControllerIsInUseAndSendsItNothing)
{
    ASSERT_FALSE(Plug("memory 130", MAKER_VENDOR_ID, 0x3208).empty());
    Open();
    ASSERT_TRUE(view.ButtonEnabled());
    const std::string package = Package("memory", 200);
    ASSERT_FALSE(package.empty());

    int secondCopy = -2;
    std::string reportsBefore;
    std::string reportsAfter;
    view.onMessage = [&](const ShownMessage& shown) {
        if (shown.buttons != MessageButtons::OkCancel || secondCopy != -2)
            return;
        reportsBefore = Bed("reports memory");
        secondCopy = SecondCopyExitCode();
        reportsAfter = Bed("reports memory");
    };
    RunUpdate(package);
    view.onMessage = nullptr;

    EXPECT_EQ(secondCopy, 0) << "the second copy (its output is above)";
    ASSERT_EQ(reportsBefore.rfind("ok ", 0), 0u) << reportsBefore;
    EXPECT_EQ(reportsAfter, reportsBefore) << "the second copy sent the controller reports";
    EXPECT_EQ(view.MessageTexts(),
              (std::vector<std::string>{"<confirmation>", "\n " + LoadLocalText(TextId::UpdateDone) + " \n"}));
    EXPECT_EQ(Bed("check memory"), "ok");
}

} // namespace

int main(int argc, char** argv)
{
    // Every "@bed" line must reach the bed before this program waits for the answer.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--second-copy") == 0)
        return RunAsSecondCopy();
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0)
        return RunAsHolder(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
