// The terminal front end run through its entry function: commands on the
// simulated controllers with their exit codes and key lines, several
// controllers updated at once, the JSON documents, the report trace, the
// package listing, the manual, and the files the build makes for it (the demo
// package, the udev rule).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "cli/cli_app.h"
#include "cli/commands.h"
#include "cli/simulation.h"
#include "cli/tracing_backend.h"
#include "device/chid.h"
#include "core/version_word.h"
#include "examples/demo_package.h"
#include "package/package.h"
#include "package/package_signing.h"
#include "package/signature.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/forwarding_backend.h"
#include "tests/support/temp_package.h"
#include "tests/support/vanishing_backend.h"
#include "tests/support/test_keys.h"

namespace {

// VELTRA_SOURCE_DIR is a string literal from the build that joins with the text after it. This is
// the package kept in the source tree, signed by the test key; BuildDemoPackage gives the same
// bytes without the signature.
const std::string kDemo = VELTRA_SOURCE_DIR "/examples/demo.dat";
const std::string kTestKey = VELTRA_SOURCE_DIR "/examples/test-maker-key.pem";
const std::string kTestPublicKey = VELTRA_SOURCE_DIR "/examples/test-maker-key.pub.pem";
// A key the build does not know: a package signed with it alone counts as signed by an unknown
// signer.
const std::string kOtherKey = VELTRA_SOURCE_DIR "/tests/data/keys/other-maker-key.pem";
// The test key's id as people are shown it: the first 8 bytes of the SHA-256
// of its point (openssl ec -pubin -in test-maker-key.pub.pem -outform DER |
// tail -c 65 | sha256sum).
const std::string kTestKeyId = "76c683afbed13949";

struct CliRun {
    // No exit code of the front end is negative, so a run that never got one cannot pass for a
    // success.
    int code = -1;
    std::string out;
    std::string err;
};

// A file that is missing or cannot be read gives an empty vector, not an error, so a failure shows
// up where the contents are compared.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces the file if it exists, so the cases of a table can use one name again and again. Errors
// are not reported here.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The form in which ids are listed: four lower-case digits with leading zeros, so 0x0483 gives
// 0483.
std::string Hex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// A final newline adds no empty last line, while empty lines inside the text are kept; the manual
// test relies on those to find the end of a list.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The image the demo package holds for this Id.
std::vector<uint8_t> DemoImage(uint32_t id)
{
    // The package is a row of headers, each followed by its image, so the offset is summed up
    // entry by entry. The image of 0x3009 starts at 28; its 5000 bytes end at 5028 (0x13a4), where
    // the next header starts, and the next image follows at 5056.
    const auto package = BuildDemoPackage();
    size_t offset = 0;
    for (const DemoEntry& entry : DemoEntries()) {
        offset += FIRMWARE_ENTRY_HEADER_SIZE;
        if (entry.id == id)
            return {package.begin() + static_cast<std::ptrdiff_t>(offset),
                    package.begin() + static_cast<std::ptrdiff_t>(offset + entry.size)};
        offset += entry.size;
    }
    // An unknown Id marks the test as failed; the empty image only gives the caller something to
    // go on with.
    ADD_FAILURE() << "no demo entry " << id;
    return {};
}

// What a memory controller with product id 0x3009 holds at its image base
// once the demo package is flashed: the image, where the version slot (which
// lies inside it) was erased and given the new version word.
std::vector<uint8_t> FlashedImage3009()
{
    std::vector<uint8_t> image = DemoImage(0x3009);
    // Both constants are addresses in the controller; their difference is the slot's place inside
    // the image.
    const uint32_t at = MEMORY_MAP_3009_VERSION_SLOT - MEMORY_MAP_3009_IMAGE_BASE;
    // Erased flash reads 0xFF. The fill has to come first, since the word is laid over its first
    // four bytes.
    std::fill_n(image.begin() + at, VERSION_SLOT_ERASE_SIZE, 0xFF);
    // Version 1.40 as a number, stored low byte first: 140 is 8C 00 00 00.
    const uint32_t word = 140;
    for (uint32_t i = 0; i < 4; ++i)
        image[at + i] = static_cast<uint8_t>(word >> (8 * i));
    return image;
}

// What a terminal shows after it was sent these bytes: the lines as they
// stand once carriage returns, "erase line" (ESC [ 2 K) and "cursor up"
// (ESC [ n A) have done their work. Any other escape sequence is a fault.
std::vector<std::string> Screen(const std::string& bytes)
{
    // The screen starts with one empty line and the cursor at its start. A column is one byte, so
    // the model holds for ASCII output.
    std::vector<std::string> lines(1);
    size_t row = 0;
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            // A new row is added only at the bottom. After a cursor-up the newline moves down over
            // rows that are already there, and their text stays until it is overwritten or erased.
            ++row;
            column = 0;
            if (row == lines.size())
                lines.emplace_back();
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\x1b') {
            // Skips ESC and [ and then the digits, so that end is at the final letter: for ESC [ 2
            // K it is i + 3.
            size_t end = i + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])))
                ++end;
            // Refuses a sequence that is cut off, has no [ or has no number. This also ensures
            // that stoul below gets at least one digit, as it throws on an empty string.
            if (i + 1 >= bytes.size() || bytes[i + 1] != '[' || end >= bytes.size() || end == i + 2) {
                ADD_FAILURE() << "escape sequence cut short at byte " << i;
                break;
            }
            const size_t n = std::stoul(bytes.substr(i + 2, end - i - 2));
            if (bytes[end] == 'A') {
                // row is unsigned, so going up past the first line is reported and then clamped; a
                // plain subtraction would wrap to a huge index.
                EXPECT_LE(n, row) << "cursor moved above the first line";
                row -= std::min(n, row);
            } else if (bytes[end] == 'K' && n == 2) {
                // The column stays where it is, as on a terminal: text that follows without a
                // carriage return is padded with spaces on the left.
                lines[row].clear();
            } else {
                ADD_FAILURE() << "unexpected escape sequence ESC[" << n << bytes[end];
            }
            // Leaves i on the final letter; the loop's own step moves past it.
            i = end;
        } else {
            if (lines[row].size() <= column)
                lines[row].resize(column + 1, ' ');
            lines[row][column++] = c;
        }
    }
    return lines;
}

class CliTest : public ::testing::Test {
protected:
    // The defaults describe a run in a script: no input, and neither side a terminal.
    struct Terminal {
        std::string input;
        bool inputIsTerminal = false;
        bool outputIsTerminal = false;
    };

    CliRun Run(const std::vector<std::string>& args) { return Run(args, Terminal{}); }
    CliRun Run(const std::vector<std::string>& args, const Terminal& terminal)
    {
        std::ostringstream out, err;
        std::istringstream in(terminal.input);
        Console console(out, err, in, terminal.inputIsTerminal, terminal.outputIsTerminal);
        CliEnvironment env(console, clock);
        // The front end destroys the backend it is given, so the test's own set is lent through a
        // wrapper and can be inspected after the run, or used for the next one. lent goes before
        // hardware; with neither, the machine has no controllers.
        env.openHardware = [this]() -> std::unique_ptr<HidBackend> {
            if (lent)
                return std::make_unique<Borrowed>(*lent);
            if (hardware)
                return std::make_unique<Borrowed>(*hardware);
            return std::make_unique<sim::SimBackend>(clock); // a machine without controllers
        };
        // Set by the test and not taken from the machine, so a rule installed where the tests run
        // cannot change the advice.
        env.udevRuleDirs = udevRuleDirs;
        // A path that does not exist; the advice expected in the cases names the rule as
        // packaging/70-veltra-update.rules instead.
        env.builtUdevRule = "/nonexistent/70-veltra-update.rules";
        // An unset function leaves the environment's own trust in place.
        if (buildTrust)
            env.buildTrust = buildTrust;
        // The pointers refer to the strings in args, which live until the run is over. The program
        // name comes first, as in the argv of main.
        std::vector<const char*> argv{"veltra-update-cli"};
        for (const auto& arg : args)
            argv.push_back(arg.c_str());
        CliRun run;
        run.code = RunCli(static_cast<int>(argv.size()), argv.data(), env);
        run.out = out.str();
        run.err = err.str();
        return run;
    }

    // Lends the test's device set to the front end (which owns what it is given).
    class Borrowed final : public ForwardingBackend {
    public:
        using ForwardingBackend::ForwardingBackend;
    };

    // Makes the directory at the first call and returns a path only; the file is the caller's to
    // write. The same name gives the same path within one test.
    std::string TempFile(const std::string& name)
    {
        if (!temp)
            temp = std::make_unique<testpkg::TempDir>("veltra_cli_test_");
        return (temp->Path() / name).string();
    }
    void TearDown() override { temp.reset(); }

    // Three controllers updated from the demo package: a memory controller,
    // a packet controller and a memory controller whose cable is pulled
    // half way through its image.
    struct ThreeControllers {
        // Shared with the simulator, so a test can read a controller's memory after the run.
        std::shared_ptr<sim::MemoryController> memory;
        std::shared_ptr<sim::PacketController> packet;
        std::shared_ptr<sim::MemoryController> failing;
        // In plug order, which is also the order in the JSON document: memory, packet, failing.
        std::vector<std::string> paths;
    };
    ThreeControllers PlugThreeOneFailingHalfWay()
    {
        // A new simulator, so the paths and the reports of an earlier one are gone.
        hardware = std::make_unique<sim::SimBackend>(clock);
        auto memoryController = [] {
            sim::MemoryController::Config config;
            config.productId = 0x3009;
            auto controller = std::make_shared<sim::MemoryController>(config);
            // 130 is version 1.30. Without a version word the slot would read as erased, and the
            // controller would count as having no firmware.
            controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 130);
            return controller;
        };
        ThreeControllers three;
        three.memory = memoryController();
        sim::PacketControllerConfig packet;
        // The packet controller gets no version slot to fill; it is told which version words to
        // answer.
        packet.versionReplies = {130};
        three.packet = std::make_shared<sim::PacketController>(packet);
        three.failing = memoryController();
        // Counts requests and not time, so the cable goes at the same point of the transfer in
        // each run.
        three.failing->UnplugAfterRequests(kFailingAfterRequests);
        three.paths = {hardware->Plug(MAKER_VENDOR_ID, 0x3208, three.memory),
                       hardware->Plug(MAKER_VENDOR_ID, 0x5750, three.packet),
                       hardware->Plug(MAKER_VENDOR_ID, 0x3208, three.failing)};
        return three;
    }
    // The version query, the erase, then about half of the 5000-byte image.
    static constexpr int kFailingAfterRequests = 60;

    // Shared by the simulator and the front end, so a wait in one is seen by the other.
    VirtualClock clock;
    std::unique_ptr<sim::SimBackend> hardware;
    // The device set the front end is lent in place of hardware, when set.
    HidBackend* lent = nullptr;
    std::vector<std::string> udevRuleDirs; // none: the rule is not installed
    std::unique_ptr<testpkg::TempDir> temp;
    // In place of the build's trust (BuildTrustPolicy) when set.
    std::function<TrustPolicy(bool)> buildTrust;
};

// ---- update, list and usage: exit codes and the lines that explain them ----

struct CommandCase {
    // One run of the table: each text of outHas and errHas has to occur somewhere in its stream,
    // and none of errLacks may occur in standard error. The order of the texts is not checked.
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
    std::vector<std::string> errLacks = {};
    std::string input = "";
    // With false nobody can be asked, and an update without --yes ends with 6.
    bool inputIsTerminal = false;
};

