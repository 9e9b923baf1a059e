// Memory-protocol frames, CRC and the exchange of each command with the
// simulated controller, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>

#include "app/update_dlg.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"

namespace {

using Kind = sim::MemoryController::FaultKind;
using Fault = sim::MemoryController::Fault;

// These are the values of the CRC-16 used by Modbus: start value 0xFFFF, reflected polynomial
// 0xA001, no final inversion. Empty input therefore returns the start value, which is also what a
// write without data carries in its CRC field. One zero byte runs through eight shifts, 0xDFFE,
// 0x6FFF, 0x97FE and so on, down to 0x40BF.
TEST(CalcCrc16, CheckValues)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CalcCrc16(check, sizeof check), 0x4B37);
    EXPECT_EQ(CalcCrc16(nullptr, 0), 0xFFFF);
    const uint8_t zero = 0;
    EXPECT_EQ(CalcCrc16(&zero, 1), 0x40BF);
}

// Gives every test a plugged in controller, an open channel to it and a virtual clock, so waits
// can be checked to the millisecond without real delay. Tests call the dialog's commands directly
// and then look at the requests the controller received.
class MemoryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The controller has to be plugged in before Probe can find it, and Open comes after
        // Probe. The start time is taken last, so Elapsed() covers only the commands of the test.
        path = backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        ASSERT_EQ(1, dlg.m_Hid.Probe());
        ASSERT_EQ(1, dlg.m_Hid.Open());
        start = clock.NowMs();
    }
    uint64_t Elapsed() const { return clock.NowMs() - start; }
    // Queues an acknowledgement that no request caused. Byte 0 and the status in bytes 2 and 3
    // stay 0, the tag is in byte 1, and the command goes into byte 4; byte 5, its high half, stays
    // 0.
    void InjectAck(uint16_t command)
    {
        sim::Payload ack{};
        ack[1] = MEMORY_FRAME_TAG;
        ack[4] = static_cast<uint8_t>(command);
        backend.InjectReport(path, ack);
    }

    VirtualClock clock{1000};
    sim::SimBackend backend{clock};
    ScriptedView view;
    // The dialog is built from the three members above it, so their order in the class matters.
    CUpdateDlg dlg{view, backend, clock};
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    std::string path;
    uint64_t start = 0;
};

// ---- frames ----

struct FrameCase {
    const char* name;
    std::function<void(CUpdateDlg&)> run;
    uint16_t command;
    uint32_t address;
    uint32_t regionSize;
    // The length field of the frame. For a read it tells how many bytes the answer should bring,
    // although the request itself carries none, so it can differ from data.size().
    uint16_t dataLength;
    uint16_t crc;
    std::vector<uint8_t> data;
};
// Found by gtest through the argument's namespace; a failing case is then printed by name instead
// of as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// Consecutive values make a shifted or cut copy visible, which a constant fill would hide.
std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

const std::vector<uint8_t> kFifty = Counting(50);

std::vector<FrameCase> FrameCases()
{
    // Two sizes travel in each frame. The region size is what the caller asked for, while the data
    // length is limited to 46, the room left in a 64-byte report behind the 18 bytes before the
    // data. A read of 60 therefore carries 60 and 46. Reads, erase and finish leave the CRC field
    // 0.
    return {
        {"read_4",
         [](CUpdateDlg& d) {
             uint8_t b[4];
             d.ReadDeviceMemory(b, 4, 0x01017040);
         },
         CMD_READ_MEMORY,
         0x01017040,
         4,
         4,
         0,
         {}},
        {"read_60_asks_60_carries_46",
         [](CUpdateDlg& d) {
             uint8_t b[64];
             d.ReadDeviceMemory(b, 60, 0x100);
         },
         CMD_READ_MEMORY,
         0x100,
         60,
         46,
         0,
         {}},
        {"product_id",
         [](CUpdateDlg& d) {
             uint8_t b[4];
             d.ReadProductId(b, 4);
         },
         CMD_READ_PRODUCT_ID,
         0,
         4,
         4,
         0,
         {}},
        {"erase", [](CUpdateDlg& d) { d.EraseDeviceMemory(0x08014000, 100); }, CMD_ERASE, 0x08014000, 100, 0, 0, {}},
        // 50 bytes: only the first 46 travel, and the CRC covers exactly those.
        {"write_image_clipped", [](CUpdateDlg& d) { d.WriteDeviceMemory(kFifty.data(), 0x40000000, 50, 500, true); },
         CMD_WRITE_IMAGE, 0x40000000, 500, 46, 0x7CED, Counting(46)},
        {"write_data_empty",
         [](CUpdateDlg& d) { d.WriteDeviceMemory(kFifty.data(), 0x20, 0, 4, false); },
         CMD_WRITE_DATA,
         0x20,
         4,
         0,
         0xFFFF,
         {}},
        {"finish", [](CUpdateDlg& d) { d.SendFinish(); }, CMD_FINISH, 0, 0, 0, 0, {}},
        {"finish_once", [](CUpdateDlg& d) { d.SendFinishOnce(); }, CMD_FINISH, 0, 0, 0, 0, {}},
    };
}

