// Shared by the benchmark programs: a whole update of either protocol through
// the window logic, the simulated controller and the scripted view, with the
// CPU time of the process and of the simulated device side measured apart.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "core/clock.h"
#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "protocol/packet_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace bench {

enum class Protocol { Memory, Packet };

inline const char* Name(Protocol p)
{
    return p == Protocol::Memory ? "memory" : "packet";
}

// ---- time ----

inline uint64_t CpuNowNs(clockid_t which)
{
    timespec ts{};
    clock_gettime(which, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
inline uint64_t ProcessCpuNs()
{
    return CpuNowNs(CLOCK_PROCESS_CPUTIME_ID);
}
inline uint64_t ThreadCpuNs()
{
    return CpuNowNs(CLOCK_THREAD_CPUTIME_ID);
}
inline uint64_t WallNs()
{
    return CpuNowNs(CLOCK_MONOTONIC);
}

// ---- the device side, metered ----

// A memory-protocol erase request (the host waits 1000 ms before reading its answer).
inline bool IsMemoryErase(const uint8_t* report65)
{
    return report65[1] == MEMORY_FRAME_TAG && LoadLe16(report65 + 2) == CMD_ERASE;
}

// How the time spent inside the simulated connection is taken.
enum class Meter {
    None,      // not at all (no cost)
    Wall,      // the monotonic clock (about 30 ns a reading): right when nothing
               // inside blocks, as in virtual time
    ThreadCpu, // the thread's CPU time (a system call: about 1.4 us a reading on
               // the machine of docs/performance.md), for runs whose reads sleep
};

inline uint64_t MeterNow(Meter meter)
{
    return meter == Meter::Wall ? WallNs() : ThreadCpuNs();
}

// Counts the reports that cross a HidBackend and, when metered, adds up the
// time spent inside the connection's Write and Read: the simulated device and
// its wire, which stand for the kernel and the controller.
class MeteredBackend final : public HidBackend {
public:
    MeteredBackend(HidBackend& inner, Meter meter) : m_Inner(inner), m_Meter(meter) {}

    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        auto inner = m_Inner.Open(path, whyNot);
        if (!inner)
            return nullptr;
        return std::make_unique<Connection>(*this, std::move(inner));
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot) override
    {
        return m_Inner.Claim(path, whyNot);
    }
    std::vector<NodeHolder> OtherHolders(const std::string& path) override { return m_Inner.OtherHolders(path); }
    bool Simulated() const override { return m_Inner.Simulated(); }

    uint64_t Writes() const { return m_Writes.load(); }
    uint64_t Reads() const { return m_Reads.load(); }
    uint64_t DeviceNs() const { return m_DeviceNs.load(); }
    // Records when each write was called and each report read returned
    // (monotonic clock; for connections used by one thread at a time).
    void KeepTimeline(bool keep) { m_Timeline = keep; }
    struct Event {
        uint64_t ns;
        bool write; // else: a read that returned a report
        bool erase; // a write of a memory-protocol erase
    };
    const std::vector<Event>& Timeline() const { return m_Events; }
    void Reset()
    {
        m_Writes = 0;
        m_Reads = 0;
        m_DeviceNs = 0;
        m_Events.clear();
    }

private:
    class Connection final : public HidConnection {
    public:
        Connection(MeteredBackend& owner, std::unique_ptr<HidConnection> inner)
            : m_Owner(owner), m_Inner(std::move(inner))
        {
        }
        bool Write(const uint8_t* report65) override
        {
            ++m_Owner.m_Writes;
            if (m_Owner.m_Timeline)
                m_Owner.m_Events.push_back({WallNs(), true, IsMemoryErase(report65)});
            const Meter meter = m_Owner.m_Meter;
            if (meter == Meter::None)
                return m_Inner->Write(report65);
            const uint64_t start = MeterNow(meter);
            const bool written = m_Inner->Write(report65);
            m_Owner.m_DeviceNs += MeterNow(meter) - start;
            return written;
        }
        HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
        {
            ++m_Owner.m_Reads;
            const Meter meter = m_Owner.m_Meter;
            HidReadStatus status;
            if (meter == Meter::None) {
                status = m_Inner->Read(payload64, timeoutMs);
            } else {
                const uint64_t start = MeterNow(meter);
                status = m_Inner->Read(payload64, timeoutMs);
                m_Owner.m_DeviceNs += MeterNow(meter) - start;
            }
            if (m_Owner.m_Timeline && status == HidReadStatus::Report)
                m_Owner.m_Events.push_back({WallNs(), false, false});
            return status;
        }

    private:
        MeteredBackend& m_Owner;
        std::unique_ptr<HidConnection> m_Inner;
    };

    HidBackend& m_Inner;
    const Meter m_Meter;
    std::atomic<uint64_t> m_Writes{0};
    std::atomic<uint64_t> m_Reads{0};
    std::atomic<uint64_t> m_DeviceNs{0};
    bool m_Timeline = false;
    std::vector<Event> m_Events;
};

// Passes every output report to a controller and adds up the time the
// controller spends on them (monotonic clock: a controller never waits).
class TimedController final : public sim::Controller {
public:
    explicit TimedController(std::shared_ptr<sim::Controller> inner) : m_Inner(std::move(inner)) {}
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        const uint64_t start = WallNs();
        m_Inner->OnOutputReport(report65, link);
        m_Ns += WallNs() - start;
    }
    uint64_t Ns() const { return m_Ns.load(); }
    void Reset() { m_Ns = 0; }

private:
    std::shared_ptr<sim::Controller> m_Inner;
    std::atomic<uint64_t> m_Ns{0};
};