TEST_F(CliTest, CommandsOnTheSimulatorEndWithTheirExitCodeAndReason)
{
    const std::string vendor = Hex4(MAKER_VENDOR_ID);
    // The codes in this table: 0 done, 1 a transfer that failed, 2 a wrong command line, 3 no
    // controller there or none that answers, 4 a package that cannot be used, 5 an offer refused
    // by the hardware revision, 6 not confirmed, 13 in use elsewhere, 14 no access. Where one
    // controller is listed as ready, list ends with 0 although another is in use.
    const CommandCase cases[] = {
        {"memory update",
         {"--simulate", "memory", "update", kDemo, "--yes"},
         0,
         {"Controller /dev/sim/hidraw0 (memory protocol)", "Veltra Update v2.80(GamePad V1.30)",
          "New firmware 1.40 and current is 1.30", "Confirmed by --yes.", "\n100%\n", "Firmware upgraded!",
          "Updated: firmware 1.30 -> 1.40"},
         {},
         {"VendorID:"}},
        {"memory update with the second image",
         {"--simulate", "memory", "--sim-product-id", "0x6009", "--sim-version", "1.38beta2", "update", kDemo, "-y"},
         0,
         {"(GamePad V1.38 beta2)", "New firmware 1.40 and current is 1.38 beta2", "\n100%\n",
          "Updated: firmware 1.38 beta2 -> 1.40"},
         {}},
        {"packet update",
         {"--simulate", "packet", "update", kDemo, "--yes"},
         0,
         {"Controller /dev/sim/hidraw0 (packet protocol)", "New firmware 1.40 and current is 1.30", "\n100%\n",
          "Firmware upgraded!", "Updated: firmware 1.30 -> 1.40"},
         {}},
        {"controller without firmware version",
         {"--simulate", "memory", "--sim-version", "blank", "update", kDemo, "--yes"},
         0,
         {"1. Press and hold Z+START", "New firmware 1.40\n", "Firmware upgraded!", "Updated: firmware none -> 1.40"},
         {}},
        {"Chinese texts",
         {"--lang", "zh", "--simulate", "packet", "update", kDemo, "--yes"},
         0,
         {"升级新固件 1.40 当前版本为 1.30", "升级成功。"},
         {}},
        {"debug lines with --verbose",
         {"--verbose", "--simulate", "memory", "update", kDemo, "--yes"},
         0,
         {"Firmware upgraded!"},
         {"VendorID:0x" + Hex4(MAKER_VENDOR_ID).substr(Hex4(MAKER_VENDOR_ID).find_first_not_of('0')) +
          " ProductID:0x3208\n"}},
        {"confirmed at the terminal",
         {"--simulate", "memory", "update", kDemo},
         0,
         {"Update the controller now? [y/N] ", "Firmware upgraded!"},
         {},
         {},
         "y\n",
         true},
        {"answered no at the terminal",
         {"--simulate", "memory", "update", kDemo},
         6,
         {"New firmware 1.40 and current is 1.30", "[y/N]"},
         {"Update cancelled: the update was not confirmed"},
         {},
         "n\n",
         true},
        {"no answer at the terminal",
         {"--simulate", "packet", "update", kDemo},
         6,
         {"[y/N]"},
         {"Update cancelled: no answer (end of input)"},
         {},
         "",
         true},
        {"nobody to ask",
         {"--simulate", "memory", "update", kDemo},
         6,
         {"New firmware 1.40 and current is 1.30"},
         {"standard input is not a terminal", "pass --yes"}},
        {"refused by the hardware's minimum release",
         {"--simulate", "packet", "--sim-hw-revision", "2", "update", kDemo, "--yes"},
         5,
         {},
         {"refuses firmware 1.40", "hardware revision 2"}},
        {"no image for the controller",
         {"--simulate", "memory", "--sim-product-id", "0x1234", "update", kDemo, "--yes"},
         4,
         {},
         {"holds no image for this controller (product id 0x1234)", "0x3009, 0x6009, 0x600e, 0x0105"}},
        {"package missing",
         {"--simulate", "memory", "update", "/nonexistent/firmware.dat", "--yes"},
         4,
         {},
         {"cannot read the package /nonexistent/firmware.dat: No such file or directory"}},
        {"transfer refused by a memory controller",
         {"--simulate", "memory", "--sim-fault", "reject", "update", kDemo, "--yes"},
         1,
         {"Firmware update failure"},
         {"the update failed at 0%"}},
        {"cable pulled from a memory controller",
         {"--simulate", "memory", "--sim-fault", "unplug", "update", kDemo, "--yes"},
         1,
         {"Firmware update failure"},
         {"the update failed at"}},
        {"failure code from a packet controller",
         {"--simulate", "packet", "--sim-fault", "reject", "update", kDemo, "--yes"},
         1,
         {"Firmware update failure"},
         {"the update failed at"}},
        {"cable pulled from a packet controller",
         {"--simulate", "packet", "--sim-fault", "unplug", "update", kDemo, "--yes"},
         1,
         {"Firmware update failure"},
         {"the update failed at"}},
        {"controller that answers nothing",
         {"--simulate", "packet", "--sim-fault", "silent", "update", kDemo, "--yes"},
         3,
         {},
         {"does not report its firmware version", "1. Press and hold Z+START"}},
        {"no controller on the machine",
         {"update", kDemo, "--yes"},
         3,
         {},
         {"no controller found", "1. Press and hold Z+START"}},
        {"controller node without access",
         {"--simulate", "memory", "--sim-fault", "no-access", "update", kDemo, "--yes"},
         14,
         {},
         {"/dev/sim/hidraw0  " + vendor + ":3208  memory protocol  cannot be opened: Permission denied",
          "sudo install -m 0644 packaging/70-veltra-update.rules /etc/udev/rules.d/ && sudo udevadm control "
          "--reload-rules && sudo udevadm trigger --subsystem-match=hidraw"}},
        {"list a memory controller",
         {"--simulate", "memory", "list"},
         0,
         {"/dev/sim/hidraw0  " + vendor + ":3208  memory protocol  product id 0x3009  firmware 1.30\n"},
         {}},
        {"list a packet controller",
         {"list", "--simulate", "packet", "--sim-version", "2.05beta1"},
         0,
         {"/dev/sim/hidraw0  " + vendor + ":5750  packet protocol  firmware 2.05 beta1\n"},
         {}},
        {"list a controller without access",
         {"--simulate", "packet", "--sim-fault", "no-access", "list"},
         14,
         {"packet protocol  cannot be opened: Permission denied", "fix: install the udev rule"},
         {}},
        {"list a controller another copy talks to",
         {"--simulate", "memory,packet", "--sim-fault", "0:in-use", "list"},
         0,
         {"/dev/sim/hidraw0  " + vendor +
              ":3208  memory protocol  in use by another copy of the tool on this computer (a window or another "
              "terminal) (nothing was sent to it; try again when that copy is done)\n",
          "/dev/sim/hidraw1  " + vendor + ":5750  packet protocol  firmware 1.30\n"},
         {}},
        {"list only a controller another copy talks to",
         {"--simulate", "packet", "--sim-fault", "in-use", "list"},
         13,
         {"packet protocol  in use by another copy of the tool on this computer"},
         {}},
        {"update a controller another copy talks to",
         {"--simulate", "memory", "--sim-fault", "in-use", "update", kDemo, "--yes"},
         13,
         {"Controller /dev/sim/hidraw0 (memory protocol)"},
         {"error: the controller at /dev/sim/hidraw0 is in use by another copy of the tool on this computer (a "
          "window or another terminal); nothing was sent to it. Try again when that copy is done.\n"}},
        {"list without controllers", {"list"}, 3, {"No controller found."}, {}},
        {"list asks every controller for its version",
         {"--simulate", "memory,packet", "--sim-version", "1.38beta2", "list"},
         0,
         {"/dev/sim/hidraw0  " + vendor + ":3208  memory protocol  product id 0x3009  firmware 1.38 beta2\n",
          "/dev/sim/hidraw1  " + vendor + ":5750  packet protocol  firmware 1.38 beta2\n"},
         {}},
        {"several controllers and none chosen",
         {"--simulate", "memory,packet", "update", kDemo, "--yes"},
         2,
         {},
         {"2 controllers are present; name one with --device PATH, or update them all with --all",
          "  /dev/sim/hidraw0  memory protocol\n", "  /dev/sim/hidraw1  packet protocol\n"}},
        {"the controller --device names",
         {"--simulate", "memory,packet", "update", "--device", "/dev/sim/hidraw1", kDemo, "--yes"},
         0,
         {"Controller /dev/sim/hidraw1 (packet protocol)", "Updated: firmware 1.30 -> 1.40"},
         {}},
        {"--device naming no controller",
         {"--simulate", "memory", "update", "--device", "/dev/sim/hidraw7", kDemo, "--yes"},
         3,
         {},
         {"no controller at /dev/sim/hidraw7; present: /dev/sim/hidraw0"}},
        {"--device and --all together",
         {"--simulate", "memory,packet", "update", "--all", "--device", "/dev/sim/hidraw0", kDemo, "--yes"},
         2,
         {},
         {"excludes"}},
        {"all confirmed at once at the terminal",
         {"--simulate", "memory,packet", "update", "--all", kDemo},
         0,
         {"  /dev/sim/hidraw0  memory protocol  firmware 1.30\n  /dev/sim/hidraw1  packet protocol  firmware 1.30\n"
          "Update these controllers now? [y/N] ",
          "/dev/sim/hidraw1: Confirmed for all.", "Updated 2 of 2 controllers."},
         {},
         {},
         "y\n",
         true},
        {"all declined at once at the terminal",
         {"--simulate", "memory,packet", "update", "--all", kDemo},
         6,
         {"Update these controllers now? [y/N] ", "Updated 0 of 2 controllers."},
         {"Update cancelled: the update was not confirmed\n"},
         {"/dev/sim/hidraw0: Update cancelled"},
         "n\n",
         true},
        {"fault on a controller that is not simulated",
         {"--simulate", "memory,packet", "--sim-fault", "2:unplug", "list"},
         2,
         {},
         {"--sim-fault 2:unplug: there are only 2 simulated controllers (0..1)"}},
        {"fault with an index that is not one",
         {"--simulate", "memory,packet", "--sim-fault", "x:unplug", "list"},
         2,
         {},
         {"N:FAULT"}},
        {"package argument missing", {"update"}, 2, {}, {"PACKAGE is required"}},
        {"simulator knob without --simulate", {"--sim-fault", "unplug", "list"}, 2, {}, {"requires --simulate"}},
        {"unknown fault", {"--simulate", "memory", "--sim-fault", "melt", "list"}, 2, {}, {"melt"}},
        {"version that is not one", {"--simulate", "memory", "--sim-version", "new", "list"}, 2, {}, {"--sim-version"}},
        {"no command", {}, 2, {}, {"A subcommand is required"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Output is not a terminal here, so progress comes as plain lines and the table can look
        // for 100% on a line of its own.
        const CliRun run = Run(c.args, {c.input, c.inputIsTerminal, false});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        for (const auto& text : c.outHas)
            EXPECT_NE(run.out.find(text), std::string::npos) << "stdout lacks: " << text << "\n" << run.out;
        for (const auto& text : c.errHas)
            EXPECT_NE(run.err.find(text), std::string::npos) << "stderr lacks: " << text << "\n" << run.err;
        for (const auto& text : c.errLacks)
            EXPECT_EQ(run.err.find(text), std::string::npos) << "stderr has: " << text << "\n" << run.err;
    }
}

TEST_F(CliTest, ProgressLinesClimbToOneHundredOnce)
{
    const CliRun run = Run({"--simulate", "packet", "update", kDemo, "--yes"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<int> percents;
    for (const auto& line : Lines(run.out)) {
        std::smatch match;
        // The whole line has to be a number and a percent sign, so percentages inside messages are
        // not counted.
        if (std::regex_match(line, match, std::regex(R"((\d+)%)")))
            percents.push_back(std::stoi(match[1]));
    }
    // More than ten steps, so a run that jumps straight from 0 to 100 does not pass as progress.
    ASSERT_GT(percents.size(), 10u);
    // Strictly rising: a percentage printed twice is an error as well.
    for (size_t i = 1; i < percents.size(); ++i)
        EXPECT_LT(percents[i - 1], percents[i]);
    EXPECT_EQ(percents.back(), 100) << "no 0% after the end either";
}

TEST_F(CliTest, ProgressOnATerminalIsOneRedrawnBar)
{
    std::ostringstream out, err;
    std::istringstream in;
    // The last flag makes standard output a terminal, which switches from percentage lines to the
    // bar. Standard input is none, so --yes is needed.
    Console console(out, err, in, false, true);
    CliEnvironment env(console, clock);
    const char* argv[] = {"veltra-update-cli", "--simulate", "memory", "update", kDemo.c_str(), "--yes"};
    // 6 is the number of entries in argv. The simulated controller comes from --simulate, so no
    // openHardware is set.
    ASSERT_EQ(RunCli(6, argv, env), 0) << err.str();
    const std::string text = out.str();
    // The bar is 40 cells wide. It is redrawn after a carriage return, and the newline comes with
    // the full bar.
    EXPECT_NE(text.find("\r[########################################] 100%\n"), std::string::npos);
    EXPECT_EQ(std::regex_search(text, std::regex(R"(\n\d+%\n)")), false) << "no plain percentage lines on a terminal";
    // The bar line ends before the success message starts.
    EXPECT_NE(text.find("100%\nFirmware upgraded!"), std::string::npos) << text;
}

TEST_F(CliTest, InaccessibleAndForeignDevicesAreListedWithTheFix)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    hardware->Plug(0x046D, 0xC52B); // a receiver of some other maker
    sim::MemoryController::Config config;
    config.productId = 0x3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    // The low 16 bits hold the version, the high 16 the beta number: 0x0089 is 137, so this reads
    // 1.37 beta1.
    controller->PokeWord(0x08003434, 0x00010089);
    const std::string first = hardware->Plug(MAKER_VENDOR_ID, 0x3208, controller);
    // No controller is attached behind it; it cannot be opened, so nothing would be asked of it.
    const std::string locked = hardware->Plug(MAKER_VENDOR_ID, 0x3109);
    hardware->SetOpenable(locked, false);
    sim::PacketControllerConfig packet;
    packet.versionReplies = {205};
    // Listed as 0483: the packet product id is accepted with this vendor too.
    const std::string second = hardware->Plug(ST_VENDOR_ID, 0x5750, std::make_shared<sim::PacketController>(packet));

    const CliRun run = Run({"list"});
    // One locked controller does not spoil the code as long as another one answers.
    EXPECT_EQ(run.code, 0);
    const std::string vendor = Hex4(MAKER_VENDOR_ID);
    EXPECT_NE(run.out.find(first + "  " + vendor + ":3208  memory protocol  product id 0x3009  firmware 1.37 beta1\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(locked + "  " + vendor +
                           ":3109  memory protocol  cannot be opened: Permission denied (errno 13)\n"),
              std::string::npos);
    // Every controller is asked, not only the first.
    EXPECT_NE(run.out.find(second + "  0483:5750  packet protocol  firmware 2.05\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("fix: install the udev rule"), std::string::npos);
    // The foreign receiver is counted but neither named nor asked.
    EXPECT_NE(run.out.find("(1 other HID interface not shown)"), std::string::npos);
    EXPECT_EQ(hardware->OpenConnectionCount(), 0u) << "list leaves no connection open";
}

TEST_F(CliTest, AnInstalledRuleIsReloadedRatherThanInstalledAgain)
{
    const std::string rule = TempFile(UDEV_RULE_FILE_NAME);
    // An empty file is enough: the advice depends on whether the rule is there, not on what it
    // says.
    WriteFile(rule, {});
    // The first directory does not exist; the search has to go on to the next.
    udevRuleDirs = {"/nonexistent/rules.d", std::filesystem::path(rule).parent_path().string()};
    const CliRun run = Run({"--simulate", "memory", "--sim-fault", "no-access", "update", kDemo, "--yes"});
    // The code is the same as without the rule; only the advice changes.
    EXPECT_EQ(run.code, 14);
    EXPECT_NE(run.err.find("fix: the udev rule " + rule + " is installed but not in force for this node"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("    sudo udevadm control --reload-rules && sudo udevadm trigger"), std::string::npos);
    EXPECT_EQ(run.err.find("sudo install"), std::string::npos);
}

// A controller whose cable is pulled between the enumeration and the open is
// gone: no access problem, no udev rule, "no controller".
TEST_F(CliTest, AControllerThatWentBeforeItsOpenIsGoneNotForbidden)
{
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "list");
        hardware = std::make_unique<sim::SimBackend>(clock);
        const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<sim::MemoryController>());
        // Wraps the simulator and pulls the cable when this path is about to be opened, after it
        // has been enumerated.
        VanishingBackend vanishing(*hardware, path, [&] { hardware->Unplug(path); });
        lent = &vanishing;
        const CliRun run = update ? Run({"update", kDemo, "--yes"}) : Run({"list"});
        // vanishing ends with this round of the loop, so the pointer to it must not outlive the
        // run.
        lent = nullptr;
        // Without this a front end that found nothing in the first place would pass the checks
        // below.
        ASSERT_TRUE(vanishing.Vanished()) << "the front end never opened the controller";
        EXPECT_EQ(run.code, 3) << run.out << run.err;
        const std::string all = run.out + run.err;
        // Written without its first letter, since list starts a sentence with it and update does
        // not.
        EXPECT_NE(all.find("o controller found"), std::string::npos) << all;
        for (const char* word : {"cannot be opened", "udev", "fix:", "sudo"})
            EXPECT_EQ(all.find(word), std::string::npos) << word << " in\n" << all;
    }
}

// Another program that has the controller open (a game): the terminal front
// end names it, sends the controller nothing and exits with 13.
TEST_F(CliTest, AControllerThatAnotherProgramHasOpenIsInUseAndSentNothing)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<sim::MemoryController>());
    hardware->SetOtherHolders(path, {{4242, "game"}, {4343, "pad-setup"}});

    const CliRun list = Run({"list"});
    // No other controller is there, so in use is the result of the whole run.
    EXPECT_EQ(list.code, 13);
    EXPECT_NE(list.out.find(path + "  " + Hex16(MAKER_VENDOR_ID) +
                            ":3208  memory protocol  open in another program: game (pid 4242), pad-setup (pid 4343) "
                            "(nothing was sent to it; close that program, then try again)\n"),
              std::string::npos)
        << list.out;
    const CliRun json = Run({"list", "--json"});
    const auto document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document["controllers"][0]["state"], "in_use");
    // Compared as a whole, so the order of the programs counts as well.
    EXPECT_EQ(document["controllers"][0]["held_by"],
              nlohmann::json::parse(R"([{"pid": 4242, "program": "game"}, {"pid": 4343, "program": "pad-setup"}])"));
    EXPECT_EQ(document["exit_code"], 13);

    const CliRun update = Run({"update", kDemo, "--yes"});
    EXPECT_EQ(update.code, 13);
    EXPECT_NE(update.err.find("error: the controller at " + path +
                              " is open in another program: game (pid 4242), pad-setup (pid 4343); nothing was sent "
                              "to it. Close that program, then try again.\n"),
              std::string::npos)
        << update.err;
    // Not even a version query: the holders are looked up before the first report.
    EXPECT_TRUE(hardware->WrittenReports(path).empty()) << "a report reached the controller";

    // The program has let go: the next update goes ahead.
    hardware->SetOtherHolders(path, {});
    // The holders are looked up anew in each run; nothing of the refusal is remembered.
    EXPECT_EQ(Run({"list"}).code, 0);
}

