// The terminal front end as a user runs it, over the product's own device
// code: the installed program (veltra-update-cli) is started as a child of
// this test, inherits the umockdev bed and reaches the simulated controllers
// through hidapi and emulated hidraw nodes. The sequences are those of a
// second try: a declined offer, then an update; an update, then another; an
// update cut by a pulled cable, the controller plugged in again, and an update
// that flashes the whole image anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/version_word.h"
#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/support/temp_package.h"
#include "tests/umockdev/hid_testbed.h"
#include "tests/umockdev/second_try.h"

extern char** environ;

namespace {

using namespace second_try;

struct CliRun {
    int code = -1;
    std::string out;
};

// Runs the program with args, standard input from /dev/null (no terminal),
// standard error joined to standard output; bounded (a hang guard only).
CliRun RunCli(const std::vector<std::string>& args)
{
    CliRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<std::string> argv{VELTRA_CLI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed) {
        ::close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << VELTRA_CLI_PROGRAM;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char buffer[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end within 90 s";
            break;
        }
        pollfd ready{pipeFds[0], POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class CliSecondTry : public ::testing::TestWithParam<ProtocolCase> {
protected:
    bool Memory() const { return GetParam().memoryProtocol; }
    uint16_t PackageVersion() const { return Memory() ? 137 : 400; }
    uint16_t PackageBeta() const { return Memory() ? 2 : 1; }
    uint32_t PackageWord() const { return PackageVersion() | uint32_t{PackageBeta()} << 16; }

    std::string PlugController(int cutAfter = 0) { return controller.Plug(bed, Memory(), cutAfter); }
    std::string Replug() { return controller.Replug(bed, Memory()); }
    std::string Package(const std::string& name, size_t size, uint8_t seed)
    {
        image = testpkg::Pattern(size, seed);
        if (Memory())
            return dir.Write(
                name, {{PackageVersion(), PackageBeta(), MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}});
        return dir.Write(name, {{401, 0, 0x08004000, 0x0999, testpkg::Pattern(40, 9)},
                                {PackageVersion(), PackageBeta(), PACKET_IMAGE_ADDRESS, PACKET_PRODUCT_CODE, image}});
    }
    void ExpectFlashedWhole()
    {
        if (Memory()) {
            const auto size = static_cast<uint32_t>(image.size());
            EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, size), image);
            EXPECT_EQ(memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE + size, 1), std::vector<uint8_t>{0xFF});
            EXPECT_EQ(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), PackageWord());
        } else {
            EXPECT_EQ(packet->Image(), image);
            EXPECT_TRUE(packet->Finished());
            EXPECT_EQ(packet->ProtocolErrors(), std::vector<std::string>{});
            EXPECT_EQ(packet->AnnouncedVersion(), PackageWord());
        }
    }
    // "list" names the controller at node with this firmware version.
    void ExpectListed(const std::string& node, uint32_t versionWord)
    {
        const CliRun list = RunCli({"list"});
        EXPECT_EQ(list.code, 0) << list.out;
        EXPECT_NE(list.out.find(node), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("firmware " + VersionWordText(versionWord)), std::string::npos) << list.out;
    }

    umock::HidTestbed bed;
    testpkg::TempDir dir;
    std::vector<uint8_t> image;
    second_try::Controller controller;
    std::shared_ptr<sim::MemoryController>& memory = controller.memory;
    std::shared_ptr<sim::PacketController>& packet = controller.packet;
};

// Declined (no terminal to answer, no --yes: exit 6), then confirmed: updated.
TEST_P(CliSecondTry, DeclinedThenConfirmedUpdates)
{
    PlugController();
    const std::string package = Package("update.dat", 200, 3);
    const CliRun declined = RunCli({"update", package});
    EXPECT_EQ(declined.code, 6) << declined.out;
    if (Memory())
        EXPECT_TRUE(memory->RequestsOf(CMD_ERASE).empty()) << "the declined offer touched the controller";
    else
        EXPECT_EQ(packet->AnnouncedSize(), 0u) << "the declined offer announced an image";

    const CliRun confirmed = RunCli({"update", package, "--yes"});
    EXPECT_EQ(confirmed.code, 0) << confirmed.out;
    ExpectFlashedWhole();
}