// Gives the heap back its freed memory between runs: the memory controller's
// byte map of a large image leaves a million small free blocks, and glibc would
// otherwise gather them up inside the next measured update.
inline void SettleHeap()
{
    malloc_trim(0);
}

// ---- packages ----

constexpr uint32_t kMemoryProductId = 0x1234; // image base 0x01018000, version slot 0x01017040
constexpr uint32_t kMemoryImageAddress = MEMORY_MAP_OTHER_IMAGE_BASE;
constexpr uint16_t kMemoryUsbProduct = 0x3208;
constexpr uint16_t kPacketUsbProduct = 0x5750;
constexpr uint16_t kPacketProductCode = 0x0105;
constexpr uint16_t kOldVersion = 130;
constexpr uint16_t kNewVersion = 200;

// Package files, one per protocol and image size, made once per process.
class Packages {
public:
    const std::string& For(Protocol protocol, uint32_t size)
    {
        const auto key = std::make_pair(protocol, size);
        auto it = m_Paths.find(key);
        if (it != m_Paths.end())
            return it->second;
        const uint32_t id = protocol == Protocol::Memory ? kMemoryProductId : kPacketProductCode;
        const std::string name = std::string(Name(protocol)) + "-" + std::to_string(size) + ".dat";
        return m_Paths[key] = m_Dir.Write(name, {{kNewVersion, 0, kMemoryImageAddress, id, testpkg::Pattern(size, 3)}});
    }

private:
    testpkg::TempDir m_Dir;
    std::map<std::pair<Protocol, uint32_t>, std::string> m_Paths;
};

// ---- one update ----

struct WireSettings {
    uint32_t frameUs = 1000;
    uint32_t processingUs = 250; // every command or request
    uint32_t eraseMs = 30;       // CMD_ERASE of the memory protocol
};

struct UpdateResult {
    bool succeeded = false;
    uint64_t wallNs = 0;
    uint64_t cpuNs = 0;        // the whole process
    uint64_t deviceNs = 0;     // inside the simulated connection (when metered)
    uint64_t controllerNs = 0; // in the simulated controller's work (Rig only)
    uint64_t writes = 0;
    uint64_t reads = 0;
    uint64_t startNs = 0;                        // the button press (monotonic clock)
    std::vector<MeteredBackend::Event> timeline; // when kept
};

// The wire model of these settings for a controller of this protocol (the
// memory protocol's erases take their own time).
inline sim::WireModel MakeWireModel(Protocol protocol, const WireSettings& wire)
{
    sim::WireModel model;
    model.frameUs = wire.frameUs;
    model.processingUs = wire.processingUs;
    const uint32_t eraseUs = wire.eraseMs * 1000;
    const uint32_t otherUs = wire.processingUs;
    if (protocol == Protocol::Memory)
        model.processingFor = [eraseUs, otherUs](const uint8_t* r) { return IsMemoryErase(r) ? eraseUs : otherUs; };
    return model;
}

