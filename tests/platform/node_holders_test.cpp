// Which other programs have a controller's node open: the walk of /proc,
// over a tree laid out like it and over the system's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/node_holders.h"
#include "tests/support/temp_package.h"

namespace {

namespace fs = std::filesystem;

// A process folder of the fake tree: its name and descriptors.
void AddProcess(const fs::path& root, const std::string& pid, const std::string& comm,
                const std::vector<std::string>& openFiles)
{
    const fs::path dir = root / pid;
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "comm") << comm << "\n";
    int fd = 3;
    for (const std::string& target : openFiles)
        fs::create_symlink(target, dir / "fd" / std::to_string(fd++));
}

TEST(NodeHolders, OtherProcessesWithTheDeviceOpenAreNamedInPidOrder)
{
    testpkg::TempDir temp("veltra_node_holders_");
    const fs::path root = temp.Path() / "proc";
    const fs::path plainFile = temp.Path() / "plain";
    std::ofstream(plainFile) << "x";
    // The node is /dev/null: the same device under another name counts too.
    AddProcess(root, "300", "pad-setup", {"/dev/zero", "/dev/null"});
    AddProcess(root, "120", "game", {"/dev/null"});
    AddProcess(root, "77", "editor", {plainFile.string(), "/dev/zero"}); // other files only
    AddProcess(root, "400", "self", {"/dev/null"});                      // this process
    AddProcess(root, "500", "", {"/nonexistent/node"});                  // a descriptor that names nothing
    fs::create_directories(root / "600");                                // no descriptor folder to read
    fs::create_directories(root / "sys" / "fd");                         // not a process
    fs::create_symlink("/dev/null", root / "sys" / "fd" / "3");

    EXPECT_EQ(FindNodeHolders("/dev/null", root.string(), 400),
              (std::vector<NodeHolder>{{120, "game"}, {300, "pad-setup"}}));
    EXPECT_EQ(FindNodeHolders("/dev/zero", root.string(), 400),
              (std::vector<NodeHolder>{{77, "editor"}, {300, "pad-setup"}}));
    // No character device, or none of it: no holder.
    EXPECT_TRUE(FindNodeHolders(plainFile.string(), root.string(), 400).empty());
    EXPECT_TRUE(FindNodeHolders("/dev/full", root.string(), 400).empty());
    EXPECT_TRUE(FindNodeHolders("/nonexistent/node", root.string(), 400).empty());
}

// The system's own /proc: a child that holds a terminal's node open is
// found, by its pid; this process, which holds only the other end, is not.
TEST(NodeHolders, AChildThatHoldsTheNodeOpenIsFoundInTheSystemsProc)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string node = ::ptsname(master);
    EXPECT_TRUE(FindNodeHolders(node, "/proc", static_cast<int>(::getpid())).empty());

    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]); // so that the test's close ends the read below
        const int held = ::open(node.c_str(), O_RDWR | O_NOCTTY);
        char byte = held >= 0 ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        n = ::read(release[0], &byte, 1); // until the test is done
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1) << "the child could not open " << node;

    const std::vector<NodeHolder> holders = FindNodeHolders(node, "/proc", static_cast<int>(::getpid()));
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, child);
    EXPECT_FALSE(holders[0].program.empty());

    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(FindNodeHolders(node, "/proc", static_cast<int>(::getpid())).empty());
    ::close(master);
    ::close(ready[0]);
}

} // namespace
