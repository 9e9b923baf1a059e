// The fault matrix: for each protocol, a clean update is recorded report by
// report; then every step of it is spoiled with every fault the simulator
// knows, and each whole update must end, within a bound computed from the
// protocol's waits and counts, in what the protocol makes of that fault at
// that kind of step (success where it recovers, the failure and whether it
// shows text 7 where it cannot), and report success only when the
// controller holds exactly the package's image.
// The memory protocol also meets two faults in one run: a late answer, then a
// lost report or another late answer at every later report.
// Everything runs in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "protocol/memory_protocol.h"
#include "protocol/packet_protocol.h"
#include "simulator/fault_injector.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using sim::FaultInjector;
using sim::InjectedFault;
using HostReport = std::array<uint8_t, 65>;

// Beyond the longest read timeout (200 ms before the confirmation) and beyond
// the 20 reads of 10 ms a memory write waits for its acknowledgement.
constexpr uint32_t kLateMs = 250;
// Beyond the erase's first wait of 1000 ms as well: such an answer can outlive
// the erase between the two images of a product with a second image.
constexpr uint32_t kLongLateMs = 1400;
// Real time in which neither virtual time nor a running worker's reports
// moved: a worker blocked for real (not waiting in virtual time). Measured on
// the steady clock, not counted in polls: how long a short sleep lasts depends
// on the system (under Wine it can return at once).
constexpr std::chrono::seconds kIdleLimit{10};

// ---------------------------------------------------------------- the fault injector

// Answers every report with its own payload at once.
class EchoController : public sim::Controller {
public:
    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        sim::Payload answer;
        std::copy(report65 + 1, report65 + 65, answer.begin());
        link.SendReport(answer);
        ++taken;
    }
    int taken = 0;
};