// The simulated controller of an update, and the check of what it received.
class Pad {
public:
    explicit Pad(Protocol protocol) : m_Protocol(protocol)
    {
        if (protocol == Protocol::Memory) {
            sim::MemoryController::Config config;
            config.productId = kMemoryProductId;
            m_Memory = std::make_shared<sim::MemoryController>(config);
            m_Memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, kOldVersion);
        } else {
            sim::PacketControllerConfig config;
            config.replyDelayMs = 0; // the wire model, when there is one, says how long it takes
            config.versionReplies = {kOldVersion};
            m_Packet = std::make_shared<sim::PacketController>(config);
        }
    }

    Protocol GetProtocol() const { return m_Protocol; }
    uint16_t UsbProduct() const { return m_Protocol == Protocol::Memory ? kMemoryUsbProduct : kPacketUsbProduct; }
    std::shared_ptr<sim::Controller> Controller() const
    {
        if (m_Memory)
            return m_Memory;
        return m_Packet;
    }
    // True when the controller holds the package's image and version.
    bool Updated(uint32_t imageSize) const
    {
        if (m_Memory)
            return m_Memory->Word(MEMORY_MAP_OTHER_VERSION_SLOT) == kNewVersion &&
                   m_Memory->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, imageSize) == testpkg::Pattern(imageSize, 3);
        return m_Packet->Finished() && m_Packet->Image() == testpkg::Pattern(imageSize, 3);
    }

private:
    Protocol m_Protocol;
    std::shared_ptr<sim::MemoryController> m_Memory;
    std::shared_ptr<sim::PacketController> m_Packet;
};

// The window logic on a scripted view over the given devices, opened
// (initialisation and version query done) and ready for updates.
class UpdateRunner {
public:
    UpdateRunner(const Pad& pad, HidBackend& devices, Clock& clock, Meter meter, bool timeline = false)
        : m_Pad(pad), m_Metered(devices, meter), m_Dlg(std::make_unique<CUpdateDlg>(m_View, m_Metered, clock))
    {
        m_Dlg->OnInitDialog();
        m_Metered.KeepTimeline(timeline);
    }
    ~UpdateRunner() { m_Dlg.reset(); }
    UpdateRunner(const UpdateRunner&) = delete;
    UpdateRunner& operator=(const UpdateRunner&) = delete;

    // One update from the button press to the end of the worker.
    UpdateResult Update(const std::string& package, uint32_t imageSize)
    {
        m_View.QueueFile(package);
        m_View.QueueAnswer(MessageAnswer::Ok);
        m_Metered.Reset();
        UpdateResult r;
        const uint64_t wall0 = WallNs();
        const uint64_t cpu0 = ProcessCpuNs();
        m_Dlg->OnUsbUpdateClicked();
        m_Dlg->WaitForWorker();
        r.cpuNs = ProcessCpuNs() - cpu0;
        r.wallNs = WallNs() - wall0;
        r.startNs = wall0;
        r.deviceNs = m_Metered.DeviceNs();
        r.writes = m_Metered.Writes();
        r.reads = m_Metered.Reads();
        r.timeline = m_Metered.Timeline();
        r.succeeded = m_Pad.Updated(imageSize);
        return r;
    }

private:
    const Pad& m_Pad;
    ScriptedView m_View;
    MeteredBackend m_Metered;
    std::unique_ptr<CUpdateDlg> m_Dlg;
};

