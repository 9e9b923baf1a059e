// A memory-protocol acknowledgement names the command, not the piece: once an
// answer has come after the host stopped waiting for it, the next piece may be
// counted as written on the strength of that stale answer. These tests run
// whole updates (window logic, simulated controller, scripted view, virtual
// time) in which answers come late and pieces are lost, and check that the
// tool finds such a piece by reading the image back and writes it again, and
// never reports success, nor writes the new version word, over an image that
// differs from the package's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using Request = sim::MemoryController::Request;

constexpr uint32_t kOtherBase = MEMORY_MAP_OTHER_IMAGE_BASE;
constexpr uint32_t kOtherSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
constexpr uint32_t kOldVersion = 130;
constexpr uint32_t kNewVersion = 0x00020089; // 1.37 beta 2
// Beyond the 20 reads of 10 ms a write waits: the host has sent the piece
// again before this answer comes.
constexpr uint32_t kBeyondTheWaitMs = 250;

// One controller, one window, one package: an update from the click to the
// window being ready again.
class Rig {
public:
    Rig(uint32_t productId, std::vector<uint8_t> mainImage, std::vector<uint8_t> secondImage = {})
        : main(std::move(mainImage)), second(std::move(secondImage))
    {
        controller->SetProductId(productId);
        controller->PokeWord(kOtherSlot, kOldVersion);
        backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        dlg.OnInitDialog();
        std::vector<testpkg::Entry> entries{{137, 2, kOtherBase, productId, main}};
        if (!second.empty())
            entries.push_back({1, 0, 0, SECOND_IMAGE_ID, second});
        package = dir.Write("update.dat", entries);
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
    }

    void RunUpdate()
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }

    std::vector<Request> UpdateRequests() const
    {
        const auto all = controller->Requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(requestsBefore), all.end()};
    }
    std::vector<Request> UpdateRequestsOf(uint16_t command) const
    {
        return controller->RequestsOf(command, requestsBefore);
    }
    // The faults set on the controller that never acted ("" when all did):
    // a case whose fault never fired checks nothing of that fault.
    std::string UnfiredFaults() const
    {
        std::string unfired;
        for (const auto& f : controller->UnfiredFaults())
            unfired += StringPrintf(" command %u #%d kind %d;", static_cast<unsigned>(f.command), f.nth,
                                    static_cast<int>(f.kind));
        return unfired;
    }
    bool Shown(const std::string& text) const { return view.Shown(text); }
    bool ShowedSuccess() const { return Shown("\n " + LoadLocalText(TextId::UpdateDone) + " \n"); }
    bool ShowedFailure() const { return Shown(LoadLocalText(TextId::UpdateFailed) + "\n"); }
    bool ImagesLanded() const
    {
        return controller->Memory(kOtherBase, static_cast<uint32_t>(main.size())) == main &&
               (second.empty() ||
                controller->Memory(SECOND_IMAGE_ADDRESS, static_cast<uint32_t>(second.size())) == second);
    }

    const std::vector<uint8_t> main;
    const std::vector<uint8_t> second;
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    testpkg::TempDir dir;
    DebugCapture capture;
    CUpdateDlg dlg{view, backend, clock};
    std::string package;
    size_t requestsBefore = 0;
};

// The failure a hole must end in: the text 7 box, no success, no done label,
// no version word, and the window ready for another try.
void ExpectFailureOverAHole(const Rig& rig)
{
    ASSERT_FALSE(rig.ImagesLanded()) << "the faults were meant to leave a piece unwritten";
    EXPECT_FALSE(rig.ShowedSuccess());
    EXPECT_TRUE(rig.ShowedFailure());
    EXPECT_FALSE(rig.view.DoneShown());
    EXPECT_TRUE(rig.UpdateRequestsOf(CMD_WRITE_DATA).empty());
    EXPECT_EQ(rig.controller->Word(kOtherSlot), kOldVersion);
    EXPECT_EQ(rig.dlg.m_Session.bStop.load(), 1);
    EXPECT_FALSE(rig.dlg.IsUpdateRunning());
    EXPECT_TRUE(rig.view.ButtonEnabled());
}

struct HoleCase {
    const char* name;
    uint32_t productId;
    uint32_t mainSize;
    // Occurrences among the CMD_WRITE_IMAGE requests of the update.
    int lateWrite;
    uint32_t lateMs;
    int lostWrite;
    uint32_t holeOffset; // of the piece the stale answer counted
};
void PrintTo(const HoleCase& c, std::ostream* os)
{
    *os << c.name;
}

