// The terminal front end run through its entry function: commands on the
// simulated controllers with their exit codes and key lines, the report
// trace, the package listing, and the files the build makes for it (the demo
// package, the udev rule).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "cli/cli_app.h"
#include "cli/tracing_backend.h"
#include "device/chid.h"
#include "examples/demo_package.h"
#include "package/package.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/temp_package.h"

namespace {

const std::string kDemo = VELTRA_SOURCE_DIR "/examples/demo.dat";

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex4(uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

class CliTest : public ::testing::Test {
protected:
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
        env.openHardware = [this]() -> std::unique_ptr<HidBackend> {
            if (hardware)
                return std::make_unique<Borrowed>(*hardware);
            return std::make_unique<sim::SimBackend>(clock); // a machine without controllers
        };
        env.udevRuleDirs = udevRuleDirs;
        env.builtUdevRule = "/nonexistent/70-veltra-update.rules";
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
    class Borrowed final : public HidBackend {
    public:
        explicit Borrowed(HidBackend& inner) : m_Inner(inner) {}
        std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
        std::unique_ptr<HidConnection> Open(const std::string& path, std::string* whyNot) override
        {
            return m_Inner.Open(path, whyNot);
        }
        std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }

    private:
        HidBackend& m_Inner;
    };

    std::string TempFile(const std::string& name)
    {
        tempDir = std::filesystem::temp_directory_path() / ("veltra_cli_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(tempDir);
        return (tempDir / name).string();
    }
    void TearDown() override
    {
        if (!tempDir.empty())
            std::filesystem::remove_all(tempDir);
    }

    VirtualClock clock;
    std::unique_ptr<sim::SimBackend> hardware;
    std::vector<std::string> udevRuleDirs; // none: the rule is not installed
    std::filesystem::path tempDir;
};

// ---- update, list and usage: exit codes and the lines that explain them ----

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
    std::vector<std::string> errLacks = {};
    std::string input = "";
    bool inputIsTerminal = false;
};

TEST_F(CliTest, CommandsOnTheSimulatorEndWithTheirExitCodeAndReason)
{
    const std::string vendor = Hex4(MAKER_VENDOR_ID);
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
         {"1. Press and hold Z+START", "New firmware 1.40\n", "Firmware upgraded!",
          "Updated: firmware none -> 1.40"},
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
         3,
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
         3,
         {"packet protocol  cannot be opened: Permission denied", "fix: install the udev rule"},
         {}},
        {"list without controllers", {"list"}, 3, {"No controller found."}, {}},
        {"package argument missing", {"update"}, 2, {}, {"PACKAGE is required"}},
        {"simulator knob without --simulate", {"--sim-fault", "unplug", "list"}, 2, {}, {"requires --simulate"}},
        {"unknown fault", {"--simulate", "memory", "--sim-fault", "melt", "list"}, 2, {}, {"melt"}},
        {"version that is not one", {"--simulate", "memory", "--sim-version", "new", "list"}, 2, {}, {"--sim-version"}},
        {"no command", {}, 2, {}, {"A subcommand is required"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        if (std::regex_match(line, match, std::regex(R"((\d+)%)")))
            percents.push_back(std::stoi(match[1]));
    }
    ASSERT_GT(percents.size(), 10u);
    for (size_t i = 1; i < percents.size(); ++i)
        EXPECT_LT(percents[i - 1], percents[i]);
    EXPECT_EQ(percents.back(), 100) << "no 0% after the end either";
}

TEST_F(CliTest, ProgressOnATerminalIsOneRedrawnBar)
{
    std::ostringstream out, err;
    std::istringstream in;
    Console console(out, err, in, false, true);
    CliEnvironment env(console, clock);
    const char* argv[] = {"veltra-update-cli", "--simulate", "memory", "update", kDemo.c_str(), "--yes"};
    ASSERT_EQ(RunCli(6, argv, env), 0) << err.str();
    const std::string text = out.str();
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
    controller->PokeWord(0x08003434, 0x00010089);
    const std::string first = hardware->Plug(MAKER_VENDOR_ID, 0x3208, controller);
    const std::string locked = hardware->Plug(MAKER_VENDOR_ID, 0x3109);
    hardware->SetOpenable(locked, false);
    const std::string second = hardware->Plug(ST_VENDOR_ID, 0x5750);

    const CliRun run = Run({"list"});
    EXPECT_EQ(run.code, 0);
    const std::string vendor = Hex4(MAKER_VENDOR_ID);
    EXPECT_NE(run.out.find(first + "  " + vendor + ":3208  memory protocol  product id 0x3009  firmware 1.37 beta1\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(locked + "  " + vendor + ":3109  memory protocol  cannot be opened: Permission denied\n"),
              std::string::npos);
    EXPECT_NE(run.out.find(second + "  0483:5750  packet protocol  firmware: not read"), std::string::npos);
    EXPECT_NE(run.out.find("fix: install the udev rule"), std::string::npos);
    EXPECT_NE(run.out.find("(1 other HID interface not shown)"), std::string::npos);
    EXPECT_EQ(hardware->OpenConnectionCount(), 0u) << "list leaves no connection open";
}

TEST_F(CliTest, AnInstalledRuleIsReloadedRatherThanInstalledAgain)
{
    const std::string rule = TempFile(UDEV_RULE_FILE_NAME);
    WriteFile(rule, {});
    udevRuleDirs = {"/nonexistent/rules.d", std::filesystem::path(rule).parent_path().string()};
    const CliRun run = Run({"--simulate", "memory", "--sim-fault", "no-access", "update", kDemo, "--yes"});
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("fix: the udev rule " + rule + " is installed but not in force for this node"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("    sudo udevadm control --reload-rules && sudo udevadm trigger"), std::string::npos);
    EXPECT_EQ(run.err.find("sudo install"), std::string::npos);
}

TEST_F(CliTest, UpdateOnAControllerThatFallsSilentEndsAsFailed)
{
    // A packet controller that stops answering after its first image pieces,
    // without leaving the bus: the update ends as failed, not never.
    class FallsSilent final : public sim::Controller {
    public:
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
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("Firmware update failure"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("error: the update failed at"), std::string::npos) << run.err;
}

// ---- the report trace ----

TEST_F(CliTest, TraceShowsEveryReportWrittenAndReadInOrder)
{
    hardware = std::make_unique<sim::SimBackend>(clock);
    sim::MemoryController::Config config;
    config.productId = 0x3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(0x08003434, 130);
    const std::string path = hardware->Plug(MAKER_VENDOR_ID, 0x3208, controller);

    const CliRun run = Run({"--trace", "update", kDemo, "--yes"});
    ASSERT_EQ(run.code, 0) << run.err;

    const std::regex written(R"(\[\s*(\d+)\.(\d{3})\] (\S+) > ((?:[0-9a-f]{2} ){64}[0-9a-f]{2}))");
    const std::regex read(R"(\[\s*(\d+)\.(\d{3})\] (\S+) < ((?:[0-9a-f]{2} ){63}[0-9a-f]{2}))");
    std::vector<std::string> writtenHex;
    size_t reads = 0;
    uint64_t lastMs = 0;
    for (const auto& line : Lines(run.err)) {
        std::smatch match;
        const bool isWrite = std::regex_match(line, match, written);
        const bool isRead = !isWrite && std::regex_match(line, match, read);
        if (!isWrite && !isRead)
            continue;
        EXPECT_EQ(match[3], path);
        const uint64_t ms = std::stoull(match[1]) * 1000 + std::stoull(match[2]);
        EXPECT_GE(ms, lastMs) << "timestamps never go back";
        lastMs = ms;
        if (isWrite)
            writtenHex.push_back(match[4]);
        else
            ++reads;
    }
    const auto reports = hardware->WrittenReports(path);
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
    EXPECT_EQ(run.err, "");
}

// ---- info ----

TEST_F(CliTest, InfoListsTheDemoPackage)
{
    const CliRun run = Run({"info", kDemo});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Package " + kDemo +
                           ": 17112 bytes, 4 entries\n"
                           "  offset      Id          version       address     size\n"
                           "  0x00000000  0x00003009  1.40          0x08003400  5000\n"
                           "  0x000013a4  0x00006009  1.40          0x01018000  6000\n"
                           "  0x00002b30  0x0000600e  1.40          0x40000000  2000\n"
                           "  0x0000331c  0x00000105  1.40          0x08004000  4000\n"
                           "No structural fault.\n");
}

TEST_F(CliTest, InfoReportsStructuralFaults)
{
    const auto demo = BuildDemoPackage();
    auto header = [](uint32_t id, uint32_t size, uint16_t version = 100, uint16_t beta = 0) {
        return testpkg::HeaderBytes(version, beta, 0, size, id);
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
        std::string outHas;
    } cases[] = {
        {"empty file", {}, 4, "fault: the file is empty\n"},
        {"image cut short",
         std::vector<uint8_t>(demo.begin(), demo.end() - 1),
         4,
         "fault: entry at offset 0x331c (Id 0x105): image of 4000 bytes runs past the end of the file (3999 bytes "
         "left)\n"},
        {"trailing bytes shorter than a header",
         join({header(1, 4), std::vector<uint8_t>(4), std::vector<uint8_t>(10)}),
         4,
         "fault: entry at offset 0x20: header cut short (10 of 28 bytes)\n"},
        {"same Id twice",
         join({header(7, 2), std::vector<uint8_t>(2), header(7, 0, 120, 3)}),
         0,
         "  0x0000001e  0x00000007  1.20 beta3    0x00000000  0  (unused: the entry at 0x0 has the same Id)\n"},
        {"empty image", header(9, 0), 0, "(empty image: never offered)\n"},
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
    WriteFile(package, std::vector<uint8_t>(demo.begin(), demo.begin() + 3000));

    const CliRun run = Run({"update", package, "--yes"});
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.err.find("is damaged: entry at offset 0x0 (Id 0x3009): image of 5000 bytes runs past the end"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(hardware->WrittenReports(path).empty());
}

// ---- files the build makes ----

TEST(DemoPackage, SourceCopyAndBuildOutputMatchTheGenerator)
{
    const auto generated = BuildDemoPackage();
    EXPECT_EQ(ReadFile(kDemo), generated) << "run the refresh_demo_package target after changing the generator";
    EXPECT_EQ(ReadFile(VELTRA_DEMO_PACKAGE_FILE), generated);
}

struct RuleKey {
    std::string key;
    std::string op;
    std::string value;
};

// One rule line as udev reads it: comma-separated KEY{attr}OP"value" pairs.
std::vector<RuleKey> ParseRuleLine(const std::string& line, std::string* error)
{
    static const std::regex pair(R"re(\s*([A-Z_]+(?:\{[^}]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<RuleKey> keys;
    auto begin = line.cbegin();
    std::smatch match;
    while (begin != line.cend()) {
        if (!std::regex_search(begin, line.cend(), match, pair, std::regex_constants::match_continuous)) {
            *error = "cannot parse: " + std::string(begin, line.cend());
            return {};
        }
        keys.push_back({match[1], match[2], match[3]});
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
        ++lineNumber;
        SCOPED_TRACE("line " + std::to_string(lineNumber) + ": " + line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string error;
        const auto keys = ParseRuleLine(line, &error);
        ASSERT_TRUE(error.empty()) << error;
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
        EXPECT_TRUE(uaccess);
        EXPECT_EQ(match["SUBSYSTEM"], "hidraw");
        const std::regex hex4("[0-9a-f]{4}");
        ASSERT_TRUE(std::regex_match(match["ATTRS{idVendor}"], hex4)) << "udev writes ids as 4 lower-case digits";
        ASSERT_TRUE(std::regex_match(match["ATTRS{idProduct}"], hex4));
        granted.insert({static_cast<uint16_t>(std::stoul(match["ATTRS{idVendor}"], nullptr, 16)),
                        static_cast<uint16_t>(std::stoul(match["ATTRS{idProduct}"], nullptr, 16))});
    }
    std::set<std::pair<uint16_t, uint16_t>> accepted;
    for (const auto& device : AcceptedDevices())
        accepted.insert({device.vendorId, device.productId});
    EXPECT_EQ(granted, accepted);

    // Where udev can check the syntax itself, it must agree.
    if (std::system("udevadm verify --help >/dev/null 2>&1") == 0) {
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
    for (const char* line : bad) {
        std::string error;
        ParseRuleLine(line, &error);
        EXPECT_FALSE(error.empty()) << line;
    }
}

} // namespace
