// Arrival and removal of hidraw nodes from a libudev monitor ("udev" events,
// after the rules ran): add -> DBT_DEVICEARRIVAL, remove -> DBT_DEVICEREMOVECOMPLETE.
#pragma once

#include <memory>

#include "device/hid_backend.h"

// nullptr when no monitor can be made.
std::unique_ptr<DeviceEventSource> CreateUdevMonitor();
