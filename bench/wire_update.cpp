// Update time on the wire: whole updates in real time against the simulated
// controller behind the wire model (1 ms frames, one report per frame each
// way, the controller's processing time), compared with the lower bound that
// the same model gives for a host that costs nothing. Also the CPU time the
// process used during each update, as a share of its wall time.
//
//   bench_wire_update                            16K,64K,256K,1M, both protocols (about 2 min)
//   bench_wire_update --sizes 16K,64K            a quicker run
//   bench_wire_update --protocol packet --repeat 3
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

// One finished update beside its lower bound. The units differ: result.wallNs is in nanoseconds
// and boundUs in microseconds, so PrintRow turns both into milliseconds before it takes their
// ratio.
struct Row {
    bench::Protocol protocol;
    uint32_t size;
    bench::UpdateResult result;
    uint64_t boundUs;
};

// Prints one table line whose columns line up with the header in main, so a column added, moved or
// widened here needs the same change there. split must be the flag the header was printed with, or
// the last two columns lose their titles.
void PrintRow(const Row& row, bool split, const bench::WireSettings& wire)
{
    const auto& r = row.result;
    const double wallMs = static_cast<double>(r.wallNs) / 1e6;
    const double boundMs = static_cast<double>(row.boundUs) / 1e3;
    const double writes = static_cast<double>(r.writes);
    const double wallNs = static_cast<double>(r.wallNs);
    const double cpuShare = 100.0 * static_cast<double>(r.cpuNs) / wallNs;
    // The counters are unsigned and measured apart, so the min keeps the difference from wrapping:
    // cpuNs 5000 with controllerNs 6000 gives 0, not a value near 2^64.
    const double toolNs = static_cast<double>(r.cpuNs - std::min(r.cpuNs, r.controllerNs));
    const bench::WireTurns turns = bench::AnalyseTurns(r, r.startNs, wire.frameUs, wire.processingUs);
    // The last figure is microseconds per request: toolNs of 3,000,000 over 100 writes prints
    // 30.00. Counts are widened to unsigned long long because uint64_t is a different type from
    // platform to platform, and %llu needs an exact match.
    std::printf("%-7s %8s %6llu %10.1f %10.1f %7.4f %5llu %7.0f %7.0f %7.0f %6.2f %6.2f %6.3f %6.3f %8.2f",
                bench::Name(row.protocol), bench::SizeLabel(row.size).c_str(),
                static_cast<unsigned long long>(r.writes), wallMs, boundMs, wallMs / boundMs,
                static_cast<unsigned long long>(turns.lostFrames), turns.wakeP99, turns.hostP99, turns.hostMax,
                turns.startUs / 1e3, turns.endUs / 1e3, cpuShare, 100.0 * toolNs / wallNs, toolNs / 1e3 / writes);
    if (split) {
        // Takes off the whole device side (deviceNs) where toolNs takes off the controller's work
        // alone; clamped at zero for the same reason.
        const double hostNs = static_cast<double>(r.cpuNs - std::min(r.cpuNs, r.deviceNs));
        std::printf(" %6.3f %9.2f", 100.0 * hostNs / wallNs, hostNs / 1e3 / writes);
    }
    std::printf("%s\n", r.succeeded ? "" : "  FAILED");
    // Redirected output is block buffered, and a full run lasts minutes; the flush shows each row
    // as soon as its update ends.
    std::fflush(stdout);
}

// The CPU time one thread spends on a 1 ms sleep and its wake-up on this
// machine: each request on the wire costs two (the write waits for its frame,
// the read for the answer), as a blocking write and poll do on a real node.
double SleepCostUs()
{
    // One sleep costs too little CPU to time alone, so the cost is averaged over 200, which takes
    // at least 200 ms of real time.
    constexpr int kSleeps = 200;
    const uint64_t cpu0 = bench::ThreadCpuNs();
    for (int i = 0; i < kSleeps; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Thread CPU time leaves out the time spent asleep, so only the calls and wake-ups count:
    // 1,000,000 ns over the loop is 1000 us, or 5 us per sleep.
    return static_cast<double>(bench::ThreadCpuNs() - cpu0) / 1e3 / kSleeps;
}

} // namespace

