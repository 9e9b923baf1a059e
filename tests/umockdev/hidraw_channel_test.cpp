// The channel over the product's own device code: hidapi enumerates and opens
// emulated hidraw nodes, and CHid finds the controller among them and
// exchanges reports with a controller behind the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_log.h"
#include "device/chid.h"
#include "device/hidapi_backend.h"
#include "tests/umockdev/hid_testbed.h"

namespace {

constexpr uint16_t FOREIGN_VENDOR = 0x1234;
constexpr uint16_t FOREIGN_PRODUCT = 0x5678;

std::string VendorLine(uint16_t vendorId, uint16_t productId)
{
    return StringPrintf("VendorID:0x%x ProductID:0x%x\n", vendorId, productId);
}

// Answers each output report with its payload, every byte plus one.
class EchoController : public sim::Controller {
public:
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        sim::Payload reply;
        for (size_t i = 0; i < reply.size(); ++i)
            reply[i] = static_cast<uint8_t>(report65[1 + i] + 1);
        link.SendReport(reply, 0);
    }
};

class ChannelTest : public ::testing::Test {
protected:
    std::string Plug(uint16_t vendorId, uint16_t productId, std::shared_ptr<sim::Controller> controller = nullptr)
    {
        return bed.Plug({vendorId, productId, 0, std::move(controller)});
    }

    umock::HidTestbed bed; // before anything that opens a node or a monitor
    HidapiBackend backend;
    CHid hid{backend};
    DebugCapture log;
};

// ---- discovery ----

struct PairCase {
    const char* name;
    uint16_t vendorId;
    uint16_t productId;
    bool accepted;
    int memoryProtocol;
};

void PrintTo(const PairCase& c, std::ostream* os)
{
    *os << c.name;
}

class AcceptedPairs : public ChannelTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(AcceptedPairs, DeviceIsTakenOnlyForAnAcceptedPairAndSelectsItsProtocol)
{
    const PairCase& c = GetParam();
    const std::string node = Plug(c.vendorId, c.productId);
    hid.m_bMemoryProtocol = 7; // neither protocol: shows whether discovery wrote it
    hid.m_DevicePath = "/dev/earlier";

    std::unique_ptr<HidConnection> handle;
    ASSERT_EQ(hid.FindDevice(handle), c.accepted ? 1 : 0);

    std::vector<std::string> lines{VendorLine(c.vendorId, c.productId)};
    if (c.accepted) {
        lines.push_back("m_DevicePath:" + node + "\n");
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(hid.m_DevicePath, node);
        EXPECT_EQ(hid.m_bMemoryProtocol.load(), c.memoryProtocol);
    } else {
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(hid.m_DevicePath, "/dev/earlier");
        EXPECT_EQ(hid.m_bMemoryProtocol.load(), 7);
    }
    EXPECT_EQ(log.Lines(), lines);
}

INSTANTIATE_TEST_SUITE_P(Pairs, AcceptedPairs,
                         ::testing::Values(PairCase{"st_packet", ST_VENDOR_ID, 0x5750, true, 0},
                                           PairCase{"maker_packet", MAKER_VENDOR_ID, 0x5750, true, 0},
                                           PairCase{"maker_memory_3208", MAKER_VENDOR_ID, 0x3208, true, 1},
                                           PairCase{"maker_memory_3109", MAKER_VENDOR_ID, 0x3109, true, 1},
                                           PairCase{"st_with_a_memory_product", ST_VENDOR_ID, 0x3208, false, 0},
                                           PairCase{"other_vendor_with_the_packet_product", FOREIGN_VENDOR, 0x5750,
                                                    false, 0},
                                           PairCase{"maker_with_another_product", MAKER_VENDOR_ID, 0x3207, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, EnumerationListsTheBedsNodesInPlugOrder)
{
    const std::string first = Plug(FOREIGN_VENDOR, FOREIGN_PRODUCT);
    const std::string second = bed.Plug({MAKER_VENDOR_ID, 0x3208, 2, nullptr});
    const auto interfaces = backend.Enumerate();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].path, first);
    EXPECT_EQ(interfaces[0].vendorId, FOREIGN_VENDOR);
    EXPECT_EQ(interfaces[0].productId, FOREIGN_PRODUCT);
    EXPECT_EQ(interfaces[1].path, second);
    EXPECT_EQ(interfaces[1].vendorId, MAKER_VENDOR_ID);
    EXPECT_EQ(interfaces[1].productId, 0x3208);
}

