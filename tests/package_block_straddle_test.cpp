// The check reads a package in blocks of 64 KiB and walks its entries as the
// bytes stream past: an entry header, an image's end, a signature entry's
// header or its body that lies across a block boundary is put together from
// two blocks. Packages laid out so that each of these straddles the first
// boundary (and one that ends exactly on it): the check finds the entries and
// the first fault that the scan finds, the test key's signature verifies, and
// an update sends the image byte for byte.
#include <gtest/gtest.h>

// Packages are signed here by the makers' signing code, which the browser's
// build lacks.
#ifdef VELTRA_MAKER_SIGNING

#include <memory>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "package/signature.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/signed_package.h"
#include "tests/support/temp_package.h"

namespace {

using testpkg::Entry;
using testpkg::Pattern;

constexpr int64_t kBlock = CPackageFile::SEAL_BLOCK;
constexpr int64_t kHeader = FIRMWARE_ENTRY_HEADER_SIZE;
constexpr int64_t kSignatureEntry = kHeader + SignatureBody::SIZE;
constexpr uint32_t kProductId = 0x1234;
constexpr uint32_t kBase = MEMORY_MAP_OTHER_IMAGE_BASE;
constexpr uint32_t kSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
// A first entry of another controller, 100 image bytes: the controller's
// entry begins at 128, its image at 156.
constexpr int64_t kFillerImage = 100;
constexpr int64_t kEntryAt = kHeader + kFillerImage;
constexpr int64_t kImageAt = kEntryAt + kHeader;

struct StraddleCase {
    const char* name;
    int64_t fillerImage; // the first entry's image size
    int64_t image;       // the controller's image size
    // The structure that lies across the boundary: where it begins, its length.
    int64_t straddling;
    int64_t span;
    int64_t length; // the signed file's length
};
void PrintTo(const StraddleCase& c, std::ostream* os)
{
    *os << c.name;
}

const StraddleCase kCases[] = {
    // The controller's entry header begins 10 bytes before the boundary.
    {"entry_header", kBlock - 10 - kHeader, 3000, kBlock - 10, kHeader, kBlock - 10 + kHeader + 3000 + kSignatureEntry},
    // The controller's image ends 20 bytes past it.
    {"image_end", kFillerImage, kBlock + 20 - kImageAt, kImageAt, kBlock + 20 - kImageAt,
     kBlock + 20 + kSignatureEntry},
    // The signature entry's header begins 10 bytes before it.
    {"signature_header", kFillerImage, kBlock - 10 - kImageAt, kBlock - 10, kHeader, kBlock - 10 + kSignatureEntry},
    // The signature body begins 60 bytes before it (key id and digest
    // before, the signature after).
    {"signature_body", kFillerImage, kBlock - 60 - kHeader - kImageAt, kBlock - 60, SignatureBody::SIZE,
     kBlock - 60 + SignatureBody::SIZE},
    // The signature entry ends exactly on it: the file is one block long.
    {"ends_on_the_boundary", kFillerImage, kBlock - kSignatureEntry - kImageAt, kBlock - kSignatureEntry,
     kSignatureEntry, kBlock},
};

std::vector<Entry> Entries(const StraddleCase& c)
{
    return {Entry{300, 0, 0x1000, 0x9999, Pattern(static_cast<size_t>(c.fillerImage), 3)},
            Entry{140, 0, kBase, kProductId, Pattern(static_cast<size_t>(c.image), 7)}};
}

void ExpectSameStructure(const PackageScan& scan, const PackageScan& check)
{
    EXPECT_EQ(check.length, scan.length);
    ASSERT_EQ(check.entries.size(), scan.entries.size());
    for (size_t i = 0; i < scan.entries.size(); ++i) {
        SCOPED_TRACE(i);
        uint8_t a[FIRMWARE_ENTRY_HEADER_SIZE], b[FIRMWARE_ENTRY_HEADER_SIZE];
        scan.entries[i].header.Serialize(a);
        check.entries[i].header.Serialize(b);
        EXPECT_EQ(check.entries[i].offset, scan.entries[i].offset);
        EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), std::vector<uint8_t>(a, a + sizeof a));
        EXPECT_EQ(check.entries[i].imageWhole, scan.entries[i].imageWhole);
    }
    ASSERT_EQ(check.fault.has_value(), scan.fault.has_value());
    if (scan.fault) {
        EXPECT_EQ(check.fault->kind, scan.fault->kind);
        EXPECT_EQ(check.fault->offset, scan.fault->offset);
        EXPECT_EQ(check.fault->bytesLeft, scan.fault->bytesLeft);
        EXPECT_EQ(check.fault->id, scan.fault->id);
        EXPECT_EQ(check.fault->size, scan.fault->size);
    }
}

