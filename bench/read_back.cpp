// What reading the image back costs on the wire, against writing it. A
// memory-protocol update reads the image back once a piece had to be sent
// again; this program runs, per image size, a clean update and one in which
// the first piece's acknowledgement is lost, both on the wire model, and
// takes the times from the simulated controller's log of requests:
//   transfer:  from the first piece's request to the version slot's erase,
//              in the clean update (every piece written once);
//   read-back: from the first read request to the version slot's erase, in
//              the update with the lost acknowledgement.
// Both spans run request to request, so the ratio compares the same bytes
// crossing the same wire in each direction. Virtual time by default (the
// wire's own schedule, exact and repeatable); --real-time runs it on the
// real clock.
//
//   bench_read_back                       16K,64K,256K, virtual time
//   bench_read_back --sizes 1K,16K --real-time
//   bench_read_back --unnamed             a controller whose answers do not name their read
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Spans {
    bool succeeded = false;
    uint64_t transferMs = 0; // first piece to the version slot's erase
    uint64_t readBackMs = 0; // first read to the version slot's erase (0: nothing was read)
    size_t reads = 0;        // read requests of the update
    size_t pieceWrites = 0;  // piece requests of the update
};

Spans RunUpdate(const std::string& package, uint32_t size, bool loseFirstAnswer, const bench::WireSettings& wire,
                bool realTime, bool unnamed)
{
    using Request = sim::MemoryController::Request;
    SystemClock system;
    VirtualClock virtualClock{1000};
    Clock& clock = realTime ? static_cast<Clock&>(system) : static_cast<Clock&>(virtualClock);
    sim::SimBackend backend(clock);
    sim::MemoryController::Config config;
    config.productId = bench::kMemoryProductId;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, bench::kOldVersion);
    controller->SetRepeatsRequest(!unnamed);
    backend.Plug(MAKER_VENDOR_ID, bench::kMemoryUsbProduct, controller);
    backend.SetWireModel(bench::MakeWireModel(bench::Protocol::Memory, wire));

    ScriptedView view;
    Spans spans;
    size_t before = 0;
    {
        CUpdateDlg dlg(view, backend, clock);
        dlg.OnInitDialog();
        before = controller->Requests().size();
        if (loseFirstAnswer) {
            // The version query writes nothing: the first write the
            // controller sees is the first piece.
            controller->DropAnswer(CMD_WRITE_IMAGE, 1);
        }
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }
    const std::vector<Request> all = controller->Requests();
    const Request* firstPiece = nullptr;
    const Request* firstRead = nullptr;
    const Request* slotErase = nullptr;
    for (size_t i = before; i < all.size(); ++i) {
        const Request& r = all[i];
        if (r.command == CMD_WRITE_IMAGE) {
            ++spans.pieceWrites;
            if (!firstPiece)
                firstPiece = &r;
        } else if (r.command == CMD_READ_MEMORY) {
            ++spans.reads;
            if (!firstRead)
                firstRead = &r;
        } else if (r.command == CMD_ERASE && r.address == MEMORY_MAP_OTHER_VERSION_SLOT && !slotErase) {
            slotErase = &r;
        }
    }
    spans.succeeded = controller->Word(MEMORY_MAP_OTHER_VERSION_SLOT) == bench::kNewVersion &&
                      controller->Memory(MEMORY_MAP_OTHER_IMAGE_BASE, size) == testpkg::Pattern(size, 3);
    if (firstPiece && slotErase)
        spans.transferMs = slotErase->timeMs - firstPiece->timeMs;
    if (firstRead && slotErase)
        spans.readBackMs = slotErase->timeMs - firstRead->timeMs;
    return spans;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"Cost of reading a memory-protocol image back, against writing it, on the simulated USB wire."};
    std::vector<std::string> sizes{"16K", "64K", "256K"};
    bool realTime = false;
    bool unnamed = false;
    bench::WireSettings wire;
    app.add_option("--sizes", sizes, "image sizes (bytes, or with K / M)")->delimiter(',');
    app.add_flag("--real-time", realTime, "run on the real clock instead of in virtual time");
    app.add_flag("--unnamed", unnamed, "a controller whose answers do not repeat the request (bytes 6 to 17 left 0)");
    app.add_option("--processing-us", wire.processingUs, "the controller's time per request (us)");
    app.add_option("--frame-us", wire.frameUs, "the frame length (us)")->check(CLI::Range(1000u, 100000u));
    CLI11_PARSE(app, argc, argv);
    const std::optional<std::vector<uint32_t>> parsed = bench::ParseSizes(sizes);
    if (!parsed)
        return 2;

    bench::QuietDebugOutput();
    bench::Packages packages;
    std::printf("wire: %u us frames, controller %u us per request, answers %s the request; %s\n", wire.frameUs,
                wire.processingUs, unnamed ? "do not repeat" : "repeat", realTime ? "real time" : "virtual time");
    std::printf("%9s %6s %12s %6s %13s %6s %9s\n", "image", "pieces", "transfer_ms", "reads", "read_back_ms", "ratio",
                "result");
    bool ok = true;
    for (uint32_t size : *parsed) {
        const std::string& package = packages.For(bench::Protocol::Memory, size);
        const Spans clean = RunUpdate(package, size, false, wire, realTime, unnamed);
        const Spans resent = RunUpdate(package, size, true, wire, realTime, unnamed);
        const bool good =
            clean.succeeded && resent.succeeded && clean.reads == 0 && resent.reads > 0 && clean.transferMs > 0;
        ok = ok && good;
        const double ratio =
            clean.transferMs ? static_cast<double>(resent.readBackMs) / static_cast<double>(clean.transferMs) : 0.0;
        std::printf("%9s %6zu %12llu %6zu %13llu %6.2f %9s\n", bench::SizeLabel(size).c_str(), clean.pieceWrites,
                    static_cast<unsigned long long>(clean.transferMs), resent.reads,
                    static_cast<unsigned long long>(resent.readBackMs), ratio, good ? "ok" : "FAILED");
        std::fflush(stdout);
    }
    std::printf("\ntransfer_ms: first piece to the version slot's erase, clean update; reads, read_back_ms: read\n"
                "requests and first read to the version slot's erase, with the first piece's acknowledgement lost;\n"
                "ratio: read_back_ms / transfer_ms.\nRepeat with: %s\n",
                command.c_str());
    return ok ? 0 : 1;
}
