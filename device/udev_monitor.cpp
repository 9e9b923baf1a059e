#include "device/udev_monitor.h"

std::unique_ptr<DeviceEventSource> CreateUdevMonitor()
{
    return nullptr;
}
