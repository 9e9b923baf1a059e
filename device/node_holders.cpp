#include "device/node_holders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

// The pid a folder of procRoot names; 0 for any other entry.
int PidOf(const char* name)
{
    int pid = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || pid > 100000000)
            return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

// Whether any descriptor in the folder fdDir names the device `device`.
bool HasDeviceOpen(const std::string& fdDir, dev_t device)
{
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds)
        return false; // not ours to look at, or the process ended meanwhile
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        // stat follows the descriptor's link to what it has open, as the
        // node's own stat does: a character device compares by its number,
        // whatever path it was opened by.
        struct stat target;
        if (::stat((fdDir + "/" + entry->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
            target.st_rdev == device) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

std::string ProgramName(const std::string& processDir)
{
    std::ifstream comm(processDir + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

std::vector<NodeHolder> FindNodeHolders(const std::string& nodePath, const std::string& procRoot, int selfPid)
{
    struct stat node;
    if (::stat(nodePath.c_str(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    std::vector<NodeHolder> holders;
    DIR* processes = ::opendir(procRoot.c_str());
    if (!processes)
        return {};
    while (const dirent* entry = ::readdir(processes)) {
        const int pid = PidOf(entry->d_name);
        if (pid <= 0 || pid == selfPid)
            continue;
        const std::string processDir = procRoot + "/" + entry->d_name;
        if (HasDeviceOpen(processDir + "/fd", node.st_rdev))
            holders.push_back({pid, ProgramName(processDir)});
    }
    ::closedir(processes);
    std::sort(holders.begin(), holders.end(), [](const NodeHolder& a, const NodeHolder& b) { return a.pid < b.pid; });
    return holders;
}
