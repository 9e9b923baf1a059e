// Several controllers updated at once: N simulated controllers on the timed
// wire (each its own simulated devices, window logic, scripted view and
// window thread, so its own worker), all started together, against one
// controller updated alone with the same image and protocol. The sessions
// share nothing but the process (the heap, the debug output, the processors):
// N at once should take as long as one alone.
//
//   bench_parallel_update                              64 KiB, both protocols, 4 at once, 5 repetitions
//   bench_parallel_update --sizes 16K,256K --repeat 3
//   bench_parallel_update --protocol packet --sessions 8
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/debug_log.h"

namespace {

// One controller with everything of its own: simulated devices on the timed
// wire, the window logic on a scripted view, opened (version query done).
class Station {
public:
    Station(bench::Protocol protocol, const bench::WireSettings& wire) : m_Pad(protocol), m_Devices(m_Clock)
    {
        m_Devices.Plug(MAKER_VENDOR_ID, m_Pad.UsbProduct(), m_Pad.Controller());
        m_Devices.SetWireModel(bench::MakeWireModel(protocol, wire));
        m_Metered = std::make_unique<bench::MeteredBackend>(m_Devices, bench::Meter::None);
        m_Dlg = std::make_unique<CUpdateDlg>(m_View, *m_Metered, m_Clock);
        m_Dlg->OnInitDialog();
        m_Metered->KeepTimeline(true);
    }
    ~Station() { m_Dlg.reset(); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The window thread's part of one update: the press, then the wait for the
    // worker. The check of the controller's memory comes later (Check), so
    // that it does not take processor time from sessions still running.
    void Update(const std::string& package)
    {
        m_View.QueueFile(package);
        m_View.QueueAnswer(MessageAnswer::Ok);
        m_Metered->Reset();
        m_Result.startNs = bench::WallNs();
        m_Dlg->OnUsbUpdateClicked();
        m_Dlg->WaitForWorker();
        m_Result.wallNs = bench::WallNs() - m_Result.startNs;
    }
    const bench::UpdateResult& Check(uint32_t imageSize)
    {
        m_Result.writes = m_Metered->Writes();
        m_Result.reads = m_Metered->Reads();
        m_Result.timeline = m_Metered->Timeline();
        m_Result.succeeded = m_Pad.Updated(imageSize);
        return m_Result;
    }

private:
    bench::Pad m_Pad;
    SystemClock m_Clock;
    sim::SimBackend m_Devices;
    std::unique_ptr<bench::MeteredBackend> m_Metered;
    ScriptedView m_View;
    std::unique_ptr<CUpdateDlg> m_Dlg;
    bench::UpdateResult m_Result;
};

// A turn (an answer and the next request) that lost frames.
struct LateTurn {
    uint32_t turn = 0;   // the turn's number in its update (erases not counted)
    double atMs = 0;     // when the request was written, from the release of the window threads
    int64_t wakeUs = 0;  // from the frame the answer became readable to the return of its read
    uint64_t hostUs = 0; // from there to the next request
    uint64_t lost = 0;   // frames
};

// The turns that lost frames, by the same rules as bench::AnalyseTurns: a
// request leaves with the first frame after its write began, its answer is
// readable from the first frame after the controller's processing time, and
// the next request should leave with the frame after that.
std::vector<LateTurn> LateTurns(const bench::UpdateResult& r, uint64_t releaseNs, const bench::WireSettings& wire)
{
    std::vector<LateTurn> late;
    const uint64_t frameUs = wire.frameUs;
    const auto firstFrameAfter = [frameUs](uint64_t us) { return (us / frameUs + 1) * frameUs; };
    const auto& events = r.timeline;
    uint64_t lastWriteUs = 0;
    bool haveWrite = false, lastWasErase = false;
    uint32_t turn = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i].write)
            continue;
        const uint64_t us = events[i].ns / 1000;
        if (i > 0 && !events[i - 1].write && haveWrite && !lastWasErase) {
            const uint64_t readUs = events[i - 1].ns / 1000;
            const uint64_t readable = firstFrameAfter(firstFrameAfter(lastWriteUs) + wire.processingUs);
            const uint64_t sentWith = firstFrameAfter(us);
            const uint64_t ideal = readable + frameUs;
            if (sentWith > ideal)
                late.push_back({turn, static_cast<double>(events[i].ns - releaseNs) / 1e6,
                                static_cast<int64_t>(readUs) - static_cast<int64_t>(readable), us - readUs,
                                (sentWith - ideal) / frameUs});
            ++turn;
        }
        lastWriteUs = us;
        haveWrite = true;
        lastWasErase = events[i].erase;
    }
    return late;
}

struct SessionFigures {
    uint64_t wallNs = 0;  // its own press to its worker's end
    uint64_t startNs = 0; // from the release to its press
    bench::WireTurns turns;
    std::vector<LateTurn> late;
    bool succeeded = false;
};

struct Batch {
    uint64_t wallNs = 0; // from the release of the window threads to the end of the last worker
    uint64_t cpuNs = 0;  // the process over that time
    std::vector<SessionFigures> sessions;
};

