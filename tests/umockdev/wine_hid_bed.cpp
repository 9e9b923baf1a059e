// Runs a Windows test program under Wine against simulated controllers behind
// emulated hidraw nodes: Wine's HID bus reads the bed's nodes through libudev,
// so the program's SetupDi/HidD/ReadFile calls reach the controllers here.
//
//     wine_hid_bed --prefix DIR [--timeout SECONDS] [--do COMMAND]... PROGRAM.exe [ARGS...]
//     wine_hid_bed --native [--timeout SECONDS] [--do COMMAND]... PROGRAM [ARGS...]
//
// --native runs PROGRAM as it is, not under Wine (the browser's tests: a
// script that starts Chromium, whose WebHID reads the bed's nodes through
// udev and sysfs); paths it is given are the machine's own.
//
// --do carries out a command (below) before Wine starts, so that a program that
// does not speak to the bed (the terminal front end) finds the devices already
// there; an argument "@package" of the program becomes the path that the last
// "package" command of them wrote.
// The program drives the bed over its standard streams: a line "@bed COMMAND"
// that it writes is carried out here and answered with one line on its
// standard input ("ok ..." or "fail ..."); every other line it writes is
// passed on. Commands:
//   plug memory VERSION [unplug-after=N]   a memory-protocol controller (maker, 0x3208)
//                                          holding VERSION; it pulls its cable at request N+1
//   plug packet VERSION [unplug-after=N] [reidentify-after=N]
//                                          a packet-protocol controller (maker, 0x5750)
//                                          answering VERSION; it pulls its cable after N frames;
//                                          it restarts once after image piece N (identifies
//                                          itself again and is offered the package anew)
//   plug echo                              a controller (maker, 0x3109) that answers each
//                                          report with two: its payload, every byte plus one,
//                                          then plus two
//   plug foreign                           a silent device that is no controller (0x1234, 0x5678)
//   each plug may add serial=TEXT: the serial number the device reports (Wine puts it
//                                          in the interface path)
//   and stall-after=N: the device takes N output reports, then no more (as "stall")
//   unplug KIND                            pulls the cable of the device of that kind
//   replug memory|packet                   plugs the controller of that kind in again after
//                                          its cable was pulled (by unplug-after or unplug):
//                                          the same controller, its memory as it was left
//   stall KIND                             the device of that kind takes no more reports
//                                          (writes to it no longer go through)
//   resume KIND                            it takes them again
//   package memory|packet SIZE [seed=N] [signed=test|other] [damaged] [flipped-s]
//                                          writes a package whose image for that controller
//                                          has SIZE bytes (a pattern of seed N; each kind has
//                                          its own by default); answers "ok PATH" (a Windows
//                                          path). signed=: with a signature by the demo's test
//                                          key or by another maker's key (tests/data/keys);
//                                          damaged: signed by the test key, then one image
//                                          byte changed; flipped-s: signed, then one byte of
//                                          the signature's s changed (the bytes it covers and
//                                          their digest stay whole: only the signature's
//                                          verification finds it)
//   check memory|packet                    compares what the controller was flashed with the
//                                          last package's image, byte for byte; the memory
//                                          controller ended exactly one update since the
//                                          last check
//   check memory|packet unfinished         the controller's update did not finish (no new
//                                          version word, no end of transfer since the last
//                                          check)
//   reports KIND                           answers "ok N": how many output reports the device
//                                          of that kind has taken (the benchmarks count round trips)
// A command that fails (a check included) makes the run fail, whatever the program says.
// Exit code: the program's, or 1 when it succeeded but a check here failed.
//
// The prefix DIR belongs to this bed: it is made at the first run (Wine's SDL
// bus off, so that its udev bus reads hidraw nodes), used by one run at a time
// (a lock beside it) and its wineserver is ended before and after each run.
// Runs under umockdev-wrapper (it starts itself again under it when needed):
// Wine's server and device host are its children and inherit the bed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/chid.h"
#include "package/package_signing.h"
#include "package/signature.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/support/temp_package.h"
#include "tests/umockdev/hid_testbed.h"

extern char** environ;