// Runs the updates one after another, each on its own rig, and prints a row for each. Returns 0
// when all succeeded, 1 when one failed and 2 when a size cannot be parsed; option errors leave
// earlier with CLI11's own code.
int main(int argc, char** argv)
{
    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"Update time and CPU share of whole updates on the simulated USB wire (real time)."};
    std::vector<std::string> sizes{"16K", "64K", "256K", "1M"};
    std::string protocol = "both";
    bench::WireSettings wire;
    int repeat = 1;
    bool split = false;
    // The delimiter splits "16K,64K" into two entries, and sizes given here replace the four
    // defaults instead of adding to them.
    app.add_option("--sizes", sizes, "image sizes (bytes, or with K / M)")->delimiter(',');
    app.add_option("--protocol", protocol, "memory, packet or both")
        ->check(CLI::IsMember({"memory", "packet", "both"}));
    app.add_option("--processing-us", wire.processingUs, "the controller's time per request (us)");
    app.add_option("--erase-ms", wire.eraseMs, "the controller's time per memory erase (ms)");
    // The lower limit also keeps out a frame length of zero, which the frame model could not work
    // with.
    app.add_option("--frame-us", wire.frameUs, "the frame length (us)")->check(CLI::Range(100u, 100000u));
    app.add_option("--repeat", repeat, "updates per protocol and size")->check(CLI::Range(1, 100));
    app.add_flag("--split", split,
                 "also show the host's share without the device side (each request then costs about "
                 "four thread-CPU clock readings more)");
    CLI11_PARSE(app, argc, argv);

    const std::optional<std::vector<uint32_t>> parsedSizes = bench::ParseSizes(sizes);
    // Checked before the first measurement, so a mistyped size ends the run at once and not after
    // minutes of updates.
    if (!parsedSizes)
        return 2;
    const std::vector<uint32_t>& imageSizes = *parsedSizes;
    const std::vector<bench::Protocol> protocols = bench::ProtocolsOf(protocol);

    bench::QuietDebugOutput();
    bench::Packages packages;
    std::printf("wire: %u us frames, one report per frame each way; controller: %u us per request, "
                "%u ms per memory erase\n",
                wire.frameUs, wire.processingUs, wire.eraseMs);
    // The bound for two equal requests less the bound for one: whatever the model adds once per
    // run cancels out, and the cost of one more request remains.
    const auto roundTripUs = [&](uint32_t processingUs) {
        return bench::LowerBoundUs({{processingUs, 0, true, 2}}, wire.frameUs) -
               bench::LowerBoundUs({{processingUs, 0, true, 1}}, wire.frameUs);
    };
    const double sleepUs = SleepCostUs();
    // With a sleep cost of 5 us this prints 100 x 2 x 5 / 2000 = 0.50 %.
    std::printf("this machine: a 1 ms sleep costs %.1f us of CPU; two per request make %.2f %% of a 2 ms round trip\n",
                sleepUs, 100.0 * 2 * sleepUs / 2000.0);
    std::printf("round trip of one request: %llu us; bound: the same wire with a host that costs nothing\n"
                "(requests x round trip + fixed waits: 2 x 1000 ms for the memory protocol's erases)\n\n",
                static_cast<unsigned long long>(roundTripUs(wire.processingUs)));
    std::printf("%-7s %8s %6s %10s %10s %7s %5s %7s %7s %7s %6s %6s %6s %6s %8s", "proto", "image", "xchg", "wall_ms",
                "bound_ms", "ratio", "lost", "wake99", "host99", "hostmax", "start", "end", "cpu_%", "tool_%",
                "tool_us/x");
    if (split)
        std::printf(" %6s %9s", "host_%", "host_us/x");
    std::printf("\n");

    bool allSucceeded = true;
    for (bench::Protocol p : protocols) {
        for (uint32_t size : imageSizes) {
            for (int i = 0; i < repeat; ++i) {
                const std::string& package = packages.For(p, size);
                // The bound comes from the steps this protocol needs for this size under the same
                // wire settings as the run, so the ratio compares like with like.
                Row row{p, size, {}, bench::LowerBoundUs(bench::UpdateSteps(p, size, wire), wire.frameUs)};
                {
                    // The rig lives for this block only, so it is gone before SettleHeap runs and
                    // before the next update is measured. Thread CPU metering is switched on for
                    // --split alone, because its clock readings add to the cost being measured.
                    bench::Rig rig(p, wire, split ? bench::Meter::ThreadCpu : bench::Meter::None);
                    row.result = rig.Update(package, size);
                }
                bench::SettleHeap();
                // A failed update does not stop the run: its row is still printed, marked FAILED,
                // and the failure shows in the exit code.
                allSucceeded = allSucceeded && row.result.succeeded;
                PrintRow(row, split, wire);
            }
        }
    }
    std::printf("\nxchg: requests written; lost: frames lost between an answer and the next request;\n"
                "wake99: 99th percentile (us) from the frame an answer became readable to the return of its read;\n"
                "host99, hostmax: 99th percentile and maximum (us) from there to the next request; start, end (ms):\n"
                "from the press to the first request, from the last request or answer to the worker's end;\n"
                "cpu_%%: process CPU time / wall; tool_%%, tool_us/x: the same without the simulated controller's\n"
                "work (what is left: the tool, the wire model's waits and the system calls), and per request.\n");
    if (split)
        std::printf("host_%%, host_us/x: without any CPU time inside the simulated connection (controller, wire\n"
                    "model and its waits): the tool's own work.\n");
    std::printf("Repeat with: %s\n", command.c_str());
    return allSucceeded ? 0 : 1;
}