// Windows tells of another program that holds the controller at the open
// (a sharing violation): in use, exit 13, with the advice to close it and no
// access rule; a refusal of access itself stays "no access", exit 14.
TEST_F(CliTest, AnOpenThatWindowsRefusesAsHeldIsInUse)
{
    // Lists the simulator's interfaces as usual and refuses each open with one given error, which
    // lets the Windows messages be tested on any system.
    class Refusing final : public HidBackend {
    public:
        Refusing(HidBackend& inner, ChannelError error) : m_Inner(inner), m_Error(std::move(error)) {}
        std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
        std::unique_ptr<HidConnection> Open(const std::string&, ChannelError* whyNot) override
        {
            // The caller may pass null when it does not want the reason.
            if (whyNot)
                *whyNot = m_Error;
            return nullptr;
        }
        std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }
        // Passed on from the inner backend, so wrapping does not change whether the devices count
        // as simulated.
        bool Simulated() const override { return m_Inner.Simulated(); }

    private:
        HidBackend& m_Inner;
        ChannelError m_Error;
    };
    hardware = std::make_unique<sim::SimBackend>(clock);
    hardware->Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<sim::MemoryController>());
    // Error 32 is the sharing violation, 5 the refused access. The first ends with 13, the second
    // with 14, and each has advice of its own.
    const struct {
        ChannelError error;
        int code;
        const char* listed;
        const char* fix;
    } cases[] = {
        {ChannelError::FromWindows(32, "The process cannot access the file because it is being used by another "
                                       "process"),
         13, "in use by another program: The process cannot access the file", "fix: Close the program that uses it"},
        {ChannelError::FromWindows(5, "Access is denied"), 14, "cannot be opened: Access is denied",
         "fix: Windows did not give this tool access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Refusing refusing(*hardware, c.error);
        // refusing lives for one round of the loop; lent is reset before it goes.
        lent = &refusing;
        const CliRun list = Run({"list"});
        const CliRun update = Run({"update", kDemo, "--yes"});
        lent = nullptr;
        EXPECT_EQ(list.code, c.code) << list.out;
        EXPECT_NE(list.out.find(c.listed), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(c.fix), std::string::npos) << list.out;
        EXPECT_EQ(update.code, c.code) << update.err;
        EXPECT_NE(update.err.find(c.fix), std::string::npos) << update.err;
        // udev exists only on Linux, so advice about it would be of no use after a Windows error,
        // whatever system the test runs on.
        for (const CliRun* run : {&list, &update})
            EXPECT_EQ((run->out + run->err).find("udev"), std::string::npos) << run->out << run->err;
    }
}

TEST_F(CliTest, UpdateOnAControllerThatFallsSilentEndsAsFailed)
{
    // A packet controller that stops answering after its first image pieces,
    // without leaving the bus: the update ends as failed, not never.
    class FallsSilent final : public sim::Controller {
    public:
        // Forwards the first eight reports and swallows the rest. The device stays plugged in, so
        // only the missing answers can end the update.
        void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
        {
            if (++m_Reports <= 8)
                m_Inner.OnOutputReport(report65, link);
        }

    private:
        sim::PacketController m_Inner;
        int m_Reports = 0;
    };
    hardware = std::make_unique<sim::SimBackend>(clock);
    hardware->Plug(MAKER_VENDOR_ID, 0x5750, std::make_shared<FallsSilent>());

    const CliRun run = Run({"update", kDemo, "--yes"});
    // 1 and not 3: the controller did report its version, so the update had begun when the answers
    // stopped.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("Firmware update failure"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("error: the update failed at"), std::string::npos) << run.err;
}

// ---- update --yes and a firmware older than the controller's ----

// A memory controller (product id 0x3009) and a packet controller holding
// versionWord, plugged in that order.
struct TwoAtVersion {
    std::shared_ptr<sim::MemoryController> memory;
    std::shared_ptr<sim::PacketController> packet;
    std::vector<std::string> paths;
};
// The words are version numbers as the controllers hold them, such as 150 for 1.50 or 0x00010089
// for 1.37 beta1.
TwoAtVersion PlugTwoAtVersions(sim::SimBackend& hardware, uint32_t memoryWord, uint32_t packetWord)
{
    TwoAtVersion two;
    sim::MemoryController::Config config;
    config.productId = 0x3009;
    two.memory = std::make_shared<sim::MemoryController>(config);
    if (memoryWord != VERSION_BLANK) // a controller without firmware holds erased memory there
        two.memory->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, memoryWord);
    sim::PacketControllerConfig packet;
    // The packet controller has no slot to leave erased; it answers with the word itself, also
    // when that is VERSION_BLANK.
    packet.versionReplies = {packetWord};
    two.packet = std::make_shared<sim::PacketController>(packet);
    two.paths = {hardware.Plug(MAKER_VENDOR_ID, 0x3208, two.memory),
                 hardware.Plug(MAKER_VENDOR_ID, 0x5750, two.packet)};
    return two;
}

// One package, 1.40, against controllers of different versions. The text in input is typed at a
// terminal; when it is empty, standard input is none.
struct OlderCase {
    const char* name;
    const char* controllerVersion; // the demo package holds 1.40
    std::vector<std::string> extraArgs;
    int code;
    const char* offer;
    std::string input = ""; // answered at a terminal
};

// With --yes nobody reads the confirmation: a firmware older than the
// controller's (by version, or a release after the package's) is refused
// with nothing sent, unless --allow-older says to take it. Asked at a
// terminal, the user decides.
TEST_F(CliTest, UnderYesAnOlderFirmwareIsWrittenOnlyWithAllowOlder)
{
    // A beta ranks before its own release and after the release below it: 1.41beta1 is newer than
    // 1.40 and refused, 1.40beta2 is older than 1.40 and updated. The same version is written
    // again.
    const OlderCase cases[] = {
        {"older release", "1.50", {"--yes"}, 12, "older_than_controller"},
        {"a beta of a later release", "1.41beta1", {"--yes"}, 12, "older_than_controller"},
        {"older with --allow-older", "1.50", {"--yes", "--allow-older"}, 0, "confirmed"},
        {"older, confirmed at the terminal", "1.50", {}, 0, "confirmed", "y\n"},
        {"the same", "1.40", {"--yes"}, 0, "confirmed"},
        {"a beta of the same release", "1.40beta2", {"--yes"}, 0, "confirmed"},
        {"newer", "1.30", {"--yes"}, 0, "confirmed"},
        {"no firmware version", "blank", {"--yes"}, 0, "confirmed"},
    };
    for (const OlderCase& c : cases) {
        for (const bool memory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (memory ? ", memory" : ", packet"));
            // Dereferenced without a check, so each text in the table has to parse, blank
            // included.
            const uint32_t word = *ParseVersionText(c.controllerVersion);
            hardware = std::make_unique<sim::SimBackend>(clock);
            const TwoAtVersion two = PlugTwoAtVersions(*hardware, word, word);
            // Both controllers are plugged in, and --device picks the one under test.
            std::vector<std::string> args{"--json", "update", "--device", two.paths[memory ? 0 : 1], kDemo};
            args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
            const CliRun run = Run(args, {c.input, !c.input.empty(), false});
            ASSERT_EQ(run.code, c.code) << run.err;
            nlohmann::json document;
            ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
            ASSERT_EQ(document["controllers"].size(), 1u);
            EXPECT_EQ(document["controllers"][0]["outcome"]["offer"], c.offer);
            EXPECT_EQ(document["controllers"][0]["exit_code"], c.code);
            // The first sign of a transfer differs by protocol: the memory controller gets an
            // erase, the packet controller an announcement of the image size, which is 0 until
            // then.
            const bool sent = memory ? !two.memory->RequestsOf(CMD_ERASE).empty() : two.packet->AnnouncedSize() != 0;
            if (c.code == CLI_EXIT_OLDER_FIRMWARE) {
                EXPECT_FALSE(sent) << "an erase or an announcement reached the controller";
                // Checked apart from the erase: no piece of the image arrived either.
                EXPECT_TRUE(memory ? two.memory->RequestsOf(CMD_WRITE_IMAGE).empty() : two.packet->Image().empty());
                EXPECT_NE(run.err.find("error: the package's firmware 1.40 is older than the controller's " +
                                       VersionWordText(word) + ", and --yes does not go back"),
                          std::string::npos)
                    << run.err;
                EXPECT_NE(run.err.find("--allow-older"), std::string::npos) << run.err;
            } else if (memory) {
                // 5000 is the length of the 0x3009 image. The comparison includes the version
                // slot, which holds the new word.
                EXPECT_EQ(two.memory->Memory(MEMORY_MAP_3009_IMAGE_BASE, 5000), FlashedImage3009());
            } else {
                // A packet controller takes the entry with Id 0x0105.
                EXPECT_EQ(two.packet->Image(), DemoImage(0x0105));
                EXPECT_TRUE(two.packet->Finished());
            }
        }
    }
}

