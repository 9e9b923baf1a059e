// The channel's own failures as errno values, as its system calls give theirs
// (Linux; the page's runtime too, whose channel has no code of its own).
#include "device/channel_error.h"

#include <cerrno>

ChannelError NoHandleError()
{
    return ChannelError::FromErrno(EBADF);
}

ChannelError UnexplainedFailure()
{
    return ChannelError::FromErrno(EIO);
}

ChannelError WriteTimeoutError()
{
    return ChannelError::FromErrno(ETIMEDOUT);
}