// The simulated devices with one controller plugged in: in virtual time, or
// in real time on the timed wire.
class Rig {
public:
    Rig(Protocol protocol, std::optional<WireSettings> wire, Meter meter)
        : m_Pad(protocol), m_Clock(wire ? static_cast<Clock&>(m_System) : static_cast<Clock&>(m_Virtual)),
          m_Backend(m_Clock)
    {
        m_Backend.Plug(MAKER_VENDOR_ID, m_Pad.UsbProduct(), m_Timed);
        if (wire)
            m_Backend.SetWireModel(MakeWireModel(protocol, *wire));
        m_Runner = std::make_unique<UpdateRunner>(m_Pad, m_Backend, m_Clock, meter, wire.has_value());
    }
    ~Rig() { m_Runner.reset(); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    UpdateResult Update(const std::string& package, uint32_t imageSize)
    {
        m_Timed->Reset();
        UpdateResult r = m_Runner->Update(package, imageSize);
        r.controllerNs = m_Timed->Ns();
        return r;
    }

private:
    Pad m_Pad;
    std::shared_ptr<TimedController> m_Timed = std::make_shared<TimedController>(m_Pad.Controller());
    SystemClock m_System;
    VirtualClock m_Virtual{1000};
    Clock& m_Clock;
    sim::SimBackend m_Backend;
    std::unique_ptr<UpdateRunner> m_Runner;
};

// ---- the lower bound of the wire model ----

// One request of an update as the wire sees it.
struct Step {
    uint32_t processingUs = 0;
    uint32_t hostWaitUs = 0; // the host's fixed wait between the write and its first read
    bool answered = true;
    uint32_t count = 1;
};

// The shortest time the steps can take on the wire: a host that costs nothing,
// writes each request in the next free frame and reads each answer the moment
// it is readable. Follows the same rules as sim::WireModel. The first request
// leaves at once (the button may be pressed at the very end of a frame).
inline uint64_t LowerBoundUs(const std::vector<Step>& steps, uint32_t frameUs)
{
    const auto firstFrameAfter = [frameUs](uint64_t t) { return (t / frameUs + 1) * frameUs; };
    uint64_t t = 0, lastOut = 0, lastIn = 0, busy = 0;
    bool first = true;
    for (const Step& step : steps) {
        for (uint32_t i = 0; i < step.count; ++i) {
            const uint64_t out = first ? 0 : std::max(firstFrameAfter(t), lastOut + frameUs);
            first = false;
            lastOut = out;
            const uint64_t done = std::max(out, busy) + step.processingUs;
            busy = done;
            t = out + step.hostWaitUs;
            if (step.answered) {
                const uint64_t in = std::max(firstFrameAfter(done), lastIn + frameUs);
                lastIn = in;
                t = std::max(t, in);
            }
        }
    }
    return t;
}

constexpr uint32_t kMemoryEraseWaitUs = 1000 * 1000; // the host's wait before the first erase read

inline uint32_t Pieces(Protocol protocol, uint32_t imageSize)
{
    const uint32_t piece = protocol == Protocol::Memory ? MEMORY_MAX_DATA : FIRMWARE_DATA_PIECE;
    return (imageSize + piece - 1) / piece;
}

// The requests of one successful update of an image of imageSize bytes.
inline std::vector<Step> UpdateSteps(Protocol protocol, uint32_t imageSize, const WireSettings& wire)
{
    const uint32_t n = Pieces(protocol, imageSize);
    const uint32_t p = wire.processingUs;
    if (protocol == Protocol::Memory) {
        const uint32_t erase = wire.eraseMs * 1000;
        return {
            {erase, kMemoryEraseWaitUs, true, 1}, // erase of the image region
            {p, 0, true, n},                      // the pieces
            {erase, kMemoryEraseWaitUs, true, 1}, // erase of the version slot
            {p, 0, true, 1},                      // the version word
            {p, 0, true, 1},                      // finish
        };
    }
    return {
        {p, 0, true, 1},  // UPDATE_START, answered by the identification
        {p, 0, true, 1},  // SET_FIRMWARE_INFO, answered by the first request
        {p, 0, true, n},  // the pieces, each answered by the next request
        {p, 0, false, 1}, // SET_FIRMWARE_END
    };
}

// ---- where the time went on the wire ----

struct WireTurns {
    uint64_t turns = 0;      // requests that follow an answer
    uint64_t lostFrames = 0; // frames lost between an answer and the next request
    // Microseconds, percentiles over the turns: from the frame an answer
    // became readable to the return of its read (the wake-up), and from
    // there to the next request (the host's work).
    double wakeP50 = 0, wakeP99 = 0, wakeMax = 0;
    double hostP50 = 0, hostP99 = 0, hostMax = 0;
    double startUs = 0; // from the button press to the first request
    double endUs = 0;   // from the last request or answer to the end of the worker
};

// Replays the frames of the wire model from the request times: a request
// leaves with the first frame after its write began, its answer is readable
// from the first frame after the controller's processing time. The memory
// erases, whose answers are read after a fixed wait, are left out of the turns.
inline WireTurns AnalyseTurns(const UpdateResult& r, uint64_t startNs, uint32_t frameUs, uint32_t processingUs)
{
    WireTurns t;
    const auto& events = r.timeline;
    const auto firstFrameAfter = [frameUs](uint64_t us) { return (us / frameUs + 1) * frameUs; };
    std::vector<double> wake, host;
    uint64_t lastWriteUs = 0;
    bool haveWrite = false;
    bool lastWasErase = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const uint64_t us = events[i].ns / 1000;
        if (events[i].write) {
            if (i > 0 && !events[i - 1].write && haveWrite) {
                const uint64_t readUs = events[i - 1].ns / 1000;
                if (!lastWasErase) {
                    const uint64_t readable = firstFrameAfter(firstFrameAfter(lastWriteUs) + processingUs);
                    wake.push_back(static_cast<double>(readUs - std::min(readUs, readable)));
                    host.push_back(static_cast<double>(us - readUs));
                    // The request should leave with the frame after the answer's frame.
                    const uint64_t sentWith = firstFrameAfter(us);
                    const uint64_t ideal = readable + frameUs;
                    t.lostFrames += sentWith > ideal ? (sentWith - ideal) / frameUs : 0;
                }
            }
            lastWriteUs = us;
            haveWrite = true;
            lastWasErase = events[i].erase;
        }
    }
    if (!events.empty()) {
        t.startUs = static_cast<double>(events.front().ns - startNs) / 1e3;
        t.endUs = static_cast<double>(startNs + r.wallNs - events.back().ns) / 1e3;
    }
    t.turns = wake.size();
    const auto percentile = [](std::vector<double>& v, double p) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    t.wakeP50 = percentile(wake, 0.5);
    t.wakeP99 = percentile(wake, 0.99);
    t.wakeMax = wake.empty() ? 0 : wake.back();
    t.hostP50 = percentile(host, 0.5);
    t.hostP99 = percentile(host, 0.99);
    t.hostMax = host.empty() ? 0 : host.back();
    return t;
}

