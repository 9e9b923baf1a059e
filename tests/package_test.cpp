// The package file format, the entry search and the update offer.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

using testpkg::Entry;
using testpkg::Pattern;

namespace {

// Checks the 28-byte header both ways: the fixed offsets are read by hand-written bytes first,
// then Serialize must give back exactly the bytes Parse was given, the twelve reserved ones
// included.
TEST(EntryHeader, FieldsSitAtTheirOffsetsLittleEndian)
{
    // The reserved bytes are nonzero and all different, so dropping or shifting even one of them
    // on the way through Parse and Serialize breaks the comparison at the end.
    const uint8_t raw[28] = {0x89, 0x00, 0x02, 0x00, // version 137, beta 2
                             0x00, 0x40, 0x01, 0x08, // address 0x08014000
                             0x64, 0x00, 0x00, 0x00, // size 100
                             0x09, 0x60, 0x00, 0x00, // id 0x6009
                             1,    2,    3,    4,    5, 6, 7, 8, 9, 10, 11, 12};
    const FirmwareEntryHeader header = FirmwareEntryHeader::Parse(raw);
    EXPECT_EQ(header.Version, 137);
    EXPECT_EQ(header.Beta, 2);
    EXPECT_EQ(header.Address, 0x08014000u);
    EXPECT_EQ(header.Size, 100u);
    EXPECT_EQ(header.Id, 0x6009u);
    // The beta is the high half and the version the low half: 2 * 65536 + 137 = 0x00020089.
    EXPECT_EQ(header.VersionWord(), 0x00020089u);
    EXPECT_EQ(header.Reserved[11], 12);

    uint8_t back[28] = {};
    header.Serialize(back);
    EXPECT_EQ(0, std::memcmp(raw, back, sizeof raw));
}

// ---- FindPackageEntry ----

struct SearchCase {
    // Also becomes the suffix of the test's name, so it must be unique and may hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<uint8_t> file;
    uint32_t id;
    // File offset of the matching entry's header, not of its image, or -1 when the search finds
    // none.
    int64_t expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase; a failure then shows the case's name instead of a dump of its bytes.
void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins raw pieces without checking them, which lets a case hold a truncated header or a size that
// does not fit the bytes behind it.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<SearchCase> SearchCases()
{
    using testpkg::Build;
    using testpkg::HeaderBytes;
    const auto headerA = HeaderBytes(1, 0, 0, 0, 0xA);
    // Promises 4 image bytes, and several cases do put 4 behind it. There it would be a complete
    // match for 0xB, so a result of -1 shows that the search never took it for an entry.
    const auto headerB = HeaderBytes(1, 0, 0, 4, 0xB);
    // An entry takes 28 bytes of header plus its image, so after a first image of 100 bytes the
    // next header lies at 28 + 100 = 128. The cut headers stop at 20 and 27 bytes; the latter is a
    // single byte short of a full one.
    return {
        {"first_entry_matches", Build({{100, 0, 0, 0xA, Pattern(100)}, {100, 0, 0, 0xB, Pattern(4)}}), 0xA, 0},
        {"second_entry_after_100_bytes", Build({{100, 0, 0, 0xA, Pattern(100)}, {100, 0, 0, 0xB, Pattern(4)}}), 0xB,
         128},
        {"first_of_two_matches_wins", Build({{1, 0, 0, 0xA, Pattern(3)}, {2, 0, 0, 0xA, Pattern(3)}}), 0xA, 0},
        {"no_entry_for_the_id", Build({{1, 0, 0, 0xA, Pattern(10)}}), 0xC, -1},
        {"empty_file", {}, 0xA, -1},
        {"header_cut_short", std::vector<uint8_t>(headerA.begin(), headerA.begin() + 20), 0xA, -1},
        {"second_header_cut_short",
         Concat({Build({{1, 0, 0, 0xA, Pattern(10)}}), std::vector<uint8_t>(headerB.begin(), headerB.begin() + 27)}),
         0xB, -1},
        // 28 + Size wraps to 0 in 32 bits: the search would stand still.
        {"size_that_would_not_move", Concat({HeaderBytes(1, 0, 0, 0xFFFFFFE4u, 0xA), headerB, Pattern(4)}), 0xB, -1},
        // 28 + Size wraps to -20 in 32 bits: the search would go backwards.
        {"size_that_would_move_back", Concat({Pattern(20), HeaderBytes(1, 0, 0, 0xFFFFFFD0u, 0xA), headerB}), 0xB, -1},
        // The first entry claims more than the file holds; a header-like run
        // behind it is image data, not an entry.
        {"size_past_the_end", Concat({HeaderBytes(1, 0, 0, 1000, 0xA), headerB, Pattern(4)}), 0xB, -1},
        // A match whose image is cut short is still the entry of that id.
        {"matching_entry_with_short_image", Concat({HeaderBytes(1, 0, 0, 1000, 0xA), Pattern(10)}), 0xA, 0},
    };
}

class FindPackageEntryTable : public ::testing::TestWithParam<SearchCase> {};

// Each case writes its bytes to a fresh temporary directory, because the search takes a path and
// not a buffer.
TEST_P(FindPackageEntryTable, FindsTheFirstMatchOrEndsWithMinusOne)
{
    testpkg::TempDir dir;
    const std::string path = dir.Write("package.dat", GetParam().file);
    EXPECT_EQ(FindPackageEntry(path, GetParam().id), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Packages, FindPackageEntryTable, ::testing::ValuesIn(SearchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FindPackageEntry, PathsThatAreNoPackageGiveMinusOne)
{
    testpkg::TempDir dir;
    EXPECT_EQ(FindPackageEntry((dir.Path() / "missing.dat").string(), 0xA), -1);
    // Kept apart from the missing file because on some platforms a directory can be opened and
    // only reading from it fails.
    EXPECT_EQ(FindPackageEntry(dir.Path().string(), 0xA), -1); // a directory
    EXPECT_EQ(FindPackageEntry("", 0xA), -1);
}

// Not in the browser build: under node it reaches the disk through
// emscripten's file layer, which loses positions past 2 GiB; in the page a
// package is held in memory, where no file of 2 GiB fits.
#ifndef __EMSCRIPTEN__
TEST(FindPackageEntry, WalksPackagesLargerThan2GiB)
{
    testpkg::TempDir dir;
    const std::string path = (dir.Path() / "large.dat").string();
    // Yields the offset of the second entry, or nothing when the file could not be made; the test
    // is then skipped, not failed.
    const std::optional<int64_t> written = testpkg::WriteLargeSparsePackage(path);
    if (!written)
        GTEST_SKIP() << "no sparse file of 2.25 GiB on this file system";
    const int64_t secondOffset = *written;
    EXPECT_EQ(FindPackageEntry(path, 0xB), secondOffset);
    FirmwareEntryHeader header;
    // Reads the header back at the offset found, so seeking that far is checked in ReadEntryHeader
    // too. It is an ASSERT because the Id below means nothing if the read failed.
    ASSERT_TRUE(ReadEntryHeader(path, secondOffset, &header));
    EXPECT_EQ(header.Id, 0xBu);
}
#endif

// ---- OfferUpdate ----

class OfferTest : public ::testing::Test {
protected:
    // The common start is a memory-protocol controller at version 1.30 with product id 0x1234. The
    // read timeout of 200 differs from the 10 a confirmed offer sets, so a test can tell whether
    // the offer touched it.
    void SetUp() override
    {
        dlg.m_Session.bMemoryProtocol = 1;
        dlg.m_Session.dwDeviceVersion = 130;
        dlg.m_DeviceInfo.ProductId = 0x1234;
        dlg.m_Hid.SetReadTimeout(200);
    }

    // Writes the entries as a package, scripts the file dialog and the answer to the confirmation,
    // and returns OfferUpdate's result: 1 when confirmed, 0 when declined or refused.
    int Offer(const std::vector<Entry>& entries, MessageAnswer answer = MessageAnswer::Ok)
    {
        // A confirmed offer keeps its package open for the transfer, which
        // closes it when it ends: so does each offer here before the next
        // one writes the file again (Windows keeps others from writing a
        // file open for an update).
        dlg.m_UpdateJob.PackageFile.Close();
        path = dir.Write("update.dat", entries);
        view.QueueFile(path);
        view.QueueAnswer(answer);
        return dlg.OfferUpdate();
    }

    // Switches the fixture to the packet protocol. ProductId keeps its value from SetUp, so a test
    // that needs another one must set it itself.
    void UsePacketController(uint16_t productCode, uint8_t hardwareRevision)
    {
        dlg.m_Session.bMemoryProtocol = 0;
        dlg.m_DeviceInfo.ProductCode = productCode;
        dlg.m_DeviceInfo.HardwareRevision = hardwareRevision;
    }

    // The order of these members matters: backend is built from clock, and dlg from view, backend
    // and clock, so each must be declared after what its constructor is given.
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    CUpdateDlg dlg{view, backend, clock};
    testpkg::TempDir dir;
    std::string path;
};

TEST_F(OfferTest, ConfirmedOfferFillsTheJobAndShortensTheReadTimeout)
{
    ASSERT_EQ(1, Offer({{999, 0, 0x1000, 0xAAAA, Pattern(40)}, {137, 2, 0x08014000, 0x1234, Pattern(100)}}));

    const auto dialogs = view.FileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].first, LoadLocalText(TextId::FileType) + "(*.dat)|*.dat||");
    EXPECT_EQ(dialogs[0].second, std::filesystem::current_path().string());

    const ImageJob& main = dlg.m_UpdateJob.MainImage;
    EXPECT_EQ(dlg.m_UpdateJob.PackagePath, path);
    // The entry for 0xAAAA comes first and takes 28 + 40 = 68 bytes.
    EXPECT_EQ(main.EntryOffset, 68);
    EXPECT_EQ(main.Size, 100u);
    EXPECT_EQ(main.Address, 0x08014000u);
    EXPECT_EQ(main.BytesSent, 0u);
    EXPECT_EQ(main.Version, 0x00020089u); // beta in the high half
    EXPECT_EQ(dlg.m_Hid.m_ReadTimeout.load(), 10u);

    const auto messages = view.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].buttons, MessageButtons::OkCancel);
    EXPECT_EQ(messages[0].caption, LoadLocalText(TextId::Caption));
}

