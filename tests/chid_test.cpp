/*
 * Drives CHid through discovery, open, read, write and notification on a simulated HID bus, with a
 * virtual clock, so that waits can be checked to the millisecond. RecordingBackend stands between
 * CHid and the simulator and records what is asked of it, EchoController answers what is written,
 * RecordingWindow notes the event sources it is handed, and DebugCapture collects the debug lines.
 * A test plugs devices in, calls Probe, which stores the path it found, and then Open, which uses
 * that path. The last tests need no bus: they check how interface paths are compared and turned
 * into lock names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "device/chid.h"
#include "simulator/sim_backend.h"

namespace {

using Lines = std::vector<std::string>;

// Answers every output report with its payload, delayMs later.
class EchoController : public sim::Controller {
public:
    explicit EchoController(uint32_t delayMs = 0) : m_DelayMs(delayMs) {}
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        sim::Payload p;
        // Byte 0 of the 65 is the report number; the payload is bytes 1 to 64, so the copy starts
        // at 1 and stops before 65.
        std::copy(report65 + 1, report65 + 65, p.begin());
        link.SendReport(p, m_DelayMs);
    }

private:
    uint32_t m_DelayMs;
};

// The simulator, with a record of every Open and an optional refusal to make
// an event source.
class RecordingBackend : public HidBackend {
public:
    explicit RecordingBackend(sim::SimBackend& inner) : m_Inner(inner) {}
    std::vector<HidInterfaceInfo> Enumerate() override
    {
        std::vector<HidInterfaceInfo> interfaces = m_Inner.Enumerate();
        for (HidInterfaceInfo& info : interfaces) {
            // Only interfaces named in reportLengths are changed; the others keep the lengths the
            // simulator gave. The tie assigns the pair in its order, input first, then output.
            if (auto it = reportLengths.find(info.path); it != reportLengths.end())
                std::tie(info.inputReportLength, info.outputReportLength) = it->second;
        }
        return interfaces;
    }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot) override
    {
        // Recorded before the open is tried, so a refused open is in the list too.
        opened.push_back(path);
        return m_Inner.Open(path, whyNot);
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override
    {
        ++eventSourcesAsked;
        return refuseEventSource ? nullptr : m_Inner.CreateEventSource();
    }

    std::vector<std::string> opened;
    // Report lengths (input, output) that the system gives for an interface.
    std::map<std::string, std::pair<uint16_t, uint16_t>> reportLengths;
    int eventSourcesAsked = 0;
    bool refuseEventSource = false;

private:
    sim::SimBackend& m_Inner;
};

class RecordingWindow : public NotifyWindow {
public:
    // A null source is recorded like any other; it is how CHid tells the window to stop watching.
    void WatchDeviceEvents(DeviceEventSource* source) override { watched.push_back(source); }
    std::vector<DeviceEventSource*> watched;
};

class ChidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hid.m_bMemoryProtocol = 7; // neither protocol: shows whether discovery wrote it
    }

    // Plugs an accepted controller that echoes, and opens the channel on it.
    std::string PlugAndOpen(uint32_t echoDelayMs = 0)
    {
        // These ids make it a memory-protocol controller. Probe has to come before Open, which
        // opens the path the probe stored. The checks are EXPECT because gtest's ASSERT cannot be
        // used in a function that returns a value.
        const std::string path = sim.Plug(MAKER_VENDOR_ID, 0x3208, std::make_shared<EchoController>(echoDelayMs));
        EXPECT_EQ(hid.Probe(), 1);
        EXPECT_EQ(hid.Open(), 1);
        return path;
    }

    // The order of these members matters: sim takes the clock, backend the simulator and hid the
    // backend, and destruction runs the other way, so hid goes while all three still exist. The
    // times the tests expect count from this start of 5000 ms.
    VirtualClock clock{5000};
    sim::SimBackend sim{clock};
    RecordingBackend backend{sim};
    RecordingWindow window; // outlives hid, which tells it to stop watching
    CHid hid{backend};
    DebugCapture debug;
};

TEST_F(ChidTest, ConstructionDefaults)
{
    EXPECT_EQ(hid.m_Present.load(), 0);
    EXPECT_EQ(hid.m_ReadTimeout.load(), 10u);
    EXPECT_EQ(hid.m_NotifyRegistered, 0);
    EXPECT_TRUE(hid.m_DevicePath.empty());
    EXPECT_EQ(hid.m_WriteHandle, nullptr);
    EXPECT_EQ(hid.m_ReadHandle, nullptr);
}

TEST_F(ChidTest, OnlyTheAcceptedPairsAreFound)
{
    // Both halves of a pair have to match: 0x0483 with 0x3208 is refused although each id occurs
    // in an accepted pair. In the accepted pairs the protocol goes with the product id: 0x5750
    // gives 0, 0x3208 and 0x3109 give 1.
    const struct {
        uint16_t vendorId;
        uint16_t productId;
        int memoryProtocol; // -1: not accepted
    } cases[] = {
        {0x0483, 0x5750, 0},          {MAKER_VENDOR_ID, 0x5750, 0},  {MAKER_VENDOR_ID, 0x3208, 1},
        {MAKER_VENDOR_ID, 0x3109, 1}, {0x0483, 0x3208, -1},          {0x0483, 0x3109, -1},
        {0x1234, 0x5750, -1},         {MAKER_VENDOR_ID, 0x5751, -1}, {MAKER_VENDOR_ID, 0x0000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StringPrintf("vendor 0x%04x product 0x%04x", c.vendorId, c.productId));
        // CHid keeps what its last successful find wrote, so path and protocol are reset;
        // otherwise a refused pair could not be told from one that left the previous case's
        // values.
        hid.m_bMemoryProtocol = 7;
        hid.m_DevicePath.clear();
        debug.Clear();
        const std::string path = sim.Plug(c.vendorId, c.productId);

        std::unique_ptr<HidConnection> handle;
        const int found = hid.FindDevice(handle);
        const std::string vendorLine = StringPrintf("VendorID:0x%x ProductID:0x%x\n", c.vendorId, c.productId);
        if (c.memoryProtocol < 0) {
            EXPECT_EQ(found, 0);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(hid.m_bMemoryProtocol.load(), 7);
            EXPECT_EQ(hid.m_DevicePath, "");
            EXPECT_EQ(debug.Lines(), Lines{vendorLine});
        } else {
            EXPECT_EQ(found, 1);
            EXPECT_NE(handle, nullptr); // handed over still open
            EXPECT_EQ(hid.m_bMemoryProtocol.load(), c.memoryProtocol);
            EXPECT_EQ(hid.m_DevicePath, path);
            EXPECT_EQ(debug.Lines(), (Lines{vendorLine, "m_DevicePath:" + path + "\n"}));
        }
        // FindDevice gave this handle to the caller. It is closed here so that the count after the
        // loop shows only connections that discovery itself left open.
        handle.reset();
        sim.Unplug(path);
    }
    EXPECT_EQ(sim.OpenConnectionCount(), 0u); // refused candidates were closed
}

TEST_F(ChidTest, DebugLinesUseLowercaseHexWithoutLeadingZeros)
{
    sim.Plug(0x0483, 0x5750);
    EXPECT_EQ(hid.Probe(), 1);
    // The vendor id 0x0483 is printed as 0x483. The first device plugged into a fresh simulator
    // gets the path /dev/sim/hidraw0.
    EXPECT_EQ(debug.Lines(), (Lines{"VendorID:0x483 ProductID:0x5750\n", "m_DevicePath:/dev/sim/hidraw0\n"}));
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
}

TEST_F(ChidTest, TheFirstAcceptedInterfaceWinsAndLaterOnesAreNotOpened)
{
    // Refused by its ids, but discovery opens it before it decides, so it is in the list of opened
    // paths.
    const std::string other = sim.Plug(0x1234, 0x0001);
    const std::string first = sim.Plug(MAKER_VENDOR_ID, 0x3109);
    const std::string second = sim.Plug(0x0483, 0x5750);

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, first);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    // second is an accepted pair too, yet it is missing here: the search stops at first.
    EXPECT_EQ(backend.opened, (std::vector<std::string>{other, first}));
    EXPECT_EQ(debug.Lines(), (Lines{"VendorID:0x1234 ProductID:0x1\n",
                                    StringPrintf("VendorID:0x%x ProductID:0x3109\n", MAKER_VENDOR_ID),
                                    "m_DevicePath:" + first + "\n"}));
    EXPECT_EQ(sim.OpenConnectionCount(), 0u); // the probe's handle is closed at once
}

// A composite controller lists several collections with the same ids; the
// system refuses a write whose length is not the collection's output report
// length. Discovery takes the first collection whose lengths fit, and a
// controller none of whose collections fits is reported with its lengths.
TEST_F(ChidTest, OnlyACollectionWhoseReportLengthsFitIsTaken)
{
    // Two interfaces with the same ids; only the lengths set below tell them apart. A fitting
    // report has 65 bytes, the report number and 64 of payload.
    const std::string keyboard = sim.Plug(MAKER_VENDOR_ID, 0x3208);
    const std::string reports = sim.Plug(MAKER_VENDOR_ID, 0x3208);
    backend.reportLengths[keyboard] = {9, 2};
    backend.reportLengths[reports] = {65, 65};

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, reports);
    const std::string ids = StringPrintf("VendorID:0x%x ProductID:0x3208\n", MAKER_VENDOR_ID);
    EXPECT_EQ(debug.Lines(),
              (Lines{ids, "skipped " + keyboard + ": input report 9 bytes, output report 2 bytes, not 65\n", ids,
                     "m_DevicePath:" + reports + "\n"}));
    EXPECT_TRUE(FindAccessProblems(backend).empty()) << "a controller with one fitting collection is usable";

    // Lengths the system does not tell (0, as through hidraw) count as fitting.
    backend.reportLengths[reports] = {0, 0};
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, reports);

    // With no fitting collection left, there is no controller, and the
    // problem names the lengths.
    backend.reportLengths[reports] = {65, 33};
    // A failed probe leaves the last path in place, so it is emptied here to show that this one
    // writes none. The input length of 65 alone does not make the collection fit.
    hid.m_DevicePath.clear();
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_EQ(hid.m_DevicePath, "");
    const std::vector<AccessProblem> problems = FindAccessProblems(backend);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[0].unfitReports && problems[1].unfitReports);
    EXPECT_FALSE(problems[0].error.IsError());
    EXPECT_EQ(problems[1].info.path, reports);
    EXPECT_EQ(problems[1].info.outputReportLength, 33);
}

TEST_F(ChidTest, AnInterfaceThatCannotBeOpenedIsSkippedSilently)
{
    const std::string locked = sim.Plug(0x0483, 0x5750);
    const std::string reachable = sim.Plug(MAKER_VENDOR_ID, 0x3208);
    sim.SetOpenable(locked, false);

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, reachable);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    EXPECT_EQ(debug.Lines(), (Lines{StringPrintf("VendorID:0x%x ProductID:0x3208\n", MAKER_VENDOR_ID),
                                    "m_DevicePath:" + reachable + "\n"}));

    sim.Unplug(reachable);
    debug.Clear();
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(ChidTest, AfterUnplugProbeFailsButTheLastFindIsRemembered)
{
    const std::string path = sim.Plug(MAKER_VENDOR_ID, 0x3208);
    ASSERT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_Present.load(), 1);

    sim.Unplug(path);
    EXPECT_EQ(hid.Probe(), 0);
    EXPECT_EQ(hid.m_Present.load(), 0);
    EXPECT_EQ(hid.m_DevicePath, path);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 1);
    // Open still uses the remembered path, and nothing is plugged in there any more.
    EXPECT_EQ(hid.Open(), 0);

    const std::string again = sim.Plug(0x0483, 0x5750);
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, again);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
}

TEST_F(ChidTest, NotificationsAreRegisteredOnceAtTheFirstProbe)
{
    hid.m_NotifyWindow = &window;
    EXPECT_EQ(backend.eventSourcesAsked, 0);

    EXPECT_EQ(hid.Probe(), 0); // registration does not need a controller
    EXPECT_EQ(hid.m_NotifyRegistered, 1);
    ASSERT_EQ(window.watched.size(), 1u);
    ASSERT_NE(window.watched[0], nullptr);
    // hid owns the source and the window only borrows the pointer, which is why hid has to tell it
    // to stop before the source goes.
    EXPECT_EQ(window.watched[0], hid.m_NotifyHandle.get());

    sim.Plug(MAKER_VENDOR_ID, 0x3208);
    EXPECT_EQ(window.watched[0]->TakeEvents(), std::vector<uint32_t>{DBT_DEVICEARRIVAL});
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(backend.eventSourcesAsked, 1);
    EXPECT_EQ(window.watched.size(), 1u);
}

TEST_F(ChidTest, AFailedRegistrationIsNotRetried)
{
    hid.m_NotifyWindow = &window;
    backend.refuseEventSource = true;
    sim.Plug(MAKER_VENDOR_ID, 0x3208);

    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.Probe(), 1);
    // It records the attempt, not its success: it is set although no source was given, and the
    // second probe did not ask again.
    EXPECT_EQ(hid.m_NotifyRegistered, 1);
    EXPECT_EQ(backend.eventSourcesAsked, 1);
    EXPECT_TRUE(window.watched.empty());
}

// A window whose registration the system refuses: CHid says so with the
// system's reason, returns 0, and does not ask again.
TEST_F(ChidTest, ARefusedRegistrationIsReportedOnceWithItsReason)
{
    // Unlike the null source of the test above, this one exists but carries a delivery error; CHid
    // has to look at DeliveryError to notice the refusal.
    class RefusedSource final : public DeviceEventSource {
    public:
        std::vector<uint32_t> TakeEvents() override { return {}; }
        ChannelError DeliveryError() const override { return ChannelError::FromWindows(1400, "Invalid window handle"); }
    };
    class RefusingBackend final : public RecordingBackend {
    public:
        using RecordingBackend::RecordingBackend;
        // Overrides the counting version, so the number of attempts is read from the debug lines
        // instead.
        std::unique_ptr<DeviceEventSource> CreateEventSource() override { return std::make_unique<RefusedSource>(); }
    } refusing(sim);
    CHid channel{refusing};
    channel.m_NotifyWindow = &window;

    // Called directly, this does not use up the attempt that a probe makes, which is why the first
    // Probe below writes the line once more.
    EXPECT_EQ(channel.RegisterNotification(), 0);
    EXPECT_EQ(debug.Lines(),
              std::vector<std::string>{"RegisterNotification failed: Invalid window handle (Windows error 1400)\n"});

    debug.Clear();
    EXPECT_EQ(channel.Probe(), 0); // the probe's own attempt, once
    EXPECT_EQ(channel.Probe(), 0);
    EXPECT_EQ(debug.Count("RegisterNotification failed: Invalid window handle (Windows error 1400)\n"), 1u);
}

TEST(ChidLifetime, DestructionStopsTheWindowWatching)
{
    VirtualClock clock;
    sim::SimBackend sim(clock);
    RecordingWindow window;
    {
        CHid hid(sim);
        hid.m_NotifyWindow = &window;
        // With nothing plugged in, this probe still registers the source: the first entry of
        // watched.
        hid.Probe();
        sim.Plug(0x0483, 0x5750);
        hid.Probe();
        EXPECT_EQ(hid.Open(), 1);
        EXPECT_EQ(sim.OpenConnectionCount(), 2u);
    }
    // The source, then the null that the destructor sends.
    ASSERT_EQ(window.watched.size(), 2u);
    EXPECT_EQ(window.watched[1], nullptr);
    EXPECT_EQ(sim.OpenConnectionCount(), 0u);
}

TEST_F(ChidTest, OpenMakesTwoHandlesAndReplacesThemWithoutLeaking)
{
    EXPECT_EQ(hid.Open(), 0); // nothing found yet: empty path
    const std::string path = sim.Plug(MAKER_VENDOR_ID, 0x3208);
    ASSERT_EQ(hid.Probe(), 1);
    // A value that differs from 200, so the check below shows that Open sets the timeout itself.
    hid.SetReadTimeout(10);

    EXPECT_EQ(hid.Open(), 1);
    EXPECT_EQ(hid.m_ReadTimeout.load(), 200u);
    EXPECT_EQ(sim.OpenConnectionCount(), 2u);
    // A second Open closes the pair it replaces: the count stays at 2 and does not go to 4.
    EXPECT_EQ(hid.Open(), 1);
    EXPECT_EQ(sim.OpenConnectionCount(), 2u);
    EXPECT_NE(hid.m_WriteHandle, nullptr);
    EXPECT_NE(hid.m_ReadHandle, nullptr);
    EXPECT_NE(hid.m_WriteHandle, hid.m_ReadHandle);

    // The exchange ends: a copy that does not talk to the controller keeps
    // no handle of it (another copy would take it for a program that holds it).
    hid.ReleaseClaim();
    EXPECT_EQ(sim.OpenConnectionCount(), 0u);
    EXPECT_EQ(hid.Open(), 1);
    EXPECT_EQ(sim.OpenConnectionCount(), 2u);

    sim.SetOpenable(path, false);
    EXPECT_EQ(hid.Open(), 0);
    EXPECT_EQ(hid.m_WriteHandle, nullptr);
    EXPECT_EQ(sim.OpenConnectionCount(), 0u);
}

TEST_F(ChidTest, ReadBeforeOpenReturnsAbandonedAtOnce)
{
    uint8_t dest[64];
    std::memset(dest, 0x5C, sizeof dest);
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_ABANDONED);
    EXPECT_EQ(clock.NowMs(), 5000u);
    for (uint8_t b : dest)
        ASSERT_EQ(b, 0x5C);
}

TEST_F(ChidTest, ReadCopiesTheCountedPayloadBytes)
{
    PlugAndOpen();
    uint8_t source[64];
    for (int i = 0; i < 64; ++i)
        source[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(hid.WriteReport(source, 64), 1);

    uint8_t dest[64];
    std::memset(dest, 0, sizeof dest);
    // The count limits the copy, not the read: the whole report is used up, so the next read
    // starts with a new report and not with byte 11 of this one.
    ASSERT_EQ(hid.ReadReport(dest, 10), WAIT_OBJECT_0);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(dest[i], i < 10 ? i + 1 : 0) << "byte " << i;

    ASSERT_EQ(hid.WriteReport(source, 64), 1);
    ASSERT_EQ(hid.ReadReport(dest, 64), WAIT_OBJECT_0);
    EXPECT_EQ(std::memcmp(dest, source, 64), 0);
    EXPECT_EQ(clock.NowMs(), 5000u);
}

TEST_F(ChidTest, ReadWithCountZeroWaitsAndCopiesNothing)
{
    PlugAndOpen(50);
    uint8_t dest[64];
    std::memset(dest, 0x5C, sizeof dest);

    EXPECT_EQ(hid.ReadReport(dest, 0), WAIT_TIMEOUT);
    EXPECT_EQ(clock.NowMs(), 5200u);

    const uint8_t source[4] = {1, 2, 3, 4};
    ASSERT_EQ(hid.WriteReport(source, 4), 1);
    EXPECT_EQ(hid.ReadReport(dest, 0), WAIT_OBJECT_0);
    // Written at 5200 with a delay of 50, the answer arrives at 5250; a count of 0 still waits for
    // it.
    EXPECT_EQ(clock.NowMs(), 5250u);
    for (uint8_t b : dest)
        ASSERT_EQ(b, 0x5C);
}

TEST_F(ChidTest, ATimeoutCostsExactlyTheReadTimeout)
{
    // The echo is written at 5000 and due at 5500. The reads end at 5000 + 200 = 5200, then 5200 +
    // 10 = 5210, and the third, allowed until 5510, gets the answer at 5500.
    PlugAndOpen(500);
    const uint8_t source[1] = {9};
    ASSERT_EQ(hid.WriteReport(source, 1), 1);
    uint8_t dest[64];
    std::memset(dest, 0x5C, sizeof dest);

    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_TIMEOUT);
    EXPECT_EQ(clock.NowMs(), 5200u);
    hid.SetReadTimeout(10);
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_TIMEOUT);
    EXPECT_EQ(clock.NowMs(), 5210u);
    EXPECT_EQ(dest[0], 0x5C);

    hid.SetReadTimeout(300);
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_OBJECT_0); // due at 5500
    EXPECT_EQ(clock.NowMs(), 5500u);
    EXPECT_EQ(dest[0], 9);
}

TEST_F(ChidTest, AReadAfterUnplugFails)
{
    const std::string path = PlugAndOpen();
    const uint8_t source[1] = {9};
    ASSERT_EQ(hid.WriteReport(source, 1), 1); // an answer waits when the cable goes
    sim.Unplug(path);

    uint8_t dest[64];
    std::memset(dest, 0x5C, sizeof dest);
    // The unplug takes precedence over the answer that is already waiting: the read fails at once
    // and copies nothing.
    EXPECT_EQ(hid.ReadReport(dest, 64), WAIT_FAILED);
    EXPECT_EQ(dest[0], 0x5C);
    EXPECT_EQ(clock.NowMs(), 5000u);
    EXPECT_EQ(hid.WriteReport(source, 1), 0);
}

TEST_F(ChidTest, WriteKeepsBytesOfEarlierReportsPastTheCount)
{
    const std::string path = PlugAndOpen();
    uint8_t first[40];
    std::memset(first, 0xAA, sizeof first);
    const uint8_t second[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(hid.WriteReport(first, 40), 1);
    ASSERT_EQ(hid.WriteReport(second, 6), 1);

    const auto written = sim.WrittenReports(path);
    ASSERT_EQ(written.size(), 2u);
    const auto& report = written[1];
    EXPECT_EQ(report[0], 0);
    for (int i = 1; i <= 64; ++i) {
        // Bytes 1 to 6 come from the second write, 7 to 40 are left over from the first, and 41 to
        // 64 were never filled. A caller that needs zeros there has to send them.
        const int expected = i <= 6 ? i : (i <= 40 ? 0xAA : 0);
        ASSERT_EQ(report[i], expected) << "byte " << i;
    }
}

TEST_F(ChidTest, AChannelBoundToAPathFindsThatControllerOnly)
{
    sim.Plug(MAKER_VENDOR_ID, 0x3208);
    const std::string second = sim.Plug(MAKER_VENDOR_ID, 0x5750);
    // Without this the controller plugged first would win, since it is an accepted pair as well.
    hid.m_OnlyPath = second;
    EXPECT_EQ(hid.Probe(), 1);
    EXPECT_EQ(hid.m_DevicePath, second);
    EXPECT_EQ(hid.m_bMemoryProtocol.load(), 0);
    EXPECT_FALSE(debug.Contains("VendorID:0x" + StringPrintf("%x", MAKER_VENDOR_ID) + " ProductID:0x3208\n"))
        << "the other controller is not even looked at";
    sim.Unplug(second);
    EXPECT_EQ(hid.Probe(), 0) << "the first controller does not stand in for it";
    EXPECT_EQ(hid.m_DevicePath, second);
}

TEST_F(ChidTest, EachChannelKeepsItsOwnOutputReport)
{
    // Two controllers in one process: the bytes a short report leaves in
    // place are its own channel's earlier ones, never the other channel's.
    CHid other{backend};
    std::vector<uint8_t> wide(40, 0xAA);
    // No channel is open, so the writes fail, but the bytes are in the output report by then,
    // which is all this test needs.
    EXPECT_EQ(hid.WriteReport(wide.data(), 40), 0);
    const uint8_t shortReport[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(other.WriteReport(shortReport, 6), 0);
    for (int i = 7; i <= 64; ++i)
        ASSERT_EQ(other.m_byOutputReport[i], 0) << "byte " << i;
    EXPECT_EQ(hid.m_byOutputReport[7], 0xAA);
}

TEST_F(ChidTest, WriteBeforeOpenFailsButFillsTheOutputReport)
{
    const uint8_t source[3] = {0x31, 0x32, 0x33};
    EXPECT_EQ(hid.WriteReport(source, 3), 0);
    EXPECT_EQ(hid.m_byOutputReport[0], 0);
    // The payload starts at index 1, after the report number, so source[0] lands there and
    // source[2] at 3.
    EXPECT_EQ(hid.m_byOutputReport[1], 0x31);
    EXPECT_EQ(hid.m_byOutputReport[3], 0x33);
    EXPECT_EQ(hid.m_byOutputReport[4], 0);
}

TEST_F(ChidTest, AnOversizedCountSendsOnlyOneReport)
{
    const std::string path = PlugAndOpen();
    uint8_t source[255];
    for (int i = 0; i < 255; ++i)
        source[i] = static_cast<uint8_t>(i);
    // Only 64 of the 255 bytes fit in a report. The rest is dropped and the call still returns 1,
    // so a caller with more data has to split it itself.
    EXPECT_EQ(hid.WriteReport(source, 255), 1);
    const auto written = sim.WrittenReports(path);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(std::memcmp(written[0].data() + 1, source, 64), 0);
}

TEST(InterfacePathTest, CaseMattersOnlyWhereTheSystemsPathsHaveIt)
{
    // Windows gives the same interface in upper case in its notifications and
    // in lower case when it enumerates; Linux device nodes are exact names.
    const std::string enumerated =
        R"(\\?\hid#vid_3f1a&pid_3208#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
    std::string notified = enumerated;
    std::transform(notified.begin(), notified.end(), notified.begin(), [](unsigned char c) { return std::toupper(c); });
#ifdef _WIN32
    EXPECT_TRUE(SameInterfacePath(enumerated, notified));
#else
    EXPECT_FALSE(SameInterfacePath(enumerated, notified));
#endif
    EXPECT_TRUE(SameInterfacePath("/dev/hidraw0", "/dev/hidraw0"));
    EXPECT_FALSE(SameInterfacePath("/dev/hidraw0", "/dev/hidraw1"));
    EXPECT_FALSE(SameInterfacePath(enumerated, enumerated + "0"));
}

} // namespace

namespace {

TEST(DeviceLockName, OneNamePerInterfaceThatALockNameCanHold)
{
    const std::string windowsPath =
        "\\\\?\\hid#vid_3f1a&pid_3208#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::string name = DeviceLockName(windowsPath);
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    // The path follows a fixed prefix in lower case, with each backslash written as %5c and its
    // other characters kept.
    EXPECT_EQ(name, "veltra-update.controller.%5c%5c?%5chid#vid_3f1a&pid_3208#7&2b3c4d5e&0&0000#"
                    "{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // Windows names the same interface in upper case in its notifications.
    std::string upper = windowsPath;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This holds on Linux too, unlike SameInterfacePath, which compares exactly there.
    EXPECT_EQ(DeviceLockName(upper), name);

    // Escapes cannot make two paths one name.
    const struct {
        const char* a;
        const char* b;
    } distinct[] = {{"a\\b", "a%5cb"}, {"a\\b", "a/b"}, {"a b", "a%20b"}, {"/dev/hidraw0", "/dev/hidraw1"}};
    // a\b is written as a%5cb, so a path that already reads a%5cb needs its percent sign written
    // otherwise, or the two would share a lock.
    for (const auto& pair : distinct)
        EXPECT_NE(DeviceLockName(pair.a), DeviceLockName(pair.b)) << pair.a << " / " << pair.b;

    // A path too long for a name: a hash of it, stable and still case-blind.
    const std::string longPath = windowsPath + std::string(300, 'x');
    const std::string hashed = DeviceLockName(longPath);
    // The full form of this path would exceed 300 characters, so the name switches to the hash
    // form, which stays within 200.
    EXPECT_LE(hashed.size(), 200u);
    EXPECT_EQ(hashed.rfind("veltra-update.controller.hash.", 0), 0u) << hashed;
    EXPECT_EQ(DeviceLockName(longPath), hashed);
    std::string longUpper = longPath;
    for (char& c : longUpper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(DeviceLockName(longUpper), hashed);
    // One more character at the end changes the name, so the hash covers the whole path and not a
    // shortened one.
    EXPECT_NE(DeviceLockName(longPath + "y"), hashed);
}

} // namespace
