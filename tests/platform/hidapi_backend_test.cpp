#include <gtest/gtest.h>

#include <fcntl.h>

#include "device/hidapi_backend.h"
#include "device/udev_monitor.h"

namespace {

TEST(HidapiBackend, EnumeratesThisMachineAndRefusesMissingNodes)
{
    HidapiBackend backend;
    for (const HidInterfaceInfo& info : backend.Enumerate())
        EXPECT_FALSE(info.path.empty());

    std::string why;
    EXPECT_EQ(backend.Open("/dev/veltra-no-such-hidraw", &why), nullptr);
    EXPECT_EQ(why, "No such file or directory");
    EXPECT_EQ(backend.Open("/dev/veltra-no-such-hidraw"), nullptr);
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