class FrameTable : public MemoryCommandsTest, public ::testing::WithParamInterface<FrameCase> {};

// Checks the first report only, because a command may send its request again. The fields lie
// little-endian in the frame, which starts one byte into the report, behind the report id.
TEST_P(FrameTable, FirstRequestCarriesExactlyItsFrame)
{
    const FrameCase& c = GetParam();
    // Bytes behind the handed frame keep what the report buffer held before.
    std::fill(std::begin(dlg.m_Hid.m_byOutputReport), std::end(dlg.m_Hid.m_byOutputReport), 0xEE);
    c.run(dlg);
    const auto reports = backend.WrittenReports(path);
    ASSERT_FALSE(reports.empty());
    const auto& r = reports[0];
    const uint8_t* f = r.data() + 1;
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(f[0], MEMORY_FRAME_TAG);
    EXPECT_EQ(LoadLe16(f + 1), c.command);
    EXPECT_EQ(LoadLe16(f + 3), 0);
    EXPECT_EQ(LoadLe16(f + 5), c.dataLength);
    EXPECT_EQ(LoadLe16(f + 7), c.crc);
    EXPECT_EQ(LoadLe32(f + 9), c.regionSize);
    EXPECT_EQ(LoadLe32(f + 13), c.address);
    const size_t handed = 17 + c.data.size();
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), f + 17));
    // A command hands over 17 header bytes plus its data and nothing more. The clipped write hands
    // over 17 + 46 = 63 bytes, so only frame byte 63 still shows the fill; an erase leaves bytes
    // 17 to 63 untouched.
    for (size_t i = handed; i < 64; ++i)
        ASSERT_EQ(f[i], 0xEE) << "frame byte " << i << " was handed to the channel";
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, FrameTable, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the acknowledgement test ----

