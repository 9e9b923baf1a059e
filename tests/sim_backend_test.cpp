/*
 * Exercises the simulated HID backend through its public calls: devices are plugged in, opened,
 * written to and unplugged, and the reports, events and clock readings that come back are compared
 * with exact values. A written report goes to the device's controller, whose answer travels
 * through a device link into the queue of each connection open at that moment, where Read picks it
 * up once its ready time has come. Most tests share a fixture with a virtual clock starting at
 * 1000 ms, so timeouts are checked as arithmetic on that clock. The last two fixture tests also
 * touch the backend from a second thread.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#endif

#include <atomic>
#include <thread>

#include "simulator/sim_backend.h"

namespace {

using sim::Payload;

// Marks both ends of the payload, the last byte being the complement of the first, so a shifted or
// cut copy shows up. Numbered(5) has 5 in byte 0 and 250 in byte 63.
Payload Numbered(uint8_t n)
{
    Payload p{};
    p[0] = n;
    p[63] = static_cast<uint8_t>(~n);
    return p;
}

// Builds the 65-byte form that Write takes: index 0 stays zero and the payload starts at index 1.
// The value given here therefore comes back as payload[0] after an echo.
std::array<uint8_t, 65> Report(uint8_t first)
{
    std::array<uint8_t, 65> r{};
    r[1] = first;
    return r;
}

#ifndef _WIN32
// The zero timeout makes this a pure check that never waits. POLLIN is tested separately because
// poll also returns 1 when a descriptor has only an error or hang-up to tell.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
#endif

// Answers every report with its payload, delayMs later. Payload byte 0 == 0xEE
// pulls the cable instead of answering.
class EchoController : public sim::Controller {
public:
    explicit EchoController(uint32_t delayMs = 0) : m_DelayMs(delayMs) {}
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        // Stored before the unplug branch, so it is set whichever way the report is handled. The
        // pointer does not own the link, and one test uses it after this call has returned.
        lastLink = &link;
        if (report65[1] == 0xEE) {
            link.Unplug();
            return;
        }
        Payload p;
        // Drops index 0 of the report, so indexes 1 to 64 become payload bytes 0 to 63.
        std::copy(report65 + 1, report65 + 65, p.begin());
        link.SendReport(p, m_DelayMs);
    }
    sim::DeviceLink* lastLink = nullptr;

private:
    uint32_t m_DelayMs;
};

// A clock that is not virtual: records the sleeps it was asked for.
class RecordingClock : public Clock {
public:
    // Time moves only through SleepMs, which adds exactly what was asked. A caller that sleeps
    // until a deadline therefore finds it reached without any real waiting.
    uint64_t NowMs() const override { return now.load(); }
    void SleepMs(uint32_t ms) override
    {
        sleeps.push_back(ms);
        now += ms;
    }
    std::atomic<uint64_t> now{1000};
    std::vector<uint32_t> sleeps;
};

class SimBackendTest : public ::testing::Test {
protected:
    // Must stay declared before the backend, which is built from it: members are constructed in
    // this order and destroyed in reverse, so the clock outlives its user.
    VirtualClock clock{1000};
    sim::SimBackend backend{clock};
    uint8_t payload[64] = {};
};

TEST_F(SimBackendTest, DevicesEnumerateInPlugOrderAndPathsAreNeverReused)
{
    const std::string a = backend.Plug(0x1111, 0x0001);
    const std::string b = backend.Plug(0x2222, 0x0002);
    const std::string c = backend.Plug(0x3333, 0x0003);
    EXPECT_EQ(a, "/dev/sim/hidraw0");
    EXPECT_EQ(b, "/dev/sim/hidraw1");
    EXPECT_EQ(c, "/dev/sim/hidraw2");

    backend.Unplug(b);
    backend.Unplug("/dev/sim/nothing"); // ignored
    // Same ids as the device just removed, yet the path counter moves on to 3, so an old path
    // cannot come to mean a new device.
    const std::string d = backend.Plug(0x2222, 0x0002);
    EXPECT_EQ(d, "/dev/sim/hidraw3");

    const auto list = backend.Enumerate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, a);
    EXPECT_EQ(list[0].vendorId, 0x1111);
    EXPECT_EQ(list[0].productId, 0x0001);
    EXPECT_EQ(list[1].path, c);
    EXPECT_EQ(list[2].path, d);
    EXPECT_FALSE(backend.IsPresent(b));
    EXPECT_TRUE(backend.IsPresent(d));
}

TEST_F(SimBackendTest, OpenFailuresGiveTheirReason)
{
    const std::string locked = backend.Plug(0x1111, 0x0001);
    const std::string gone = backend.Plug(0x1111, 0x0002);
    backend.SetOpenable(locked, false);
    backend.Unplug(gone);

    // A locked device is still plugged in and gives EACCES. A path that was unplugged and one that
    // never existed are indistinguishable to the caller: both give ENODEV.
    const struct {
        std::string path;
        int code;
        OpenRefusal refusal;
    } cases[] = {{locked, EACCES, OpenRefusal::AccessDenied},
                 {gone, ENODEV, OpenRefusal::Gone},
                 {"/dev/sim/hidraw9", ENODEV, OpenRefusal::Gone}};
    for (const auto& c : cases) {
        ChannelError why;
        EXPECT_EQ(backend.Open(c.path, &why), nullptr) << c.path;
        EXPECT_EQ(why.system, ErrorSystem::Errno) << c.path;
        EXPECT_EQ(why.code, static_cast<uint32_t>(c.code)) << c.path;
        EXPECT_EQ(ClassifyOpenRefusal(why), c.refusal) << c.path;
        EXPECT_EQ(backend.Open(c.path), nullptr) << c.path; // no reason asked for
    }
    // Refused opens must not leave a connection counted.
    EXPECT_EQ(backend.OpenConnectionCount(), 0u);

    backend.SetOpenable(locked, true);
    auto connection = backend.Open(locked);
    EXPECT_NE(connection, nullptr);
    EXPECT_EQ(backend.OpenConnectionCount(), 1u);
    connection.reset();
    EXPECT_EQ(backend.OpenConnectionCount(), 0u);
}

TEST_F(SimBackendTest, EventsReachEveryLiveSourceInOrder)
{
    auto first = backend.CreateEventSource();
    auto second = backend.CreateEventSource();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::atomic<int> wakes{0};
    first->SetWaker([&] { ++wakes; });
    // Sources have descriptors where the system has eventfd: not on Windows,
    // nor in the browser.
#ifdef VELTRA_SIM_EVENT_FD
    EXPECT_NE(first->Fd(), second->Fd());
    // Status flags and descriptor flags are separate sets, so O_NONBLOCK is read with F_GETFL and
    // FD_CLOEXEC with F_GETFD.
    const int flags = ::fcntl(first->Fd(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(first->Fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(Readable(first->Fd()));
#endif
    EXPECT_TRUE(first->TakeEvents().empty()); // nothing waiting: does not block

    const std::string path = backend.Plug(0x1111, 0x0001);
    backend.RaiseTreeChange();
    backend.Unplug(path);
    backend.Unplug(path); // already gone: no second removal

    const std::vector<uint32_t> expected = {DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED, DBT_DEVICEREMOVECOMPLETE};
    EXPECT_EQ(wakes.load(), 3); // once per event, also where no descriptor exists
#ifdef VELTRA_SIM_EVENT_FD
    EXPECT_TRUE(Readable(first->Fd()));
#endif
    EXPECT_EQ(first->TakeEvents(), expected);
#ifdef VELTRA_SIM_EVENT_FD
    EXPECT_FALSE(Readable(first->Fd()));
#endif
    EXPECT_TRUE(first->TakeEvents().empty());

    first->SetWaker({}); // stopped: events still queue, nobody is woken
    second.reset();      // a dropped source is no longer served
    // Created after the first three events and before the next plug, so it must see only that one
    // arrival: sources get no replay of the past.
    auto late = backend.CreateEventSource();
    backend.Plug(0x1111, 0x0002);
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_EQ(first->TakeEvents(), std::vector<uint32_t>{DBT_DEVICEARRIVAL});
    EXPECT_EQ(late->TakeEvents(), std::vector<uint32_t>{DBT_DEVICEARRIVAL});
}

TEST_F(SimBackendTest, EachConnectionGetsReportsSentWhileItIsOpen)
{
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<EchoController>());
    auto a = backend.Open(path);
    auto b = backend.Open(path);
    ASSERT_TRUE(a && b);

    // With no delay the echo is already queued for a and b when Write returns, which is what lets
    // c be opened too late for it.
    ASSERT_TRUE(a->Write(Report(7).data()));
    auto c = backend.Open(path); // opened after the answer: starts empty

    ASSERT_EQ(a->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 7);
    EXPECT_EQ(a->Read(payload, 10), HidReadStatus::Timeout);
    // Wipes the 7 left by the first read, so the check below can pass only if b's own read
    // delivered it.
    std::fill(std::begin(payload), std::end(payload), 0);
    ASSERT_EQ(b->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 7);
    EXPECT_EQ(c->Read(payload, 10), HidReadStatus::Timeout);
    EXPECT_EQ(backend.OpenConnectionCount(), 3u);

    const auto written = backend.WrittenReports(path);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], Report(7));
}

TEST_F(SimBackendTest, AQueueKeepsTheNewest64Reports)
{
    const std::string path = backend.Plug(0x1111, 0x0001);
    auto connection = backend.Open(path);
    // Six more than the queue holds: reports 0 to 5 are pushed out, and 6 to 69 remain in order.
    for (uint8_t n = 0; n < 70; ++n)
        backend.InjectReport(path, Numbered(n));
    for (uint8_t n = 6; n < 70; ++n) {
        ASSERT_EQ(connection->Read(payload, 0), HidReadStatus::Report);
        ASSERT_EQ(payload[0], n);
        ASSERT_EQ(payload[63], static_cast<uint8_t>(~n));
    }
    EXPECT_EQ(connection->Read(payload, 0), HidReadStatus::Timeout);
}

TEST_F(SimBackendTest, LateReportsCostVirtualTimeOnly)
{
    // Written at 1000 with a delay of 150, the answer is ready at 1150. The first read gives up at
    // 1100; the second could wait until 1200 but returns at 1150.
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<EchoController>(150));
    auto connection = backend.Open(path);
    ASSERT_TRUE(connection->Write(Report(1).data()));

    payload[0] = 0xAB;
    EXPECT_EQ(connection->Read(payload, 100), HidReadStatus::Timeout);
    EXPECT_EQ(clock.NowMs(), 1100u);
    EXPECT_EQ(payload[0], 0xAB); // nothing copied on a timeout

    EXPECT_EQ(connection->Read(payload, 100), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(clock.NowMs(), 1150u); // the ready time, not the whole timeout

    // A report already due is returned without any time passing.
    backend.InjectReport(path, Numbered(2));
    // The report was due at 1150 and the clock now stands at 1155, so the read must leave it
    // there.
    clock.SleepMs(5);
    EXPECT_EQ(connection->Read(payload, 200), HidReadStatus::Report);
    EXPECT_EQ(clock.NowMs(), 1155u);

    // Reports come out by ready time; equal ready times keep their sending order.
    backend.InjectReport(path, Numbered(3), 50);
    backend.InjectReport(path, Numbered(4), 10);
    backend.InjectReport(path, Numbered(5), 10);
    for (uint8_t expected : {4, 5, 3}) {
        ASSERT_EQ(connection->Read(payload, 100), HidReadStatus::Report);
        EXPECT_EQ(payload[0], expected);
    }
    EXPECT_EQ(clock.NowMs(), 1205u);
}

TEST(SimBackendRealClock, WaitsGoThroughTheClock)
{
    RecordingClock clock;
    sim::SimBackend backend(clock);
    const std::string path = backend.Plug(0x1111, 0x0001);
    auto connection = backend.Open(path);
    uint8_t payload[64];

    // Ready at 1030. The first read sleeps its full 20 ms to 1020, and the second sleeps only the
    // 10 ms still missing, not its whole timeout.
    backend.InjectReport(path, Numbered(1), 30);
    EXPECT_EQ(connection->Read(payload, 20), HidReadStatus::Timeout);
    EXPECT_EQ(connection->Read(payload, 20), HidReadStatus::Report);
    EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{20, 10}));
}

TEST_F(SimBackendTest, ADeviceWithoutControllerAcceptsWritesAndStaysSilent)
{
    const std::string path = backend.Plug(0x1111, 0x0001);
    auto connection = backend.Open(path);
    EXPECT_TRUE(connection->Write(Report(9).data()));
    EXPECT_EQ(connection->Read(payload, 200), HidReadStatus::Timeout);
    EXPECT_EQ(clock.NowMs(), 1200u);
    EXPECT_EQ(backend.WrittenReports(path).size(), 1u);
}

TEST_F(SimBackendTest, UnplugMakesEveryConnectionFail)
{
    auto events = backend.CreateEventSource();
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<EchoController>());
    auto a = backend.Open(path);
    auto b = backend.Open(path);
    ASSERT_TRUE(a->Write(Report(1).data())); // an answer still waits in both queues

    backend.Unplug(path);
    // A marker to show that a failing read leaves the caller's buffer alone, even with an answer
    // queued before the unplug.
    payload[0] = 0x55;
    EXPECT_EQ(a->Read(payload, 10), HidReadStatus::Failure);
    EXPECT_EQ(b->Read(payload, 10), HidReadStatus::Failure);
    EXPECT_EQ(payload[0], 0x55);
    EXPECT_FALSE(b->Write(Report(2).data()));
    EXPECT_TRUE(backend.Enumerate().empty());
    EXPECT_EQ(backend.WrittenReports(path).size(), 1u); // what was written stays inspectable
    EXPECT_EQ(clock.NowMs(), 1000u);                    // failures do not wait
    EXPECT_EQ(events->TakeEvents(), (std::vector<uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
}

TEST_F(SimBackendTest, AControllerMayPullItsOwnCable)
{
    auto events = backend.CreateEventSource();
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<EchoController>());
    const std::string other = backend.Plug(0x1111, 0x0002, std::make_shared<EchoController>());
    auto connection = backend.Open(path);
    auto bystander = backend.Open(other);

    // The write itself succeeds, since the report reached the controller before the cable went.
    // The next write is refused and not recorded, so one written report remains.
    EXPECT_TRUE(connection->Write(Report(0xEE).data()));
    EXPECT_FALSE(backend.IsPresent(path));
    EXPECT_EQ(connection->Read(payload, 10), HidReadStatus::Failure);
    EXPECT_FALSE(connection->Write(Report(1).data()));
    EXPECT_EQ(backend.WrittenReports(path).size(), 1u);
    EXPECT_EQ(events->TakeEvents(),
              (std::vector<uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));

    ASSERT_TRUE(bystander->Write(Report(3).data()));
    EXPECT_EQ(bystander->Read(payload, 10), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 3);
}

TEST_F(SimBackendTest, ALinkKeptByTheControllerWorksOutsideWrites)
{
    auto controller = std::make_shared<EchoController>();
    const std::string path = backend.Plug(0x1111, 0x0001, controller);
    auto connection = backend.Open(path);
    ASSERT_TRUE(connection->Write(Report(1).data()));
    ASSERT_EQ(connection->Read(payload, 0), HidReadStatus::Report);
    ASSERT_NE(controller->lastLink, nullptr);

    // Sends from a thread that is not inside a controller callback. Joining first guarantees the
    // report is queued before the read below, whose zero timeout would not wait for it.
    std::thread other([&] { controller->lastLink->SendReport(Numbered(42), 0); });
    other.join();
    ASSERT_EQ(connection->Read(payload, 0), HidReadStatus::Report);
    EXPECT_EQ(payload[0], 42);
    EXPECT_EQ(controller->lastLink->NowMs(), clock.NowMs());
    controller->lastLink->Unplug();
    EXPECT_FALSE(backend.IsPresent(path));
}

TEST_F(SimBackendTest, AWorkerAndTheTestThreadShareTheBackend)
{
    const std::string path = backend.Plug(0x1111, 0x0001, std::make_shared<EchoController>(3));
    // Created after the worker's device was plugged in, so that arrival is not counted and the
    // total comes only from the 100 plugs in the loop below.
    auto events = backend.CreateEventSource();
    std::atomic<int> answers{0};
    std::thread worker([&] {
        // Owned by the worker's function, so the connection closes before join returns and the
        // final open count can be zero.
        auto connection = backend.Open(path);
        uint8_t buffer[64];
        for (int i = 0; i < 300; ++i) {
            // The modulus keeps the first payload byte below 200. Without it, i = 238 would be
            // 0xEE, and the controller would unplug the device instead of answering.
            if (!connection->Write(Report(static_cast<uint8_t>(i % 200)).data()))
                break;
            if (connection->Read(buffer, 10) == HidReadStatus::Report)
                ++answers;
        }
    });
    size_t arrivals = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string extra = backend.Plug(0x2222, 0x0002);
        backend.Enumerate();
        backend.Unplug(extra);
        for (uint32_t e : events->TakeEvents())
            arrivals += e == DBT_DEVICEARRIVAL;
    }
    worker.join();
    EXPECT_EQ(answers.load(), 300);
    EXPECT_EQ(backend.WrittenReports(path).size(), 300u);
    // Picks up anything the loop's own draining left behind, so the total does not depend on when
    // events were taken.
    for (uint32_t e : events->TakeEvents())
        arrivals += e == DBT_DEVICEARRIVAL;
    EXPECT_EQ(arrivals, 100u);
    EXPECT_EQ(backend.OpenConnectionCount(), 0u);
}

} // namespace