class Straddle : public ::testing::TestWithParam<StraddleCase> {};

TEST_P(Straddle, TheCheckWalksAsTheScanAndTheSignatureVerifies)
{
    const StraddleCase& c = GetParam();
    testpkg::TempDir dir;
    const std::string path = dir.Write("p.dat", Entries(c));
    const std::unique_ptr<crypto::P256PrivateKey> key = testpkg::TestKey();
    ASSERT_TRUE(key);
    testpkg::Sign(path, *key);

    const PackageScan scan = ScanPackage(path);
    ASSERT_EQ(scan.length, c.length) << "the layout is not the one meant";
    ASSERT_EQ(scan.entries.size(), 3u);
    // The structure named really lies across the boundary (or ends on it).
    const bool ends = c.length == kBlock;
    EXPECT_LT(c.straddling, kBlock);
    EXPECT_EQ(c.straddling + c.span > kBlock, !ends);
    EXPECT_EQ(c.straddling + c.span == kBlock, ends);
    TrustPolicy policy = testpkg::RequiringPolicy({key.get()});
    const PackageCheck check = CheckPackage(path, policy);
    ExpectSameStructure(scan, check.scan);
    EXPECT_EQ(check.signedLength, scan.entries[2].offset);
    EXPECT_EQ(check.state, SignatureState::Trusted);
    EXPECT_EQ(check.damage, DamageKind::None);
    ASSERT_EQ(check.signatures.size(), 1u);
    EXPECT_TRUE(check.signatures[0].digestMatches);
    EXPECT_TRUE(check.signatures[0].verified);

    // Cut right behind the boundary (or, for the file that ends on it, one
    // byte before): the walk stops at the same fault as the scan's.
    const std::vector<uint8_t> whole = testpkg::ReadBytes(path);
    const size_t cut = ends ? static_cast<size_t>(kBlock - 1) : static_cast<size_t>(kBlock + 5);
    const std::string cutPath = dir.Write("cut.dat", std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    const PackageScan cutScan = ScanPackage(cutPath);
    ASSERT_TRUE(cutScan.fault.has_value());
    const PackageCheck cutCheck = CheckPackage(cutPath, policy);
    ExpectSameStructure(cutScan, cutCheck.scan);
    EXPECT_NE(cutCheck.state, SignatureState::Trusted);
    EXPECT_FALSE(cutCheck.Admitted(policy));
}

TEST_P(Straddle, AnUpdateSendsTheImageByteForByte)
{
    const StraddleCase& c = GetParam();
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    DebugCapture capture;
    auto controller = std::make_shared<sim::MemoryController>();
    controller->SetProductId(kProductId);
    controller->PokeWord(kSlot, 130);
    backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
    CUpdateDlg dlg{view, backend, clock};
    // A simulated controller takes a package signed by the test key alone (the
    // demo's state); this one requires a signature, so the signature must verify.
    dlg.m_Session.trust.signatureRequired = true;
    dlg.OnInitDialog();

    testpkg::TempDir dir;
    const std::vector<Entry> entries = Entries(c);
    const std::string path = dir.Write("p.dat", entries);
    testpkg::Sign(path, *testpkg::TestKey());
    view.QueueFile(path);
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();

    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Updated);
    EXPECT_EQ(dlg.m_Session.lastCheck.state, SignatureState::SimulatedOnly);
    EXPECT_EQ(controller->Memory(kBase, static_cast<uint32_t>(c.image)), entries[1].image);
    EXPECT_EQ(controller->Memory(kBase + static_cast<uint32_t>(c.image), 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(controller->Word(kSlot), 140u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Straddle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

#endif