TEST_F(MemoryCommandsTest, AcknowledgementNeedsADeliveredReportWithAllFourFieldsRight)
{
    struct Patch {
        size_t offset;
        uint8_t value;
    };
    const struct {
        const char* name;
        uint32_t readResult;
        std::vector<Patch> patches; // applied to a good acknowledgement of command 3
        uint16_t command;
        bool ack;
    } cases[] = {
        {"good", WAIT_OBJECT_0, {}, CMD_WRITE_IMAGE, true},
        {"good_finish", WAIT_OBJECT_0, {{4, CMD_FINISH}}, CMD_FINISH, true},
        {"good_read_product_id", WAIT_OBJECT_0, {{4, CMD_READ_PRODUCT_ID}}, CMD_READ_PRODUCT_ID, true},
        {"bytes_6_to_17_not_examined", WAIT_OBJECT_0, {{6, 0xFF}, {7, 0xFF}, {17, 0xFF}}, CMD_WRITE_IMAGE, true},
        {"read_timed_out", WAIT_TIMEOUT, {}, CMD_WRITE_IMAGE, false},
        {"read_abandoned", WAIT_ABANDONED, {}, CMD_WRITE_IMAGE, false},
        {"read_failed", WAIT_FAILED, {}, CMD_WRITE_IMAGE, false},
        {"read_result_1", 1, {}, CMD_WRITE_IMAGE, false},
        {"byte_0_is_1", WAIT_OBJECT_0, {{0, 1}}, CMD_WRITE_IMAGE, false},
        {"byte_0_is_0x80", WAIT_OBJECT_0, {{0, 0x80}}, CMD_WRITE_IMAGE, false},
        {"tag_0", WAIT_OBJECT_0, {{1, 0}}, CMD_WRITE_IMAGE, false},
        {"tag_4", WAIT_OBJECT_0, {{1, 4}}, CMD_WRITE_IMAGE, false},
        {"tag_0x85", WAIT_OBJECT_0, {{1, 0x85}}, CMD_WRITE_IMAGE, false},
        {"status_1", WAIT_OBJECT_0, {{2, 1}}, CMD_WRITE_IMAGE, false},
        {"status_0x0100", WAIT_OBJECT_0, {{3, 1}}, CMD_WRITE_IMAGE, false},
        {"command_2_where_3_was_sent", WAIT_OBJECT_0, {{4, CMD_WRITE_DATA}}, CMD_WRITE_IMAGE, false},
        {"command_3_where_2_was_sent", WAIT_OBJECT_0, {}, CMD_WRITE_DATA, false},
        {"command_high_byte_set", WAIT_OBJECT_0, {{5, 1}}, CMD_WRITE_IMAGE, false},
        {"sent_command_has_high_byte", WAIT_OBJECT_0, {}, 0x0103, false},
        {"command_0", WAIT_OBJECT_0, {{4, 0}}, CMD_WRITE_IMAGE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from garbage instead of zeros, so the good rows also prove that the rest of the
        // report is not looked at.
        std::fill(std::begin(dlg.m_Hid.m_byInputReport), std::end(dlg.m_Hid.m_byInputReport), 0xA5);
        dlg.m_Hid.m_byInputReport[0] = 0;
        dlg.m_Hid.m_byInputReport[1] = MEMORY_FRAME_TAG;
        StoreLe16(dlg.m_Hid.m_byInputReport + 2, 0);
        StoreLe16(dlg.m_Hid.m_byInputReport + 4, CMD_WRITE_IMAGE);
        for (const Patch& p : c.patches)
            dlg.m_Hid.m_byInputReport[p.offset] = p.value;
        EXPECT_EQ(dlg.IsMemoryAck(c.readResult, c.command), c.ack);
    }
}

// An answer names a read when it repeats the read's data length, region size
// and address in bytes 6 to 17; the answers of the simulated controller do.
TEST(MemoryResponse, AnswerNamesTheReadItRepeats)
{
    // The controller's answer to a read of 46 bytes at 0x01018000.
    uint8_t answer[64] = {0, MEMORY_FRAME_TAG, 0, 0, CMD_READ_MEMORY, 0};
    // Length at 6, CRC at 8, region size at 10 and address at 14: the same order as in the
    // request, one byte further on because of the report id.
    StoreLe16(answer + 6, 46);
    StoreLe16(answer + 8, 0);
    StoreLe32(answer + 10, 46);
    StoreLe32(answer + 14, 0x01018000);
    // Long reads are made of pieces, so the answer for one piece must not pass for the next:
    // 0x01018000 + 46 is 0x0101802E, which differs in the lowest byte only. The last row shows
    // that the comparison includes the top byte of the address.
    const struct {
        const char* name;
        uint32_t address;
        uint32_t length;
        bool named;
    } cases[] = {
        {"the read itself", 0x01018000, 46, true},
        {"the next piece", 0x01018000 + 46, 46, false},
        {"a shorter read at the same address", 0x01018000, 4, false},
        {"an address that differs in its top byte", 0x02018000, 46, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MemoryResponse::NamesRead(answer, c.address, c.length), c.named);
    }
    uint8_t silent[64] = {0, MEMORY_FRAME_TAG, 0, 0, CMD_READ_MEMORY, 0};
    EXPECT_FALSE(MemoryResponse::NamesRead(silent, 0x01018000, 46)) << "bytes 6 to 17 left 0";
    // Length and region size must both repeat the read.
    StoreLe32(answer + 10, 64);
    EXPECT_FALSE(MemoryResponse::NamesRead(answer, 0x01018000, 46));
}

// ---- read commands ----

TEST_F(MemoryCommandsTest, ReadNeverAnsweredIsSentSixTimesAndLeavesDestUntouched)
{
    controller->DropAllAnswers(CMD_READ_MEMORY);
    uint8_t dest[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(0, dlg.ReadDeviceMemory(dest, 4, 0x01017040));
    EXPECT_EQ(controller->RequestsOf(CMD_READ_MEMORY).size(), 6u);
    EXPECT_EQ(Elapsed(), 5u * 200);
    EXPECT_EQ(std::count(std::begin(dest), std::end(dest), 0xAB), 4);
}

// A read of 60 bytes succeeds but delivers only 46, so a caller that needs more has to ask again
// from the next address.
TEST_F(MemoryCommandsTest, ReadReturnsBytesFromOffset18AtMost46)
{
    std::vector<uint8_t> content(60);
    std::iota(content.begin(), content.end(), 0x40);
    controller->Poke(0x2000, content);
    uint8_t dest[64];
    std::memset(dest, 0xAB, sizeof dest);
    ASSERT_EQ(1, dlg.ReadDeviceMemory(dest, 60, 0x2000));
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 46, dest));
    // The controller holds 0x40 + 46 = 0x6E at this position, so the fill value proves that
    // nothing was copied past the 46 bytes.
    EXPECT_EQ(dest[46], 0xAB);

    controller->SetProductId(0x00036009);
    uint8_t id[4] = {};
    ASSERT_EQ(1, dlg.ReadProductId(id, 4));
    EXPECT_EQ(LoadLe32(id), 0x00036009u);
    // One request for each of the two reads: the clipped read did not go on to fetch the rest by
    // itself.
    EXPECT_EQ(controller->Requests().size(), 2u);
}