TEST_F(ChannelTest, ForeignDeviceBesideTheControllerIsLookedAtAndPassedOver)
{
    Plug(FOREIGN_VENDOR, FOREIGN_PRODUCT);
    Plug(FOREIGN_VENDOR, 0x3208); // an accepted product under a foreign vendor
    const std::string pad = Plug(MAKER_VENDOR_ID, 0x5750);
    hid.m_bMemoryProtocol = 1;

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_Present.load(), 1);
    EXPECT_EQ(hid.m_DevicePath, pad);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{VendorLine(FOREIGN_VENDOR, FOREIGN_PRODUCT), VendorLine(FOREIGN_VENDOR, 0x3208),
                                        VendorLine(MAKER_VENDOR_ID, 0x5750), "m_DevicePath:" + pad + "\n"}));
}

TEST_F(ChannelTest, FirstOfTwoControllersWinsAndTheSecondIsNotLookedAt)
{
    const std::string first = Plug(MAKER_VENDOR_ID, 0x3109);
    Plug(ST_VENDOR_ID, 0x5750);

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, first);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{VendorLine(MAKER_VENDOR_ID, 0x3109), "m_DevicePath:" + first + "\n"}));
}

TEST_F(ChannelTest, NoControllerLeavesPathAndProtocolAsTheyWere)
{
    // An empty bed, then one with only a foreign device.
    hid.m_DevicePath = "/dev/earlier";
    hid.m_bMemoryProtocol = 1;
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_TRUE(log.Lines().empty());

    Plug(FOREIGN_VENDOR, FOREIGN_PRODUCT);
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_EQ(hid.m_Present.load(), 0);
    EXPECT_EQ(hid.m_DevicePath, "/dev/earlier");
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{VendorLine(FOREIGN_VENDOR, FOREIGN_PRODUCT)});
}

TEST_F(ChannelTest, UnpluggedControllerIsGoneButItsPathAndProtocolStay)
{
    const std::string pad = Plug(MAKER_VENDOR_ID, 0x3208);
    ASSERT_EQ(hid.Probe(), 1);
    bed.Unplug(pad);
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_EQ(hid.m_Present.load(), 0);
    EXPECT_EQ(hid.m_DevicePath, pad);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    EXPECT_EQ(hid.Open(), 0);
}

// ---- a node that may not be opened ----

TEST_F(ChannelTest, NodeWithoutPermissionIsSkippedSilently)
{
    const std::string locked = Plug(MAKER_VENDOR_ID, 0x3208);
    const std::string open = Plug(MAKER_VENDOR_ID, 0x5750);
    bed.SetOpenable(locked, false);
    umock::PermissionsEnforced enforced; // also when the tests run as root

    ChannelError why;
    EXPECT_EQ(backend.Open(locked, &why), nullptr);
    EXPECT_EQ(DescribeChannelError(why), "Permission denied (errno 13)");

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, open);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{VendorLine(MAKER_VENDOR_ID, 0x5750), "m_DevicePath:" + open + "\n"}));

    // With the locked node alone there is no controller, and nothing breaks.
    bed.Unplug(open);
    log.Clear();
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_EQ(hid.m_Present.load(), 0);
    EXPECT_TRUE(log.Lines().empty());

    // Once it may be opened, it is found.
    bed.SetOpenable(locked, true);
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, locked);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
}

// ---- a node that opens but will not say its descriptor size ----
// (what a node does when its device goes between the open and the first ioctl)

// A node that refuses the descriptor size with ENODEV is one whose device
// went between the open and the ioctl: passed over, and no access problem.
TEST_F(ChannelTest, NodeThatRefusesTheDescriptorSizeIsPassedOverWithItsReason)
{
    const std::string refusing = Plug(MAKER_VENDOR_ID, 0x3208);
    const std::string pad = Plug(MAKER_VENDOR_ID, 0x5750);
    bed.SetDescriptorSizeRefused(refusing, true);

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, pad);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{VendorLine(MAKER_VENDOR_ID, 0x5750), "m_DevicePath:" + pad + "\n"}));

    EXPECT_TRUE(FindAccessProblems(backend).empty());

    // Alone it leaves no controller, and opening it once more fails the same way.
    // (Under the asan preset the process also ends with nothing leaked.)
    bed.Unplug(pad);
    log.Clear();
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_TRUE(log.Lines().empty());
    ChannelError why;
    EXPECT_EQ(backend.Open(refusing, &why), nullptr);
    EXPECT_EQ(why.code, static_cast<uint32_t>(ENODEV));
}