TEST(FaultInjector, SpoilsOnlyTheAnswersOfTheArmedReport)
{
    struct Case {
        InjectedFault fault;
        // What the host reads after each of three reports: 'e' the echo,
        // 'x' another payload, '-' nothing within the timeout, 'f' a failed read.
        const char* reads;
        int takenByController;
    };
    const Case cases[] = {
        {InjectedFault::None, "eee", 3},           {InjectedFault::LoseRequest, "e-e", 2},
        {InjectedFault::LoseAnswers, "e-e", 3},    {InjectedFault::LateAnswers, "e-e", 3},
        {InjectedFault::GarbageAnswers, "exe", 3}, {InjectedFault::SpoilCode, "exe", 3},
        {InjectedFault::Silence, "e--", 3},        {InjectedFault::Unplug, "eff", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::InjectedFaultName(c.fault));
        VirtualClock clock;
        sim::SimBackend backend(clock);
        auto echo = std::make_shared<EchoController>();
        auto injector = std::make_shared<FaultInjector>(echo, sim::CodeField{4, 2, 0x0001});
        const std::string path = backend.Plug(0x1111, 0x2222, injector);
        auto connection = backend.Open(path);
        ASSERT_TRUE(connection);
        injector->Arm({c.fault, 2, kLateMs, 7});

        std::string reads;
        uint64_t sentAt[4] = {};
        for (uint8_t n = 1; n <= 3; ++n) {
            HostReport report{};
            report[1] = n;
            report[5] = 0x30 + n; // the code field
            sentAt[n] = clock.NowMs();
            connection->Write(report.data());
            uint8_t payload[64] = {};
            switch (connection->Read(payload, 200)) {
            case HidReadStatus::Report:
                reads += std::equal(payload, payload + 64, report.begin() + 1) ? 'e' : 'x';
                if (c.fault == InjectedFault::SpoilCode && n == 2) {
                    EXPECT_EQ(payload[4], report[5] ^ 1);
                    EXPECT_EQ(payload[0], report[1]); // only the code changed
                }
                break;
            case HidReadStatus::Timeout:
                reads += '-';
                break;
            default:
                reads += 'f';
                break;
            }
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(echo->taken, c.takenByController);
        EXPECT_EQ(injector->ReportsSeen(), c.fault == InjectedFault::Unplug ? 2 : 3);
        EXPECT_EQ(injector->Fired(), c.fault != InjectedFault::None);
        if (c.fault == InjectedFault::LateAnswers) {
            // The late answer is still queued: it arrives kLateMs after it was sent.
            uint8_t payload[64];
            ASSERT_EQ(connection->Read(payload, 1000), HidReadStatus::Report);
            EXPECT_EQ(payload[0], 2);
            EXPECT_EQ(clock.NowMs(), sentAt[2] + kLateMs);
        }
    }
}

TEST(FaultInjector, SeveralPlansEachActAtTheirOwnReport)
{
    struct Case {
        const char* name;
        std::vector<FaultInjector::Plan> plans;
        const char* reads; // after each of five reports, as above
        int takenByController;
        bool fired;
    };
    const Case cases[] = {
        // The late answer to report 2 is what the host reads after report 4.
        {"late, then lost",
         {{InjectedFault::LateAnswers, 2, kLateMs}, {InjectedFault::LoseRequest, 4}},
         "e-exe",
         4,
         true},
        {"lost, then late, listed out of order",
         {{InjectedFault::LateAnswers, 4, kLateMs}, {InjectedFault::LoseRequest, 2}},
         "e-e-e",
         4,
         true},
        {"a plan past the last report",
         {{InjectedFault::LoseAnswers, 3}, {InjectedFault::LoseRequest, 9}},
         "ee-ee",
         5,
         false},
        // Gone silent, the controller stays silent: the later plan never acts.
        {"silence, then lost", {{InjectedFault::Silence, 2}, {InjectedFault::LoseRequest, 4}}, "e----", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        sim::SimBackend backend(clock);
        auto echo = std::make_shared<EchoController>();
        auto injector = std::make_shared<FaultInjector>(echo, sim::CodeField{4, 2, 0x0001});
        auto connection = backend.Open(backend.Plug(0x1111, 0x2222, injector));
        ASSERT_TRUE(connection);
        injector->Arm(c.plans);
        std::string reads;
        for (uint8_t n = 1; n <= 5; ++n) {
            HostReport report{};
            report[1] = n;
            connection->Write(report.data());
            uint8_t payload[64] = {};
            const HidReadStatus status = connection->Read(payload, 200);
            reads += status != HidReadStatus::Report ? '-' : payload[0] == n ? 'e' : 'x';
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(echo->taken, c.takenByController);
        EXPECT_EQ(injector->Fired(), c.fired);
    }
}

// ---------------------------------------------------------------- shared machinery

enum class Outcome { Success, Failure, Wrong, Hang };

char Letter(Outcome o)
{
    switch (o) {
    case Outcome::Success:
        return 'S';
    case Outcome::Failure:
        return 'F';
    case Outcome::Wrong:
        return 'W';
    case Outcome::Hang:
        return 'H';
    }
    return '?';
}

struct RunEnd {
    bool hung = false;
    uint64_t elapsedMs = 0;
};

// Presses USB_Update and watches the worker in virtual time. A worker still
// running when the virtual clock has passed boundMs, or one that makes no
// progress (neither virtual time nor reports move) for kIdleLimit of real
// time, is a hang: the window is closed to stop it.
RunEnd RunUpdate(CUpdateDlg& dlg, ScriptedView& view, VirtualClock& clock, const FaultInjector& injector,
                 uint64_t boundMs)
{
    const uint64_t start = clock.NowMs();
    dlg.OnUsbUpdateClicked();
    RunEnd end;
    uint64_t lastTime = start;
    int lastReports = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (dlg.IsUpdateRunning()) {
        const uint64_t now = clock.NowMs();
        if (now - start > boundMs) {
            end.hung = true;
            break;
        }
        const int reports = injector.ReportsSeen();
        if (now == lastTime && reports == lastReports) {
            if (std::chrono::steady_clock::now() - lastProgress > kIdleLimit) {
                end.hung = true;
                break;
            }
        } else {
            lastProgress = std::chrono::steady_clock::now();
            lastTime = now;
            lastReports = reports;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (end.hung)
        dlg.Close();
    else
        dlg.WaitForWorker();
    view.RunPosted();
    end.elapsedMs = clock.NowMs() - start;
    if (end.elapsedMs > boundMs)
        end.hung = true; // it ended, but later than any run may take
    return end;
}

struct Verdict {
    Outcome outcome;
    std::string why;
    bool failureText = false; // a failure that showed text 7 (else it was silent)
};

// What a run must end in: success, or a failure with text 7 or without a word.
enum class Expected { Success, FailureWithText, SilentFailure };

const char* ExpectedName(Expected e)
{
    switch (e) {
    case Expected::Success:
        return "success";
    case Expected::FailureWithText:
        return "failure with text 7";
    case Expected::SilentFailure:
        return "silent failure";
    }
    return "?";
}

// A success or failure that is not the expected one is a wrong outcome too:
// a recoverable fault that ends in failure, as much as a false success.
Verdict Against(Verdict v, Expected expected)
{
    if (v.outcome != Outcome::Success && v.outcome != Outcome::Failure)
        return v;
    const Expected got = v.outcome == Outcome::Success ? Expected::Success
                         : v.failureText               ? Expected::FailureWithText
                                                       : Expected::SilentFailure;
    if (got != expected)
        return {Outcome::Wrong, StringPrintf("%s, expected %s", ExpectedName(got), ExpectedName(expected))};
    return v;
}

// Exactly one of: the success box with the right image, or a failure (the
// text 7 box, or a silent end), after which the window is ready again or shows
// that no controller is there.
// imageProblem: empty when the controller holds the package's image;
// stateProblem: a state of the controller that no end of a run may leave.
Verdict Judge(const RunEnd& end, uint64_t boundMs, ScriptedView& view, CUpdateDlg& dlg, bool present,
              const std::string& imageProblem, const std::string& stateProblem)
{
    if (end.hung)
        return {Outcome::Hang,
                StringPrintf("ran %llu ms, bound %llu ms", static_cast<unsigned long long>(end.elapsedMs),
                             static_cast<unsigned long long>(boundMs))};
    const std::string successText = StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str());
    const std::string failureText = StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str());
    int successes = 0;
    int failures = 0;
    for (const ShownMessage& m : view.Messages()) {
        successes += m.text == successText;
        failures += m.text == failureText;
    }
    if (!stateProblem.empty())
        return {Outcome::Wrong, stateProblem};
    if (successes > 0 && failures > 0)
        return {Outcome::Wrong, "both the success and the failure box"};
    if (successes > 1 || failures > 1)
        return {Outcome::Wrong, "the same final box twice"};
    if (dlg.m_Session.bStop.load() != 1 || dlg.IsUpdateRunning() || dlg.m_UpdateJob.PackageFile.IsOpen())
        return {Outcome::Wrong, "the update still looks active"};
    if (successes == 1) {
        if (!imageProblem.empty())
            return {Outcome::Wrong, "success, but " + imageProblem};
        if (!view.DoneShown())
            return {Outcome::Wrong, "success without the done label"};
        return {Outcome::Success, {}};
    }
    if (view.DoneShown())
        return {Outcome::Wrong, "the done label after a failure"};
    if (view.ButtonEnabled() != present)
        return {Outcome::Wrong, present ? "controller present, button disabled" : "no controller, button enabled"};
    return {Outcome::Failure, failures ? "text 7" : "silent", failures > 0};
}

// What a step of an update does, for the rules of what a fault there leads to.
enum class StepKind {
    // memory protocol
    EraseImage,
    Piece,
    EraseSecondImage,
    SecondPiece,
    FinishSecondImage,
    EraseVersionSlot,
    VersionWord,
    Finish,
    // packet protocol
    Start,
    Info,
    DataPiece,
    End,
    Other,
};

struct Step {
    StepKind kind = StepKind::Other;
    std::string label;
    int report = 0;     // 1-based among the host's reports of the update
    uint16_t code = 0;  // memory: the command; packet: the frame type or command
    int occurrence = 0; // memory: among the requests of that command; packet: the piece number (0: no piece)
};

// Prints the matrix (a letter per run: S success, F failure with text 7, f
// silent failure, W wrong outcome, H hang, '.' not applicable) and keeps the figures.
class Matrix {
public:
    Matrix(std::string title, std::vector<std::string> faults, int columnWidth = 10)
        : m_Title(std::move(title)), m_Faults(std::move(faults)), m_ColumnWidth(columnWidth)
    {
    }

    void Add(const std::string& step, const std::string& fault, const Verdict& v)
    {
        m_Cells[{step, fault}] = v.outcome == Outcome::Failure && !v.failureText ? 'f' : Letter(v.outcome);
        if (std::find(m_Steps.begin(), m_Steps.end(), step) == m_Steps.end())
            m_Steps.push_back(step);
        ++runs;
        switch (v.outcome) {
        case Outcome::Success:
            ++successes;
            break;
        case Outcome::Failure:
            ++failures;
            break;
        case Outcome::Wrong:
            ++wrong;
            problems.push_back(step + " / " + fault + ": " + v.why);
            break;
        case Outcome::Hang:
            ++hangs;
            problems.push_back(step + " / " + fault + ": hang, " + v.why);
            break;
        }
    }

    void Skip(const std::string& step, const std::string& fault, const std::string& why)
    {
        if (std::find(m_Steps.begin(), m_Steps.end(), step) == m_Steps.end())
            m_Steps.push_back(step);
        m_Skipped.push_back(step + " / " + fault + ": not run, " + why);
    }

    void Print() const
    {
        std::printf("\n%s\n%-22s", m_Title.c_str(), "step");
        for (const std::string& f : m_Faults)
            std::printf(" %-*s", Width(f), f.c_str());
        std::printf("\n");
        for (const std::string& s : m_Steps) {
            std::printf("%-22s", s.c_str());
            for (const std::string& f : m_Faults) {
                const auto it = m_Cells.find({s, f});
                std::printf(" %-*c", Width(f), it == m_Cells.end() ? '.' : it->second);
            }
            std::printf("\n");
        }
        std::printf("runs %d, successes %d, failures %d, wrong outcomes %d, hangs %d\n", runs, successes, failures,
                    wrong, hangs);
        for (const std::string& p : problems)
            std::printf("  %s\n", p.c_str());
        for (const std::string& p : m_Skipped)
            std::printf("  %s\n", p.c_str());
        std::fflush(stdout);
    }

    int runs = 0;
    int successes = 0;
    int failures = 0;
    int wrong = 0;
    int hangs = 0;
    std::vector<std::string> problems;

private:
    int Width(const std::string& fault) const { return std::max(static_cast<int>(fault.size()), m_ColumnWidth); }

    std::string m_Title;
    std::vector<std::string> m_Faults;
    int m_ColumnWidth;
    std::vector<std::string> m_Steps;
    std::map<std::pair<std::string, std::string>, char> m_Cells;
    std::vector<std::string> m_Skipped;
};

void ExpectClean(const Matrix& m)
{
    EXPECT_EQ(m.wrong, 0) << ::testing::PrintToString(m.problems);
    EXPECT_EQ(m.hangs, 0) << ::testing::PrintToString(m.problems);
}

// The faults every step gets from the injector.
struct InjectorFault {
    const char* name;
    InjectedFault fault;
};
const InjectorFault kInjectorFaults[] = {
    {"lost req", InjectedFault::LoseRequest}, {"lost ans", InjectedFault::LoseAnswers},
    {"late", InjectedFault::LateAnswers},     {"garbage", InjectedFault::GarbageAnswers},
    {"wrong code", InjectedFault::SpoilCode}, {"silence", InjectedFault::Silence},
    {"unplug", InjectedFault::Unplug},
};

// ---------------------------------------------------------------- memory protocol

constexpr uint32_t kImageBase = MEMORY_MAP_OTHER_IMAGE_BASE;
constexpr uint32_t kSlot = MEMORY_MAP_OTHER_VERSION_SLOT;
constexpr uint32_t kOldVersion = 130;
constexpr uint16_t kNewVersion = 137;
constexpr uint16_t kNewBeta = 2;
constexpr uint32_t kNewVersionWord = kNewVersion | (uint32_t{kNewBeta} << 16);
// The answer's command word.
constexpr sim::CodeField kMemoryCode{4, 2, 0x0001};

struct MemoryProduct {
    const char* name;
    uint32_t productId;
    uint32_t mainSize;
    uint32_t secondSize; // 0: no second image
};

uint32_t Pieces(uint32_t size, uint32_t piece)
{
    return (size + piece - 1) / piece;
}

// The longest a whole memory-protocol update may take, from the host's own
// waits and counts at the 10 ms read timeout of an update:
// - an erase waits 1000 ms, then makes 20 reads, each miss followed by 500 ms,
//   and is sent twice before the update gives up;
// - a piece is sent at most 10 times, each send followed by up to 20 reads
//   without waits;
// - once a piece was sent again, each image is read back 46 bytes at a time:
//   at most 2 attempts, each emptying the channel (up to 64 reads), a read
//   of up to 20 reads, and then 2 more such pairs; a piece found missing is
//   written again (up to 10 sends of 20 reads) and read back again;
// - the finish after the second image waits 1 ms, then 20 x (read + 500 ms);
// - the version word is a 32-byte erase and up to 10 writes of 20 reads;
// - the last finish makes one read.
uint64_t MemoryBoundMs(const MemoryProduct& p)
{
    constexpr uint64_t read = 10;
    constexpr uint64_t erase = 2 * (1000 + 20 * (read + 500));
    constexpr uint64_t readBack = 2 * 3 * (64 + 20) * read;
    constexpr uint64_t piece = 10 * 20 * read + readBack + 10 * 20 * read + readBack;
    constexpr uint64_t finish = 1 + 20 * (read + 500);
    uint64_t bound = erase + Pieces(p.mainSize, MEMORY_MAX_DATA) * piece;
    if (p.secondSize)
        bound += erase + Pieces(p.secondSize, MEMORY_MAX_DATA) * piece + finish;
    bound += erase + 10 * 20 * read + read;
    return bound;
}

// What the memory protocol makes of one fault at one step of an update.
// - The last finish comes when the image and the version word are in place;
//   its answer is not needed, so nothing that happens to it matters.
// - A controller that stops answering for good (silence, unplug) cannot be
//   brought back: the update fails. It says so (text 7) once the image is
//   being written, from the first piece to the second image's last; the
//   main erase fails before anything is written, and the version word once
//   the images are whole, both without a word. After the second image's
//   finish, whose answer is not needed, the version slot's erase finds the
//   controller silent.
// - Any one lost request, lost, late, spoiled or refused answer is
//   recovered: an erase is sent again (erasing twice before writing leaves
//   the region as once), a piece or the version word is sent again (the same
//   bytes written twice leave them as once), the image is then read back, and
//   the erase and finish waits (1000 ms and 500 ms between reads) outlast a
//   250 ms late answer.
Expected MemoryExpectation(StepKind kind, const std::string& fault)
{
    if (kind == StepKind::Finish)
        return Expected::Success;
    if (fault != "silence" && fault != "unplug")
        return Expected::Success;
    switch (kind) {
    case StepKind::Piece:
    case StepKind::EraseSecondImage:
    case StepKind::SecondPiece:
        return Expected::FailureWithText;
    default:
        return Expected::SilentFailure;
    }
}

class MemoryRun {
public:
    explicit MemoryRun(const MemoryProduct& p) : m_Product(p)
    {
        controller->SetProductId(p.productId);
        controller->PokeWord(kSlot, kOldVersion);
        path = backend.Plug(MAKER_VENDOR_ID, 0x3208, injector);
        dlg.OnInitDialog();
        std::vector<testpkg::Entry> entries{{kNewVersion, kNewBeta, kImageBase, p.productId, mainImage}};
        if (p.secondSize)
            entries.push_back({1, 0, 0, SECOND_IMAGE_ID, secondImage});
        package = dir.Write("update.dat", entries);
        view.ClearHistory();
        reportsBefore = backend.WrittenReports(path).size();
    }

    Verdict Run(const FaultInjector::Plan& plan) { return RunPlans({plan}); }
    Verdict RunPlans(const std::vector<FaultInjector::Plan>& plans)
    {
        injector->Arm(plans);
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        const uint64_t bound = MemoryBoundMs(m_Product);
        const RunEnd end = RunUpdate(dlg, view, clock, *injector, bound);
        return Judge(end, bound, view, dlg, backend.IsPresent(path), ImageProblem(), StateProblem());
    }

    std::vector<HostReport> UpdateReports() const
    {
        const auto all = backend.WrittenReports(path);
        return {all.begin() + static_cast<std::ptrdiff_t>(reportsBefore), all.end()};
    }

    // Empty when both images and the version word are as the package says.
    std::string ImageProblem() const
    {
        if (!MainComplete())
            return "the image at the image base differs";
        if (!SecondComplete())
            return "the second image at 0x40000000 differs";
        if (controller->Word(kSlot) != kNewVersionWord)
            return StringPrintf("version word 0x%x", controller->Word(kSlot));
        return {};
    }
    // The new version word must never stand beside an incomplete image.
    std::string StateProblem() const
    {
        if (controller->Word(kSlot) == kNewVersionWord && (!MainComplete() || !SecondComplete()))
            return "the new version word on an incomplete image";
        return {};
    }

    bool MainComplete() const { return controller->Memory(kImageBase, m_Product.mainSize) == mainImage; }
    bool SecondComplete() const
    {
        return m_Product.secondSize == 0 ||
               controller->Memory(SECOND_IMAGE_ADDRESS, m_Product.secondSize) == secondImage;
    }

    const MemoryProduct m_Product;
    const std::vector<uint8_t> mainImage = testpkg::Pattern(m_Product.mainSize, 3);
    const std::vector<uint8_t> secondImage = testpkg::Pattern(m_Product.secondSize, 5);
    DebugCapture log;
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    testpkg::TempDir dir;
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    std::shared_ptr<FaultInjector> injector = std::make_shared<FaultInjector>(controller, kMemoryCode);
    CUpdateDlg dlg{view, backend, clock};
    std::string path;
    std::string package;
    size_t reportsBefore = 0;
};

// Names the steps of a clean memory-protocol update by their requests.
std::vector<Step> MemorySteps(const std::vector<HostReport>& reports, const MemoryProduct& p)
{
    std::vector<Step> steps;
    std::map<uint16_t, int> occurrences;
    for (size_t i = 0; i < reports.size(); ++i) {
        const uint8_t* frame = reports[i].data() + 1;
        Step step;
        step.report = static_cast<int>(i) + 1;
        step.code = LoadLe16(frame + 1);
        step.occurrence = ++occurrences[step.code];
        const uint32_t address = LoadLe32(frame + 13);
        switch (step.code) {
        case CMD_ERASE:
            step.kind = address == SECOND_IMAGE_ADDRESS ? StepKind::EraseSecondImage
                        : address == kSlot              ? StepKind::EraseVersionSlot
                                                        : StepKind::EraseImage;
            step.label = address == SECOND_IMAGE_ADDRESS ? "erase 2nd image"
                         : address == kSlot              ? "erase version slot"
                                                         : "erase image";
            break;
        case CMD_WRITE_IMAGE:
            if (address >= SECOND_IMAGE_ADDRESS) {
                step.kind = StepKind::SecondPiece;
                step.label =
                    StringPrintf("2nd piece %d/%d", static_cast<int>((address - SECOND_IMAGE_ADDRESS) / 46 + 1),
                                 static_cast<int>(Pieces(p.secondSize, MEMORY_MAX_DATA)));
            } else {
                step.kind = StepKind::Piece;
                step.label = StringPrintf("piece %d/%d", static_cast<int>((address - kImageBase) / 46 + 1),
                                          static_cast<int>(Pieces(p.mainSize, MEMORY_MAX_DATA)));
            }
            break;
        case CMD_WRITE_DATA:
            step.kind = StepKind::VersionWord;
            step.label = "version word";
            break;
        case CMD_FINISH:
            step.kind = i + 1 == reports.size() ? StepKind::Finish : StepKind::FinishSecondImage;
            step.label = i + 1 == reports.size() ? "finish" : "finish 2nd image";
            break;
        default:
            step.label = StringPrintf("command %d", step.code);
            break;
        }
        steps.push_back(step);
    }
    return steps;
}

// The products every memory-protocol matrix runs: one image, and two.
const MemoryProduct kMemoryProducts[] = {
    {"product 0x1234", 0x1234, 150, 0},
    {"product 0x6009", PRODUCT_ID_WITH_SECOND_IMAGE, 150, 60},
};

// The steps of a clean update of product, where faults are put; nothing when
// the clean update itself does not succeed.
std::vector<Step> CleanMemorySteps(const MemoryProduct& product)
{
    MemoryRun clean(product);
    const Verdict v = clean.Run({});
    EXPECT_EQ(v.outcome, Outcome::Success) << v.why;
    if (v.outcome != Outcome::Success)
        return {};
    return MemorySteps(clean.UpdateReports(), product);
}

TEST(FaultMatrix, MemoryProtocol)
{
    std::vector<std::string> faults;
    for (const InjectorFault& f : kInjectorFaults)
        faults.emplace_back(f.name);
    faults.emplace_back("status");
    Matrix all("Memory protocol, all products", faults);

    for (const MemoryProduct& product : kMemoryProducts) {
        SCOPED_TRACE(product.name);
        const std::vector<Step> steps = CleanMemorySteps(product);
        ASSERT_GE(steps.size(), 8u);
        Matrix matrix(StringPrintf("Memory protocol, %s: main image %u bytes, second image %u bytes, bound %llu ms",
                                   product.name, product.mainSize, product.secondSize,
                                   static_cast<unsigned long long>(MemoryBoundMs(product))),
                      faults);
        for (const Step& step : steps) {
            for (const InjectorFault& f : kInjectorFaults) {
                MemoryRun run(product);
                const Verdict v = Against(run.Run({f.fault, step.report, kLateMs, static_cast<uint32_t>(step.report)}),
                                          MemoryExpectation(step.kind, f.name));
                EXPECT_TRUE(run.injector->Fired()) << step.label << " / " << f.name;
                matrix.Add(step.label, f.name, v);
                all.Add(std::string(product.name) + " " + step.label, f.name, v);
            }
            // The controller's own fault: a non-zero status word in the acknowledgement.
            MemoryRun run(product);
            run.controller->AddFault({step.code, step.occurrence, sim::MemoryController::FaultKind::BadStatus, 0});
            const Verdict v = Against(run.Run({}), MemoryExpectation(step.kind, "status"));
            EXPECT_TRUE(run.controller->UnfiredFaults().empty()) << step.label << " / status";
            matrix.Add(step.label, "status", v);
            all.Add(std::string(product.name) + " " + step.label, "status", v);
        }
        matrix.Print();
        ExpectClean(matrix);
    }
    std::printf("\nMemory protocol: runs %d, successes %d, failures %d, wrong outcomes %d, hangs %d\n", all.runs,
                all.successes, all.failures, all.wrong, all.hangs);
    ExpectClean(all);
}

// Two faults in one run. An acknowledgement names the command, not the piece:
// a late answer to one piece, taken while the host waits for a later one that
// was lost, would count that piece as written. So the first fault is a late
// answer at each step of a clean update, and the second a lost report or
// another late answer at every later report of that run (its reports differ
// from the clean run's: pieces sent again, the image read back). Every such
// pair is recovered: a piece counted on a stale answer is found by reading
// the image back and written again, and each of the two faults alone is
// recovered (the single-fault matrix above).
TEST(FaultMatrix, MemoryProtocolTwoFaults)
{
    struct Pair {
        const char* name;
        uint32_t lateMs;
        InjectedFault second;
    };
    const Pair pairs[] = {
        {"late, then lost req", kLateMs, InjectedFault::LoseRequest},
        {"late, then late", kLateMs, InjectedFault::LateAnswers},
        {"long late, then lost req", kLongLateMs, InjectedFault::LoseRequest},
        {"long late, then late", kLongLateMs, InjectedFault::LateAnswers},
    };
    std::vector<std::string> pairNames;
    for (const Pair& pair : pairs)
        pairNames.emplace_back(pair.name);
    Matrix all("Memory protocol, two faults, all products", pairNames);

    for (const MemoryProduct& product : kMemoryProducts) {
        SCOPED_TRACE(product.name);
        const std::vector<Step> steps = CleanMemorySteps(product);
        ASSERT_FALSE(steps.empty());
        for (const Pair& pair : pairs) {
            SCOPED_TRACE(pair.name);
            // The reports of each run with the late answer alone: where the second fault can go.
            std::vector<int> reportsWithLate;
            int widest = 0;
            for (const Step& step : steps) {
                MemoryRun single(product);
                single.Run({InjectedFault::LateAnswers, step.report, pair.lateMs});
                reportsWithLate.push_back(single.injector->ReportsSeen());
                widest = std::max(widest, reportsWithLate.back() - step.report);
            }
            std::vector<std::string> offsets;
            for (int k = 1; k <= widest; ++k)
                offsets.push_back(StringPrintf("+%d", k));
            Matrix matrix(StringPrintf("Memory protocol, %s, %s %u ms, then at the report +k: main image %u bytes, "
                                       "second image %u bytes",
                                       product.name, pair.name, pair.lateMs, product.mainSize, product.secondSize),
                          offsets, 2);
            for (size_t i = 0; i < steps.size(); ++i) {
                const Step& step = steps[i];
                for (int k = 1; step.report + k <= reportsWithLate[i]; ++k) {
                    MemoryRun run(product);
                    const Verdict v = Against(run.RunPlans({{InjectedFault::LateAnswers, step.report, pair.lateMs},
                                                            {pair.second, step.report + k, pair.lateMs}}),
                                              Expected::Success);
                    EXPECT_TRUE(run.injector->Fired()) << step.label << " +" << k;
                    matrix.Add(step.label, offsets[static_cast<size_t>(k - 1)], v);
                    all.Add(StringPrintf("%s %s +%d", product.name, step.label.c_str(), k), pair.name, v);
                }
            }
            matrix.Print();
            ExpectClean(matrix);
        }
    }
    std::printf("\nMemory protocol, two faults: runs %d, successes %d, failures %d, wrong outcomes %d, hangs %d\n",
                all.runs, all.successes, all.failures, all.wrong, all.hangs);
    ExpectClean(all);
}

// ---------------------------------------------------------------- packet protocol

constexpr uint16_t kPacketUsbProduct = 0x5750;
constexpr uint16_t kProductCode = 0x0105;
// The reply code (frame byte 4, behind the report's length byte).
constexpr sim::CodeField kPacketCode{5, 1, 0x20};

// The longest a whole packet-protocol update may take: the controller paces
// it, and the host gives up once no identification or data request has
// come for the silence limit (checked after each read, so it may be passed
// by one read timeout, at most 200 ms). A run waits for one identification
// and one request per piece plus the request after the last piece.
uint64_t PacketBoundMs(uint32_t imageSize)
{
    constexpr uint64_t silenceLimitMs = 60000;
    const uint64_t waits = 1 + Pieces(imageSize, FIRMWARE_DATA_PIECE) + 1;
    return waits * (silenceLimitMs + 200);
}

// What the packet protocol makes of one fault at one step of an update.
// - SET_FIRMWARE_END is the last frame and has no answer: whatever happens to
//   its answers, the controller has the whole image and the end.
// - A late answer only makes the host wait: it waits for the controller's
//   next frame up to its silence limit.
// - A spoiled code in the identification lands in the serial number, which
//   is only logged.
// - Everything else before the end fails the update, with text 7: the
//   controller paces the transfer and does not ask again for what it did not
//   get, and the host cannot send a piece again (a data frame carries no
//   offset, and only the controller's next request moves the transfer on). A
//   controller that lost a frame or whose request was lost or spoiled is
//   given up after the silence limit, an unplugged one at once, and the
//   controller's own failure codes end the run at once.
Expected PacketExpectation(StepKind kind, const std::string& fault)
{
    if (kind == StepKind::End || fault == "late")
        return Expected::Success;
    if (kind == StepKind::Start && fault == "wrong code")
        return Expected::Success;
    return Expected::FailureWithText;
}

class PacketRun {
public:
    PacketRun(uint32_t imageSize, sim::PacketControllerConfig config)
        : image(testpkg::Pattern(imageSize, 9)), controller(std::make_shared<sim::PacketController>(config))
    {
        path = backend.Plug(MAKER_VENDOR_ID, kPacketUsbProduct, injector);
        dlg.OnInitDialog();
        package = dir.Write("update.dat", {{400, 0, 0x08004000, kProductCode, image}});
        view.ClearHistory();
        reportsBefore = backend.WrittenReports(path).size();
    }

    Verdict Run(const FaultInjector::Plan& plan)
    {
        injector->Arm(plan);
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        const uint64_t bound = PacketBoundMs(static_cast<uint32_t>(image.size()));
        const RunEnd end = RunUpdate(dlg, view, clock, *injector, bound);
        return Judge(end, bound, view, dlg, backend.IsPresent(path), ImageProblem(), {});
    }

    std::vector<HostReport> UpdateReports() const
    {
        const auto all = backend.WrittenReports(path);
        return {all.begin() + static_cast<std::ptrdiff_t>(reportsBefore), all.end()};
    }

    std::string ImageProblem() const
    {
        if (controller->Image() != image)
            return StringPrintf("the controller received %zu bytes unlike the image", controller->Image().size());
        if (!controller->Finished())
            return "no SET_FIRMWARE_END after exactly the image";
        if (!controller->ProtocolErrors().empty())
            return "the controller saw: " + controller->ProtocolErrors().front();
        return {};
    }

    const std::vector<uint8_t> image;
    DebugCapture log;
    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    testpkg::TempDir dir;
    std::shared_ptr<sim::PacketController> controller;
    std::shared_ptr<FaultInjector> injector = std::make_shared<FaultInjector>(controller, kPacketCode);
    CUpdateDlg dlg{view, backend, clock};
    std::string path;
    std::string package;
    size_t reportsBefore = 0;
};

std::vector<Step> PacketSteps(const std::vector<HostReport>& reports, uint32_t imageSize)
{
    std::vector<Step> steps;
    int piece = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        const uint8_t* frame = reports[i].data() + 2; // behind the report id and the count byte
        Step step;
        step.report = static_cast<int>(i) + 1;
        step.code = frame[1];
        if (frame[1] == UPDATE_START) {
            step.kind = StepKind::Start;
            step.label = "start";
        } else if (frame[1] == RECEIVE_TIMEOUT) {
            step.label = StringPrintf("timeout #%zu", i + 1);
        } else if (frame[4] == SET_FIRMWARE_INFO) {
            step.kind = StepKind::Info;
            step.label = "info";
        } else if (frame[4] == SET_FIRMWARE_DATA) {
            step.kind = StepKind::DataPiece;
            step.occurrence = ++piece;
            step.label = StringPrintf("piece %d/%d", piece, static_cast<int>(Pieces(imageSize, FIRMWARE_DATA_PIECE)));
        } else if (frame[4] == SET_FIRMWARE_END) {
            step.kind = StepKind::End;
            step.label = "end";
        } else {
            step.label = StringPrintf("command %d", frame[4]);
        }
        steps.push_back(step);
    }
    return steps;
}

TEST(FaultMatrix, PacketProtocol)
{
    constexpr uint32_t kImageSize = 100;
    std::vector<std::string> faults;
    for (const InjectorFault& f : kInjectorFaults)
        faults.emplace_back(f.name);
    faults.emplace_back("code 21");
    faults.emplace_back("code 24");

    std::vector<Step> steps;
    {
        PacketRun clean(kImageSize, {});
        const Verdict v = clean.Run({});
        ASSERT_EQ(v.outcome, Outcome::Success) << v.why;
        steps = PacketSteps(clean.UpdateReports(), kImageSize);
    }
    ASSERT_EQ(steps.size(), 2 + Pieces(kImageSize, FIRMWARE_DATA_PIECE) + 1) << "start, info, pieces, end";

    Matrix matrix(StringPrintf("Packet protocol: image %u bytes, bound %llu ms", kImageSize,
                               static_cast<unsigned long long>(PacketBoundMs(kImageSize))),
                  faults);
    for (const Step& step : steps) {
        for (const InjectorFault& f : kInjectorFaults) {
            // SET_FIRMWARE_END is the one frame nothing answers: when it is lost
            // on its way the controller has every byte but no end, and no host
            // can tell. That run is left out.
            if (f.fault == InjectedFault::LoseRequest && step.code == FIRMWARE_PACKET && step.label == "end") {
                matrix.Skip(step.label, f.name, "SET_FIRMWARE_END has no answer: its loss cannot be seen by the host");
                continue;
            }
            PacketRun run(kImageSize, {});
            const Verdict v = Against(run.Run({f.fault, step.report, kLateMs, static_cast<uint32_t>(step.report)}),
                                      PacketExpectation(step.kind, f.name));
            EXPECT_TRUE(run.injector->Fired()) << step.label << " / " << f.name;
            matrix.Add(step.label, f.name, v);
        }
        if (step.occurrence == 0)
            continue;
        // The controller's own failure codes, in answer to a piece.
        for (const uint8_t code : {FIRMWARE_FAILURE_21, FIRMWARE_FAILURE_24}) {
            sim::PacketControllerConfig config;
            config.failAtPiece = step.occurrence;
            config.failureCode = code;
            PacketRun run(kImageSize, config);
            const std::string fault = StringPrintf("code %d", code);
            const Verdict v = Against(run.Run({}), PacketExpectation(step.kind, fault));
            EXPECT_TRUE(run.controller->FailureSent()) << step.label << " / " << fault;
            matrix.Add(step.label, fault, v);
        }
    }
    matrix.Print();
    ExpectClean(matrix);
}

} // namespace