// Spells the sentence out literally, while the format test below builds its expectation from
// LoadLocalText and so would not notice a changed wording.
TEST_F(OfferTest, EnglishConfirmationText)
{
    ASSERT_EQ(1, Offer({{137, 0, 0, 0x1234, Pattern(8)}}));
    ASSERT_EQ(view.Messages().size(), 1u);
    EXPECT_EQ(view.Messages()[0].text, "New firmware 1.37 and current is 1.30\n");
}

struct TextCase {
    uint16_t version;
    uint16_t beta;
    uint32_t deviceWord;
    // "%s" stands for the localized label of the current version. The device word splits as in the
    // header: 0x00030082 has 0x82 = 130 in the low half, shown as 1.30, and 3 in the high half,
    // shown as beta3. A beta of 0 is not shown, and hundredths keep two digits, so 5 gives 0.05.
    const char* expectedTail; // what follows the label of the package version
};

TEST_F(OfferTest, ConfirmationTextFormats)
{
    const std::string now = LoadLocalText(TextId::CurrentVersion);
    const TextCase cases[] = {
        {137, 0, 130, " 1.37 %s 1.30\n"},
        {137, 0, 0x00030082, " 1.37 %s 1.30 beta3\n"},
        {137, 4, 130, " 1.37 beta4 %s 1.30\n"},
        {137, 4, 0x00030082, " 1.37 beta4 %s 1.30 beta3\n"},
        {5, 0, 0, " 0.05 %s 0.00\n"},
        // A controller whose version is unknown shows no current version, not
        // its placeholder as a number ("231.30 beta23130", "655.35 beta65535").
        {100, 0, VERSION_BLANK, " 1.00\n"},
        {100, 0, VERSION_PENDING, " 1.00\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.expectedTail);
        // Without this the messages of earlier cases would still be counted, and index 0 would be
        // the first case's text.
        view.ClearHistory();
        dlg.m_Session.dwDeviceVersion = c.deviceWord;
        ASSERT_EQ(1, Offer({{c.version, c.beta, 0, 0x1234, Pattern(8)}}));
        ASSERT_EQ(view.Messages().size(), 1u);
        std::string expected = LoadLocalText(TextId::NewFirmware) + c.expectedTail;
        // The cases with an unknown device version have no placeholder, so their text is compared
        // as it stands.
        if (const size_t at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, now);
        EXPECT_EQ(view.Messages()[0].text, expected);
    }
}

TEST_F(OfferTest, CancelLogsAndKeepsTheReadTimeout)
{
    DebugCapture capture;
    EXPECT_EQ(0, Offer({{137, 0, 0, 0x1234, Pattern(8)}}, MessageAnswer::Cancel));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"MessageBox == IDCANCEL\n"});
    EXPECT_EQ(dlg.m_Hid.m_ReadTimeout.load(), 200u);
    EXPECT_EQ(dlg.m_Session.lastOffer, OfferEnd::Declined);
}

