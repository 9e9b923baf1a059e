/*
 * Turns udev's notices about hidraw nodes into the window's device-change codes. CreateUdevMonitor
 * sets up the monitor and hands it, with its context, to a UdevMonitor that owns both until it is
 * destroyed. The window's loop watches Fd, and once that is readable TakeEvents empties the socket
 * in one call.
 */
#include "device/udev_monitor.h"

#include <fcntl.h>
#include <libudev.h>

#include <cstring>

namespace {

class UdevMonitor final : public DeviceEventSource {
public:
    UdevMonitor(udev* context, udev_monitor* monitor) : m_Udev(context), m_Monitor(monitor) {}
    ~UdevMonitor() override
    {
        udev_monitor_unref(m_Monitor);
        udev_unref(m_Udev);
    }
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    int Fd() const override { return udev_monitor_get_fd(m_Monitor); }

    std::vector<uint32_t> TakeEvents() override
    {
        std::vector<uint32_t> events;
        // The socket does not block: the loop ends when nothing is waiting.
        while (udev_device* device = udev_monitor_receive_device(m_Monitor)) {
            // The string belongs to device, so it is compared before the unref below.
            const char* action = udev_device_get_action(device);
            // An add followed by a remove yields 0x8000, then 0x8004. A null action, or another
            // one such as bind, adds no code, yet its device is still released.
            if (action && std::strcmp(action, "add") == 0)
                events.push_back(DBT_DEVICEARRIVAL);
            else if (action && std::strcmp(action, "remove") == 0)
                events.push_back(DBT_DEVICEREMOVECOMPLETE);
            // A node whose rules were applied anew (udevadm trigger after the
            // access rule was installed) may now open: probe again.
            else if (action && std::strcmp(action, "change") == 0)
                events.push_back(DBT_DEVNODES_CHANGED);
            udev_device_unref(device);
        }
        return events;
    }

private:
    udev* const m_Udev;
    udev_monitor* const m_Monitor;
};

} // namespace

std::unique_ptr<DeviceEventSource> CreateUdevMonitor()
{
    udev* context = udev_new();
    if (!context)
        return nullptr;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor) {
        udev_unref(context);
        return nullptr;
    }
    const int fd = udev_monitor_get_fd(monitor);
    // The filter goes in before receiving starts, so that events of other subsystems are not
    // queued; the null device type matches any.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0 || fd < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    // Draining must never block the window's thread.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<UdevMonitor>(context, monitor);
}