namespace {

constexpr uint16_t FOREIGN_VENDOR = 0x1234;
constexpr uint16_t FOREIGN_PRODUCT = 0x5678;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // reported by the controller: the "other" memory map
constexpr uint16_t PACKET_PRODUCT_CODE = 0x0105;
constexpr uint16_t MEMORY_PACKAGE_VERSION = 137;
constexpr uint16_t MEMORY_PACKAGE_BETA = 2;
constexpr uint16_t PACKET_PACKAGE_VERSION = 400;
constexpr uint16_t PACKET_PACKAGE_BETA = 1;
constexpr uint32_t PACKET_IMAGE_ADDRESS = 0x08008000;

const char* const kWineServer = "wineserver";

std::string Wine64()
{
    return ::access("/usr/lib/wine/wine64", X_OK) == 0 ? "/usr/lib/wine/wine64" : "wine64";
}

// Answers each output report with two input reports at once: its payload
// with every byte plus one, then plus two.
class EchoController : public sim::Controller {
public:
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        for (uint8_t add = 1; add <= 2; ++add) {
            sim::Payload reply;
            for (size_t i = 0; i < reply.size(); ++i)
                reply[i] = static_cast<uint8_t>(report65[1 + i] + add);
            link.SendReport(reply, 0);
        }
    }
};

// Starts argv with the given standard descriptors (-1: inherited); 0 when it cannot.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err, const std::vector<int>& closeInChild = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    for (int fd : closeInChild)
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        std::fprintf(stderr, "wine_hid_bed: cannot start %s: %s\n", args[0], std::strerror(failed));
        return 0;
    }
    return pid;
}

// The exit code of a process (128 + signal when a signal ended it).
int Wait(pid_t pid);

// Ends a program that overran its time: SIGTERM first, so that it can clean
// up (the browser tests close their browser and remove their policy file),
// SIGKILL when it has not ended within the grace. Its exit code.
int EndProgram(pid_t pid, std::chrono::seconds grace)
{
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0 && errno != EINTR)
            return 127;
        ::usleep(100 * 1000);
    }
    std::fprintf(stderr, "wine_hid_bed: the program did not end within %lld s of SIGTERM: killed\n",
                 static_cast<long long>(grace.count()));
    ::kill(pid, SIGKILL);
    return Wait(pid);
}

int Wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

// Runs a helper with its output discarded; its exit code.
int RunQuietly(const std::vector<std::string>& argv)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = Spawn(argv, null, null, null);
    if (null >= 0)
        ::close(null);
    return pid ? Wait(pid) : 127;
}

void EndWineServer()
{
    RunQuietly({kWineServer, "-k"});
}

// Makes the prefix once: Wine's files, and its SDL bus turned off (it would
// keep the udev bus, which reads hidraw nodes, from starting).
bool PreparePrefix(const std::filesystem::path& prefix)
{
    const std::filesystem::path ready = prefix / ".veltra-hid-ready";
    if (std::filesystem::exists(ready))
        return true;
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored); // a prefix left half made
    std::filesystem::create_directories(prefix);
    std::fprintf(stderr, "wine_hid_bed: making the Wine prefix %s\n", prefix.c_str());
    if (RunQuietly({Wine64(), "wineboot", "-i"}) != 0) {
        std::fprintf(stderr, "wine_hid_bed: wineboot failed\n");
        return false;
    }
    if (RunQuietly({Wine64(), "reg", "add", "HKLM\\System\\CurrentControlSet\\Services\\winebus", "/v", "Enable SDL",
                    "/t", "REG_DWORD", "/d", "0", "/f"}) != 0) {
        std::fprintf(stderr, "wine_hid_bed: cannot turn off the SDL bus\n");
        return false;
    }
    EndWineServer(); // the registry is written, and the next start reads the setting
    std::ofstream(ready) << "made by wine_hid_bed\n";
    return true;
}

std::string WindowsPath(const std::filesystem::path& path)
{
    std::string out = "Z:" + path.string(); // Wine maps drive Z: to /
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The value of "NAME=VALUE" among the words from index first on; empty when absent.
std::string Option(const std::vector<std::string>& words, size_t first, const std::string& name)
{
    for (size_t i = first; i < words.size(); ++i) {
        if (words[i].rfind(name + "=", 0) == 0)
            return words[i].substr(name.size() + 1);
    }
    return {};
}

// Changes the lowest bit of the file's byte at offset; false when it cannot.
bool FlipBit(const std::string& path, std::streamoff at)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(at);
    file.put(byte);
    return static_cast<bool>(file.flush());
}