// Two updates of the same controller, one after the other.
TEST_P(CliSecondTry, SecondUpdateOfTheSameController)
{
    const std::string node = PlugController();
    const CliRun first = RunCli({"update", Package("first.dat", 200, 3), "--yes"});
    EXPECT_EQ(first.code, 0) << first.out;
    ExpectFlashedWhole();
    if (Memory())
        ExpectListed(node, PackageWord());

    const CliRun second = RunCli({"update", Package("second.dat", 300, 11), "--yes"});
    EXPECT_EQ(second.code, 0) << second.out;
    ExpectFlashedWhole();
}

// The cable goes mid-transfer (exit 1); plugged in again, "list" shows the
// version the half-flashed controller reports (its old one), and an update
// with another image flashes all of it.
TEST_P(CliSecondTry, CutCableReplugAndUpdateAgainFlashesTheWholeImage)
{
    PlugController(Memory() ? 6 : 5);
    const CliRun cut = RunCli({"update", Package("first.dat", 460, 7), "--yes"});
    EXPECT_EQ(cut.code, 1) << cut.out;
    if (Memory()) {
        ASSERT_FALSE(memory->RequestsOf(CMD_WRITE_IMAGE).empty());
        EXPECT_NE(memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT), PackageWord());
    } else {
        ASSERT_FALSE(packet->Image().empty());
        EXPECT_FALSE(packet->Finished());
    }

    const size_t requestsBefore = Memory() ? memory->Requests().size() : 0;
    const std::string node = Replug();
    ExpectListed(node, CONTROLLER_VERSION);

    const CliRun again = RunCli({"update", Package("second.dat", 460, 21), "--yes"});
    EXPECT_EQ(again.code, 0) << again.out;
    ExpectFlashedWhole();
    if (Memory()) {
        const auto erases = memory->RequestsOf(CMD_ERASE, requestsBefore);
        ASSERT_FALSE(erases.empty());
        EXPECT_EQ(erases.front().address, MEMORY_MAP_OTHER_IMAGE_BASE);
        EXPECT_EQ(erases.front().regionSize, image.size());
    }
}

// The demo package on a controller that is not simulated, one it holds an
// image for (memory product id 0x3009; packet product code 0x0105): refused
// with exit 11, in a build without maker keys too, and nothing of it reaches
// the controller, not even a version query.
TEST_P(CliSecondTry, TheDemoPackageIsRefusedAndNothingReachesTheController)
{
    if (Memory()) {
        sim::MemoryController::Config config;
        config.productId = 0x3009;
        memory = std::make_shared<sim::MemoryController>(config);
        memory->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, CONTROLLER_VERSION);
        bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
    } else {
        PlugController();
    }
    const CliRun run = RunCli({"update", VELTRA_TEST_DATA_DIR "/../../examples/demo.dat", "--yes"});
    EXPECT_EQ(run.code, 11) << run.out;
    EXPECT_NE(run.out.find("is the demo package"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing was sent to the controller"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Firmware upgraded!"), std::string::npos) << run.out;
    if (Memory()) {
        EXPECT_TRUE(memory->Requests().empty()) << memory->Requests().size() << " requests reached it";
        EXPECT_EQ(memory->Word(MEMORY_MAP_3009_VERSION_SLOT), CONTROLLER_VERSION);
    } else {
        EXPECT_TRUE(packet->Frames().empty()) << packet->Frames().size() << " frames reached it";
        EXPECT_TRUE(packet->Image().empty());
        EXPECT_FALSE(packet->Finished());
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CliSecondTry,
                         ::testing::Values(ProtocolCase{"memory_protocol", true},
                                           ProtocolCase{"packet_protocol", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