// --all --yes judges each controller on its own: the one whose firmware is
// newer than the package's is left as it is, the other updated.
TEST_F(CliTest, UpdateAllUnderYesRefusesAnOlderFirmwarePerController)
{
    for (const bool allowOlder : {false, true}) {
        SCOPED_TRACE(allowOlder ? "--allow-older" : "without --allow-older");
        hardware = std::make_unique<sim::SimBackend>(clock);
        // Around the package's 140: the memory controller at 1.50 is newer, the packet controller
        // at 1.30 older.
        const TwoAtVersion two = PlugTwoAtVersions(*hardware, 150, 130);
        std::vector<std::string> args{"--json", "update", "--all", "--yes", kDemo};
        if (allowOlder)
            args.push_back("--allow-older");
        const CliRun run = Run(args);
        // Also the code of the whole run: the refusal of one outweighs the success of the other.
        const int refused = allowOlder ? 0 : CLI_EXIT_OLDER_FIRMWARE;
        EXPECT_EQ(run.code, refused) << run.err;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
        ASSERT_EQ(document["controllers"].size(), 2u);
        EXPECT_EQ(document["controllers"][0]["exit_code"], refused);
        EXPECT_EQ(document["controllers"][1]["exit_code"], 0);
        // An erase is requested exactly when the older firmware was allowed.
        EXPECT_EQ(two.memory->RequestsOf(CMD_ERASE).empty(), !allowOlder);
        EXPECT_EQ(two.packet->Image(), DemoImage(0x0105));
    }
    // 12 ranks between a refused offer (5) and a cancel (6).
    EXPECT_EQ(WorstExitCode({CLI_EXIT_OLDER_FIRMWARE, CLI_EXIT_OFFER_CANCELLED}), CLI_EXIT_OLDER_FIRMWARE);
    // The ranking is not by size: 5 wins over 12 here, while 12 wins over 6 above.
    EXPECT_EQ(WorstExitCode({CLI_EXIT_OLDER_FIRMWARE, CLI_EXIT_OFFER_REFUSED}), CLI_EXIT_OFFER_REFUSED);
    EXPECT_EQ(WorstExitCode({CLI_EXIT_OK, CLI_EXIT_OLDER_FIRMWARE}), CLI_EXIT_OLDER_FIRMWARE);
}

// ---- several controllers ----