// The writes that follow a read of their own piece: those that fill a hole
// the read-back found.
std::vector<Request> WritesAfterTheirRead(const Rig& rig)
{
    std::vector<Request> writes;
    const Request* last = nullptr;
    for (const Request& r : rig.UpdateRequests()) {
        const bool afterRead = last && last->command == CMD_READ_MEMORY;
        if (r.command == CMD_WRITE_IMAGE && afterRead && last->address == r.address)
            writes.push_back(r);
        if (r.command == CMD_READ_MEMORY || r.command == CMD_WRITE_IMAGE)
            last = &r;
    }
    return writes;
}

// The hole is found by reading the image back, and filled: the one missing
// piece is written again, then the version word, and the update succeeds
// with the whole image.
void ExpectHoleFilled(const Rig& rig, uint32_t holeAddress)
{
    EXPECT_TRUE(rig.ShowedSuccess());
    EXPECT_FALSE(rig.ShowedFailure());
    EXPECT_TRUE(rig.ImagesLanded());
    EXPECT_EQ(rig.controller->Word(kOtherSlot), kNewVersion);
    const auto rewrites = WritesAfterTheirRead(rig);
    ASSERT_EQ(rewrites.size(), 1u);
    EXPECT_EQ(rewrites[0].address, holeAddress);
    EXPECT_TRUE(rewrites[0].accepted);
}

class LateAnswerThenLostPiece : public ::testing::TestWithParam<HoleCase> {};

TEST_P(LateAnswerThenLostPiece, TheHoleIsFoundAndWrittenAgain)
{
    const HoleCase& c = GetParam();
    Rig rig(c.productId, testpkg::Pattern(c.mainSize, 3));
    rig.controller->AnswerLate(CMD_WRITE_IMAGE, c.lateWrite, c.lateMs);
    rig.controller->LoseRequest(CMD_WRITE_IMAGE, c.lostWrite);
    rig.RunUpdate();
    EXPECT_EQ(rig.UnfiredFaults(), "");
    ExpectHoleFilled(rig, kOtherBase + c.holeOffset);
}

// The piece is written again up to 10 times; when none of them lands the hole
// stays, and the update must end in failure without the version word.
TEST_P(LateAnswerThenLostPiece, AHoleThatCannotBeFilledEndsInFailure)
{
    const HoleCase& c = GetParam();
    Rig rig(c.productId, testpkg::Pattern(c.mainSize, 3));
    rig.controller->AnswerLate(CMD_WRITE_IMAGE, c.lateWrite, c.lateMs);
    rig.controller->LoseRequest(CMD_WRITE_IMAGE, c.lostWrite);
    // The transfer sends each piece once and the late one twice.
    const int transferWrites = static_cast<int>((c.mainSize + 45) / 46) + 1;
    for (int k = 1; k <= 10; ++k)
        rig.controller->LoseRequest(CMD_WRITE_IMAGE, transferWrites + k);
    rig.RunUpdate();
    EXPECT_EQ(rig.UnfiredFaults(), "");
    const auto writes = rig.UpdateRequestsOf(CMD_WRITE_IMAGE);
    ASSERT_EQ(writes.size(), static_cast<size_t>(transferWrites + 10));
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(writes[static_cast<size_t>(transferWrites + k - 1)].address, kOtherBase + c.holeOffset);
    ExpectFailureOverAHole(rig);
}

// Pieces of 46 bytes; the late piece is sent again as the next write request.
INSTANTIATE_TEST_SUITE_P(Pieces, LateAnswerThenLostPiece,
                         ::testing::Values(
                             // Piece 1 late, piece 2 lost on its way: the stale answer counts piece 2.
                             HoleCase{"next_piece_lost", 0x1234, 184, 1, kBeyondTheWaitMs, 3, 46},
                             HoleCase{"a_later_piece_lost", 0x1234, 184, 1, kBeyondTheWaitMs, 5, 138},
                             HoleCase{"last_piece_lost", 0x1234, 150, 2, kBeyondTheWaitMs, 5, 138}),
                         [](const auto& info) { return std::string(info.param.name); });

