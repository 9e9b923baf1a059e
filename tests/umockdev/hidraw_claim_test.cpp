// Two copies of the tool on one emulated controller: this process runs the
// window's logic over the product's device code, and the terminal front end
// runs as a second process in the same test bed. While one copy exchanges
// reports with the controller, the other sends it nothing and says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "device/hidapi_backend.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"
#include "tests/umockdev/hid_testbed.h"

extern char** environ;

namespace {

constexpr uint16_t MEMORY_USB_PRODUCT = 0x3208;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // the "other" memory map

struct Finished {
    int code = -1; // -1: did not end in time (it was killed)
    std::string out;
    std::string err;
};

// Runs the terminal front end with args in this test bed (the child inherits
// the umockdev preload and the bed's directory) and waits at most 60 s.
Finished RunCli(const std::vector<std::string>& args)
{
    Finished result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argv{VELTRA_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool late = false;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!late && WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    return result;
}

class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUiLanguageOverride(LANG_EN_US);
        memory->SetProductId(MEMORY_PRODUCT_ID);
        memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, 150);
        node = bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
    }
    void TearDown() override { SetUiLanguageOverride(std::nullopt); }

    size_t Reports() const { return bed.WrittenReports(node).size(); }

    umock::HidTestbed bed; // first: the bed exists before any node is opened
    HidapiBackend backend;
    ScriptedView view;
    testpkg::TempDir dir;
    std::shared_ptr<sim::MemoryController> memory = std::make_shared<sim::MemoryController>();
    std::string node;
};

TEST_F(ClaimTest, TheTerminalFrontEndSendsNothingWhileTheWindowUpdatesAndAsksOnceItIsDone)
{
    CUpdateDlg dlg(view, backend, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.m_Session.dwDeviceVersion.load(), 150u);

    // The window's update waits in its confirmation, holding the controller:
    // the terminal's list, a process of its own, asks it nothing.
    size_t reportsBefore = 0;
    size_t reportsAfter = 0;
    Finished list;
    Finished update;
    view.onMessage = [&](const ShownMessage& shown) {
        if (shown.buttons != MessageButtons::OkCancel)
            return;
        reportsBefore = Reports();
        list = RunCli({"list"});
        update = RunCli({"--json", "update", dir.Write("other.dat", {{170, 0, MEMORY_MAP_OTHER_IMAGE_BASE,
                                                                       MEMORY_PRODUCT_ID, testpkg::Pattern(64, 2)}}),
                         "--yes"});
        reportsAfter = Reports();
    };
    const std::vector<uint8_t> image = testpkg::Pattern(300, 7);
    view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();

    EXPECT_EQ(list.code, 13) << list.out << list.err;
    EXPECT_NE(list.out.find(node + "  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("in use by another copy of the tool"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("firmware"), std::string::npos) << list.out;
    EXPECT_EQ(update.code, 13) << update.out << update.err;
    EXPECT_NE(update.out.find("\"end\": \"in_use\""), std::string::npos) << update.out;
    EXPECT_NE(update.err.find("error: the controller at " + node + " is in use by another copy of the tool"),
              std::string::npos)
        << update.err;
    EXPECT_GT(reportsBefore, 0u);
    EXPECT_EQ(reportsAfter, reportsBefore) << "the second process sent reports to the controller";

    // The window's update went through untouched, and its claim ended with it.
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), 160u);
    const Finished after = RunCli({"list"});
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("firmware 1.60"), std::string::npos) << after.out;
}

TEST_F(ClaimTest, AnIdleWindowLocksNobodyOutAndAClaimOfAnotherProcessIsSeenByTheWindow)
{
    CUpdateDlg dlg(view, backend, DefaultClock());
    dlg.OnInitDialog();
    ASSERT_EQ(dlg.m_Session.dwDeviceVersion.load(), 150u);

    // The window's query is over: the terminal asks the controller freely.
    const Finished list = RunCli({"list"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("firmware 1.50"), std::string::npos) << list.out;

    // A claim held elsewhere (here by a connection of this process's own,
    // which locks as another process would): the window's press sends nothing.
    HidapiBackend elsewhere;
    std::unique_ptr<DeviceClaim> held = elsewhere.Claim(node);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(elsewhere.Claim(node), nullptr) << "a second claim of the node was granted";
    const size_t before = Reports();
    view.ClearHistory();
    dlg.OnUsbUpdateClicked();
    EXPECT_FALSE(dlg.IsUpdateRunning());
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::InUse);
    EXPECT_EQ(view.MessageTexts(), std::vector<std::string>{ControllerInUseText(node, InUseScope::ThisComputer)});
    EXPECT_EQ(Reports(), before);

    // Given back: the next press updates.
    held.reset();
    view.ClearHistory();
    const std::vector<uint8_t> image = testpkg::Pattern(100, 5);
    view.QueueFile(dir.Write("u.dat", {{160, 0, MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}}));
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();
    EXPECT_TRUE(view.DoneShown());
    EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, 100), image);
}

} // namespace