// All four refusals look alike from outside: result 0, no message, no log line and an unchanged
// timeout. Only lastOffer tells them apart. In the last case the header claims 100 image bytes
// while the file holds 8.
TEST_F(OfferTest, SilentRefusals)
{
    struct Refusal {
        const char* name;
        std::vector<Entry> entries;
        OfferEnd why; // what the front ends are told
    };
    const Refusal refusals[] = {
        {"no entry for the controller", {{137, 0, 0, 0x9999, Pattern(8)}}, OfferEnd::NoEntry},
        {"empty package", {}, OfferEnd::NoEntry},
        {"empty image", {{137, 0, 0, 0x1234, {}}}, OfferEnd::EmptyImage},
        {"image past the end", {{137, 0, 0, 0x1234, Pattern(8), 100u}}, OfferEnd::ImageUnreadable},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        DebugCapture capture;
        view.ClearHistory();
        EXPECT_EQ(0, Offer(refusal.entries));
        EXPECT_TRUE(view.Messages().empty());
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(dlg.m_UpdateJob.PackagePath, path); // set as soon as the dialog was confirmed
        EXPECT_EQ(dlg.m_Hid.m_ReadTimeout.load(), 200u);
        EXPECT_EQ(dlg.m_Session.lastOffer, refusal.why);
    }
}