// "unplug-after=N" among the words from index first on; 0 when absent.
int UnplugAfter(const std::vector<std::string>& words, size_t first)
{
    for (size_t i = first; i < words.size(); ++i) {
        if (words[i].rfind("unplug-after=", 0) == 0)
            return std::atoi(words[i].c_str() + std::strlen("unplug-after="));
    }
    return 0;
}

class Bed {
public:
    // windowsPaths: the paths of packages are given as a Windows program under Wine sees them.
    explicit Bed(bool windowsPaths) : m_WindowsPaths(windowsPaths) {}

    // Carries out one command; the answer line (without its line break).
    std::string Do(const std::string& command)
    {
        const std::vector<std::string> words = Words(command);
        if (words.empty())
            return Fail("empty command");
        const std::string& verb = words[0];
        const std::string kind = words.size() > 1 ? words[1] : "";
        if (verb == "plug" && words.size() >= 2)
            return Plug(words);
        if (verb == "unplug" && words.size() == 2) {
            auto it = m_Nodes.find(kind);
            if (it == m_Nodes.end())
                return Fail("no " + kind + " device is plugged");
            m_Bed.Unplug(it->second);
            m_Nodes.erase(it);
            return "ok";
        }
        if ((verb == "stall" || verb == "resume") && words.size() == 2) {
            auto it = m_Nodes.find(kind);
            if (it == m_Nodes.end())
                return Fail("no " + kind + " device is plugged");
            m_Bed.SetTakingReports(it->second, verb == "resume");
            return "ok";
        }
        if (verb == "reports" && words.size() == 2) {
            auto it = m_Nodes.find(kind);
            if (it == m_Nodes.end())
                return Fail("no " + kind + " device is plugged");
            return "ok " + std::to_string(m_Bed.WrittenReports(it->second).size());
        }
        if (verb == "replug" && words.size() == 2)
            return Replug(kind);
        if (verb == "package" && words.size() >= 3) {
            const std::string seed = Option(words, 3, "seed");
            const bool damaged = std::find(words.begin() + 3, words.end(), "damaged") != words.end();
            const bool flippedS = std::find(words.begin() + 3, words.end(), "flipped-s") != words.end();
            const std::string signer = damaged ? "test" : Option(words, 3, "signed");
            std::string path = Package(kind, static_cast<size_t>(std::strtoul(words[2].c_str(), nullptr, 10)),
                                       seed.empty() ? -1 : std::atoi(seed.c_str()));
            if (signer.empty() || path.rfind("ok ", 0) != 0)
                return path;
            return Sign(kind, signer, damaged, flippedS);
        }
        if (verb == "check" && words.size() == 2)
            return Check(kind);
        if (verb == "check" && words.size() == 3 && words[2] == "unfinished")
            return CheckUnfinished(kind);
        return Fail("unknown command: " + command);
    }

    int Failures() const { return m_Failures; }
    // The answer to a command that could not be carried out; the run fails.
    std::string Refuse(const std::string& why) { return Fail(why); }

private:
    std::string Fail(const std::string& why)
    {
        ++m_Failures;
        std::fprintf(stderr, "wine_hid_bed: %s\n", why.c_str());
        return "fail " + why;
    }

