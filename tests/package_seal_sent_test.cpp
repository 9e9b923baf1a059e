// What reaches a controller when the package file is written by another
// program after its check: a block whose bytes changed sends none of them,
// over either protocol, wherever the block lies in a package of several
// blocks, and the memory protocol's read-back, which seeks back into blocks
// already sent, fails the run as changed rather than compare against (or
// write) the new bytes. Whole updates through the window logic and the
// simulated controllers, in virtual time.
//
// (Windows does not let another program write a file open for the update:
// there the file cannot change under it.)
#include <gtest/gtest.h>

#ifndef _WIN32

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Request = sim::MemoryController::Request;

constexpr int64_t kBlock = CPackageFile::SEAL_BLOCK;
constexpr uint32_t kMemoryProduct = 0x1234; // any id but 0x3009 and 0x6009
constexpr uint16_t kPacketProductCode = 0x0105;
constexpr uint32_t kBase = MEMORY_MAP_OTHER_IMAGE_BASE;
constexpr uint32_t kSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
// One entry whose image spans four blocks of the file, the last one partial.
constexpr uint32_t kImageSize = static_cast<uint32_t>(3 * kBlock + 1000);
constexpr int64_t kImageStart = FIRMWARE_ENTRY_HEADER_SIZE; // in the file

// Passes every report on to the controller, after showing it to a hook that
// runs just before the controller sees it.
class Tap final : public sim::Controller {
public:
    explicit Tap(std::shared_ptr<sim::Controller> inner) : m_Inner(std::move(inner)) {}
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        if (hook)
            hook(report65 + 1);
        m_Inner->OnOutputReport(report65, link);
    }
    std::function<void(const uint8_t* frame)> hook;

private:
    std::shared_ptr<sim::Controller> m_Inner;
};

// Writes bytes over the package at offset, in place (same size): what
// another program writing the file looks like to the open update.
void Overwrite(const std::string& path, int64_t offset, const Bytes& bytes)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// The bytes at [offset, offset + count) made different.
Bytes Flipped(const Bytes& image, int64_t imageOffset, size_t count)
{
    Bytes changed(image.begin() + imageOffset, image.begin() + imageOffset + static_cast<int64_t>(count));
    for (uint8_t& b : changed)
        b = static_cast<uint8_t>(~b);
    return changed;
}

// One controller of either protocol, one window, one package of one image.
class Rig {
public:
    explicit Rig(bool memory) : memory(memory), image(testpkg::Pattern(kImageSize, 3))
    {
        std::shared_ptr<sim::Controller> inner;
        if (memory) {
            memoryController->SetProductId(kMemoryProduct);
            memoryController->PokeWord(kSlot, 130);
            inner = memoryController;
        } else {
            inner = packetController;
        }
        tap = std::make_shared<Tap>(inner);
        backend.Plug(MAKER_VENDOR_ID, memory ? 0x3208 : 0x5750, tap);
        dlg.OnInitDialog();
        package = dir.Write("update.dat", {{140, 0, kBase, memory ? kMemoryProduct : kPacketProductCode, image}});
    }

    void RunUpdate()
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }

    // The image offsets [begin, end) that reached the controller's memory
    // or its receive buffer, one range per write, in order.
    std::vector<std::pair<int64_t, int64_t>> SentRanges() const
    {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        if (memory) {
            for (const Request& r : memoryController->RequestsOf(CMD_WRITE_IMAGE)) {
                const int64_t begin = static_cast<int64_t>(r.address) - kBase;
                ranges.emplace_back(begin, begin + static_cast<int64_t>(r.data.size()));
            }
        } else {
            ranges.emplace_back(0, static_cast<int64_t>(packetController->Image().size()));
        }
        return ranges;
    }
    // What the controller holds (memory) or received (packet) of the image.
    Bytes Received() const
    {
        if (!memory)
            return packetController->Image();
        return memoryController->Memory(kBase, kImageSize);
    }
    bool NewVersionWritten() const
    {
        return memory ? !memoryController->RequestsOf(CMD_WRITE_DATA).empty() : packetController->Finished();
    }

    const bool memory;
    const Bytes image;
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    std::shared_ptr<sim::MemoryController> memoryController = std::make_shared<sim::MemoryController>();
    std::shared_ptr<sim::PacketController> packetController = std::make_shared<sim::PacketController>();
    std::shared_ptr<Tap> tap;
    testpkg::TempDir dir;
    DebugCapture capture;
    CUpdateDlg dlg{view, backend, clock};
    std::string package;
};