TEST_F(CliTest, DevicePicksTheNamedControllerAndWritesToNoOther)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    std::vector<std::shared_ptr<sim::MemoryController>> controllers;
    std::vector<std::string> paths;
    // Two controllers with the same ids, model and version, so nothing but the path tells them
    // apart.
    for (int i = 0; i < 2; ++i) {
        sim::MemoryController::Config config;
        config.productId = 0x3009;
        controllers.push_back(std::make_shared<sim::MemoryController>(config));
        controllers.back()->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 130);
        paths.push_back(hardware->Plug(MAKER_VENDOR_ID, 0x3208, controllers.back()));
    }

    // The second one is named: an update that simply took the first accepted interface would be
    // caught.
    const CliRun run = Run({"update", "--device", paths[1], kDemo, "--yes"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Controller " + paths[1] + " (memory protocol)"), std::string::npos) << run.out;
    EXPECT_EQ(controllers[1]->Memory(MEMORY_MAP_3009_IMAGE_BASE, 5000), FlashedImage3009());
    EXPECT_TRUE(hardware->WrittenReports(paths[0]).empty()) << "the other controller is not even asked";
    EXPECT_EQ(hardware->OpenConnectionCount(), 0u);
}

TEST_F(CliTest, UpdateAllFlashesEveryControllerWhileOneFailsHalfWay)
{
    const ThreeControllers three = PlugThreeOneFailingHalfWay();
    // --json stands before the command here and after it in other tests; both places are taken.
    const CliRun run = Run({"--json", "update", "--all", "--yes", kDemo});
    // Two of three succeed, but the run ends with the code of the one that failed.
    EXPECT_EQ(run.code, 1) << run.err;

    // The others end updated: their images are in place.
    EXPECT_EQ(three.memory->Memory(MEMORY_MAP_3009_IMAGE_BASE, 5000), FlashedImage3009());
    EXPECT_EQ(three.packet->Image(), DemoImage(0x0105));
    EXPECT_TRUE(three.packet->Finished());
    // Part of the image may be there, but not all of it.
    EXPECT_NE(three.failing->Memory(MEMORY_MAP_3009_IMAGE_BASE, 5000), FlashedImage3009());

    // Standard output holds the document and nothing else.
    nlohmann::json document;
    // parse throws on text before or after the document, so this also shows that no progress line
    // or message got into it.
    ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
    EXPECT_EQ(document["exit_code"], 1);
    EXPECT_EQ(document["package"], kDemo);
    const auto& controllers = document["controllers"];
    ASSERT_EQ(controllers.size(), 3u) << document.dump(2);
    // Expected per controller, in plug order, although the updates run side by side and may end in
    // another order.
    const struct {
        const char* protocol;
        const char* end;
        const char* failure;
        int code;
    } expected[] = {
        {"memory", "updated", "none", 0},
        {"packet", "updated", "none", 0},
        {"memory", "failed", "piece_not_acknowledged", 1},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(three.paths[i]);
        const auto& c = controllers[i];
        EXPECT_EQ(c["path"], three.paths[i]);
        EXPECT_EQ(c["protocol"], expected[i].protocol);
        EXPECT_EQ(c["version_before"], "1.30");
        EXPECT_EQ(c["outcome"]["end"], expected[i].end);
        EXPECT_EQ(c["outcome"]["offer"], "confirmed");
        EXPECT_EQ(c["outcome"]["failure"], expected[i].failure);
        EXPECT_EQ(c["exit_code"], expected[i].code);
    }
    const int failedAt = controllers[2]["progress"];
    EXPECT_GT(failedAt, 10) << "the cable is pulled half way, not at the start";
    EXPECT_LT(failedAt, 90);
    // The percentage on standard error has to be the same as progress in the document.
    EXPECT_NE(run.err.find(three.paths[2] + ": error: the update failed at " + std::to_string(failedAt) + "%"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(hardware->OpenConnectionCount(), 0u);
}

TEST_F(CliTest, ProgressOfSeveralIsOneLinePerStepAfterItsPath)
{
    const ThreeControllers three = PlugThreeOneFailingHalfWay();
    const CliRun run = Run({"update", "--all", "--yes", kDemo});
    EXPECT_EQ(run.code, 1);

    std::map<std::string, std::vector<int>> percents;
    // Group 1 is the path, group 2 the percentage. Only whole lines match, so messages with a
    // number in them do not count.
    const std::regex step(R"((\S+): (\d+)%)");
    for (const auto& line : Lines(run.out)) {
        // The run's own lines: the package's signature first, the count last.
        if (line == "Updated 2 of 3 controllers." || line.rfind("Package " + kDemo + ": ", 0) == 0)
            continue;
        // Each line belongs to one controller: no line mixes two.
        const auto colon = line.find(": ");
        // The first colon with a space ends the path; the paths themselves contain none.
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string path = line.substr(0, colon);
        ASSERT_NE(std::find(three.paths.begin(), three.paths.end(), path), three.paths.end()) << line;
        // A second path later in the line would mean that the output of two controllers ran
        // together.
        EXPECT_EQ(line.find("/dev/sim/", colon), std::string::npos) << line;
        std::smatch match;
        if (std::regex_match(line, match, step))
            percents[match[1]].push_back(std::stoi(match[2]));
    }
    for (const auto& path : three.paths) {
        SCOPED_TRACE(path);
        // A path without any step gets an empty list here, which the next check turns into a
        // failure.
        const auto& steps = percents[path];
        ASSERT_GT(steps.size(), 5u);
        for (size_t i = 1; i < steps.size(); ++i)
            EXPECT_LT(steps[i - 1], steps[i]);
        // The third lost its cable and has to stop short of 100.
        if (path == three.paths[2])
            EXPECT_LT(steps.back(), 100);
        else
            EXPECT_EQ(steps.back(), 100);
    }
    EXPECT_NE(run.out.find(three.paths[0] + ": Updated: firmware 1.30 -> 1.40\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(three.paths[1] + ": Updated: firmware 1.30 -> 1.40\n"), std::string::npos);
    EXPECT_NE(run.out.find(three.paths[2] + ": Firmware update failure"), std::string::npos);
}

TEST_F(CliTest, ProgressOfSeveralOnATerminalIsOneRedrawnRowEach)
{
    const ThreeControllers three = PlugThreeOneFailingHalfWay();
    // The last flag makes standard output a terminal, so the front end redraws rows instead of
    // printing lines.
    const CliRun run = Run({"update", "--all", "--yes", kDemo}, Terminal{"", false, true});
    EXPECT_EQ(run.code, 1);

    // Redrawn in place: once the terminal has done its work, one row per
    // controller is left, with its final state, and nothing half-erased.
    const std::vector<std::string> screen = Screen(run.out);
    // The rows with a bar, as they stand at the end. With several controllers a bar has 30 cells,
    // against 40 with one.
    std::vector<std::string> rows;
    for (const auto& line : screen) {
        if (std::regex_search(line, std::regex(R"(\[[#-]{30}\])")))
            rows.push_back(line);
        // Each row has one opening bracket, so two in one line mean that a row was drawn over the
        // rest of another.
        EXPECT_LE(std::count(line.begin(), line.end(), '['), 1) << "a line written over another: " << line;
    }
    ASSERT_EQ(rows.size(), 3u) << run.out;
    // The path goes into the expression as it is, which works because it has no characters that
    // are special there.
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(three.paths[0] + R"(  \[#{30}\] 100%  updated)"))) << rows[0];
    EXPECT_TRUE(std::regex_match(rows[1], std::regex(three.paths[1] + R"(  \[#{30}\] 100%  updated)"))) << rows[1];
    // At least one cell is still empty, and the percentage is whatever was reached when the cable
    // went.
    EXPECT_TRUE(std::regex_match(rows[2], std::regex(three.paths[2] + R"(  \[#*-+\]\s+\d+%  FAILED)"))) << rows[2];
    // The controllers' messages stand above the rows, each after its path.
    const auto rowsAt = std::find(screen.begin(), screen.end(), rows[0]);
    // The search ends at the first bar, and find returns that end when the text is absent, so a
    // message below the rows would not count.
    EXPECT_NE(std::find(screen.begin(), rowsAt, three.paths[0] + ": Firmware upgraded!"), rowsAt);
    EXPECT_NE(std::find(screen.begin(), rowsAt, three.paths[2] + ": Firmware update failure"), rowsAt);
}

// ends and codes have one element per controller; their common length is also the number of
// controllers expected in the document.
struct AllCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> ends; // outcome.end of each controller, in plug order
    std::vector<int> codes;
};

TEST_F(CliTest, UpdateOfSeveralEndsWithTheMostSevereExitCode)
{
    // A fault without an index goes to the last simulated controller, N:FAULT to the one numbered
    // N from 0. The order of severity the cases show is not that of the numbers: 1 outweighs 3, 3
    // outweighs 5, and 13 outweighs 3.
    const AllCase cases[] = {
        {"all updated",
         {"--simulate", "memory,packet", "update", "--all", "--yes", kDemo},
         0,
         {"updated", "updated"},
         {0, 0}},
        {"one --all alone", {"--simulate", "packet", "update", "--all", "--yes", kDemo}, 0, {"updated"}, {0}},
        {"one rejects a piece",
         {"--simulate", "memory,packet,memory", "--sim-fault", "1:reject", "update", "--all", "--yes", kDemo},
         1,
         {"updated", "failed", "updated"},
         {0, 1, 0}},
        {"the last one answers nothing",
         {"--simulate", "memory,memory", "--sim-fault", "silent", "update", "--all", "--yes", kDemo},
         3,
         {"updated", "none"},
         {0, 3}},
        {"a failure outweighs a controller that answers nothing",
         {"--simulate", "packet,memory", "--sim-fault", "0:silent", "--sim-fault", "1:reject", "update", "--all",
          "--yes", kDemo},
         1,
         {"none", "failed"},
         {3, 1}},
        {"no answer outweighs a refusal",
         {"--simulate", "packet,packet", "--sim-hw-revision", "2", "--sim-fault", "1:silent", "update", "--all",
          "--yes", kDemo},
         3,
         {"offer_ended", "none"},
         {5, 3}},
        {"another copy talks to one",
         {"--simulate", "memory,packet", "--sim-fault", "0:in-use", "update", "--all", "--yes", kDemo},
         13,
         {"in_use", "updated"},
         {13, 0}},
        {"a controller in use outweighs one that answers nothing",
         {"--simulate", "memory,memory", "--sim-fault", "0:in-use", "--sim-fault", "1:silent", "update", "--all",
          "--yes", kDemo},
         13,
         {"in_use", "none"},
         {13, 3}},
        {"another copy talks to the one chosen",
         {"--simulate", "memory,packet", "--sim-fault", "0:in-use", "update", "--device", "/dev/sim/hidraw0", "--yes",
          kDemo},
         13,
         {"in_use"},
         {13}},
        {"nobody to confirm",
         {"--simulate", "memory,packet", "update", "--all", kDemo},
         6,
         {"offer_ended", "offer_ended"},
         {6, 6}},
        {"one chosen with --device",
         {"--simulate", "memory,packet", "update", "--device", "/dev/sim/hidraw0", "--yes", kDemo},
         0,
         {"updated"},
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = Run(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
        EXPECT_EQ(document["exit_code"], c.code);
        const auto& controllers = document["controllers"];
        ASSERT_EQ(controllers.size(), c.ends.size()) << document.dump(2);
        for (size_t i = 0; i < c.ends.size(); ++i) {
            EXPECT_EQ(controllers[i]["path"], "/dev/sim/hidraw" + std::to_string(i));
            EXPECT_EQ(controllers[i]["outcome"]["end"], c.ends[i]) << i;
            EXPECT_EQ(controllers[i]["exit_code"], c.codes[i]) << i;
        }
    }
}

TEST_F(CliTest, SeveralWithoutAChoiceAreNamedInTheDocument)
{
    const CliRun run = Run({"--json", "--simulate", "memory,packet", "update", kDemo, "--yes"});
    EXPECT_EQ(run.code, 2);
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
    EXPECT_EQ(document["exit_code"], 2);
    // Nothing was tried, so the list of results is empty; the controllers to choose from are under
    // candidates.
    EXPECT_TRUE(document["controllers"].empty());
    EXPECT_EQ(document["candidates"], nlohmann::json::parse(R"([{"path": "/dev/sim/hidraw0", "protocol": "memory"},
                                                               {"path": "/dev/sim/hidraw1", "protocol": "packet"}])"));
}

// ---- --json on list and info ----

TEST_F(CliTest, ListAsJson)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    // Not an accepted pair; it shows up only as the 1 in other_interfaces.
    hardware->Plug(0x046D, 0xC52B);
    sim::MemoryController::Config config;
    config.productId = 0x3009;
    auto memory = std::make_shared<sim::MemoryController>(config);
    memory->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 0x00010089);
    const std::string first = hardware->Plug(MAKER_VENDOR_ID, 0x3208, memory);
    const std::string locked = hardware->Plug(MAKER_VENDOR_ID, 0x3109);
    hardware->SetOpenable(locked, false);
    // Plugged in without a controller behind it: it can be opened but gives no answer, which is
    // the state no_answer.
    const std::string silent = hardware->Plug(MAKER_VENDOR_ID, 0x5750);
    const std::string held = hardware->Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<sim::MemoryController>(config));
    // Held by another copy of the tool, not by a named program, so held_by is an empty list.
    hardware->SetHeldElsewhere(held, true);

    const CliRun run = Run({"list", "--json"});
    EXPECT_EQ(run.code, 0);
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
    // JSON has no hexadecimal numbers: 12808 is 0x3208, 12297 is 0x3009, 12553 is 0x3109 and 22352
    // is 0x5750. Paths and vendor ids are filled in below. product_id occurs only for the
    // controller that answered.
    const auto expected = nlohmann::json::parse(R"json({
        "controllers": [
            {"path": "", "usb_vendor_id": 0, "usb_product_id": 12808, "protocol": "memory",
             "product_id": 12297, "state": "ready", "firmware": "1.37 beta1"},
            {"path": "", "usb_vendor_id": 0, "usb_product_id": 12553, "protocol": "memory",
             "state": "no_access", "firmware": null, "error": "Permission denied (errno 13)"},
            {"path": "", "usb_vendor_id": 0, "usb_product_id": 22352, "protocol": "packet",
             "state": "no_answer", "firmware": null},
            {"path": "", "usb_vendor_id": 0, "usb_product_id": 12808, "protocol": "memory",
             "state": "in_use", "firmware": null, "held_by": []}
        ],
        "other_interfaces": 1,
        "access_fix": "",
        "exit_code": 0
    })json");
    auto want = expected;
    const std::string paths[] = {first, locked, silent, held};
    for (size_t i = 0; i < 4; ++i) {
        want["controllers"][i]["path"] = paths[i];
        want["controllers"][i]["usb_vendor_id"] = MAKER_VENDOR_ID;
    }
    // Taken from the document itself, so the comparison says nothing about this text; the check
    // after it does.
    want["access_fix"] = document["access_fix"];
    // Equality covers the whole document, so an extra or a missing key fails as well.
    EXPECT_EQ(document, want) << document.dump(2);
    EXPECT_NE(document["access_fix"].get<std::string>().find("sudo udevadm control --reload-rules"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

// --version names the keys the build trusts: the maker keys by id, or none;
// the test key, for simulated controllers only.
TEST_F(CliTest, VersionListsTheKeysTheBuildTrusts)
{
    std::ifstream file(VELTRA_SOURCE_DIR "/tests/data/keys/other-maker-key.pub.pem");
    const std::string makerPem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Worked out from the key file, so the test keeps working when that key is replaced. value()
    // and at() throw when the file holds no readable key.
    const std::string makerKeyId = KeyIdText(crypto::KeyId(PublicKeysFromPem(makerPem).value().at(0)));
    const std::string testLine =
        "The published test key (key ID " + kTestKeyId + ") is trusted for simulated controllers only";
    // In the third case a readable key is followed by one that cannot be read. The whole set is
    // then given up: neither the good maker key nor the test key is listed.
    const struct {
        const char* name;
        std::string pem;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } cases[] = {
        {"without maker keys", "", {"This build trusts no maker key", testLine}, {makerKeyId}},
        {"with a maker key",
         makerPem,
         {"Maker keys this build trusts (only packages signed by one of them are taken):\n  key ID " + makerKeyId +
              "\n",
          testLine},
         {"trusts no maker key"}},
        {"whose keys cannot be read",
         makerPem + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         {"made with maker keys it cannot read: it trusts no maker key and takes no package"},
         {makerKeyId, kTestKeyId}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = c.pem;
        // buildTrust is a member and outlives this round of the loop, so the lambda holds its own
        // copy of the text.
        buildTrust = [pem](bool simulated) { return TrustPolicyFromPem(pem, TestMakerKeyPem(), simulated); };
        const CliRun run = Run({"--version"});
        EXPECT_EQ(run.code, 0);
        // rfind with position 0 matches only at the start of the text.
        EXPECT_EQ(run.out.rfind("veltra-update-cli ", 0), 0u) << run.out;
        for (const std::string& has : c.has)
            EXPECT_NE(run.out.find(has), std::string::npos) << run.out;
        for (const std::string& lacks : c.lacks)
            EXPECT_EQ(run.out.find(lacks), std::string::npos) << run.out;
    }
}

// A signature entry of a later format version is listed, and passed over.
TEST_F(CliTest, InfoListsASignatureOfALaterFormatAndPassesOverIt)
{
    // The demo already ends with a valid signature; a second one is put behind it.
    std::vector<uint8_t> bytes = ReadFile(kDemo);
    // The arguments are version, beta, address, size and Id. Its body has 160 bytes, where that of
    // the demo's signature has 132.
    std::vector<uint8_t> later = testpkg::HeaderBytes(0, 0, 0, 160, SIGNATURE_ENTRY_ID);
    later.resize(later.size() + 160, 0x33);
    // The body starts with the format version as four bytes, low byte first. The lines below clear
    // the other three, which the fill has set to 0x33.
    later[FIRMWARE_ENTRY_HEADER_SIZE] = 2; // format version 2
    later[FIRMWARE_ENTRY_HEADER_SIZE + 1] = later[FIRMWARE_ENTRY_HEADER_SIZE + 2] =
        later[FIRMWARE_ENTRY_HEADER_SIZE + 3] = 0;
    // Another signature may follow the first one; an ordinary entry there would count as damage.
    bytes.insert(bytes.end(), later.begin(), later.end());
    const std::string package = TempFile("later.dat");
    WriteFile(package, bytes);

    const CliRun run = Run({"info", package});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("  signature 1: key ID " + kTestKeyId + ": the test key, verified"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  signature 2: format version 2: a format this build cannot read, passed over\n"),
              std::string::npos)
        << run.out;
    const CliRun json = Run({"--json", "info", package});
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(json.out)) << json.out;
    // Still the state that the first signature gives; the unreadable one neither helps nor harms.
    EXPECT_EQ(document["signature"]["state"], "simulated_only");
    ASSERT_EQ(document["signature"]["entries"].size(), 2u);
    EXPECT_EQ(document["signature"]["entries"][1]["format_version"], 2);
    EXPECT_EQ(document["signature"]["entries"][1]["verified"], false);
}

TEST_F(CliTest, InfoAsJson)
{
    const CliRun demo = Run({"--json", "info", kDemo});
    EXPECT_EQ(demo.code, 0);
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(demo.out)) << demo.out;
    EXPECT_EQ(document["package"], kDemo);
    EXPECT_EQ(document["readable"], true);
    // Five headers of 28 bytes, images of 5000, 6000, 2000 and 4000 bytes and a signature of 132:
    // 140 + 17000 + 132 = 17272.
    EXPECT_EQ(document["size"], 17272);
    EXPECT_EQ(document["fault"], nullptr);
    EXPECT_EQ(document["exit_code"], 0);
    // The demo, never "trusted": info has no controller, and the test key
    // makes firmware for simulated ones only.
    EXPECT_EQ(document["signature"]["state"], "simulated_only");
    EXPECT_EQ(document["signature"]["key_id"], kTestKeyId);
    EXPECT_EQ(document["signature"]["key_id_verified"], true);
    EXPECT_EQ(document["signature"]["test_key"], true);
    EXPECT_EQ(document["signature"]["damage"], nullptr);
    // The signature is an entry too and comes last, hence one more than the generator's list.
    ASSERT_EQ(document["entries"].size(), DemoEntries().size() + 1);
    EXPECT_EQ(document["entries"].back()["signature"], true);
    EXPECT_EQ(document["entries"].back()["offered"], false);
    for (size_t i = 0; i < DemoEntries().size(); ++i) {
        const DemoEntry& entry = DemoEntries()[i];
        const auto& e = document["entries"][i];
        EXPECT_EQ(e["id"], entry.id);
        EXPECT_EQ(e["version"], "1.40");
        EXPECT_EQ(e["address"], entry.address);
        EXPECT_EQ(e["size"], entry.size);
        EXPECT_EQ(e["offered"], true);
    }
    // 28 bytes of header and 5000 of image precede it: 5028 is 0x13a4.
    EXPECT_EQ(document["entries"][1]["offset"], 0x13a4);

    // A second entry with the same Id, then a header cut short.
    std::vector<uint8_t> bytes = testpkg::HeaderBytes(100, 0, 0, 2, 7);
    // The two image bytes that the first header announces. The second entry starts at 30 and has
    // none, and the five bytes after it are too few for a header of 28.
    bytes.resize(bytes.size() + 2);
    const auto again = testpkg::HeaderBytes(120, 3, 0, 0, 7);
    bytes.insert(bytes.end(), again.begin(), again.end());
    bytes.resize(bytes.size() + 5);
    const std::string path = TempFile("info.dat");
    WriteFile(path, bytes);
    const CliRun damaged = Run({"--json", "info", path});
    // The cut header causes the code 4; the repeated Id alone is no fault.
    EXPECT_EQ(damaged.code, 4);
    ASSERT_NO_THROW(document = nlohmann::json::parse(damaged.out)) << damaged.out;
    EXPECT_EQ(document["exit_code"], 4);
    // The first entry with an Id is the one that is used; same_id_as gives its index, not its
    // offset.
    EXPECT_EQ(document["entries"][1]["offered"], false);
    EXPECT_EQ(document["entries"][1]["same_id_as"], 0);
    EXPECT_EQ(document["entries"][1]["version"], "1.20 beta3");
    EXPECT_NE(document["fault"].get<std::string>().find("header cut short (5 of 28 bytes)"), std::string::npos)
        << document["fault"];

    // A file that cannot be read still gives a document on standard output, for a caller that
    // parses it.
    const CliRun missing = Run({"--json", "info", "/nonexistent/firmware.dat"});
    EXPECT_EQ(missing.code, 4);
    ASSERT_NO_THROW(document = nlohmann::json::parse(missing.out)) << missing.out;
    EXPECT_EQ(document["readable"], false);
    EXPECT_EQ(document["exit_code"], 4);
}

// ---- the manual ----

TEST_F(CliTest, ManualNamesEveryOptionCommandAndExitCodeOfTheHelp)
{
    std::ifstream file(VELTRA_SOURCE_DIR "/cli/veltra-update-cli.1");
    ASSERT_TRUE(file.good());
    std::string manual{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // roff writes a hyphen in an option as \-.
    manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");

    // Sets, since an option may appear in the help of several commands.
    std::set<std::string> options;
    std::set<std::string> commands;
    std::set<std::string> codes;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"list", "--help"},
                                               {"info", "--help"},
                                               {"update", "--help"},
                                               {"package", "--help"},
                                               {"package", "sign", "--help"},
                                               {"package", "verify", "--help"}}) {
        const CliRun help = Run(args);
        ASSERT_EQ(help.code, 0) << help.err;
        // A command's own commands are named after it ("package sign").
        std::string parent;
        // Turns package sign --help into the prefix package sign and package --help into package,
        // so the commands listed by package are kept as package sign and package verify. For the
        // top level the prefix is empty.
        for (const auto& arg : args)
            parent += arg == "--help" ? "" : arg + " ";
        // Ends on a letter, so a hyphen or a comma after an option in running text is not taken as
        // part of it.
        const std::regex longOption(R"(--[a-z][a-z-]*[a-z])");
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), longOption); it != std::sregex_iterator();
             ++it)
            options.insert(it->str());
        // The list of commands runs from its heading to the next empty line.
        bool inCommands = false;
        for (const auto& line : Lines(help.out)) {
            std::smatch match;
            if (line == "Subcommands:")
                inCommands = true;
            else if (line.empty())
                inCommands = false;
            else if (inCommands && std::regex_match(line, match, std::regex(R"(  ([a-z]+)\s.*)")))
                commands.insert(parent + match[1].str());
            // Exit codes stand in a column two characters wide, such as a space and 7, or 12,
            // followed by two spaces. The padding is taken out before the code is kept.
            if (std::regex_match(line, match, std::regex(R"( ?( \d|\d\d)  .*)")))
                codes.insert(std::regex_replace(match[1].str(), std::regex(" "), ""));
        }
    }
    // The help was read as it is written (else the checks below prove nothing).
    for (const char* known : {"--all", "--device", "--json", "--sim-fault", "--yes", "--version", "--key", "--output"})
        EXPECT_TRUE(options.count(known)) << known;
    EXPECT_EQ(commands, (std::set<std::string>{"info", "list", "update", "package", "package sign", "package verify"}));
    // A new exit code in the help has to be added here and to the manual, or this test fails.
    EXPECT_EQ(codes,
              (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}));

    // The option must not go on after its name, so that --allow-older does not count as a mention
    // of --all.
    for (const auto& option : options)
        EXPECT_TRUE(std::regex_search(manual, std::regex(option + "([^a-z-]|$)"))) << "the manual lacks " << option;
    // A command counts when it stands at the start of a .B or .BI line; a mention in the text is
    // not enough.
    for (const auto& command : commands)
        EXPECT_TRUE(std::regex_search(manual, std::regex("\n\\.BI? \"?" + command + "[ \n\"]")))
            << "the manual lacks the command " << command;
    // Codes are looked for only after this heading, since a number in bold may occur earlier for
    // other reasons.
    const auto exitStatus = manual.find("\n.SH EXIT STATUS\n");
    ASSERT_NE(exitStatus, std::string::npos);
    for (const auto& code : codes)
        EXPECT_NE(manual.find("\n.TP\n.B " + code + "\n", exitStatus), std::string::npos) << "exit code " << code;

    // Where groff can check the page, it must find nothing to warn about.
    if (std::system("command -v groff >/dev/null 2>&1") == 0) {
        // test -z succeeds when groff prints nothing. The -z given to groff keeps the formatted
        // page back, and 2>&1 brings the warnings into the captured text.
        const std::string command =
            std::string("test -z \"$(groff -t -man -ww -z ") + VELTRA_SOURCE_DIR + "/cli/veltra-update-cli.1 2>&1)\"";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
}

