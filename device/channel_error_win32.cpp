// The channel's own failures in Windows' codes, as its system calls give theirs.
#include "device/channel_error.h"

namespace {

constexpr uint32_t kWinInvalidHandle = 6;
constexpr uint32_t kWinGenFailure = 31;
constexpr uint32_t kWinTimeout = 1460;

} // namespace

ChannelError NoHandleError()
{
    return ChannelError::FromWindows(kWinInvalidHandle, "The handle is invalid");
}

ChannelError UnexplainedFailure()
{
    return ChannelError::FromWindows(kWinGenFailure, "A device attached to the system is not functioning");
}

ChannelError WriteTimeoutError()
{
    return ChannelError::FromWindows(kWinTimeout, "This operation returned because the timeout period expired");
}
