// A failure of the channel as a value: which system reported it and its code.
// An errno and a Windows error code are different numbers for different
// things (13 is "permission denied" as an errno and "the data is invalid" on
// Windows), so a code never travels without its system. Texts are made from
// the value at the edge: the system's own message for debug lines and
// details, the user's words (in the user's language) by the window.
#pragma once

#include <cstdint>
#include <string>

enum class ErrorSystem : uint8_t {
    None,    // no failure, or a failure the system gave no code for
    Errno,   // POSIX errno (Linux)
    Windows, // GetLastError() (Windows)
    Browser, // a refused WebHID call (the page): the browser names the error
             // ("NotAllowedError: Failed to open the device.") but gives no
             // code and no cause
};

// What a refused open means to the user, whatever the system's code.
enum class OpenRefusal : uint8_t {
    None,         // not refused
    AccessDenied, // the user has no right to the device (EACCES, EPERM, ERROR_ACCESS_DENIED)
    InUse,        // another program holds it (EBUSY, ERROR_SHARING_VIOLATION)
    Gone,         // it went away (ENOENT, ENODEV, ENXIO, ERROR_FILE_NOT_FOUND, ERROR_DEVICE_NOT_CONNECTED, ...)
    Other,
};

struct ChannelError {
    ErrorSystem system = ErrorSystem::None;
    uint32_t code = 0;
    // The system's own message for the code (or the library's, where it gave
    // one); empty when none is known.
    std::string message;

    static ChannelError FromErrno(int code, std::string message = {});
    static ChannelError FromWindows(uint32_t code, std::string message = {});
    static ChannelError FromBrowser(std::string message);
    bool IsError() const { return system != ErrorSystem::None || code != 0 || !message.empty(); }
};

OpenRefusal ClassifyOpenRefusal(const ChannelError& error);

// The platform's own codes for the channel's failures that no system call
// named (errno on Linux, Windows error codes on Windows):
// no handle open (EBADF, ERROR_INVALID_HANDLE),
ChannelError NoHandleError();
// a failure without a code (EIO, ERROR_GEN_FAILURE),
ChannelError UnexplainedFailure();
// a write that the device did not take within the channel's limit
// (ETIMEDOUT, ERROR_TIMEOUT).
ChannelError WriteTimeoutError();

// One line for debug output and the terminal: "Permission denied (errno 13)",
// "Access is denied (Windows error 5)", "reason unknown".
std::string DescribeChannelError(const ChannelError& error);
