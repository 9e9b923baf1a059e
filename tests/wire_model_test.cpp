// The simulator's timed wire: frames of 1 ms in each direction, the
// controller's processing time, and the order and content of what crosses.
// The schedule is checked in virtual time; one check runs on the real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "simulator/sim_backend.h"

namespace {

using sim::Payload;

std::array<uint8_t, 65> Report(uint8_t first)
{
    std::array<uint8_t, 65> r{};
    r[1] = first;
    return r;
}

// Answers each report with `answers` reports carrying its first payload byte
// and the answer's number.
class Responder : public sim::Controller {
public:
    explicit Responder(int answers = 1, uint32_t delayMs = 0) : m_Answers(answers), m_DelayMs(delayMs) {}
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        receivedAtMs.push_back(link.NowMs());
        for (int i = 0; i < m_Answers; ++i) {
            Payload p{};
            p[0] = report65[1];
            p[1] = static_cast<uint8_t>(i);
            link.SendReport(p, m_DelayMs);
        }
    }
    std::vector<uint64_t> receivedAtMs;

private:
    int m_Answers;
    uint32_t m_DelayMs;
};

class WireModelTest : public ::testing::Test {
protected:
    // Plugs a responder, opens a connection and puts the backend on the wire.
    void Start(sim::WireModel wire, std::shared_ptr<Responder> responder = std::make_shared<Responder>())
    {
        controller = responder;
        path = backend.Plug(0x1111, 0x0001, controller);
        connection = backend.Open(path);
        ASSERT_NE(connection, nullptr);
        backend.SetWireModel(wire);
    }

    VirtualClock clock{1000};
    sim::SimBackend backend{clock};
    std::shared_ptr<Responder> controller;
    std::string path;
    std::unique_ptr<HidConnection> connection;
    uint8_t payload[64] = {};
};

// A round trip is the write's frame, the processing time rounded up to whole
// frames, and the answer's frame; the host's next write waits for the next frame.
TEST_F(WireModelTest, RoundTripFollowsFramesAndProcessingTime)
{
    const struct {
        uint32_t processingUs;
        uint64_t roundTripMs;
    } cases[] = {{0, 2}, {300, 2}, {999, 2}, {1000, 3}, {1500, 3}, {2500, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processingUs);
        VirtualClock local{1000};
        sim::SimBackend wired{local};
        auto responder = std::make_shared<Responder>();
        const std::string device = wired.Plug(0x1111, 0x0001, responder);
        auto link = wired.Open(device);
        wired.SetWireModel(sim::WireModel{1000, c.processingUs, {}});

        for (uint8_t i = 0; i < 10; ++i) {
            const uint64_t before = local.NowMs();
            ASSERT_TRUE(link->Write(Report(i).data()));
            EXPECT_EQ(local.NowMs(), before + 1); // the write leaves with the next frame
            ASSERT_EQ(link->Read(payload, 10), HidReadStatus::Report);
            EXPECT_EQ(payload[0], i);
            EXPECT_EQ(local.NowMs(), before + c.roundTripMs);
        }
        EXPECT_EQ(local.NowMs(), 1000 + 10 * c.roundTripMs);
        // The controller saw each write at its frame.
        ASSERT_EQ(responder->receivedAtMs.size(), 10u);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_EQ(responder->receivedAtMs[i], 1001 + i * c.roundTripMs);
    }
}

TEST_F(WireModelTest, EachDirectionCarriesOneReportPerFrame)
{
    Start(sim::WireModel{1000, 200, {}}, std::make_shared<Responder>(3));

    // Three writes in a row take three frames; the controller works on them
    // one after the other and its nine answers leave one per frame.
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(connection->Write(Report(i).data()));
    EXPECT_EQ(clock.NowMs(), 1003u);
    EXPECT_EQ(controller->receivedAtMs, (std::vector<uint64_t>{1001, 1002, 1003}));

    // The first answer was due at 1002, before the writes were done.
    for (int n = 0; n < 9; ++n) {
        ASSERT_EQ(connection->Read(payload, 50), HidReadStatus::Report) << n;
        EXPECT_EQ(payload[0], 1 + n / 3);
        EXPECT_EQ(payload[1], n % 3);
        EXPECT_EQ(clock.NowMs(), std::max<uint64_t>(1003, 1002 + n)) << n;
    }
    EXPECT_EQ(connection->Read(payload, 5), HidReadStatus::Timeout);
    EXPECT_EQ(clock.NowMs(), 1015u);
}