// A wrong report uses up one read attempt but does not trigger a new request; only a read that
// times out does. With the first answer spoiled this gives one free miss, one timeout of 200 ms
// and then the second request, which is answered properly.
TEST_F(MemoryCommandsTest, ReportThatIsNoAcknowledgementCostsAReadNotAResend)
{
    for (Kind kind : {Kind::BadStatus, Kind::WrongCommand}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto spoiled = std::make_shared<sim::MemoryController>();
        spoiled->AddFault({CMD_READ_PRODUCT_ID, 1, kind, 0});
        // The replacement controller needs a new path and a newly opened channel, and the clock
        // start is taken again so that the first round does not count.
        backend.Unplug(path);
        path = backend.Plug(MAKER_VENDOR_ID, 0x3208, spoiled);
        ASSERT_EQ(1, dlg.m_Hid.Probe());
        ASSERT_EQ(1, dlg.m_Hid.Open());
        start = clock.NowMs();

        uint8_t id[4];
        EXPECT_EQ(1, dlg.ReadProductId(id, 4));
        // Spoiled answer read, one read timed out, then the request went again.
        EXPECT_EQ(spoiled->RequestsOf(CMD_READ_PRODUCT_ID).size(), 2u);
        EXPECT_EQ(Elapsed(), 200u);
    }
}

// A leftover answer to another command must neither be taken as the result nor cause the request
// to be sent again; the next report read is the right one.
TEST_F(MemoryCommandsTest, LateAcknowledgementOfAnotherCommandIsAMiss)
{
    controller->PokeWord(0x300, 0x11223344);
    InjectAck(CMD_READ_PRODUCT_ID); // an earlier command's answer, still waiting
    uint8_t word[4] = {};
    ASSERT_EQ(1, dlg.ReadDeviceMemory(word, 4, 0x300));
    EXPECT_EQ(LoadLe32(word), 0x11223344u);
    EXPECT_EQ(controller->Requests().size(), 1u);

    InjectAck(CMD_WRITE_DATA);
    // The erase's own answer is dropped so that only the leftover one is there to read. If that
    // one were wrongly accepted, the result would be 1.
    controller->AddFault({CMD_ERASE, 1, Kind::Drop, 0});
    EXPECT_EQ(0, dlg.EraseDeviceMemory(0x300, 4));
}

