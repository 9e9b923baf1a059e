// What the real device path adds per exchange: whole updates through the
// product's hidapi backend on an emulated /dev/hidraw node (umockdev test bed:
// a pseudo-terminal, with the simulated controller behind it on a pump
// thread), compared with the same updates on the simulated devices with no
// latency. Both in real time, no wire model: each figure is what the host and
// its device path cost, not what a USB bus would add.
//
//   bench_umockdev_path                          16K and 64K, both protocols
//   bench_umockdev_path --sizes 16K --repeat 5
//
// The program runs itself again under umockdev-wrapper when it was started
// without it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "device/hidapi_backend.h"
#include "tests/umockdev/hid_testbed.h"

namespace {

struct Figures {
    double wallUsPerXchg = 0; // the protocol's fixed waits left out
    double cpuUsPerXchg = 0;
    bool succeeded = false;
};

// The memory protocol sleeps 1000 ms before reading each erase answer (two erases per update).
uint64_t FixedWaitsNs(bench::Protocol protocol)
{
    return protocol == bench::Protocol::Memory ? 2 * uint64_t{bench::kMemoryEraseWaitUs} * 1000 : 0;
}

Figures Of(const bench::UpdateResult& r, bench::Protocol protocol)
{
    Figures f;
    const double writes = static_cast<double>(r.writes);
    f.wallUsPerXchg = static_cast<double>(r.wallNs - std::min(r.wallNs, FixedWaitsNs(protocol))) / 1e3 / writes;
    f.cpuUsPerXchg = static_cast<double>(r.cpuNs) / 1e3 / writes;
    f.succeeded = r.succeeded;
    return f;
}

Figures Simulated(bench::Protocol protocol, const std::string& package, uint32_t size)
{
    SystemClock clock;
    sim::SimBackend devices(clock);
    bench::Pad pad(protocol);
    devices.Plug(MAKER_VENDOR_ID, pad.UsbProduct(), pad.Controller());
    bench::UpdateRunner runner(pad, devices, clock, bench::Meter::None);
    return Of(runner.Update(package, size), protocol);
}

Figures OnHidraw(bench::Protocol protocol, const std::string& package, uint32_t size)
{
    umock::HidTestbed bed; // before the backend opens its first node or monitor
    bench::Pad pad(protocol);
    bed.Plug({MAKER_VENDOR_ID, pad.UsbProduct(), 0, pad.Controller()});
    HidapiBackend devices;
    SystemClock clock;
    Figures f;
    {
        bench::UpdateRunner runner(pad, devices, clock, bench::Meter::None);
        f = Of(runner.Update(package, size), protocol);
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    umock::ReexecUnderWrapper(argc, argv);
    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"What hidapi on a hidraw node (umockdev test bed) adds per exchange."};
    std::vector<std::string> sizes{"16K", "64K"};
    int repeat = 3;
    app.add_option("--sizes", sizes, "image sizes (bytes, or with K / M)")->delimiter(',');
    app.add_option("--repeat", repeat, "updates per protocol, size and path")->check(CLI::Range(1, 100));
    CLI11_PARSE(app, argc, argv);
    if (!umock::HidTestbed::PreloadActive()) {
        std::fprintf(stderr, "umockdev-wrapper could not be started\n");
        return 2;
    }

    bench::QuietDebugOutput();
    bench::Packages packages;
    std::printf("real time, no wire model; wall per request leaves out the memory protocol's 2 x 1000 ms waits\n\n");
    std::printf("%-7s %8s %-9s %12s %12s\n", "proto", "image", "path", "wall_us/x", "cpu_us/x");
    bool ok = true;
    for (bench::Protocol p : {bench::Protocol::Memory, bench::Protocol::Packet}) {
        for (const std::string& text : sizes) {
            const uint32_t size = bench::ParseSize(text);
            if (size == 0) {
                std::fprintf(stdout, "not an image size: %s\n", text.c_str());
                return 2;
            }
            const std::string& package = packages.For(p, size);
            for (int i = 0; i < repeat; ++i) {
                const Figures sim = Simulated(p, package, size);
                bench::SettleHeap();
                const Figures raw = OnHidraw(p, package, size);
                bench::SettleHeap();
                ok = ok && sim.succeeded && raw.succeeded;
                std::printf("%-7s %8s %-9s %12.1f %12.1f%s\n", bench::Name(p), bench::SizeLabel(size).c_str(),
                            "simulated", sim.wallUsPerXchg, sim.cpuUsPerXchg, sim.succeeded ? "" : "  FAILED");
                std::printf("%-7s %8s %-9s %12.1f %12.1f%s\n", bench::Name(p), bench::SizeLabel(size).c_str(), "hidraw",
                            raw.wallUsPerXchg, raw.cpuUsPerXchg, raw.succeeded ? "" : "  FAILED");
                std::printf("%-7s %8s %-9s %12.1f %12.1f\n", bench::Name(p), bench::SizeLabel(size).c_str(), "added",
                            raw.wallUsPerXchg - sim.wallUsPerXchg, raw.cpuUsPerXchg - sim.cpuUsPerXchg);
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nhidraw: hidapi -> emulated node (pseudo-terminal, umockdev preload) -> pump thread -> controller;\n"
                "its CPU time includes the pump thread. Repeat with: %s\n",
                command.c_str());
    return ok ? 0 : 1;
}