TEST_F(WireModelTest, LongProcessingQueuesLaterWritesBehindIt)
{
    // 2.5 ms per report: the second write arrives while the first is still
    // being worked on, so its answer waits for both.
    Start(sim::WireModel{1000, 2500, {}});
    ASSERT_TRUE(connection->Write(Report(1).data())); // frame 1001, done 1003.5
    ASSERT_TRUE(connection->Write(Report(2).data())); // frame 1002, done 1006
    ASSERT_EQ(connection->Read(payload, 50), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(clock.NowMs(), 1004u);
    ASSERT_EQ(connection->Read(payload, 50), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 2);
    EXPECT_EQ(clock.NowMs(), 1007u);
}

TEST_F(WireModelTest, ProcessingTimeCanDependOnTheReport)
{
    sim::WireModel wire;
    wire.processingFor = [](const uint8_t* report65) { return report65[1] == 0xE0 ? 20000u : 100u; };
    Start(wire, std::make_shared<Responder>(1, 3));

    // A slow command, then a fast one, each answered 3 ms late on top.
    ASSERT_TRUE(connection->Write(Report(0xE0).data()));
    ASSERT_EQ(connection->Read(payload, 100), HidReadStatus::Report);
    EXPECT_EQ(clock.NowMs(), 1001u + 20 + 3 + 1);
    const uint64_t before = clock.NowMs();
    ASSERT_TRUE(connection->Write(Report(1).data()));
    ASSERT_EQ(connection->Read(payload, 100), HidReadStatus::Report);
    EXPECT_EQ(clock.NowMs(), before + 1 + 3 + 1);
}

TEST_F(WireModelTest, TimeoutsAndUnplugBehaveAsWithoutTheWire)
{
    Start(sim::WireModel{1000, 0, {}}, std::make_shared<Responder>(1, 30));
    ASSERT_TRUE(connection->Write(Report(7).data()));
    payload[0] = 0xAB;
    EXPECT_EQ(connection->Read(payload, 10), HidReadStatus::Timeout);
    EXPECT_EQ(clock.NowMs(), 1011u);
    EXPECT_EQ(payload[0], 0xAB); // nothing copied on a timeout
    ASSERT_EQ(connection->Read(payload, 100), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 7);
    EXPECT_EQ(clock.NowMs(), 1032u);

    // A report of the device's own accord leaves with the next free frame.
    backend.InjectReport(path, Payload{9});
    ASSERT_EQ(connection->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 9);
    EXPECT_EQ(clock.NowMs(), 1033u);

    ASSERT_TRUE(connection->Write(Report(8).data()));
    backend.Unplug(path);
    EXPECT_EQ(connection->Read(payload, 100), HidReadStatus::Failure);
    EXPECT_FALSE(connection->Write(Report(9).data()));
    EXPECT_EQ(backend.WrittenReports(path).size(), 2u);
}

TEST_F(WireModelTest, TakingTheWireAwayAnswersAtOnceAgain)
{
    Start(sim::WireModel{1000, 500, {}});
    ASSERT_TRUE(connection->Write(Report(1).data()));
    ASSERT_EQ(connection->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(clock.NowMs(), 1002u);

    backend.SetWireModel(std::nullopt);
    ASSERT_TRUE(connection->Write(Report(2).data()));
    ASSERT_EQ(connection->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 2);
    EXPECT_EQ(clock.NowMs(), 1002u);
}

// On the real clock the schedule sleeps instead of advancing time. Only a
// lower bound is checked: the wire never delivers before its frames.
TEST(WireModelRealClock, ExchangesTakeAtLeastTheirFrames)
{
    SystemClock clock;
    sim::SimBackend backend(clock);
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<Responder>());
    auto connection = backend.Open(path);
    backend.SetWireModel(sim::WireModel{1000, 200, {}});

    uint8_t payload[64] = {};
    const auto start = std::chrono::steady_clock::now();
    for (uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(connection->Write(Report(i).data()));
        ASSERT_EQ(connection->Read(payload, 5000), HidReadStatus::Report);
        EXPECT_EQ(payload[0], i);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));

    // A reader that waits is woken by a report sent from another thread.
    std::thread sender([&] { backend.InjectReport(path, Payload{42}); });
    ASSERT_EQ(connection->Read(payload, 5000), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 42);
    sender.join();
}

} // namespace