// ---- erase, write, finish: counts and waits ----

struct WaitCase {
    const char* name;
    std::function<int(CUpdateDlg&)> run;
    uint16_t command;
    // Added to the controller before the command runs; without a value the controller answers
    // normally.
    std::optional<Fault> fault;
    int result;
    uint64_t elapsedMs; // at the 10 ms read timeout of an update
};
void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<WaitCase> WaitCases()
{
    // An erase waits 1000 ms before its first read. Each miss then costs the 10 ms timeout and a
    // pause of 500 ms, for up to 20 reads: 1000 + 20 * 510 = 11200 ms without an answer.
    const auto erase = [](CUpdateDlg& d) { return d.EraseDeviceMemory(0x1000, 64); };
    // A write has no pause at all, so 20 unanswered reads take 200 ms. A wrong report arrives at
    // once and uses up one of the 20 reads without costing time, which leaves 19 * 10 = 190 ms.
    const auto write = [](CUpdateDlg& d) {
        static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return d.WriteDeviceMemory(data, 0x1000, 8, 64, true);
    };
    // Polls like the erase but starts after only 1 ms, so without an answer it ends at 1 + 20 *
    // 510 = 10201 ms.
    const auto finish = [](CUpdateDlg& d) { return d.SendFinish(); };
    // Reads a single time without any wait before it, so a missing answer costs just one timeout.
    const auto finishOnce = [](CUpdateDlg& d) { return d.SendFinishOnce(); };
    return {
        {"erase_answered", erase, CMD_ERASE, std::nullopt, 1, 1000},
        {"erase_never", erase, CMD_ERASE, Fault{CMD_ERASE, 0, Kind::Drop, 0}, 0, 1000 + 20 * (10 + 500)},
        // Ready at 1600: misses at 1000 and 1510, taken by the read at 2020.
        {"erase_late", erase, CMD_ERASE, Fault{CMD_ERASE, 1, Kind::Late, 1600}, 1, 2020},
        {"write_answered", write, CMD_WRITE_IMAGE, std::nullopt, 1, 0},
        {"write_never", write, CMD_WRITE_IMAGE, Fault{CMD_WRITE_IMAGE, 0, Kind::Drop, 0}, 0, 20 * 10},
        {"write_answer_names_command_2", write, CMD_WRITE_IMAGE, Fault{CMD_WRITE_IMAGE, 1, Kind::WrongCommand, 0}, 0,
         19 * 10},
        {"write_answer_word2_not_0", write, CMD_WRITE_IMAGE, Fault{CMD_WRITE_IMAGE, 1, Kind::BadStatus, 0}, 0, 19 * 10},
        {"finish_answered", finish, CMD_FINISH, std::nullopt, 1, 1},
        {"finish_never", finish, CMD_FINISH, Fault{CMD_FINISH, 0, Kind::Drop, 0}, 0, 1 + 20 * (10 + 500)},
        {"finish_once_answered", finishOnce, CMD_FINISH, std::nullopt, 1, 0},
        {"finish_once_never", finishOnce, CMD_FINISH, Fault{CMD_FINISH, 0, Kind::Drop, 0}, 0, 10},
    };
}

class WaitTable : public MemoryCommandsTest, public ::testing::WithParamInterface<WaitCase> {};

// Erase, write and finish are sent exactly once, however long the answer takes, whereas an
// unanswered read is sent again. Only the reading of the answer is repeated.
TEST_P(WaitTable, SentOnceWithItsReadsAndWaits)
{
    const WaitCase& c = GetParam();
    if (c.fault)
        controller->AddFault(*c.fault);
    // The simulated controller accepts writes into erased bytes only. A fault of these rows names
    // the write command, so it does not disturb this erase.
    if (c.command == CMD_WRITE_IMAGE) {
        ASSERT_EQ(1, dlg.EraseDeviceMemory(0x1000, 64));
    }
    // Set after the preparing erase, and the clock start is taken again, so neither that erase nor
    // its 1000 ms enters the measured time.
    dlg.m_Hid.SetReadTimeout(10);
    start = clock.NowMs();
    EXPECT_EQ(c.run(dlg), c.result);
    EXPECT_EQ(controller->RequestsOf(c.command).size(), 1u);
    EXPECT_EQ(Elapsed(), c.elapsedMs);
}

