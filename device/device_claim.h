// One copy of the tool talks to a controller at a time, across processes: a
// window, the terminal front end and a page in another tab each claim the
// controller before they exchange reports with it, and a copy that finds it
// claimed sends nothing. The claim is a lock per device that the system ends
// with the process (an advisory flock on the node on Linux, a named mutex per
// device path on Windows, Web Locks in the page), so that a copy that crashed
// leaves the controller free.
#pragma once

#include <string>

// This copy's claim on one controller: while it lives, no other copy of the
// tool exchanges reports with it. Destroying it ends the claim, on any thread.
class DeviceClaim {
public:
    virtual ~DeviceClaim() = default;
};

// The name of a controller's lock, the same in every copy for the same
// interface: the path as the platform compares it (ASCII letters folded, as
// Windows gives the same path in either case), with every character that a
// lock name cannot hold escaped ("%5c" for '\', "%25" for '%', so that two
// paths never share a name). A path too long for a name of at most maxLength
// characters is named by a hash of it instead.
std::string DeviceLockName(const std::string& path, size_t maxLength = 200);
