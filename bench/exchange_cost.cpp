// Host cost per exchange: the CPU time the tool spends on one request and its
// answer, measured over whole updates against the simulated controller with
// no latency, in virtual time (the protocol's waits cost nothing).
//
//   bench_exchange_cost                          both protocols, 16 KiB to 1 MiB
//   bench_exchange_cost --benchmark_filter=memory
//
// Counters per benchmark (averages over its iterations):
//   exchanges       requests written per update
//   cpu_us/xchg     process CPU time per request (host, simulator and wire)
//   host_us/xchg    the same without the time spent inside the simulated
//                   connection (the stand-in for the kernel and the device),
//                   taken with the monotonic clock (nothing inside blocks in
//                   virtual time); only in the ".../metered" runs, whose four
//                   clock readings per request add about 0.1 us
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/bench_support.h"

namespace {

bench::Packages& TestPackages()
{
    static bench::Packages packages;
    return packages;
}

void BM_Update(benchmark::State& state, bench::Protocol protocol, bool metered)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    const std::string& package = TestPackages().For(protocol, size);
    uint64_t cpuNs = 0, deviceNs = 0, writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig =
            std::make_unique<bench::Rig>(protocol, std::nullopt, metered ? bench::Meter::Wall : bench::Meter::None);
        state.ResumeTiming();

        const bench::UpdateResult r = rig->Update(package, size);

        state.PauseTiming();
        if (!r.succeeded) {
            state.SkipWithError("the update did not succeed");
            break;
        }
        cpuNs += r.cpuNs;
        deviceNs += r.deviceNs;
        writes += r.writes;
        rig.reset();
        bench::SettleHeap();
        state.ResumeTiming();
    }
    if (writes == 0)
        return;
    const double perExchangeUs = 1e-3 / static_cast<double>(writes);
    state.counters["exchanges"] =
        benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
    state.counters["cpu_us/xchg"] = static_cast<double>(cpuNs) * perExchangeUs;
    if (metered)
        state.counters["host_us/xchg"] = static_cast<double>(cpuNs - std::min(cpuNs, deviceNs)) * perExchangeUs;
    state.SetItemsProcessed(static_cast<int64_t>(writes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {16 << 10, 64 << 10, 256 << 10, 1 << 20})
        b->Arg(size);
    b->ArgName("bytes")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}

BENCHMARK_CAPTURE(BM_Update, memory, bench::Protocol::Memory, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Update, packet, bench::Protocol::Packet, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Update, memory / metered, bench::Protocol::Memory, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Update, packet / metered, bench::Protocol::Packet, true)->Apply(Sizes);

} // namespace

int main(int argc, char** argv)
{
    const std::string command = bench::CommandLine(argc, argv);
    bench::QuietDebugOutput();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nCPU time is the process's (MeasureProcessCPUTime); the update runs on its worker thread.\n"
                "Repeat with: %s\n",
                command.c_str());
    return 0;
}