INSTANTIATE_TEST_SUITE_P(Commands, WaitTable, ::testing::ValuesIn(WaitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The word cannot be changed in place; it takes an erase and then a write, in this order.
TEST_F(MemoryCommandsTest, VersionWordIsErasedThenWrittenLittleEndian)
{
    controller->PokeWord(0x01017040, 0x00000064);
    ASSERT_EQ(1, dlg.WriteVersionWord(0x01017040, 0x00020089));
    EXPECT_EQ(controller->Word(0x01017040), 0x00020089u);
    const auto requests = controller->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, CMD_ERASE);
    EXPECT_EQ(requests[0].address, 0x01017040u);
    // The erase covers 32 bytes although only 4 are written afterwards, so the other 28 bytes
    // behind the version word are erased along with it.
    EXPECT_EQ(requests[0].regionSize, 32u);
    EXPECT_EQ(requests[1].command, CMD_WRITE_DATA);
    EXPECT_EQ(requests[1].address, 0x01017040u);
    EXPECT_EQ(requests[1].regionSize, 4u);
    // 0x00020089 goes out with its lowest byte first: 89 00 02 00.
    EXPECT_EQ(requests[1].data, (std::vector<uint8_t>{0x89, 0x00, 0x02, 0x00}));
}

// Writing after an erase that was not confirmed could meet bytes that are not erased, so the
// method gives up and returns 0 before it sends the write.
TEST_F(MemoryCommandsTest, VersionWordNotWrittenWhenTheEraseIsNotAcknowledged)
{
    controller->DropAllAnswers(CMD_ERASE);
    EXPECT_EQ(0, dlg.WriteVersionWord(0x01017040, 0x00020089));
    EXPECT_TRUE(controller->RequestsOf(CMD_WRITE_DATA).empty());
}

// ---- the simulated controller checks what it is sent ----

TEST_F(MemoryCommandsTest, SimulatedControllerTakesWritesOnlyIntoErasedBytesWithTheRightCrc)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    const uint8_t other[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, dlg.WriteDeviceMemory(data, 0x500, 4, 4, false)) << "never erased";
    ASSERT_EQ(1, dlg.EraseDeviceMemory(0x500, 8));
    EXPECT_TRUE(controller->IsErased(0x500));

    dlg.SendMemoryCommand(CMD_WRITE_DATA, 0x500, 4, data, 4, false); // CRC field 0
    // SendMemoryCommand only sends, so the answer is read and judged by hand here. The refused
    // write must leave the word in its erased state, all bits set.
    EXPECT_FALSE(dlg.IsMemoryAck(dlg.m_Hid.ReadReport(dlg.m_Hid.m_byInputReport, 64), CMD_WRITE_DATA));
    EXPECT_EQ(controller->Word(0x500), 0xFFFFFFFFu);

    EXPECT_EQ(1, dlg.WriteDeviceMemory(data, 0x500, 4, 4, false));
    // Repeating a write with identical bytes is accepted, while different bytes at the same place
    // need a new erase first.
    EXPECT_EQ(1, dlg.WriteDeviceMemory(data, 0x500, 4, 4, false)) << "the same bytes again";
    EXPECT_EQ(0, dlg.WriteDeviceMemory(other, 0x500, 4, 4, false)) << "written bytes are no longer erased";
    EXPECT_EQ(controller->Memory(0x500, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(controller->IsErased(0x500));
    // The erase covered 0x500 to 0x507 and the write only the first four bytes; the erased state
    // is kept per byte, so 0x504 is still free.
    EXPECT_TRUE(controller->IsErased(0x504));
}

} // namespace