    std::string Plug(const std::vector<std::string>& words)
    {
        const std::string& kind = words[1];
        if (m_Nodes.count(kind))
            return Fail("a " + kind + " device is plugged already");
        std::shared_ptr<sim::Controller> controller;
        uint16_t vendorId = MAKER_VENDOR_ID;
        uint16_t productId = 0;
        if (kind == "memory" && words.size() >= 3) {
            m_Memory = std::make_shared<sim::MemoryController>();
            m_MemoryChecked = 0;
            m_Memory->SetProductId(MEMORY_PRODUCT_ID);
            m_Memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, static_cast<uint32_t>(std::stoul(words[2], nullptr, 0)));
            if (const int after = UnplugAfter(words, 3))
                m_Memory->UnplugAfterRequests(after);
            controller = m_Memory;
            productId = 0x3208;
        } else if (kind == "packet" && words.size() >= 3) {
            sim::PacketControllerConfig config;
            config.versionReplies = {static_cast<uint32_t>(std::stoul(words[2], nullptr, 0))};
            config.productCode = PACKET_PRODUCT_CODE;
            config.unplugAfterFrames = UnplugAfter(words, 3);
            if (const std::string after = Option(words, 3, "reidentify-after"); !after.empty())
                config.reidentifyAfterPiece = std::atoi(after.c_str());
            m_Packet = std::make_shared<sim::PacketController>(config);
            controller = m_Packet;
            productId = 0x5750;
        } else if (kind == "echo") {
            controller = std::make_shared<EchoController>();
            productId = 0x3109;
        } else if (kind == "foreign") {
            vendorId = FOREIGN_VENDOR;
            productId = FOREIGN_PRODUCT;
        } else {
            return Fail("cannot plug: " + kind);
        }
        umock::UsbHidDevice device{vendorId, productId, 0, controller};
        // "serial=TEXT" anywhere after the kind: the serial number the device reports.
        device.serial = Option(words, 2, "serial");
        const std::string stallAfter = Option(words, 2, "stall-after");
        if (!stallAfter.empty())
            device.takeReports = std::atoi(stallAfter.c_str());
        // Wine's HID bus reads with a large buffer, and a hangup of the node
        // would kill its device host (see UsbHidDevice).
        device.oneReportPerRead = true;
        device.hangUpOnUnplug = false;
        m_Devices[kind] = device;
        m_Nodes[kind] = m_Bed.Plug(device);
        return "ok";
    }

    std::string Replug(const std::string& kind)
    {
        auto known = m_Devices.find(kind);
        if (known == m_Devices.end() || (kind != "memory" && kind != "packet"))
            return Fail("replug " + kind + ": no such controller was plugged");
        // Gone already when the controller pulled its own cable (then ignored).
        if (auto node = m_Nodes.find(kind); node != m_Nodes.end())
            m_Bed.Unplug(node->second);
        if (kind == "memory")
            m_Memory->PlugBackIn();
        else
            m_Packet->PlugBackIn();
        umock::UsbHidDevice device = known->second;
        device.takeReports = 0;
        m_Nodes[kind] = m_Bed.Plug(device);
        return "ok";
    }

    std::string Package(const std::string& kind, size_t size, int seed)
    {
        if (seed < 0)
            seed = kind == "memory" ? 3 : 5;
        const std::vector<uint8_t> image = testpkg::Pattern(size, static_cast<uint8_t>(seed));
        std::string path;
        if (kind == "memory") {
            path = m_Files.Write("memory.dat", {{MEMORY_PACKAGE_VERSION, MEMORY_PACKAGE_BETA,
                                                 MEMORY_MAP_OTHER_IMAGE_BASE, MEMORY_PRODUCT_ID, image}});
        } else if (kind == "packet") {
            // An image for another controller first: the offer must pick the right one.
            path = m_Files.Write("packet.dat", {{401, 0, 0x08004000, 0x0999, testpkg::Pattern(40, 9)},
                                                {PACKET_PACKAGE_VERSION, PACKET_PACKAGE_BETA, PACKET_IMAGE_ADDRESS,
                                                 PACKET_PRODUCT_CODE, image}});
        } else {
            return Fail("no package for " + kind);
        }
        m_Images[kind] = image;
        return "ok " + (m_WindowsPaths ? WindowsPath(path) : path);
    }

    // Signs the last package of kind in place (by the test key or another
    // maker's); damaged: then changes one byte of its image, as a package
    // changed after it was signed; flippedS: then changes the last byte of
    // the signature (the last of s), as a signature that is not the key's.
    std::string Sign(const std::string& kind, const std::string& signer, bool damaged, bool flippedS)
    {
        const std::string keyFile = signer == "test"    ? VELTRA_SOURCE_DIR "/examples/test-maker-key.pem"
                                    : signer == "other" ? VELTRA_SOURCE_DIR "/tests/data/keys/other-maker-key.pem"
                                                        : "";
        if (keyFile.empty())
            return Fail("no key named " + signer);
        std::ifstream in(keyFile);
        std::stringstream pem;
        pem << in.rdbuf();
        const std::unique_ptr<crypto::P256PrivateKey> key = crypto::P256PrivateKey::FromPem(pem.str());
        if (!key)
            return Fail("cannot read the key " + keyFile);
        const std::string path = (m_Files.Path() / (kind + ".dat")).string();
        if (const std::string failure = SignPackage(path, path, *key); !failure.empty())
            return Fail("cannot sign " + path + ": " + failure);
        const auto size = static_cast<std::streamoff>(std::filesystem::file_size(path));
        // The last image byte of the package's last entry before the signature.
        if (damaged && !FlipBit(path, size - FIRMWARE_ENTRY_HEADER_SIZE - SignatureBody::SIZE - 1))
            return Fail("cannot change " + path);
        // The signature entry ends the file, and (r, s) ends its body.
        if (flippedS && !FlipBit(path, size - 1))
            return Fail("cannot change " + path);
        return "ok " + (m_WindowsPaths ? WindowsPath(path) : path);
    }

    std::string Check(const std::string& kind)
    {
        auto image = m_Images.find(kind);
        if (image == m_Images.end())
            return Fail("check " + kind + ": no package was written");
        const std::vector<uint8_t>& expected = image->second;
        std::vector<std::string> faults;
        if (kind == "memory" && m_Memory) {
            if (m_Memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, static_cast<uint32_t>(expected.size())) != expected)
                faults.push_back("the image in memory differs from the package's");
            if (m_Memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE + static_cast<uint32_t>(expected.size()), 1) !=
                std::vector<uint8_t>{0xFF})
                faults.push_back("a byte past the image was written");
            const uint32_t version = MEMORY_PACKAGE_VERSION | uint32_t{MEMORY_PACKAGE_BETA} << 16;
            if (m_Memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT) != version)
                faults.push_back("the version slot does not hold the package's version");
            if (m_Memory->RequestsOf(CMD_FINISH, m_MemoryChecked).size() != 1)
                faults.push_back("not exactly one CMD_FINISH since the last check");
            m_MemoryChecked = m_Memory->Requests().size();
        } else if (kind == "packet" && m_Packet) {
            if (m_Packet->Image() != expected)
                faults.push_back("the image received differs from the package's");
            if (!m_Packet->Finished())
                faults.push_back("the transfer did not finish");
            for (const std::string& error : m_Packet->ProtocolErrors())
                faults.push_back("protocol: " + error);
            if (m_Packet->AnnouncedVersion() != (PACKET_PACKAGE_VERSION | uint32_t{PACKET_PACKAGE_BETA} << 16) ||
                m_Packet->AnnouncedAddress() != PACKET_IMAGE_ADDRESS || m_Packet->AnnouncedSize() != expected.size())
                faults.push_back("the announced version, address or size is not the package's");
        } else {
            return Fail("check " + kind + ": no such controller was plugged");
        }
        if (faults.empty())
            return "ok";
        std::string all;
        for (const std::string& fault : faults)
            all += (all.empty() ? "" : "; ") + fault;
        return Fail("check " + kind + ": " + all);
    }

    std::string CheckUnfinished(const std::string& kind)
    {
        if (kind == "memory" && m_Memory) {
            const uint32_t version = MEMORY_PACKAGE_VERSION | uint32_t{MEMORY_PACKAGE_BETA} << 16;
            const bool finished = !m_Memory->RequestsOf(CMD_FINISH, m_MemoryChecked).empty();
            m_MemoryChecked = m_Memory->Requests().size();
            if (m_Memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT) == version || finished)
                return Fail("check memory unfinished: the update finished");
            return "ok";
        }
        if (kind == "packet" && m_Packet) {
            if (m_Packet->Finished())
                return Fail("check packet unfinished: the transfer finished");
            return "ok";
        }
        return Fail("check " + kind + " unfinished: no such controller was plugged");
    }

    bool m_WindowsPaths;
    umock::HidTestbed m_Bed;
    testpkg::TempDir m_Files;
    std::map<std::string, std::string> m_Nodes;           // kind -> node
    std::map<std::string, umock::UsbHidDevice> m_Devices; // kind -> as last plugged
    std::map<std::string, std::vector<uint8_t>> m_Images;
    std::shared_ptr<sim::MemoryController> m_Memory;
    std::shared_ptr<sim::PacketController> m_Packet;
    size_t m_MemoryChecked = 0; // the memory controller's requests seen by the last check
    int m_Failures = 0;
};

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Serves the program's commands until it closes its output or the deadline
// passes; false on the deadline.
bool Serve(Bed& bed, int fromProgram, int toProgram, std::chrono::steady_clock::time_point deadline)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fromProgram, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (polled < 0 && errno != EINTR)
            return true;
        if (polled <= 0)
            continue;
        const ssize_t count = ::read(fromProgram, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(count));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("@bed ", 0) == 0) {
                std::string answer;
                try {
                    answer = bed.Do(line.substr(5));
                } catch (const std::exception& e) {
                    answer = bed.Refuse(line.substr(5) + ": " + e.what());
                }
                WriteAll(toProgram, answer + "\n");
            } else {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (!pending.empty())
        std::printf("%s\n", pending.c_str());
    return true;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: wine_hid_bed --prefix DIR [--timeout SECONDS] [--do COMMAND]... PROGRAM.exe [ARGS...]\n"
                 "       wine_hid_bed --native [--timeout SECONDS] [--do COMMAND]... PROGRAM [ARGS...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    umock::ReexecUnderWrapper(argc, argv);
    std::filesystem::path prefix;
    bool native = false;
    int timeoutSeconds = 180;
    std::vector<std::string> commandsFirst;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--prefix" && first + 1 < argc)
            prefix = std::filesystem::absolute(argv[++first]);
        else if (arg == "--native")
            native = true;
        else if (arg == "--timeout" && first + 1 < argc)
            timeoutSeconds = std::atoi(argv[++first]);
        else if (arg == "--do" && first + 1 < argc)
            commandsFirst.push_back(argv[++first]);
        else
            break;
    }
    if (prefix.empty() == !native || first >= argc)
        return Usage();
    if (!umock::HidTestbed::PreloadActive()) {
        std::fprintf(stderr, "wine_hid_bed: the umockdev preload library is not active (run under umockdev-wrapper)\n");
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);

    int lock = -1;
    if (!native) {
        // Wine's settings: this prefix only (never another one's server), quiet,
        // no display (message-only windows need none), no downloads of add-ons.
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        // VELTRA_WINEDEBUG, when set, is Wine's debug channels (say "+hid,+plugplay").
        const char* channels = std::getenv("VELTRA_WINEDEBUG");
        ::setenv("WINEDEBUG", channels && *channels ? channels : "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");

        std::filesystem::create_directories(prefix.parent_path());
        const std::string lockPath = prefix.string() + ".lock";
        lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            std::fprintf(stderr, "wine_hid_bed: cannot lock %s\n", lockPath.c_str());
            return 2;
        }
        // A server of this prefix left by a run that was killed would not see this bed.
        EndWineServer();
        if (!PreparePrefix(prefix))
            return 2;
    }

    int result = 0;
    {
        Bed bed(!native); // before Wine starts: its HID bus finds the bed's devices
        int toProgram[2];
        int fromProgram[2];
        if (::pipe2(toProgram, O_CLOEXEC) != 0 || ::pipe2(fromProgram, O_CLOEXEC) != 0)
            return 2;
        std::string package;
        for (const std::string& line : commandsFirst) {
            const std::string answer = bed.Do(line);
            if (answer.rfind("fail", 0) == 0)
                return 2;
            if (line.rfind("package ", 0) == 0)
                package = answer.substr(3);
        }
        std::vector<std::string> command;
        if (!native)
            command.push_back(Wine64());
        for (int i = first; i < argc; ++i)
            command.push_back(argv[i] == std::string("@package") ? package : argv[i]);
        const pid_t program = Spawn(command, toProgram[0], fromProgram[1], -1);
        ::close(toProgram[0]);
        ::close(fromProgram[1]);
        if (!program) {
            if (!native)
                EndWineServer();
            return 2;
        }
        // A program that ends while an answer is on its way must not end this one.
        ::signal(SIGPIPE, SIG_IGN);
        const bool inTime = Serve(bed, fromProgram[0], toProgram[1], deadline);
        ::close(toProgram[1]);
        if (!inTime)
            std::fprintf(stderr, "wine_hid_bed: the program did not end within %d s\n", timeoutSeconds);
        const int exitCode = inTime ? Wait(program) : EndProgram(program, std::chrono::seconds(30));
        ::close(fromProgram[0]);
        // Wine's processes go before the bed (they hold its nodes open).
        if (!native)
            EndWineServer();
        if (!inTime)
            result = 124;
        else if (exitCode != 0)
            result = exitCode;
        else if (bed.Failures() > 0)
            result = 1;
    }
    if (lock >= 0)
        ::close(lock);
    return result;
}
