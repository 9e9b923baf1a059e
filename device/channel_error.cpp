/*
 * Builds channel errors tagged with the system they came from, sorts them into the few refusals a
 * user can act on, and renders them as one line of text. The tag decides how a code is read: 5 is
 * a denied access from Windows, but as a Linux errno it is EIO and falls to Other. The functions
 * keep no state and work only on the value passed in.
 */
#include "device/channel_error.h"

#include <cerrno>
#include <system_error>

namespace {

// Windows' codes, named here so that the classification builds on every
// platform (a Windows code can reach a Linux build in a test or a trace).
constexpr uint32_t kWinFileNotFound = 2;
constexpr uint32_t kWinPathNotFound = 3;
constexpr uint32_t kWinAccessDenied = 5;
constexpr uint32_t kWinSharingViolation = 32;
constexpr uint32_t kWinLockViolation = 33;
constexpr uint32_t kWinNotReady = 21;
constexpr uint32_t kWinDeviceNotConnected = 1167;
constexpr uint32_t kWinNoSuchDevice = 433;

} // namespace

ChannelError ChannelError::FromErrno(int code, std::string message)
{
    // A caller's own message wins. Code 0 gets no text, because the category would describe it as
    // a success.
    if (message.empty() && code != 0)
        message = std::generic_category().message(code);
    // A negative code wraps to a large unsigned value here; ClassifyOpenRefusal casts it back to
    // int before comparing.
    return {ErrorSystem::Errno, static_cast<uint32_t>(code), std::move(message)};
}

ChannelError ChannelError::FromWindows(uint32_t code, std::string message)
{
    // An empty message stays empty, unlike in FromErrno: DescribeChannelError then writes "reason
    // unknown (Windows error 433)", so the number still shows.
    return {ErrorSystem::Windows, code, std::move(message)};
}

ChannelError ChannelError::FromBrowser(std::string message)
{
    // Code 0 still counts as an error, since IsError also looks at the system.
    return {ErrorSystem::Browser, 0, std::move(message)};
}

OpenRefusal ClassifyOpenRefusal(const ChannelError& error)
{
    switch (error.system) {
    case ErrorSystem::None:
        // A failure may come without a system, with just a message or a code; it must not pass for
        // "not refused".
        return error.IsError() ? OpenRefusal::Other : OpenRefusal::None;
    case ErrorSystem::Errno:
        switch (static_cast<int>(error.code)) {
        case EACCES:
        case EPERM:
            return OpenRefusal::AccessDenied;
        case EBUSY:
            return OpenRefusal::InUse;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return OpenRefusal::Gone;
        default:
            return OpenRefusal::Other;
        }
    case ErrorSystem::Windows:
        switch (error.code) {
        case kWinAccessDenied:
            return OpenRefusal::AccessDenied;
        case kWinSharingViolation:
        case kWinLockViolation:
            return OpenRefusal::InUse;
        case kWinFileNotFound:
        case kWinPathNotFound:
        // A device that is not ready counts as gone, like one that is unplugged, so
        // FindAccessProblems leaves it out.
        case kWinNotReady:
        case kWinDeviceNotConnected:
        case kWinNoSuchDevice:
            return OpenRefusal::Gone;
        default:
            return OpenRefusal::Other;
        }
    case ErrorSystem::Browser:
        // The browser tells neither a missing right from a device held by
        // another program: what to do depends on the system under it.
        return OpenRefusal::Other;
    }
    // Every enumerator returns above; this covers a value outside the enumeration.
    return OpenRefusal::Other;
}

std::string DescribeChannelError(const ChannelError& error)
{
    // The suffix is added even to the fallback text, and only for an error that names its system.
    std::string text = error.message.empty() ? std::string("reason unknown") : error.message;
    switch (error.system) {
    case ErrorSystem::None:
        break;
    case ErrorSystem::Errno:
        text += " (errno " + std::to_string(error.code) + ")";
        break;
    case ErrorSystem::Windows:
        text += " (Windows error " + std::to_string(error.code) + ")";
        break;
    case ErrorSystem::Browser:
        text += " (browser)";
        break;
    }
    return text;
}