// Every turn that lost frames, session by session, with its time from the
// release: turns of several sessions at the same moment point at the machine
// (a wake-up late for every thread), not at one session.
void PrintLateTurns(const char* what, const Batch& batch)
{
    for (size_t i = 0; i < batch.sessions.size(); ++i)
        for (const LateTurn& t : batch.sessions[i].late)
            std::printf("    %s session %zu: turn %u at %.1f ms, read returned %lld us after the answer's frame, "
                        "next request %llu us later, %llu frame(s) lost\n",
                        what, i + 1, t.turn, t.atMs, static_cast<long long>(t.wakeUs),
                        static_cast<unsigned long long>(t.hostUs), static_cast<unsigned long long>(t.lost));
}

// n sessions, set up beforehand, each window thread waits for one release and
// presses the button; the batch ends when the last worker has ended.
Batch RunBatch(int n, bench::Protocol protocol, uint32_t size, const std::string& package,
               const bench::WireSettings& wire)
{
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < n; ++i)
        stations.push_back(std::make_unique<Station>(protocol, wire));
    bench::SettleHeap();

    std::latch ready(n);
    std::latch go(1);
    std::vector<std::thread> windows;
    for (int i = 0; i < n; ++i)
        windows.emplace_back([&, i] {
            ready.count_down();
            go.wait();
            stations[static_cast<size_t>(i)]->Update(package);
        });
    ready.wait();
    Batch batch;
    const uint64_t cpu0 = bench::ProcessCpuNs();
    const uint64_t wall0 = bench::WallNs();
    go.count_down();
    for (std::thread& t : windows)
        t.join();
    batch.cpuNs = bench::ProcessCpuNs() - cpu0;
    uint64_t lastEnd = wall0;
    for (auto& station : stations) {
        const bench::UpdateResult& r = station->Check(size);
        SessionFigures s;
        s.wallNs = r.wallNs;
        s.startNs = r.startNs - std::min(r.startNs, wall0);
        s.turns = bench::AnalyseTurns(r, r.startNs, wire.frameUs, wire.processingUs);
        s.late = LateTurns(r, wall0, wire);
        s.succeeded = r.succeeded;
        batch.sessions.push_back(s);
        lastEnd = std::max(lastEnd, r.startNs + r.wallNs);
    }
    batch.wallNs = lastEnd - wall0;
    stations.clear();
    bench::SettleHeap();
    return batch;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ms(uint64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

struct Worst {
    uint64_t lost = 0;
    double wake99 = 0, hostMax = 0, startMs = 0, sessionMinMs = 0, sessionMaxMs = 0;
    bool succeeded = true;
};

Worst WorstOf(const Batch& b)
{
    Worst w;
    w.sessionMinMs = 1e300;
    for (const SessionFigures& s : b.sessions) {
        w.lost = std::max(w.lost, s.turns.lostFrames);
        w.wake99 = std::max(w.wake99, s.turns.wakeP99);
        w.hostMax = std::max(w.hostMax, s.turns.hostMax);
        w.startMs = std::max(w.startMs, Ms(s.startNs));
        w.sessionMinMs = std::min(w.sessionMinMs, Ms(s.wallNs));
        w.sessionMaxMs = std::max(w.sessionMaxMs, Ms(s.wallNs));
        w.succeeded = w.succeeded && s.succeeded;
    }
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"Several controllers updated at once on the simulated USB wire, against one alone (real time)."};
    std::vector<std::string> sizes{"64K"};
    std::string protocol = "both";
    std::string debugSink = "product";
    bench::WireSettings wire;
    int sessions = 4;
    int repeat = 5;
    bool lateTurns = false;
    app.add_option("--sizes", sizes, "image sizes (bytes, or with K / M)")->delimiter(',');
    app.add_option("--protocol", protocol, "memory, packet or both")
        ->check(CLI::IsMember({"memory", "packet", "both"}));
    app.add_option("--sessions", sessions, "controllers updated at once")->check(CLI::Range(1, 64));
    app.add_option("--repeat", repeat, "repetitions (each: one alone and N at once, in turn first)")
        ->check(CLI::Range(1, 100));
    app.add_option("--processing-us", wire.processingUs, "the controller's time per request (us)");
    app.add_option("--erase-ms", wire.eraseMs, "the controller's time per memory erase (ms)");
    app.add_option("--frame-us", wire.frameUs, "the frame length (us)")->check(CLI::Range(100u, 100000u));
    app.add_flag("--late-turns", lateTurns, "list every turn that lost frames, with its time from the release");
    app.add_option("--debug-sink", debugSink,
                   "product: debug lines to standard error (pointed at /dev/null), as in the product; "
                   "discard: a sink that drops them (the shared sink lock is still taken, no system call)")
        ->check(CLI::IsMember({"product", "discard"}));
    CLI11_PARSE(app, argc, argv);

    const std::optional<std::vector<uint32_t>> parsedSizes = bench::ParseSizes(sizes);
    if (!parsedSizes)
        return 2;
    const std::vector<uint32_t>& imageSizes = *parsedSizes;
    const std::vector<bench::Protocol> protocols = bench::ProtocolsOf(protocol);

    bench::QuietDebugOutput();
    if (debugSink == "discard")
        SetDebugSink([](std::string_view) {});
    bench::Packages packages;
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("wire: %u us frames, one report per frame each way; controller: %u us per request, "
                "%u ms per memory erase\n",
                wire.frameUs, wire.processingUs, wire.eraseMs);
    std::printf("%d controllers at once against one alone, %d repetitions (the order alone / at once alternates);\n"
                "each controller: its own simulated devices, window logic, scripted view, window thread and worker;\n"
                "debug lines: %s; processors: %u\n\n",
                sessions, repeat, debugSink == "product" ? "standard error (/dev/null)" : "dropped", cores);
    std::printf("%-7s %8s %3s %9s %9s %7s %9s %9s %5s %5s %7s %7s %7s %7s %6s %6s\n", "proto", "image", "rep",
                "alone_ms", "group_ms", "ratio", "sess_min", "sess_max", "lostA", "lostG", "wake99A", "wake99G",
                "hostmxA", "hostmxG", "cpuA_%", "cpuG_%");

    struct Summary {
        bench::Protocol protocol;
        uint32_t size;
        uint64_t boundUs;
        std::vector<double> alone, group, ratios;
    };
    std::vector<Summary> summaries;
    bool allSucceeded = true;
    for (bench::Protocol p : protocols) {
        for (uint32_t size : imageSizes) {
            const std::string& package = packages.For(p, size);
            Summary summary{p, size, bench::LowerBoundUs(bench::UpdateSteps(p, size, wire), wire.frameUs), {}, {}, {}};
            for (int rep = 0; rep < repeat; ++rep) {
                Batch alone, group;
                if (rep % 2 == 0) {
                    alone = RunBatch(1, p, size, package, wire);
                    group = RunBatch(sessions, p, size, package, wire);
                } else {
                    group = RunBatch(sessions, p, size, package, wire);
                    alone = RunBatch(1, p, size, package, wire);
                }
                const Worst a = WorstOf(alone);
                const Worst g = WorstOf(group);
                const double ratio = Ms(group.wallNs) / Ms(alone.wallNs);
                summary.alone.push_back(Ms(alone.wallNs));
                summary.group.push_back(Ms(group.wallNs));
                summary.ratios.push_back(ratio);
                const bool ok = a.succeeded && g.succeeded;
                allSucceeded = allSucceeded && ok;
                std::printf("%-7s %8s %3d %9.1f %9.1f %7.4f %9.1f %9.1f %5llu %5llu %7.0f %7.0f %7.0f %7.0f %6.2f "
                            "%6.2f%s\n",
                            bench::Name(p), bench::SizeLabel(size).c_str(), rep + 1, Ms(alone.wallNs), Ms(group.wallNs),
                            ratio, g.sessionMinMs, g.sessionMaxMs, static_cast<unsigned long long>(a.lost),
                            static_cast<unsigned long long>(g.lost), a.wake99, g.wake99, a.hostMax, g.hostMax,
                            100.0 * static_cast<double>(alone.cpuNs) / static_cast<double>(alone.wallNs),
                            100.0 * static_cast<double>(group.cpuNs) / static_cast<double>(group.wallNs),
                            ok ? "" : "  FAILED");
                if (lateTurns) {
                    PrintLateTurns("alone", alone);
                    PrintLateTurns("group", group);
                }
                std::fflush(stdout);
            }
            summaries.push_back(std::move(summary));
        }
    }

    std::printf("\n%-7s %8s %9s %12s %12s %10s %17s\n", "proto", "image", "bound_ms", "alone_med_ms", "group_med_ms",
                "ratio_med", "ratios_min-max");
    for (const Summary& s : summaries) {
        const double alone = Median(s.alone), group = Median(s.group);
        std::printf("%-7s %8s %9.1f %12.1f %12.1f %10.4f %8.4f-%-8.4f\n", bench::Name(s.protocol),
                    bench::SizeLabel(s.size).c_str(), static_cast<double>(s.boundUs) / 1e3, alone, group, group / alone,
                    *std::min_element(s.ratios.begin(), s.ratios.end()),
                    *std::max_element(s.ratios.begin(), s.ratios.end()));
    }
    std::printf("\nalone_ms: one controller, from the release of its window thread to the end of its worker;\n"
                "group_ms: %d controllers released together, to the end of the last worker; ratio: group / alone;\n"
                "sess_min, sess_max: the quickest and slowest session of the group, press to worker's end (ms);\n"
                "lostA, lostG: frames lost between an answer and the next request (alone; worst session of the\n"
                "group); wake99A, wake99G: 99th percentile (us) from the frame an answer became readable to the\n"
                "return of its read; hostmxA, hostmxG: longest time (us) from there to the next request;\n"
                "cpuA_%%, cpuG_%%: process CPU time / wall time (100 %% = one processor busy);\n"
                "ratio_med: median group / median alone; ratios_min-max: over the repetitions.\n",
                sessions);
    std::printf("Repeat with: %s\n", command.c_str());
    return allSucceeded ? 0 : 1;
}