// The main image's piece 2 is sent again; its first answer comes so late that
// it outlives the second image's erase and lands while the host waits for the
// second image's first piece, which was lost on its way. The second image
// itself needed no second send, yet it has a hole.
TEST(MemoryReadBack, LateAnswerFromTheMainImageCountsALostPieceOfTheSecond)
{
    const auto mainImage = testpkg::Pattern(150, 3);
    const auto secondImage = testpkg::Pattern(92, 5);
    // When the second image's first piece goes out, with the late answer kept
    // out of the way (everything before that moment runs the same).
    uint64_t lateSentAt = 0;
    uint64_t secondStartsAt = 0;
    {
        Rig probe(PRODUCT_ID_WITH_SECOND_IMAGE, mainImage, secondImage);
        probe.controller->AnswerLate(CMD_WRITE_IMAGE, 2, 3600 * 1000);
        probe.RunUpdate();
        EXPECT_EQ(probe.UnfiredFaults(), "");
        const auto writes = probe.UpdateRequestsOf(CMD_WRITE_IMAGE);
        const auto second = std::find_if(writes.begin(), writes.end(),
                                         [](const Request& r) { return r.address == SECOND_IMAGE_ADDRESS; });
        ASSERT_NE(second, writes.end());
        lateSentAt = writes[1].timeMs;
        secondStartsAt = second->timeMs;
        ASSERT_GT(secondStartsAt, lateSentAt + 1000);
    }

    Rig rig(PRODUCT_ID_WITH_SECOND_IMAGE, mainImage, secondImage);
    // Main: pieces 1..4 and piece 2 again are sends 1..5; send 6 is the second image's first piece.
    rig.controller->AnswerLate(CMD_WRITE_IMAGE, 2, static_cast<uint32_t>(secondStartsAt - lateSentAt + 100));
    rig.controller->LoseRequest(CMD_WRITE_IMAGE, 6);
    rig.RunUpdate();
    EXPECT_EQ(rig.UnfiredFaults(), "");
    // The lost piece was not sent again in the transfer (5 + 2 writes): only
    // reading the second image back finds it missing.
    EXPECT_EQ(rig.UpdateRequestsOf(CMD_WRITE_IMAGE).size(), 5u + 2u + 1u);
    ExpectHoleFilled(rig, SECOND_IMAGE_ADDRESS);
}

// Whether the controller repeats the request in its answers, which lets the
// host tell which read an answer belongs to; the guard must hold either way.
const struct Naming {
    const char* name;
    bool repeatsRequest;
} kNamings[] = {{"answers name their read", true}, {"answers do not name their read", false}};

TEST(MemoryReadBack, LateAnswerWithNothingLostIsReadBackAndSucceeds)
{
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.name);
        Rig rig(0x1234, testpkg::Pattern(150, 3));
        rig.controller->SetRepeatsRequest(naming.repeatsRequest);
        rig.controller->AnswerLate(CMD_WRITE_IMAGE, 2, kBeyondTheWaitMs);
        rig.RunUpdate();
        EXPECT_EQ(rig.UnfiredFaults(), "");

        EXPECT_TRUE(rig.ShowedSuccess());
        EXPECT_FALSE(rig.ShowedFailure());
        EXPECT_EQ(rig.controller->Memory(kOtherBase, 150), rig.main);
        EXPECT_EQ(rig.controller->Word(kOtherSlot), kNewVersion);
        EXPECT_TRUE(rig.view.DoneShown());

        // The whole image was read back from the write base in reads of at most
        // 46 bytes, all of them before the version word went out.
        std::vector<bool> covered(150, false);
        bool versionWritten = false;
        for (const Request& r : rig.UpdateRequests()) {
            if (r.command == CMD_WRITE_DATA)
                versionWritten = true;
            if (r.command != CMD_READ_MEMORY)
                continue;
            EXPECT_FALSE(versionWritten) << "a read after the version word";
            EXPECT_LE(r.regionSize, MEMORY_MAX_DATA);
            ASSERT_GE(r.address, kOtherBase);
            ASSERT_LE(r.address + r.regionSize, kOtherBase + 150);
            std::fill_n(covered.begin() + (r.address - kOtherBase), r.regionSize, true);
        }
        EXPECT_TRUE(versionWritten);
        EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](bool b) { return b; }));
    }
}