// No file is queued in the view, which stands for a dismissed dialog; the path of an earlier offer
// must then survive.
TEST_F(OfferTest, DismissedFileDialogEndsTheOffer)
{
    dlg.m_UpdateJob.PackagePath = "earlier.dat";
    EXPECT_EQ(0, dlg.OfferUpdate());
    EXPECT_EQ(view.FileDialogs().size(), 1u);
    EXPECT_TRUE(view.Messages().empty());
    EXPECT_EQ(dlg.m_UpdateJob.PackagePath, "earlier.dat");
    EXPECT_EQ(dlg.m_Session.lastOffer, OfferEnd::NoFileChosen);
}

// This product needs an entry for each of its two images, found by id in whichever order the
// package holds them.
TEST_F(OfferTest, SecondImageForProduct6009)
{
    dlg.m_DeviceInfo.ProductId = PRODUCT_ID_WITH_SECOND_IMAGE;
    const Entry main{200, 0, 0x01018000, PRODUCT_ID_WITH_SECOND_IMAGE, Pattern(1000)};

    EXPECT_EQ(0, Offer({main})) << "no second image in the package";
    EXPECT_TRUE(view.Messages().empty());
    EXPECT_EQ(dlg.m_Session.lastOffer, OfferEnd::NoSecondImage);

    ASSERT_EQ(1, Offer({{1, 0, 0x5555, SECOND_IMAGE_ID, Pattern(500)}, main}));
    // A reference into the dialog's job, so the checks further down see what the later offers
    // store there.
    const ImageJob& second = dlg.m_UpdateJob.SecondImage;
    EXPECT_EQ(second.EntryOffset, 0);
    EXPECT_EQ(second.Size, 500u);
    EXPECT_EQ(second.Address, 0x5555u);
    EXPECT_EQ(second.BytesSent, 0u);
    // The second image's entry comes first here and takes 28 + 500 = 528 bytes; in the next offer
    // the main entry comes first and takes 28 + 1000 = 1028.
    EXPECT_EQ(dlg.m_UpdateJob.MainImage.EntryOffset, 528);

    // An empty second image is accepted (its stage erases with size 0 and
    // writes nothing); it replaces the 500 bytes of the offer before.
    view.ClearHistory();
    ASSERT_EQ(1, Offer({main, {1, 0, 0x6666, SECOND_IMAGE_ID, {}}}));
    EXPECT_EQ(view.Messages().size(), 1u); // the confirmation
    EXPECT_EQ(dlg.m_Session.lastOffer, OfferEnd::Confirmed);
    EXPECT_EQ(second.EntryOffset, 1028);
    EXPECT_EQ(second.Size, 0u);
    EXPECT_EQ(second.Address, 0x6666u);

    // Both images empty: nothing to write, nothing offered (silently).
    view.ClearHistory();
    EXPECT_EQ(0, Offer({{200, 0, 0x01018000, PRODUCT_ID_WITH_SECOND_IMAGE, {}}, {1, 0, 0x6666, SECOND_IMAGE_ID, {}}}));
    EXPECT_TRUE(view.Messages().empty());
    EXPECT_EQ(dlg.m_Session.lastOffer, OfferEnd::EmptyImage);
}

