// Discovery through the Windows interface walk, under Wine against emulated
// hidraw nodes: an interface whose detail record is longer than the first
// one's, and no interface opened after the one that matched.
//
// Runs under tests/umockdev/wine_hid_bed (native), which holds the test bed:
// a line "@bed COMMAND" written to standard output is carried out there and
// answered with one line on standard input (see wine_hid_bed.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/wide_text.h"
#include "device/chid.h"
#include "device/win32_hid_backend.h"
#include "tests/wine/bed_command.h"

namespace {

constexpr uint16_t FOREIGN_VENDOR = 0x1234;
constexpr uint16_t FOREIGN_PRODUCT = 0x5678;

// Waits until done() holds; false when it still does not after a long while.
// Wine takes the bed's uevents asynchronously: this is the wait for that, the
// bound only guards against a hang.
bool WaitUntil(const std::function<bool()>& done)
{
    const ULONGLONG deadline = GetTickCount64() + 30000;
    for (;;) {
        if (done())
            return true;
        if (GetTickCount64() > deadline)
            return false;
        Sleep(20);
    }
}

// ---- every CreateFileW of this program, seen through its import table ----

using CreateFileWFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

CreateFileWFunction g_RealCreateFileW = nullptr;
std::mutex g_OpenedMutex;
std::vector<std::string> g_Opened;

HANDLE WINAPI RecordingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile)
{
    {
        std::lock_guard<std::mutex> lock(g_OpenedMutex);
        g_Opened.push_back(name ? Utf8FromWide(name) : std::string());
    }
    return g_RealCreateFileW(name, access, share, security, disposition, flags, templateFile);
}

// Points this program's imports of CreateFileW at RecordingCreateFileW; false
// when no import was found (then nothing would be seen).
bool RecordOpens()
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto real =
        reinterpret_cast<CreateFileWFunction>(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateFileW")));
    if (!real)
        return false;
    g_RealCreateFileW = real;
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return false;
    int patched = 0;
    for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         import->Name != 0; ++import) {
        for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk); thunk->u1.Function != 0;
             ++thunk) {
            if (thunk->u1.Function != reinterpret_cast<ULONG_PTR>(real))
                continue;
            DWORD protection = 0;
            if (!VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, PAGE_READWRITE, &protection))
                return false;
            thunk->u1.Function = reinterpret_cast<ULONG_PTR>(&RecordingCreateFileW);
            VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, protection, &protection);
            ++patched;
        }
    }
    return patched > 0;
}

std::vector<std::string> TakeOpened()
{
    std::lock_guard<std::mutex> lock(g_OpenedMutex);
    return std::exchange(g_Opened, {});
}

// Each test runs in a bed and a Wine of its own (CTest runs the program once
// per test), which start without devices of the bed. Wine lists HID devices
// of its own beside the bed's.
class WineDiscoveryTest : public ::testing::Test {
protected:
    // The bed's interfaces (maker's and foreign), in enumeration order.
    std::vector<HidInterfaceInfo> BedInterfaces()
    {
        std::vector<HidInterfaceInfo> interfaces = backend.Enumerate();
        std::erase_if(interfaces, [](const HidInterfaceInfo& info) {
            return info.vendorId != MAKER_VENDOR_ID && info.vendorId != FOREIGN_VENDOR;
        });
        return interfaces;
    }

    // Plugs a device ("KIND ARGS...", see the bed) and waits until Wine lists
    // as many of the bed's interfaces as have been plugged.
    void Plug(const std::string& what)
    {
        ASSERT_EQ(Bed("plug " + what), "ok");
        ++m_Plugged;
        ASSERT_TRUE(WaitUntil([&] { return BedInterfaces().size() == m_Plugged; }))
            << "Wine never listed the device plugged with: " << what;
    }

    Win32HidBackend backend;

private:
    size_t m_Plugged = 0;
};

TEST_F(WineDiscoveryTest, AnInterfaceWithALongerDetailRecordThanTheFirstIsListedAndFound)
{
    // Wine builds the interface path from the ids and the serial number: a
    // long serial gives the controller a longer path (and so a longer detail
    // record) than any interface listed before it.
    const std::string serial(120, 's'); // lower case: Wine gives the path in lower case
    Plug("foreign");
    Plug("memory 130 serial=" + serial);

    const std::vector<HidInterfaceInfo> all = backend.Enumerate();
    ASSERT_FALSE(all.empty());
    const std::vector<HidInterfaceInfo> bed = BedInterfaces();
    ASSERT_EQ(bed.size(), 2u);
    EXPECT_EQ(bed[0].vendorId, FOREIGN_VENDOR);
    EXPECT_EQ(bed[0].productId, FOREIGN_PRODUCT);
    EXPECT_EQ(bed[1].vendorId, MAKER_VENDOR_ID);
    EXPECT_EQ(bed[1].productId, 0x3208);
    const std::string& pad = bed[1].path;
    // The walk sizes its record for the first interface listed: the controller's must need more.
    EXPECT_GT(pad.size(), all.front().path.size()) << all.front().path << " / " << pad;
    EXPECT_GT(pad.size(), bed[0].path.size());
    EXPECT_NE(pad.find(serial), std::string::npos) << "the serial is not in the path: " << pad;

    CHid hid{backend};
    std::unique_ptr<HidConnection> handle;
    ASSERT_EQ(hid.FindDevice(handle), 1);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(hid.m_DevicePath, pad);
}

TEST_F(WineDiscoveryTest, DiscoveryOpensNoInterfaceAfterTheMatch)
{
    ASSERT_TRUE(RecordOpens()) << "no import of CreateFileW to watch";
    Plug("memory 130");
    Plug("echo");
    const std::vector<HidInterfaceInfo> bed = BedInterfaces();
    ASSERT_EQ(bed.size(), 2u);
    const std::string& first = bed[0].path;
    const std::string& second = bed[1].path;

    // Enumeration itself opens each interface: the recording works.
    TakeOpened();
    backend.Enumerate();
    auto opened = [](const std::vector<std::string>& paths, const std::string& path) {
        int count = 0;
        for (const std::string& p : paths)
            count += SameInterfacePath(p, path) ? 1 : 0;
        return count;
    };
    {
        const std::vector<std::string> paths = TakeOpened();
        ASSERT_GE(opened(paths, first), 1);
        ASSERT_GE(opened(paths, second), 1);
    }

    CHid hid{backend};
    ASSERT_EQ(hid.Probe(), 1);
    const std::vector<std::string> paths = TakeOpened();
    EXPECT_EQ(hid.m_DevicePath, first);
    EXPECT_EQ(opened(paths, first), 1) << "the match is opened once";
    EXPECT_EQ(opened(paths, second), 0) << "an interface after the match was opened";
}

} // namespace

int main(int argc, char** argv)
{
    // Every "@bed" line must reach the bed before this program waits for the answer.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