// While no read has gone astray each piece is read once: the image is read
// back in as many requests as it was written in, on a channel that is never
// emptied by waiting (the late write answer that made the read-back needed is
// passed over as the answer to another command), whether or not the answers
// name their read.
TEST(MemoryReadBack, EachPieceIsReadOnceWhileNoReadGoesAstray)
{
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.name);
        Rig rig(0x1234, testpkg::Pattern(460, 3));
        rig.controller->SetRepeatsRequest(naming.repeatsRequest);
        rig.controller->AnswerLate(CMD_WRITE_IMAGE, 1, kBeyondTheWaitMs);
        rig.RunUpdate();
        EXPECT_EQ(rig.UnfiredFaults(), "");
        ASSERT_TRUE(rig.ShowedSuccess());
        const auto reads = rig.UpdateRequestsOf(CMD_READ_MEMORY);
        ASSERT_EQ(reads.size(), 10u);
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].address, kOtherBase + 46 * i);
            EXPECT_EQ(reads[i].dataLength, 46);
        }
        // From the last piece's acknowledgement to the version slot's erase: ten
        // reads of one round trip each, and no read that waits its 10 ms out.
        const auto writes = rig.UpdateRequestsOf(CMD_WRITE_IMAGE);
        const auto erases = rig.UpdateRequestsOf(CMD_ERASE);
        ASSERT_EQ(erases.size(), 2u);
        EXPECT_LT(erases[1].timeMs - writes.back().timeMs, 10u);
    }
}

using Kind = sim::MemoryController::FaultKind;

// A fault on a read request, `after` reads after the first disturbed one.
struct ReadFault {
    int after;
    Kind kind;
    uint32_t delayMs;
};

// Where faults on reads can fall. Reads are numbered among the controller's
// read requests (the start-up version query is read 1), and a fault set on a
// read that never comes tests nothing. So the reads are counted first: the
// first fault of a case goes on a read of the run without read faults, and
// each later one on a read of the run with only the faults before it (that
// run and the case's are the same up to that read).
class ReadFaultPlanner {
public:
    // setUp: the rig's faults on writes and its naming of reads.
    ReadFaultPlanner(std::vector<uint8_t> image, std::function<void(Rig&)> setUp)
        : m_Image(std::move(image)), m_SetUp(std::move(setUp))
    {
    }

    std::unique_ptr<Rig> Run(int first, const std::vector<ReadFault>& faults) const
    {
        auto rig = std::make_unique<Rig>(0x1234, m_Image);
        m_SetUp(*rig);
        for (const ReadFault& f : faults)
            rig->controller->AddFault({CMD_READ_MEMORY, first + f.after, f.kind, f.delayMs});
        rig->RunUpdate();
        return rig;
    }

    // The reads of the run without read faults: the last read a first fault can go on.
    int UndisturbedReads() { return Reads(0, {}); }

    // Whether every fault of pattern (in the order of `after`), set from read
    // first on, meets its read.
    bool EveryFaultActs(int first, const std::vector<ReadFault>& pattern)
    {
        for (size_t k = 0; k < pattern.size(); ++k) {
            if (first + pattern[k].after > Reads(first, {pattern.begin(), pattern.begin() + static_cast<long>(k)}))
                return false;
        }
        return true;
    }

private:
    int Reads(int first, const std::vector<ReadFault>& faults)
    {
        std::string key = faults.empty() ? "-" : std::to_string(first);
        for (const ReadFault& f : faults)
            key += StringPrintf(" +%d/%d/%u", f.after, static_cast<int>(f.kind), f.delayMs);
        const auto known = m_Reads.find(key);
        if (known != m_Reads.end())
            return known->second;
        const auto rig = Run(first, faults);
        EXPECT_EQ(rig->UnfiredFaults(), "") << key;
        const int reads = static_cast<int>(rig->controller->RequestsOf(CMD_READ_MEMORY).size());
        m_Reads.emplace(key, reads);
        return reads;
    }

    const std::vector<uint8_t> m_Image;
    const std::function<void(Rig&)> m_SetUp;
    std::map<std::string, int> m_Reads;
};

// A read answered 25 ms late is sent again and taken from the second send;
// the late answer then comes after the channel was emptied for the next read
// and, that read's request being lost, is taken for it: a piece that landed
// looks wrong. It is read again before the update is given up: wherever the
// two faults fall among the reads, an image that landed is not failed.
TEST(MemoryReadBack, AStaleReadAnswerAloneDoesNotFailAnUpdateThatLanded)
{
    for (const Naming& naming : kNamings) {
        ReadFaultPlanner planner(testpkg::Pattern(184, 3), [&naming](Rig& rig) {
            rig.controller->SetRepeatsRequest(naming.repeatsRequest);
            rig.controller->AnswerLate(CMD_WRITE_IMAGE, 1, kBeyondTheWaitMs);
        });
        const int reads = planner.UndisturbedReads();
        ASSERT_GE(reads, 5) << naming.name << ": the version query and 4 pieces read back";
        for (int late = 2; late <= reads; ++late) {
            for (int gap = 1; gap <= 3; ++gap) {
                const std::vector<ReadFault> faults{{0, Kind::Late, 25}, {gap, Kind::Lose, 0}};
                if (!planner.EveryFaultActs(late, faults))
                    continue; // the lost read would come after the last read
                SCOPED_TRACE(testing::Message()
                             << naming.name << ": read " << late << " late, read " << late + gap << " lost");
                const auto rig = planner.Run(late, faults);
                EXPECT_EQ(rig->UnfiredFaults(), "");
                EXPECT_TRUE(rig->ShowedSuccess());
                EXPECT_EQ(rig->controller->Memory(kOtherBase, 184), rig->main);
                EXPECT_EQ(rig->controller->Word(kOtherSlot), kNewVersion);
            }
        }
    }
}

