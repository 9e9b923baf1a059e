// Which other programs have a device node open (Linux): a controller that a
// game or a configuration tool reads from answers that program as well as
// this one, and an update must not begin under it.
#pragma once

#include <string>
#include <vector>

#include "device/hid_backend.h"

// The processes under procRoot (the system's /proc, or a tree laid out like
// it) that have a descriptor open on the character device at nodePath, in
// ascending pid order, each once; selfPid is passed over. A process is seen
// only where its descriptor folder can be read (the user's own processes,
// unless this one runs as root); the others are passed over as if they had
// nothing open. Empty when nodePath is no character device.
std::vector<NodeHolder> FindNodeHolders(const std::string& nodePath, const std::string& procRoot, int selfPid);
