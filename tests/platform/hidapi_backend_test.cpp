#include <gtest/gtest.h>

#include <fcntl.h>
#include <hidapi.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>

#include "device/hidapi_backend.h"
#include "device/udev_monitor.h"

namespace {

TEST(HidapiBackend, EnumeratesThisMachineAndRefusesMissingNodes)
{
    HidapiBackend backend;
    for (const HidInterfaceInfo& info : backend.Enumerate())
        EXPECT_FALSE(info.path.empty());

    ChannelError why;
    EXPECT_EQ(backend.Open("/dev/veltra-no-such-hidraw", &why), nullptr);
    EXPECT_EQ(DescribeChannelError(why), "No such file or directory (errno 2)");
    EXPECT_EQ(backend.Open("/dev/veltra-no-such-hidraw"), nullptr);
}

// A node that opens but is no HID node (it refuses HIDIOCGRDESCSIZE) is refused
// with the system's reason, and the library is not left to trip over it.
TEST(HidapiBackend, RefusesANodeThatIsNoHidNode)
{
    HidapiBackend backend;
    ChannelError why;
    EXPECT_EQ(backend.Open("/dev/null", &why), nullptr);
    EXPECT_EQ(why.system, ErrorSystem::Errno);
    EXPECT_EQ(why.code, static_cast<uint32_t>(ENOTTY));
    EXPECT_EQ(why.message, std::strerror(ENOTTY));
}

bool LibraryErrorNames(const wchar_t* text)
{
    const wchar_t* error = hid_error(nullptr);
    return error && std::wcsstr(error, text);
}

TEST(HidapiBackend, LibraryIsEndedWhenTheLastBackendGoes)
{
    auto first = std::make_unique<HidapiBackend>();
    auto second = std::make_unique<HidapiBackend>();
    // A failed open leaves the library holding an error text, which only ending it frees.
    ASSERT_EQ(hid_open_path("/dev/veltra-no-such-hidraw"), nullptr);
    ASSERT_TRUE(LibraryErrorNames(L"veltra-no-such-hidraw"));

    second.reset();
    EXPECT_TRUE(LibraryErrorNames(L"veltra-no-such-hidraw")) << "ended while a backend still lives";
    first.reset();
    EXPECT_FALSE(LibraryErrorNames(L"veltra-no-such-hidraw")) << "not ended when the last backend went";
}

TEST(UdevMonitor, GivesANonBlockingDescriptor)
{
    auto monitor = CreateUdevMonitor();
    if (!monitor)
        GTEST_SKIP() << "no udev monitor can be made here";
    const int fd = monitor->Fd();
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // Nothing is waiting or, if a device happened to change, the drain returns.
    for (uint32_t code : monitor->TakeEvents())
        EXPECT_TRUE(code == DBT_DEVICEARRIVAL || code == DBT_DEVICEREMOVECOMPLETE);
}

} // namespace