// ---- output ----

// Debug lines go to standard error as in the product; a benchmark sends them
// to /dev/null so that a terminal does not slow the run down. Returns a
// descriptor of the original standard error for the program's own messages.
inline int QuietDebugOutput()
{
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    return saved;
}

inline std::string CommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i)
            line += ' ';
        line += argv[i];
    }
    return line;
}

// "16K" -> 16384, "1M" -> 1048576, "1000" -> 1000; 0 when not a size.
inline uint32_t ParseSize(const std::string& text)
{
    if (text.empty())
        return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    uint64_t scale = 1;
    const std::string unit = end;
    if (unit == "K" || unit == "k" || unit == "KiB")
        scale = 1024;
    else if (unit == "M" || unit == "m" || unit == "MiB")
        scale = 1024 * 1024;
    else if (!unit.empty())
        return 0;
    const uint64_t size = value * scale;
    return size > 0 && size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

// The image sizes of a --sizes option; nothing (after saying which) when one
// is not a size.
inline std::optional<std::vector<uint32_t>> ParseSizes(const std::vector<std::string>& texts)
{
    std::vector<uint32_t> sizes;
    for (const std::string& text : texts) {
        const uint32_t size = ParseSize(text);
        if (size == 0) {
            std::fprintf(stderr, "not an image size: %s\n", text.c_str());
            return std::nullopt;
        }
        sizes.push_back(size);
    }
    return sizes;
}

// The protocols of a --protocol option: memory, packet or both.
inline std::vector<Protocol> ProtocolsOf(const std::string& choice)
{
    std::vector<Protocol> protocols;
    if (choice != "packet")
        protocols.push_back(Protocol::Memory);
    if (choice != "memory")
        protocols.push_back(Protocol::Packet);
    return protocols;
}

inline std::string SizeLabel(uint32_t size)
{
    if (size % (1024 * 1024) == 0)
        return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size % 1024 == 0)
        return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

} // namespace bench