TEST_F(OfferTest, OtherProductsIgnoreASecondImageEntry)
{
    dlg.m_UpdateJob.SecondImage.Size = 77; // from an earlier offer: kept as it was
    // Had the offer taken up the second entry, the size would now be 20 instead of 77.
    ASSERT_EQ(1, Offer({{1, 0, 0, 0x1234, Pattern(10)}, {1, 0, 0, SECOND_IMAGE_ID, Pattern(20)}}));
    EXPECT_EQ(dlg.m_UpdateJob.SecondImage.Size, 77u);
}

struct MinimumCase {
    uint8_t hardwareRevision;
    uint16_t version;
    uint16_t beta;
    bool accepted;
};
// The revision is cast to int because a uint8_t would be streamed as a character.
void PrintTo(const MinimumCase& c, std::ostream* os)
{
    *os << "revision " << int(c.hardwareRevision) << ", " << c.version << " beta " << c.beta;
}

// OfferTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class MinimumVersionTable : public OfferTest, public ::testing::WithParamInterface<MinimumCase> {};

// Revisions 0 and 1 need at least 1.37 and revision 2 at least 5.02, while the cases for revisions
// 3 and 255 pass with any version given. A beta of the minimum itself counts as older: 137 beta 1
// is refused, but 138 beta 3 passes.
TEST_P(MinimumVersionTable, PacketProduct0105)
{
    const MinimumCase& c = GetParam();
    UsePacketController(0x0105, c.hardwareRevision);
    EXPECT_EQ(c.accepted ? 1 : 0, Offer({{c.version, c.beta, 0, 0x0105, Pattern(10)}}));
    EXPECT_EQ(view.Messages().size(), c.accepted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, MinimumVersionTable,
                         ::testing::Values(MinimumCase{1, 137, 0, true}, MinimumCase{1, 137, 1, false},
                                           MinimumCase{1, 136, 0, false}, MinimumCase{1, 138, 3, true},
                                           MinimumCase{0, 136, 9, false}, MinimumCase{0, 137, 0, true},
                                           MinimumCase{2, 502, 0, true}, MinimumCase{2, 501, 0, false},
                                           MinimumCase{2, 502, 2, false}, MinimumCase{2, 503, 1, true},
                                           MinimumCase{3, 1, 0, true}, MinimumCase{255, 0, 7, true}));

TEST_F(OfferTest, MinimumAppliesOnlyToPacketProduct0105)
{
    // Same old package: refused only for the packet controller with code 0x0105.
    UsePacketController(0x0106, 1);
    // Version 100 is below the 137 that revision 1 demands under code 0x0105, so acceptance here
    // is due to the other code alone.
    EXPECT_EQ(1, Offer({{100, 0, 0, 0x0106, Pattern(10)}}));

    // Now the code is 0x0105 and the revision still 1, but the protocol differs. ProductId is set
    // as well because the memory protocol searches the package by it.
    dlg.m_Session.bMemoryProtocol = 1;
    dlg.m_DeviceInfo.ProductCode = 0x0105;
    dlg.m_DeviceInfo.ProductId = 0x0105;
    EXPECT_EQ(1, Offer({{100, 0, 0, 0x0105, Pattern(10)}}));
}

TEST_F(OfferTest, PacketControllerSearchesByItsProductCode)
{
    UsePacketController(0x0201, 5);
    dlg.m_DeviceInfo.ProductId = 0x0042; // not a packet controller's key
    ASSERT_EQ(1, Offer({{1, 0, 0, 0x0042, Pattern(4)}, {2, 0, 0, 0x0201, Pattern(4)}}));
    // The entry matching ProductId lies at 0 and takes 28 + 4 = 32 bytes, so an offset of 32
    // proves that the product code was the key.
    EXPECT_EQ(dlg.m_UpdateJob.MainImage.EntryOffset, 32);
}

} // namespace