// ---- the report trace ----

TEST_F(CliTest, TraceShowsEveryReportWrittenAndReadInOrder)
{
    // Plugged in by the test and not by --simulate, because the trace is compared with what the
    // simulator recorded.
    hardware = std::make_unique<sim::SimBackend>(clock);
    sim::MemoryController::Config config;
    config.productId = 0x3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(0x08003434, 130);
    const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, controller);

    const CliRun run = Run({"--trace", "update", kDemo, "--yes"});
    ASSERT_EQ(run.code, 0) << run.err;

    // A written report has 65 bytes, the report number first: 64 pairs with a space and one
    // without. A read one has the 64 of the payload.
    const std::regex written(R"(\[\s*(\d+)\.(\d{3})\] (\S+) > ((?:[0-9a-f]{2} ){64}[0-9a-f]{2}))");
    const std::regex read(R"(\[\s*(\d+)\.(\d{3})\] (\S+) < ((?:[0-9a-f]{2} ){63}[0-9a-f]{2}))");
    std::vector<std::string> writtenHex;
    size_t reads = 0;
    uint64_t lastMs = 0;
    for (const auto& line : Lines(run.err)) {
        std::smatch match;
        const bool isWrite = std::regex_match(line, match, written);
        // Tried only when the first expression failed, because both put their result in match.
        const bool isRead = !isWrite && std::regex_match(line, match, read);
        if (!isWrite && !isRead)
            continue;
        EXPECT_EQ(match[3], path);
        // The stamp is seconds, a point and three digits of milliseconds: 1.250 gives 1250.
        const uint64_t ms = std::stoull(match[1]) * 1000 + std::stoull(match[2]);
        EXPECT_GE(ms, lastMs) << "timestamps never go back";
        lastMs = ms;
        if (isWrite)
            writtenHex.push_back(match[4]);
        else
            ++reads;
    }
    const auto reports = hardware->WrittenReports(path);
    // The same number and, below, the same bytes in the same order: nothing was left out or traced
    // twice.
    ASSERT_EQ(writtenHex.size(), reports.size());
    for (size_t i = 0; i < reports.size(); ++i)
        ASSERT_EQ(writtenHex[i], TracingBackend::Hex(reports[i].data(), 65)) << "report " << i;
    EXPECT_EQ(reads, controller->Requests().size()) << "one answer read for each request";
    EXPECT_GE(lastMs, 1000u) << "the erase wait of 1 s shows in the timestamps";
}

TEST_F(CliTest, NoTraceWithoutTheOption)
{
    const CliRun run = Run({"--simulate", "memory", "update", kDemo, "--yes"});
    ASSERT_EQ(run.code, 0);
    // Without --trace and --verbose this successful update writes nothing to standard error.
    EXPECT_EQ(run.err, "");
}

// ---- info ----

TEST_F(CliTest, InfoListsTheDemoPackage)
{
    const CliRun run = Run({"info", kDemo});
    EXPECT_EQ(run.code, 0) << run.err;
    // The whole text is compared. Each offset is the one before plus 28 plus the size: 0x13a4 + 28
    // + 6000 = 11056, which is 0x2b30. The signature is the fifth entry and is marked, as it is no
    // firmware.
    EXPECT_EQ(run.out, "Package " + kDemo +
                           ": 17272 bytes, 5 entries\n"
                           "  offset      Id          version       address     size\n"
                           "  0x00000000  0x00003009  1.40          0x08003400  5000\n"
                           "  0x000013a4  0x00006009  1.40          0x01018000  6000\n"
                           "  0x00002b30  0x0000600e  1.40          0x40000000  2000\n"
                           "  0x0000331c  0x00000105  1.40          0x08004000  4000\n"
                           "  0x000042d8  0x4e474953  0.00          0x00000000  132  (signature)\n"
                           "No structural fault.\n"
                           "Signature: signed by the test key, key ID " +
                           kTestKeyId +
                           ": the demo package, for simulated controllers only (it holds no real firmware)\n"
                           "  signature 1: key ID " +
                           kTestKeyId + ": the test key, verified (simulated controllers only)\n");
}

TEST_F(CliTest, InfoReportsStructuralFaults)
{
    // The generator's bytes, without a signature, so the last entry is the image of 0x0105.
    const auto demo = BuildDemoPackage();
    // The address is 0 in these headers; no case depends on it.
    auto header = [](uint32_t id, uint32_t size, uint16_t version = 100, uint16_t beta = 0) {
        return testpkg::HeaderBytes(version, beta, 0, size, id);
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Faults end with 4. Entries that are odd but leave the structure whole, such as a repeated Id
    // or an empty image, end with 0 and are only remarked on. The offsets follow from the sizes:
    // 28 + 4 = 0x20, 28 + 2 = 0x1e, 28 + 1 = 0x1d.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
        std::string outHas;
    } cases[] = {
        {"empty file", {}, 4, "fault: the file is empty\n"},
        {"image cut short", std::vector<uint8_t>(demo.begin(), demo.end() - 1), 4,
         "fault: entry at offset 0x331c (Id 0x105): image of 4000 bytes runs past the end of the file (3999 bytes "
         "left)\n"},
        {"trailing bytes shorter than a header",
         join({header(1, 4), std::vector<uint8_t>(4), std::vector<uint8_t>(10)}), 4,
         "fault: entry at offset 0x20: header cut short (10 of 28 bytes)\n"},
        {"same Id twice", join({header(7, 2), std::vector<uint8_t>(2), header(7, 0, 120, 3)}), 0,
         "  0x0000001e  0x00000007  1.20 beta3    0x00000000  0  (unused: the entry at 0x0 has the same Id)\n"},
        {"empty image", header(9, 0), 0, "(empty image: never offered)\n"},
        // The second image may be empty: its stage then writes nothing.
        {"empty second image", join({header(0x6009, 1), std::vector<uint8_t>(1), header(0x600E, 0)}), 0,
         "  0x0000001d  0x0000600e  1.00          0x00000000  0  (empty second image: nothing written there)\n"},
        // An empty main image is offered when a second image follows it.
        {"empty main image before a second image",
         join({header(0x6009, 0), header(0x600E, 1), std::vector<uint8_t>(1)}), 0,
         "0x00006009  1.00          0x00000000  0  (empty image: offered with the second image)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempFile("info.dat");
        WriteFile(path, c.bytes);
        const CliRun run = Run({"info", path});
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.out.find(c.outHas), std::string::npos) << run.out;
    }
}

TEST_F(CliTest, DamagedPackageIsRefusedBeforeAnyDeviceIsOpened)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<sim::MemoryController>());
    const auto demo = BuildDemoPackage();
    const std::string package = TempFile("cut.dat");
    // 3000 bytes hold the first header and 2972 of the 5000 bytes of its image.
    WriteFile(package, std::vector<uint8_t>(demo.begin(), demo.begin() + 3000));

    const CliRun run = Run({"update", package, "--yes"});
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.err.find("is damaged: entry at offset 0x0 (Id 0x3009): image of 5000 bytes runs past the end"),
              std::string::npos)
        << run.err;
    // The package is checked before the controller is asked for its version, so no report was
    // written at all.
    EXPECT_TRUE(hardware->WrittenReports(path).empty());
}

// ---- signatures ----

// A build that requires a maker's signature: on a simulated controller, that
// of the demo's test key (which such a controller trusts).
TrustPolicy RequiringBuild(bool simulated)
{
    // Starts from the build's own keys and adds only the demand for a signature.
    TrustPolicy policy = BuildTrustPolicy(simulated);
    policy.signatureRequired = true;
    return policy;
}