struct ChangedBlockCase {
    const char* name;
    bool memory;
    int64_t changedAt; // file offset of the changed bytes
    size_t count;
};
void PrintTo(const ChangedBlockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangedBlock : public ::testing::TestWithParam<ChangedBlockCase> {};

// The file is written while the user reads the confirmation, after the
// check: the transfer runs up to the changed block and sends nothing of it.
TEST_P(ChangedBlock, SendsNoneOfItsBytes)
{
    const ChangedBlockCase& c = GetParam();
    Rig rig(c.memory);
    const int64_t block = c.changedAt / kBlock;
    // The changed block's image bytes: [blockBegin, blockEnd).
    const int64_t blockBegin = std::max<int64_t>(block * kBlock - kImageStart, 0);
    const int64_t blockEnd = std::min<int64_t>((block + 1) * kBlock - kImageStart, kImageSize);
    const Bytes changed = Flipped(rig.image, c.changedAt - kImageStart, c.count);
    rig.view.onMessage = [&](const ShownMessage&) { Overwrite(rig.package, c.changedAt, changed); };
    rig.RunUpdate();

    EXPECT_EQ(rig.dlg.m_Session.lastRun.end, RunEnd::Failed);
    EXPECT_EQ(rig.dlg.m_Session.lastRun.failure, FailureReason::PackageChanged);
    EXPECT_FALSE(rig.NewVersionWritten());
    int64_t reached = 0;
    for (const auto& [begin, end] : rig.SentRanges()) {
        EXPECT_TRUE(end <= blockBegin || begin >= blockEnd)
            << "image bytes " << begin << ".." << end << " of the changed block " << block << " were sent";
        reached = std::max(reached, end);
    }
    // The transfer got as far as the block: up to its last whole piece before it.
    EXPECT_GT(reached, blockBegin - 46);
    const Bytes received = rig.Received();
    ASSERT_GE(received.size(), static_cast<size_t>(reached));
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + reached, rig.image.begin()))
        << "what was sent before the block is the package's image";
    if (rig.memory) {
        const Bytes blockHeld(received.begin() + blockBegin, received.begin() + blockEnd);
        EXPECT_EQ(blockHeld, Bytes(static_cast<size_t>(blockEnd - blockBegin), 0xFF))
            << "the controller holds bytes of the changed block";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ChangedBlock,
                         ::testing::Values(
                             // A middle block, a few bytes in it; the piece that straddles its
                             // start reads into it and is not sent either.
                             ChangedBlockCase{"memory_middle_block", true, kBlock + 5000, 3},
                             ChangedBlockCase{"packet_middle_block", false, kBlock + 5000, 3},
                             // The last, partial block: its last byte.
                             ChangedBlockCase{"memory_last_partial_block", true, kImageStart + kImageSize - 1, 1},
                             ChangedBlockCase{"packet_last_partial_block", false, kImageStart + kImageSize - 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The memory protocol reads the image back once a piece had to be sent
// again. The first block is changed once the transfer has moved past it (its
// bytes already in the controller as they were checked); the read-back seeks
// back to it, loads it again, finds it changed and fails the run as changed:
// it neither compares the controller's memory with the new bytes nor writes
// them over the image.
TEST(ChangedBlockReadBack, AReloadedBlockThatChangedFailsTheRunAndSendsNothingOfIt)
{
    Rig rig(true);
    // The second piece's acknowledgement is lost: it is sent again, and the
    // image must be read back before the version word.
    rig.memoryController->DropAnswer(CMD_WRITE_IMAGE, 2);
    const int64_t changedAt = 1000; // in the first block
    const Bytes changed = Flipped(rig.image, changedAt - kImageStart, 46);
    bool done = false;
    size_t writesBeforeChange = 0;
    rig.tap->hook = [&](const uint8_t* frame) {
        const uint16_t command = LoadLe16(frame + 1);
        const uint32_t address = LoadLe32(frame + 13);
        // Past the first two blocks: the first is no longer the one held.
        if (!done && command == CMD_WRITE_IMAGE && address >= kBase + 2 * kBlock) {
            Overwrite(rig.package, changedAt, changed);
            writesBeforeChange = rig.memoryController->RequestsOf(CMD_WRITE_IMAGE).size();
            done = true;
        }
    };
    rig.RunUpdate();

    ASSERT_TRUE(done) << "the transfer never got past the first two blocks";
    EXPECT_EQ(rig.dlg.m_Session.lastRun.end, RunEnd::Failed);
    EXPECT_EQ(rig.dlg.m_Session.lastRun.failure, FailureReason::PackageChanged);
    EXPECT_FALSE(rig.NewVersionWritten());
    // The whole image went out as checked, and the read-back began.
    EXPECT_FALSE(rig.memoryController->RequestsOf(CMD_READ_MEMORY).empty()) << "no read-back";
    EXPECT_EQ(rig.Received(), rig.image);
    // Nothing written after the change carries the first block's bytes.
    const auto writes = rig.memoryController->RequestsOf(CMD_WRITE_IMAGE);
    for (size_t i = writesBeforeChange; i < writes.size(); ++i)
        EXPECT_GE(writes[i].address, kBase + kBlock - kImageStart) << "write " << i << " after the change";
}

} // namespace

#endif