// ---- reports ----

class ReportTest : public ChannelTest {
protected:
    void SetUp() override
    {
        node = Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<EchoController>());
        ASSERT_EQ(hid.Probe(), 1);
        ASSERT_EQ(hid.Open(), 1);
        // Generous: a read that expects a report gets it long before, however
        // loaded the machine; a read that expects none sets its own.
        hid.SetReadTimeout(10000);
    }
    std::string node;
};

TEST_F(ReportTest, WrittenReportReachesTheDeviceWholeAndItsAnswerComesBack)
{
    uint8_t payload[40];
    for (size_t i = 0; i < sizeof payload; ++i)
        payload[i] = static_cast<uint8_t>(0xF0 + i); // crosses 0xFF: no byte is special on the way
    ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);

    uint8_t answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    ASSERT_EQ(hid.ReadReport(answer, 64), WAIT_OBJECT_0);

    const auto written = bed.WrittenReports(node);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], 0); // the report id goes first
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t sent = i < sizeof payload ? payload[i] : 0;
        EXPECT_EQ(written[0][1 + i], sent) << "payload byte " << i;
        EXPECT_EQ(answer[i], static_cast<uint8_t>(sent + 1)) << "answer byte " << i;
    }

    // A shorter report keeps the earlier payload behind its own bytes.
    ASSERT_EQ(hid.WriteReport(payload + 34, 6), 1);
    ASSERT_EQ(hid.ReadReport(answer, 64), WAIT_OBJECT_0);
    const auto again = bed.WrittenReports(node);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(std::equal(payload + 34, payload + 40, again[1].begin() + 1));
    EXPECT_TRUE(std::equal(payload + 6, payload + 40, again[1].begin() + 7));
}

TEST_F(ReportTest, ReadWithoutAReportTimesOutAndLeavesTheBufferAlone)
{
    uint8_t answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    hid.SetReadTimeout(50); // nothing comes: a late end of the wait changes nothing
    EXPECT_EQ(hid.ReadReport(answer, 64), WAIT_TIMEOUT);
    EXPECT_TRUE(std::all_of(answer, answer + 64, [](uint8_t b) { return b == 0xEE; }));

    // A report that arrives is read with count 0 and nothing is copied.
    hid.SetReadTimeout(10000);
    const uint8_t ping[1] = {1};
    ASSERT_EQ(hid.WriteReport(ping, 1), 1);
    EXPECT_EQ(hid.ReadReport(answer, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(std::all_of(answer, answer + 64, [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(ReportTest, UnpluggedDeviceFailsReadsAndWritesInsteadOfDeliveringAReport)
{
    bed.Unplug(node);
    uint8_t answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    EXPECT_EQ(hid.ReadReport(answer, 64), WAIT_FAILED);
    EXPECT_TRUE(std::all_of(answer, answer + 64, [](uint8_t b) { return b == 0xEE; }));
    const uint8_t ping[1] = {1};
    EXPECT_EQ(hid.WriteReport(ping, 1), 0);
}

// A device that stops taking reports (its node no longer takes writes): the
// write that does not go through fails after the limit, with ETIMEDOUT, and
// does not wait for ever; the reports taken before it arrived whole.
TEST_F(ReportTest, WriteThatTheDeviceDoesNotTakeFailsAfterTheLimit)
{
    const uint8_t payload[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);
    uint8_t answer[64];
    ASSERT_EQ(hid.ReadReport(answer, 64), WAIT_OBJECT_0);

    bed.SetTakingReports(node, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hid.WriteReport(payload, sizeof payload), 0);
    const auto failedAfter = std::chrono::steady_clock::now() - start;
    EXPECT_GE(failedAfter, std::chrono::milliseconds(5000));
    EXPECT_LT(failedAfter, std::chrono::milliseconds(5000 + 30000)); // bounded, with room for a loaded machine
    const ChannelError error = hid.LastWriteError();
    EXPECT_EQ(error.system, ErrorSystem::Errno);
    EXPECT_EQ(error.code, static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(DescribeChannelError(error), std::string(std::strerror(ETIMEDOUT)) + " (errno 110)");

    // The device takes reports again: the channel writes as before, and
    // nothing of the report that failed reached it.
    bed.SetTakingReports(node, true);
    ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);
    ASSERT_EQ(hid.ReadReport(answer, 64), WAIT_OBJECT_0);
    EXPECT_EQ(answer[0], 0x12);
    const auto written = bed.WrittenReports(node);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], written[1]);
}

} // namespace