// The read-back itself can be answered late: an answer to an earlier read may
// be taken for the answer to a later one. Over an image whose pieces are all
// alike, such a stale answer looks exactly like the piece that is missing, so
// the comparison must not trust one answer alone: taken for the piece, it
// would leave the hole unfilled under a success. Whatever the read answers
// do, the hole is found and filled.
TEST(MemoryReadBack, StaleReadAnswersNeverHideAHole)
{
    std::vector<uint8_t> piece = testpkg::Pattern(46, 7);
    std::vector<uint8_t> image;
    for (int i = 0; i < 5; ++i)
        image.insert(image.end(), piece.begin(), piece.end());

    const ReadFault kinds[] = {
        {0, Kind::Late, 15}, {0, Kind::Late, 25}, {0, Kind::Late, kBeyondTheWaitMs},
        {0, Kind::Lose, 0},  {0, Kind::Drop, 0},
    };
    std::vector<std::vector<ReadFault>> patterns;
    // Any two disturbances a few reads apart.
    for (int gap = 1; gap <= 3; ++gap) {
        for (const ReadFault& a : kinds) {
            for (ReadFault b : kinds) {
                b.after = gap;
                patterns.push_back({a, b});
            }
        }
    }
    // Two answers late in a row make two stale answers wait at once; two lost
    // requests in a row later let both be taken, one by each read of a piece.
    // Two late answers add two reads to the update's 6 or 7: the last two
    // lost reads can come at most 7 reads after the first late one.
    for (int gap = 2; gap <= 7; ++gap)
        patterns.push_back({{0, Kind::Late, 25}, {1, Kind::Late, 25}, {gap, Kind::Lose, 0}, {gap + 1, Kind::Lose, 0}});

    for (const Naming& naming : kNamings) {
        // Piece 1 late, piece 4 of 5 lost: a hole at offset 138.
        ReadFaultPlanner planner(image, [&naming](Rig& rig) {
            rig.controller->SetRepeatsRequest(naming.repeatsRequest);
            rig.controller->AnswerLate(CMD_WRITE_IMAGE, 1, kBeyondTheWaitMs);
            rig.controller->LoseRequest(CMD_WRITE_IMAGE, 5);
        });
        const int reads = planner.UndisturbedReads();
        ASSERT_GE(reads, 7) << naming.name << ": the version query, 5 pieces, the hole read again";
        std::vector<int> placed(patterns.size(), 0);
        // Reads 2 on: the update's own.
        for (int first = 2; first <= reads; ++first) {
            for (size_t p = 0; p < patterns.size(); ++p) {
                const auto& pattern = patterns[p];
                if (!planner.EveryFaultActs(first, pattern))
                    continue;
                ++placed[p];
                testing::Message trace;
                trace << naming.name << ", from read " << first << ":";
                for (const ReadFault& f : pattern)
                    trace << " +" << f.after << " kind " << static_cast<int>(f.kind) << " " << f.delayMs << " ms";
                SCOPED_TRACE(trace);
                const auto rig = planner.Run(first, pattern);
                EXPECT_EQ(rig->UnfiredFaults(), "");
                // The hole can be filled, so it must be: found, written again
                // and read back before the version word.
                EXPECT_TRUE(rig->ShowedSuccess());
                EXPECT_TRUE(rig->ImagesLanded());
                EXPECT_EQ(rig->controller->Word(kOtherSlot), kNewVersion);
                EXPECT_EQ(WritesAfterTheirRead(*rig).size(), 1u);
            }
        }
        // Every pattern was put somewhere among the reads.
        for (size_t p = 0; p < patterns.size(); ++p)
            EXPECT_GT(placed[p], 0) << naming.name << ", pattern " << p;
    }
}

} // namespace