// The package signed by each key in turn (none: unsigned), as bytes.
std::vector<uint8_t> Signed(const std::string& dir, const std::vector<uint8_t>& package,
                            const std::vector<std::string>& keys)
{
    // Calls with the same directory share this file, which is why the result is returned as bytes
    // and not as a path.
    const std::string path = dir + "/signed.dat";
    WriteFile(path, package);
    // Each round signs the file in place and adds one entry behind the former ones, so the order
    // of keys is the order of the signatures.
    for (const std::string& keyPath : keys) {
        std::ifstream file(keyPath);
        const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto key = testkeys::FromPem(pem);
        EXPECT_TRUE(key) << keyPath;
        if (key) {
            // SignPackage returns the text of an error, empty when it worked.
            EXPECT_EQ(SignPackage(path, path, *key), "");
        }
    }
    return ReadFile(path);
}

// What each way to run the tool makes of one package. update ends with 7 for each refusal here,
// while package verify tells them apart: 8 unsigned, 9 signed by another key, 10 damaged.
struct SignatureCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int updateCode;
    int verifyCode;       // package verify --key test-maker-key.pub.pem
    const char* state;    // the update document's signature.state
    const char* damage;   // its signature.damage (nullptr: none)
    std::string errHas;   // what the refusal says
    std::string infoSays; // info's signature line, after "Signature: "
};

// package sign reads the key file with the system's own decoders: it signs
// where they exist (Linux, Windows), and says so where they do not (Wine),
// writing nothing; a file that holds no private key is said to be that.
TEST_F(CliTest, PackageSignReadsTheKeyWithTheSystemsDecodersOrSaysItCannot)
{
    const std::string package = TempFile("to-sign.dat");
    // Unsigned at first, so the signature that is verified below is the one made here.
    WriteFile(package, BuildDemoPackage());
    const CliRun sign = Run({"package", "sign", "--key", kTestKey, package});
    if (testkeys::UnderWine()) {
        EXPECT_EQ(sign.code, 2) << sign.err;
        EXPECT_NE(sign.err.find("this system has no decoder of EC private key files"), std::string::npos) << sign.err;
        // Compared with the generator's bytes: a failed signing must not leave a half-written
        // file.
        EXPECT_EQ(ReadFile(package), BuildDemoPackage()) << "the package was changed";
    } else {
        EXPECT_EQ(sign.code, 0) << sign.err;
        EXPECT_EQ(sign.out, "Signed " + package + " with key ID " + kTestKeyId + "\n");
        EXPECT_EQ(Run({"package", "verify", package, "--key", kTestPublicKey}).code, 0);
    }
    // Readable PEM of the wrong kind. It has to be refused for what it is, on systems with and
    // without a decoder.
    const CliRun notAKey = Run({"package", "sign", "--key", kTestPublicKey, package});
    EXPECT_EQ(notAKey.code, 2);
    EXPECT_NE(notAKey.err.find("not a P-256 private key in PEM"), std::string::npos) << notAKey.err;
}

TEST_F(CliTest, PackagesAreTakenOrRefusedForTheirSignatureAndARefusalSendsNothing)
{
    // Stays set for the whole test, so the runs of info and package verify below get this policy
    // too.
    buildTrust = RequiringBuild;
    // The name x is only a way to get the directory; no such file is written.
    const std::string dir = std::filesystem::path(TempFile("x")).parent_path().string();
    const std::vector<uint8_t> demo = BuildDemoPackage();
    const std::vector<uint8_t> signedDemo = Signed(dir, demo, {kTestKey});
    // Byte 100 of the first image, past its header.
    const size_t imageByte = FIRMWARE_ENTRY_HEADER_SIZE + 100;
    // Flips one bit in a copy. at() throws for a position outside the package, so a wrong position
    // cannot pass unnoticed.
    const auto changed = [&](size_t at) {
        std::vector<uint8_t> bytes = signedDemo;
        bytes.at(at) ^= 0x01;
        return bytes;
    };
    const auto appended = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> bytes = signedDemo;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // A later firmware, 1.50, for the same Id, put behind the signature. The signed bytes are
    // untouched, so the digest still fits; what gives it away is its place.
    std::vector<uint8_t> entryAfter = testpkg::HeaderBytes(150, 0, 0x08003400, 16, 0x3009);
    entryAfter.resize(entryAfter.size() + 16, 0xAB);
    const std::string refusedDamaged = "changed or damaged since it was signed: ";
    const std::string digestDiffers =
        refusedDamaged + "its bytes before the signature are not the ones that were signed";
    const std::string endDiffers = refusedDamaged + "the file does not end where its signature ends";
    const std::string byTestKey = "signed by the test key, key ID " + kTestKeyId +
                                  ": the demo package, for simulated controllers only (it holds no real firmware)\n";
    std::ifstream otherPem(VELTRA_SOURCE_DIR "/tests/data/keys/other-maker-key.pub.pem");
    const std::string otherKeyId = KeyIdText(crypto::KeyId(
        PublicKeysFromPem({std::istreambuf_iterator<char>(otherPem), std::istreambuf_iterator<char>()}).value().at(0)));
    // The place of the change decides which damage is reported: a byte before the signature
    // changes the digest, the last byte of the file belongs to the signature itself, and a wrong
    // length shows in where the file ends. One trusted signature is enough, also behind an unknown
    // one.
    const SignatureCase cases[] = {
        {"untouched", signedDemo, 0, 0, "simulated_only", nullptr, "", byTestKey},
        {"a header byte changed", changed(4), 7, 10, "damaged", "digest_differs", digestDiffers, digestDiffers},
        {"an image byte changed", changed(imageByte), 7, 10, "damaged", "digest_differs", digestDiffers, digestDiffers},
        {"a byte of the signature changed", changed(signedDemo.size() - 1), 7, 10, "damaged", "signature_invalid",
         refusedDamaged + "the signature by key ID " + kTestKeyId + " does not verify",
         refusedDamaged + "the signature by key ID " + kTestKeyId + " does not verify"},
        {"cut short", std::vector<uint8_t>(signedDemo.begin(), signedDemo.end() - 10), 7, 10, "damaged",
         "end_after_signature", endDiffers, endDiffers},
        {"bytes appended", appended({1, 2, 3, 4, 5}), 7, 10, "damaged", "end_after_signature", endDiffers, endDiffers},
        {"signed by another key", Signed(dir, demo, {kOtherKey}), 7, 9, "unknown_signer", nullptr,
         "is signed, claiming key ID " + otherKeyId +
             ", which this build does not know, so the claim is not verified (not trusted by this build), and this "
             "build takes only packages signed by a key it trusts",
         "signed, claiming key ID " + otherKeyId +
             ", which this build does not know, so the claim is not verified (not trusted by this build)\n"},
        {"two signatures, one trusted", Signed(dir, demo, {kOtherKey, kTestKey}), 0, 0, "simulated_only", nullptr, "",
         byTestKey},
        {"an entry after the signature", appended(entryAfter), 7, 10, "damaged", "entry_after_signature",
         refusedDamaged + "an entry that is not a signature follows the signature",
         refusedDamaged + "an entry that is not a signature follows the signature"},
        {"unsigned", demo, 7, 8, "unsigned", nullptr,
         "is unsigned, and this build takes only packages signed by a key it trusts; nothing was sent", "unsigned\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator and controller for each case, so requests and memory of the case before
        // do not count.
        hardware = std::make_unique<sim::SimBackend>(clock);
        sim::MemoryController::Config config;
        config.productId = 0x3009;
        auto controller = std::make_shared<sim::MemoryController>(config);
        controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 130);
        const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, controller);
        const std::string package = TempFile("case.dat");
        WriteFile(package, c.bytes);

        const CliRun run = Run({"--json", "update", package, "--yes"});
        EXPECT_EQ(run.code, c.updateCode) << run.err;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
        EXPECT_EQ(document["exit_code"], c.updateCode);
        EXPECT_EQ(document["signature"]["state"], c.state) << document.dump(2);
        // Both branches of the conditional need one type; a null pointer becomes the JSON null,
        // which the document has when there is no damage.
        EXPECT_EQ(document["signature"]["damage"], c.damage ? nlohmann::json(c.damage) : nlohmann::json(nullptr));
        if (c.updateCode == 0) {
            EXPECT_EQ(document["signature"]["key_id"], kTestKeyId);
            EXPECT_NE(run.err.find("the demo package, for simulated controllers only"), std::string::npos) << run.err;
            EXPECT_EQ(controller->Memory(MEMORY_MAP_3009_IMAGE_BASE, 5000), FlashedImage3009());
        } else {
            EXPECT_NE(run.err.find("error: the package " + package), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
            EXPECT_TRUE(document["controllers"].empty());
            // Refused before the controller was asked anything: no erase, no write.
            EXPECT_TRUE(hardware->WrittenReports(path).empty());
            EXPECT_TRUE(controller->Requests().empty());
        }

        const CliRun verify = Run({"package", "verify", package, "--key", kTestPublicKey});
        EXPECT_EQ(verify.code, c.verifyCode) << verify.out << verify.err;
        EXPECT_EQ(verify.out.rfind(package + ": ", 0), 0u) << verify.out;

        // info judges no trust (it has no controller), but says the state;
        // a package damaged since signing is as wrong as a structural fault.
        const CliRun info = Run({"info", package});
        // info ends with 4 for damage only; unsigned and signed by an unknown key both end with 0.
        EXPECT_EQ(info.code, c.damage ? 4 : 0) << info.out;
        EXPECT_NE(info.out.find("\nSignature: " + c.infoSays), std::string::npos) << info.out;
    }
}

// scripts/run's command: the demo package on a simulated controller reads as
// signed by the test key and is flashed; a copy with one image byte changed is
// refused as damaged, and the trace of every report shows that nothing at all
// was sent.
TEST_F(CliTest, TheDemoRunShowsTheTestKeyAndRefusesATamperedCopyWithoutSendingAnything)
{
    const CliRun demo = Run({"update", "--simulate", "memory", kDemo, "--yes"});
    EXPECT_EQ(demo.code, 0) << demo.err;
    const std::string line = "Package " + kDemo + ": signed by the test key, key ID " + kTestKeyId +
                             ": the demo package, for simulated controllers only (it holds no real firmware)\n";
    // Where the signature line stands; the comparison below shows that the offer comes after it.
    const size_t said = demo.out.find(line);
    EXPECT_NE(said, std::string::npos) << demo.out;
    EXPECT_LT(said, demo.out.find("New firmware 1.40 and current is 1.30")) << "before the confirmation";
    EXPECT_NE(demo.out.find("Updated: firmware 1.30 -> 1.40"), std::string::npos);

    std::vector<uint8_t> bytes = ReadFile(kDemo);
    // Flips the top bit of byte 1000 of the first image; size and headers stay as they were, so
    // only the signature can tell.
    bytes.at(FIRMWARE_ENTRY_HEADER_SIZE + 1000) ^= 0x80;
    const std::string tampered = TempFile("tampered.dat");
    WriteFile(tampered, bytes);
    const CliRun refused = Run({"--trace", "update", "--simulate", "memory", tampered, "--yes"});
    EXPECT_EQ(refused.code, 7);
    EXPECT_NE(refused.err.find("error: the package " + tampered +
                               " was changed or damaged since it was signed: its bytes before the signature are not "
                               "the ones that were signed; nothing was sent to the controller"),
              std::string::npos)
        << refused.err;
    // In the trace > marks a written report and < a read one; neither may occur for this
    // controller.
    EXPECT_FALSE(std::regex_search(refused.err, std::regex(R"(/dev/sim/hidraw0 [<>] )"))) << refused.err;
    EXPECT_EQ(refused.out.find("New firmware"), std::string::npos) << "no confirmation was shown";
    // The trace would have shown them: the same run on the demo writes reports.
    const CliRun traced = Run({"--trace", "update", "--simulate", "memory", kDemo, "--yes"});
    EXPECT_TRUE(std::regex_search(traced.err, std::regex(R"(/dev/sim/hidraw0 > )")));
}

