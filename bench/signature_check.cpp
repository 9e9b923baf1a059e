// What the check of a package (its structure, its signatures and the seal of
// the open file) costs: the check's wall time and the bytes it read, for a
// package signed by the demo's test key and an unsigned one, beside a whole
// 64 KiB update of each protocol on the simulated wire (real time).
//
//   bench_signature_check                      64K and 16M packages, 20 checks each
//   bench_signature_check --sizes 64K,1M --checks 50
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "package/package_signing.h"
#include "package/signature.h"

namespace {

// A path that cannot be opened gives an empty string and no error, because the stream iterators
// then meet at once. main() therefore tests the key made from the text, not the read itself.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens the file positioned at its end, so the read position is the size and no content is read.
// The file must exist: after a failed open tellg() gives -1, which the cast turns into a huge
// count.
uint64_t FileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(in.tellg());
}

// Bytes this process has read through read(2) and the like so far (Linux).
uint64_t BytesRead()
{
    // The kernel lists "name: value" pairs here. rchar counts bytes returned by read calls for the
    // whole process, page cache hits included, but not pages reached through a mapping. Reading
    // this file counts too, so the difference of two calls includes the first call's own small
    // read.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    // Without /proc/self/io both ends of a difference are 0, and the byte columns show 0.
    return 0;
}

// The times summarise all rounds of one package, while bytesRead and state are those of the last
// round.
struct Checked {
    double medianMs = 0;
    double minMs = 0;
    uint64_t bytesRead = 0;
    SignatureState state = SignatureState::Unsigned;
};

// Opens the package anew for each round, before the counters start, so the cost of opening stays
// out of the figures. checks must be at least 1, which the option's range ensures: the median and
// minimum below index into the list of times.
Checked CheckMany(const std::string& path, const TrustPolicy& policy, int checks)
{
    std::vector<double> ms;
    Checked result;
    for (int i = 0; i < checks; ++i) {
        CPackageFile file;
        file.Open(path);
        // The byte counter is read outside the clock's span, before t0 and again after the time is
        // stored, so that parsing /proc does not lengthen the measured check.
        const uint64_t read0 = BytesRead();
        const uint64_t t0 = bench::WallNs();
        const PackageCheck check = CheckPackage(file, policy);
        ms.push_back(static_cast<double>(bench::WallNs() - t0) / 1e6);
        result.bytesRead = BytesRead() - read0;
        result.state = check.state;
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle values, not their mean: 20 checks
    // give ms[10], the 11th smallest.
    result.medianMs = ms[ms.size() / 2];
    result.minMs = ms.front();
    return result;
}

const char* StateName(SignatureState state)
{
    switch (state) {
    case SignatureState::Unsigned:
        return "unsigned";
    case SignatureState::Trusted:
        return "trusted";
    case SignatureState::SimulatedOnly:
        return "simulated-only";
    case SignatureState::UnknownSigner:
        return "unknown";
    case SignatureState::Damaged:
        return "damaged";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new state lacks a name.
    return "?";
}

} // namespace

// Returns 2 for sizes that do not parse and 1 when the key cannot be loaded or a package cannot be
// signed.
int main(int argc, char** argv)
{
    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"The cost of a package's check (signature and seal) beside a 64 KiB update."};
    std::vector<std::string> sizes{"64K", "16M"};
    int checks = 20;
    app.add_option("--sizes", sizes, "image sizes (bytes, or with K / M)")->delimiter(',');
    app.add_option("--checks", checks, "checks per package (the median is shown)")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);
    const std::optional<std::vector<uint32_t>> parsedSizes = bench::ParseSizes(sizes);
    if (!parsedSizes)
        return 2;
    bench::QuietDebugOutput();

    // The path is fixed at build time from the source directory, so the program needs that tree
    // present when it runs.
    const std::unique_ptr<crypto::P256PrivateKey> key =
        crypto::P256PrivateKey::FromPem(ReadText(VELTRA_SOURCE_DIR "/examples/test-maker-key.pem"));
    if (!key) {
        std::fprintf(stderr, "cannot read the test key\n");
        return 1;
    }
    TrustPolicy policy;
    policy.keys.push_back({key->PublicKey(), "test key"});
    // Both packages are checked under this one policy; the resulting state is only printed and
    // does not stop the run.
    policy.signatureRequired = true;

    testpkg::TempDir dir;
    std::printf("%-9s %-9s %10s %10s %8s %12s %12s\n", "package", "state", "file_B", "read_B", "reads", "median_ms",
                "min_ms");
    // Stays negative unless 64K is among the sizes; with --sizes 1M, for example, the comparison
    // with whole updates is skipped.
    double check64kMs = -1;
    for (const uint32_t size : *parsedSizes) {
        for (const bool sign : {false, true}) {
            const std::string path = dir.Write(std::string(sign ? "signed-" : "plain-") + std::to_string(size) + ".dat",
                                               {{bench::kNewVersion, 0, bench::kMemoryImageAddress,
                                                 bench::kMemoryProductId, testpkg::Pattern(size, 3)}});
            // Signs in place, input and output being the same path; an empty result means success.
            // The size is taken afterwards, so file_B covers the signed file.
            if (sign && !SignPackage(path, path, *key).empty()) {
                std::fprintf(stderr, "cannot sign %s\n", path.c_str());
                return 1;
            }
            const uint64_t fileBytes = FileSize(path);
            const Checked c = CheckMany(path, policy, checks);
            if (sign && size == 64 * 1024)
                check64kMs = c.medianMs;
            std::printf("%-9s %-9s %10llu %10llu %8.2f %12.3f %12.3f\n", bench::SizeLabel(size).c_str(),
                        StateName(c.state), static_cast<unsigned long long>(fileBytes),
                        static_cast<unsigned long long>(c.bytesRead),
                        static_cast<double>(c.bytesRead) / static_cast<double>(fileBytes), c.medianMs, c.minMs);
        }
    }
    std::printf("reads: bytes read by the check / file size (1.00: the file was read once)\n");

    if (check64kMs >= 0) {
        std::printf("\nthe 64 KiB signed package's check beside a whole 64 KiB update on the simulated wire:\n");
        bench::Packages packages;
        for (const bench::Protocol p : {bench::Protocol::Memory, bench::Protocol::Packet}) {
            bench::Rig rig(p, bench::WireSettings{}, bench::Meter::None);
            const std::string& package = packages.For(p, 64 * 1024);
            // The counter is process-wide, so reads made by a worker thread during the update are
            // included.
            const uint64_t read0 = BytesRead();
            const bench::UpdateResult r = rig.Update(package, 64 * 1024);
            const uint64_t updateRead = BytesRead() - read0;
            const double updateMs = static_cast<double>(r.wallNs) / 1e6;
            // The share is check time over update time: a 0.5 ms check beside a 2000 ms update
            // prints 0.0250 %.
            std::printf("%-7s update %10.1f ms%s, check %.3f ms = %.4f %% of it; the whole update read %.2f x the "
                        "file (the check once, the transfer the image once more, against the seal)\n",
                        bench::Name(p), updateMs, r.succeeded ? "" : " (FAILED)", check64kMs,
                        100.0 * check64kMs / updateMs,
                        static_cast<double>(updateRead) / static_cast<double>(FileSize(package)));
        }
    }
    std::printf("Repeat with: %s\n", command.c_str());
    return 0;
}
