// Damaged packages (tests/data/malformed, described by its manifest): each one
// gives a clear search result, and none of them lets anything reach the
// controller's memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

// Used both as the id the simulated controller reports and as the id searched for in the packages;
// the two must agree, or no package would ever match.
constexpr uint32_t kProductId = 0x3009;
const std::string kDir = std::string(VELTRA_TEST_DATA_DIR) + "/malformed/";

struct ManifestRow {
    std::string file;
    // Expected result of FindPackageEntry: the byte offset of the matching entry's header, or -1
    // when the search ends without a match.
    int64_t found;
    // Whether the update gets as far as asking the user for confirmation.
    bool offerGoesOn;
};

// Fields are separated by white space, so a file name in the manifest cannot contain a blank. If
// the manifest cannot be opened the result is simply empty, which the caller has to check.
std::vector<ManifestRow> ReadManifest()
{
    std::vector<ManifestRow> rows;
    std::ifstream in(kDir + "manifest.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        ManifestRow row;
        std::string offer;
        fields >> row.file >> row.found >> offer;
        // Anything but "yes", a missing field included, means that no confirmation is expected.
        row.offerGoesOn = offer == "yes";
        rows.push_back(row);
    }
    return rows;
}

// A memory-protocol controller that reports product id 0x3009, ready for an update.
struct Bench {
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    DebugCapture debug;
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    // Declared last so that it is destroyed first: the dialog was constructed with the view, the
    // backend and the clock, which must outlive it.
    std::unique_ptr<CUpdateDlg> dlg;

    Bench()
    {
        controller->SetProductId(kProductId);
        controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 137);
        backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        dlg = std::make_unique<CUpdateDlg>(view, backend, clock);
        dlg->OnInitDialog();
        // Drops what the start of the dialog produced, so that Messages() later holds only what
        // the update showed.
        view.ClearHistory();
    }
    // Runs an update with the package; the confirmation, if any, is cancelled.
    void Update(const std::string& path)
    {
        // File and answer are queued before the click, because the dialog asks the view for them
        // while the update runs.
        view.QueueFile(path);
        view.QueueAnswer(MessageAnswer::Cancel);
        dlg->OnUsbUpdateClicked();
        dlg->WaitForWorker();
    }
    // Looks at the commands received, not at the memory, so an erase or write that the controller
    // refused counts as well.
    bool MemoryTouched() const
    {
        for (const auto& r : controller->Requests())
            if (r.command == CMD_ERASE || r.command == CMD_WRITE_IMAGE || r.command == CMD_WRITE_DATA)
                return true;
        return false;
    }
};

TEST(MalformedPackages, EveryFileGivesAClearResultAndTouchesNothing)
{
    SetUiLanguageOverride(LANG_EN_US);
    const auto rows = ReadManifest();
    // An unreadable manifest gives no rows, and the loop below would then pass without checking
    // anything.
    ASSERT_GE(rows.size(), 8u) << "manifest not found in " << kDir;
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = kDir + row.file;
        EXPECT_EQ(FindPackageEntry(path, kProductId), row.found);

        // Each package gets its own controller and dialog, so no state carries over from the
        // previous one.
        Bench bench;
        bench.Update(path);
        const auto messages = bench.view.Messages();
        if (row.offerGoesOn) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].buttons, MessageButtons::OkCancel);
        } else {
            EXPECT_TRUE(messages.empty()) << messages[0].text;
        }
        EXPECT_FALSE(bench.MemoryTouched());
        // The end state is the same whether or not the update was offered: session stopped, button
        // usable again, package file closed.
        EXPECT_EQ(bench.dlg->m_Session.bStop, 1);
        EXPECT_TRUE(bench.view.ButtonEnabled());
        EXPECT_FALSE(bench.dlg->m_UpdateJob.PackageFile.IsOpen());
    }
    SetUiLanguageOverride(std::nullopt);
}

// Too large to keep in the repository: a sparse package over 4 GiB whose only
// matching entry lies past the 32-bit range, behind a 4 GiB image.
TEST(MalformedPackages, VeryLargeFileIsSearchedWithoutOverflow)
{
    testpkg::TempDir dir;
    const std::string path = (dir.Path() / "large.dat").string();
    // Close to the largest size a 32-bit field can hold; taken as a signed 32-bit offset,
    // 0xFFFFF000 would turn into -4096. The variable is 64 bits wide so that the sum for the
    // second entry cannot wrap.
    const uint64_t bigSize = 0xFFFFF000u;
    uint8_t header[FIRMWARE_ENTRY_HEADER_SIZE] = {};
    FirmwareEntryHeader first;
    first.Size = static_cast<uint32_t>(bigSize);
    first.Id = 0x1111;
    first.Serialize(header);
    ASSERT_TRUE(testpkg::WriteAt(path, 0, header, sizeof header));
    FirmwareEntryHeader second;
    second.Size = 4;
    second.Id = kProductId;
    second.Serialize(header);
    const uint64_t at = FIRMWARE_ENTRY_HEADER_SIZE + bigSize;
    ASSERT_TRUE(testpkg::WriteAt(path, at, header, sizeof header));
    // Four bytes, matching second.Size, so that the second entry is complete.
    ASSERT_TRUE(testpkg::WriteAt(path, at + FIRMWARE_ENTRY_HEADER_SIZE, "abcd", 4));

    EXPECT_EQ(FindPackageEntry(path, kProductId), static_cast<int64_t>(at));
    // With an unknown id the search has to step over both entries and stop at the end of the file.
    EXPECT_EQ(FindPackageEntry(path, 0x2222), -1);
}

} // namespace