// The file is checked again by each controller's session at its offer, and
// the transfer reads only bytes that were checked: a package changed after
// the first check is refused at the offer, or stops the transfer.
TEST_F(CliTest, APackageChangedAfterItWasCheckedIsRefusedAtTheOfferOrStopsTheTransfer)
{
    // A memory controller that lets the package change when it receives its
    // nth report.
    class ChangesThePackage final : public sim::Controller {
    public:
        ChangesThePackage(std::shared_ptr<sim::MemoryController> inner, int nth, std::function<void()> change)
            : m_Inner(std::move(inner)), m_Nth(nth), m_Change(std::move(change))
        {
        }
        void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
        {
            // The change is made before the report is passed on, so the controller's answer comes
            // with the file already altered. The comparison with == makes it happen once.
            if (++m_Reports == m_Nth)
                m_Change();
            m_Inner->OnOutputReport(report65, link);
        }

    private:
        std::shared_ptr<sim::MemoryController> m_Inner;
        int m_Nth;
        std::function<void()> m_Change;
        int m_Reports = 0;
    };

    buildTrust = RequiringBuild;
    const std::string dir = std::filesystem::path(TempFile("x")).parent_path().string();
    // An image of several blocks of the seal, so that the transfer reads the
    // file again after it has begun.
    const auto image = testpkg::Pattern(3 * CPackageFile::SEAL_BLOCK, 5);
    // Version 1.50 for the memory controller with product id 0x3009; Signed puts the test key's
    // signature behind it.
    const std::vector<uint8_t> large =
        Signed(dir, testpkg::Build({{150, 0, MEMORY_MAP_3009_IMAGE_BASE, 0x3009, image}}), {kTestKey});
    // Report 1 is the first thing the controller gets, before the offer is made; by report 200 the
    // image is being written. The first case ends with nothing erased, the second with an image
    // written in part.
    const struct {
        const char* name;
        std::vector<uint8_t> package;
        int nth; // the report at which the file changes
        std::function<void(const std::string&)> change;
        const char* end;
        const char* offer;
        const char* failure;
        std::string errHas;
        bool erased; // whether the controller's image region was erased
    } cases[] = {
        {"replaced by an unsigned package before the offer", Signed(dir, BuildDemoPackage(), {kTestKey}), 1,
         [](const std::string& path) { WriteFile(path, BuildDemoPackage()); }, "offer_ended", "package_unsigned",
         "none", "is unsigned, and this build takes only packages signed by a key it trusts", false},
#ifndef _WIN32
        // (Windows does not let another program write a file open for the update.)
        {"an image byte changed during the transfer", large, 200,
         [](const std::string& path) {
             // in together with out opens the file without emptying it, so a single byte is
             // replaced and the size stays the same.
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             // A place in the third block, which the transfer has still to read.
             file.seekp(2 * CPackageFile::SEAL_BLOCK + 7);
             file.put('\x5A');
         },
         "failed", "confirmed", "package_changed",
         "the package file changed while it was being written (its bytes are no longer the ones that were checked)",
         true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = TempFile("changing.dat");
        WriteFile(package, c.package);
        hardware = std::make_unique<sim::SimBackend>(clock);
        sim::MemoryController::Config config;
        config.productId = 0x3009;
        auto controller = std::make_shared<sim::MemoryController>(config);
        controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 130);
        // The lambda refers to c and package of this round; the run that calls it ends before they
        // do.
        hardware->Plug(MAKER_VENDOR_ID, 0x3208,
                       std::make_shared<ChangesThePackage>(controller, c.nth, [&] { c.change(package); }));

        const CliRun run = Run({"--json", "update", package, "--yes"});
        // 7 is also the code for a change found in the middle of the transfer, not the 1 of other
        // failed transfers.
        EXPECT_EQ(run.code, 7) << run.err;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
        EXPECT_EQ(document["signature"]["state"], "simulated_only") << "the first check found it signed";
        ASSERT_EQ(document["controllers"].size(), 1u);
        const auto& outcome = document["controllers"][0]["outcome"];
        EXPECT_EQ(outcome["end"], c.end);
        EXPECT_EQ(outcome["offer"], c.offer);
        EXPECT_EQ(outcome["failure"], c.failure);
        EXPECT_EQ(document["controllers"][0]["exit_code"], 7);
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        // Whether the erase was requested separates the two refusals: before the offer nothing is
        // touched, during the transfer the old image is already gone.
        EXPECT_EQ(controller->RequestsOf(CMD_ERASE).empty(), !c.erased);
        // The new firmware was never marked whole (a cut transfer leaves the
        // image's own bytes in the version slot).
        EXPECT_NE(controller->Word(MEMORY_MAP_3009_VERSION_SLOT), 150u);
        // 150 is the version in the large package, 140 that in the demo, so both packages are
        // covered in both cases.
        EXPECT_NE(controller->Word(MEMORY_MAP_3009_VERSION_SLOT), 140u);
    }
}

// ---- files the build makes ----

TEST(DemoPackage, SourceCopyAndBuildOutputMatchTheGeneratorAndAreSignedByTheTestKey)
{
    // An ECDSA signature differs at each signing: the bytes before the
    // signature entry are compared, and the signature is verified.
    const auto generated = BuildDemoPackage();
    TrustPolicy testKey;
    // Listed as an ordinary trusted key, so the state is Trusted here and not simulated_only as
    // under the build's own policy.
    testKey.keys.push_back({PublicKeysFromPem(TestMakerKeyPem()).value().at(0), "test key"});
    testKey.signatureRequired = true;
    // The copy in the source tree and the one the build made.
    for (const std::string& path : {kDemo, std::string(VELTRA_DEMO_PACKAGE_FILE)}) {
        SCOPED_TRACE(path);
        const auto bytes = ReadFile(path);
        // Has to be an ASSERT: std::equal below reads as many bytes from the file's vector as the
        // generator has.
        ASSERT_EQ(bytes.size(), generated.size() + FIRMWARE_ENTRY_HEADER_SIZE + SignatureBody::SIZE)
            << "one signature entry after the generator's bytes";
        EXPECT_TRUE(std::equal(generated.begin(), generated.end(), bytes.begin()))
            << "run the refresh_demo_package target after changing the generator";
        const PackageCheck check = CheckPackage(path, testKey);
        // The signature covers all that stands before it, which is exactly the generator's output.
        EXPECT_EQ(check.signedLength, static_cast<int64_t>(generated.size()));
        EXPECT_EQ(check.state, SignatureState::Trusted);
    }
}

// One pair of a rule, such as ATTRS{idVendor}, == and 0483. The key keeps its attribute in braces;
// the value has lost its quotes.
struct RuleKey {
    std::string key;
    std::string op;
    std::string value;
};

// One rule line as udev reads it: comma-separated KEY{attr}OP"value" pairs.
std::vector<RuleKey> ParseRuleLine(const std::string& line, std::string* error)
{
    // Three groups matter: the key with its optional attribute, the operator and the value. The
    // last part wants a comma or the end of the line, so two pairs without a comma between them do
    // not match.
    static const std::regex pair(R"re(\s*([A-Z_]+(?:\{[^}]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<RuleKey> keys;
    auto begin = line.cbegin();
    std::smatch match;
    while (begin != line.cend()) {
        // match_continuous ties each match to begin. Without it the search would jump over text it
        // cannot read and accept the line.
        if (!std::regex_search(begin, line.cend(), match, pair, std::regex_constants::match_continuous)) {
            *error = "cannot parse: " + std::string(begin, line.cend());
            // The empty list alone does not tell a failure, since an empty line gives one too; the
            // caller has to look at error, which is left alone on success.
            return {};
        }
        keys.push_back({match[1], match[2], match[3]});
        // Just past the comma, or at the end of the line, which ends the loop.
        begin = match[0].second;
    }
    return keys;
}

TEST(UdevRule, GrantsSeatAccessToExactlyTheAcceptedControllers)
{
    std::ifstream file(VELTRA_UDEV_RULE_FILE);
    ASSERT_TRUE(file.good()) << VELTRA_UDEV_RULE_FILE;
    const std::set<std::string> matchKeys = {"SUBSYSTEM", "ATTRS{idVendor}", "ATTRS{idProduct}"};
    std::set<std::pair<uint16_t, uint16_t>> granted;
    int lineNumber = 0;
    for (std::string line; std::getline(file, line);) {
        // Counted before comments and empty lines are passed over, so the number agrees with an
        // editor's.
        ++lineNumber;
        SCOPED_TRACE("line " + std::to_string(lineNumber) + ": " + line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string error;
        const auto keys = ParseRuleLine(line, &error);
        ASSERT_TRUE(error.empty()) << error;
        // A key that is missing reads as an empty string through operator[], and an empty string
        // fails the checks below.
        std::map<std::string, std::string> match;
        bool uaccess = false;
        for (const auto& k : keys) {
            if (matchKeys.count(k.key)) {
                EXPECT_EQ(k.op, "==");
                match[k.key] = k.value;
            } else if (k.key == "TAG") {
                EXPECT_EQ(k.op, "+=");
                EXPECT_EQ(k.value, "uaccess");
                uaccess = true;
            } else {
                ADD_FAILURE() << "unexpected key " << k.key << " (no MODE, GROUP or OWNER: access goes by seat)";
            }
        }
        // The uaccess tag is what lets the user logged in at the seat open the node; a rule
        // without it would match and grant nothing.
        EXPECT_TRUE(uaccess);
        EXPECT_EQ(match["SUBSYSTEM"], "hidraw");
        const std::regex hex4("[0-9a-f]{4}");
        ASSERT_TRUE(std::regex_match(match["ATTRS{idVendor}"], hex4)) << "udev writes ids as 4 lower-case digits";
        ASSERT_TRUE(std::regex_match(match["ATTRS{idProduct}"], hex4));
        // Base 16, and the four digits checked above fit in 16 bits, so the casts lose nothing.
        granted.insert({static_cast<uint16_t>(std::stoul(match["ATTRS{idVendor}"], nullptr, 16)),
                        static_cast<uint16_t>(std::stoul(match["ATTRS{idProduct}"], nullptr, 16))});
    }
    std::set<std::pair<uint16_t, uint16_t>> accepted;
    for (const auto& device : AcceptedDevices())
        accepted.insert({device.vendorId, device.productId});
    // Equal sets, so the rule neither misses an accepted controller nor opens a device the tool
    // does not use.
    EXPECT_EQ(granted, accepted);

    // Where udev can check the syntax itself, it must agree.
    if (std::system("udevadm verify --help >/dev/null 2>&1") == 0) {
        // Only run where udevadm has the verify command, which the probe above finds out by its
        // exit status.
        const std::string command = std::string("udevadm verify ") + VELTRA_UDEV_RULE_FILE;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
}

TEST(UdevRule, ParserRejectsMalformedLines)
{
    // The check above is only as good as its parser.
    const char* bad[] = {
        R"(SUBSYSTEM=="hidraw" TAG+="uaccess")",
        R"(SUBSYSTEM=="hidraw", TAG+=uaccess)",
        R"(subsystem=="hidraw")",
    };
    // In turn: no comma between the pairs, a value without quotes, a key in lower case.
    for (const char* line : bad) {
        std::string error;
        ParseRuleLine(line, &error);
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(CliAccessFixes, EachRefusalGetsTheFixOfItsSystemOnce)
{
    // A Windows refusal is never answered with udev commands; a Linux one is.
    const auto problem = [](ChannelError error) {
        AccessProblem p;
        p.info = {"dev", MAKER_VENDOR_ID, 0x3208};
        p.device = FindAcceptedDevice(MAKER_VENDOR_ID, 0x3208);
        p.error = std::move(error);
        return p;
    };
    // The origin of the error, and not the system that runs the test, decides which advice is
    // given, so both kinds can be checked anywhere.
    const AccessProblem held = problem(ChannelError::FromWindows(32));
    const AccessProblem denied = problem(ChannelError::FromWindows(5));
    const AccessProblem onLinux = problem(ChannelError::FromErrno(EACCES));
    // Two equal problems give one piece of advice. In the last case the text has advice of both
    // kinds, and the JSON advice has to contain that for the held controller.
    const struct {
        const char* name;
        std::vector<AccessProblem> problems;
        size_t udevLines; // "  fix: ... udev rule" lines
        size_t adviceLines;
        std::string json;
    } cases[] = {
        {"held on Windows, twice", {held, held}, 0, 1, "Close the program that uses it"},
        {"denied on Windows", {denied}, 0, 1, "Windows did not give this tool access"},
        {"refused by Linux", {onLinux}, 1, 0, "sudo install"},
        {"both", {held, onLinux, denied}, 1, 2, "Close the program that uses it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        std::istringstream in;
        Console console(out, err, in, false, false);
        VirtualClock clock;
        CliEnvironment env(console, clock);
        env.builtUdevRule = "/nonexistent/70-veltra-update.rules";
        const std::string text = AccessFixes(c.problems, env);
        size_t udev = 0, advice = 0, pos = 0;
        // Each piece of advice starts with this mark. pos moves on by one after each find, or the
        // loop would find the same place again.
        while ((pos = text.find("  fix: ", pos)) != std::string::npos) {
            // Without a newline find gives npos, and the oversized length makes substr take the
            // rest of the text.
            const std::string line = text.substr(pos, text.find('\n', pos) - pos);
            (line.find("udev") != std::string::npos ? udev : advice) += 1;
            ++pos;
        }
        EXPECT_EQ(udev, c.udevLines) << text;
        EXPECT_EQ(advice, c.adviceLines) << text;
        // The udev commands appear exactly when a Linux refusal is among the problems.
        EXPECT_EQ(text.find("udevadm") != std::string::npos, c.udevLines > 0) << text;
        EXPECT_NE(AccessFixForJson(c.problems, env).find(c.json), std::string::npos)
            << AccessFixForJson(c.problems, env);
    }
}

} // namespace
