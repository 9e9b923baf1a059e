// The packet frame dispatch on arbitrary controller reports, in one of two
// modes picked by bit 2 of the first input byte; the rest of the input is a
// sequence of 64-byte input reports (the last one padded with zeros).
//
// No run (bit 2 clear): the reports are dispatched outside any update run, at
// stage data[0] % 4. Nothing may crash, no offer may open, nothing may be
// answered, and no update may be reported as done.
//
// Run (bit 2 set): a controller in its boot mode identifies itself, the user
// picks a package (an image of 70 bytes, or of 20 with bit 3 set) and
// confirms, and from the host's SET_FIRMWARE_INFO on the controller answers
// every host report with the next input report. Once they have run out it
// pulls its cable, or, with bits 4 and 5 set, falls silent until the host
// gives up (the slow way: a whole silence limit of reads). The run must end;
// the host must send well-formed frames, only the image's bytes in order, one
// data or end frame per data request at most, SET_FIRMWARE_END only behind
// the whole image, and a success message exactly when it sent
// SET_FIRMWARE_END; a run ends with at most one verdict.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "simulator/sim_backend.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/scripted_view.h"
#include "tests/support/temp_package.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t PACKET_PRODUCT_ID = 0x5750;
constexpr size_t REPORT = 64;

// The controller's frames in its boot mode, as they stand in an input report.
const Bytes kVersion130 = {0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x82, 0x00, 0x00, 0x00};
// Firmware type 1, hardware revision 0, product code 0x0105; serial words 0.
const Bytes kIdentification = [] {
    Bytes report = {0x2C, 0x00, 0x19, 0x28, 0x00};
    report.insert(report.end(), 36, 0x00);
    report.insert(report.end(), {0x01, 0x00, 0x05, 0x01});
    return report;
}();

[[noreturn]] void Fail()
{
    std::abort();
}

// Checks every host report and, once the image is announced, answers each one
// with the next input report.
class FuzzController : public sim::Controller {
public:
    FuzzController(const uint8_t* reports, size_t size, Bytes image, bool silentAtEnd)
        : m_Reports(reports), m_Size(size), m_Image(std::move(image)), m_SilentAtEnd(silentAtEnd)
    {
    }

    void OnOutputReport(const uint8_t* report65, sim::DeviceLink& link) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_HostReports;
        // Every host report carries one whole frame behind its count byte.
        const size_t count = report65[1];
        const uint8_t* frame = report65 + 2;
        if (report65[0] != 0 || count < 5 || count > 63 || frame[0] != 0 || 4u + LoadLe16(frame + 2) != count)
            Fail();
        const uint8_t type = frame[1];
        const uint8_t code = frame[4];
        if (type == 0x1A || type == 0x1D) {
            if (count != 5 || code != 0)
                Fail();
        } else if (type == 0x16) {
            if (count > 5 && 7u + LoadLe16(frame + 5) != count)
                Fail();
        } else {
            Fail();
        }

        if (!m_Announced) {
            if (type == 0x16 && code == 0x04)
                Send(link, kVersion130);
            else if (type == 0x1A)
                Send(link, kIdentification);
            else if (type == 0x16 && code == 0x01)
                OnAnnounced(frame, count, link);
            else if (type == 0x16)
                Fail(); // image data or its end before the image was announced
            return;
        }

        if (type == 0x16) {
            switch (code) {
            case 0x00: // SET_FIRMWARE_DATA
                TakeAnswer();
                m_Received.insert(m_Received.end(), frame + std::min<size_t>(count, 7), frame + count);
                if (m_Received.size() > m_Image.size() ||
                    !std::equal(m_Received.begin(), m_Received.end(), m_Image.begin()))
                    Fail(); // bytes that are not the image's next ones
                break;
            case 0x02: // SET_FIRMWARE_END
                if (count != 5)
                    Fail();
                TakeAnswer();
                ++m_Ends;
                if (m_Received.size() != m_Image.size())
                    Fail(); // the end of an image that did not go whole
                break;
            default:
                Fail(); // a second announcement, or a command a run never sends
            }
        }
        SendNext(link);
    }

    bool Announced() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Announced;
    }
    int Ends() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ends;
    }
    size_t HostReports() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_HostReports;
    }

private:
    void OnAnnounced(const uint8_t* frame, size_t count, sim::DeviceLink& link)
    {
        // Version word, address, size and 16 further bytes.
        if (count != 7 + 28 || LoadLe32(frame + 7 + 8) != m_Image.size())
            Fail();
        m_Announced = true;
        SendNext(link);
    }

    // The host answers a data request: it must have had one to answer.
    void TakeAnswer()
    {
        if (m_Answers >= m_Requests)
            Fail();
        ++m_Answers;
    }

    void SendNext(sim::DeviceLink& link)
    {
        if (m_Next >= m_Size) {
            // The host has read every report by now: it writes once per step.
            if (!m_SilentAtEnd)
                link.Unplug();
            return;
        }
        const size_t take = std::min(REPORT, m_Size - m_Next);
        sim::Payload payload{};
        std::memcpy(payload.data(), m_Reports + m_Next, take);
        m_Next += take;
        if (payload[1] == 0x00 && payload[2] == 0x16 && payload[5] == 0x14)
            ++m_Requests; // FIRMWARE_DATA_REQUEST
        link.SendReport(payload, 1);
    }

    void Send(sim::DeviceLink& link, const Bytes& report)
    {
        sim::Payload payload{};
        std::copy(report.begin(), report.end(), payload.begin());
        link.SendReport(payload, 1);
    }

    mutable std::mutex m_Mutex;
    const uint8_t* const m_Reports;
    const size_t m_Size;
    const Bytes m_Image;
    const bool m_SilentAtEnd;
    size_t m_Next = 0;
    bool m_Announced = false;
    int m_Requests = 0;
    int m_Answers = 0;
    int m_Ends = 0;
    size_t m_HostReports = 0;
    Bytes m_Received;
};

// A package with one entry for the controller above (version 4.00), in memory.
struct Package {
    explicit Package(Bytes image_)
        : image(std::move(image_)), bytes(testpkg::Build({{400, 0, 0x08004000, 0x0105, image}})),
          file(bytes.data(), bytes.size())
    {
    }
    const Bytes image;
    const Bytes bytes;
    MemoryFile file;
};

size_t CountText(const ScriptedView& view, const std::string& text)
{
    size_t n = 0;
    for (const ShownMessage& message : view.Messages())
        n += message.text == text ? 1 : 0;
    return n;
}

void NoRun(const uint8_t* data, size_t size)
{
    VirtualClock clock;
    sim::SimBackend backend(clock);
    ScriptedView view;
    const std::string path = backend.Plug(MAKER_VENDOR_ID, PACKET_PRODUCT_ID);
    CUpdateDlg dlg(view, backend, clock);
    dlg.m_Hid.Probe();
    dlg.m_Hid.Open();
    dlg.m_Session.nUpdateStage = data[0] % 4;
    dlg.m_Session.bStop = 1;

    uint8_t report[REPORT];
    for (size_t at = 1; at < size; at += REPORT) {
        std::memset(report, 0, sizeof report);
        std::memcpy(report, data + at, std::min(REPORT, size - at));
        dlg.DispatchFrame(report + 1);
    }
    if (!view.FileDialogs().empty())
        Fail(); // an offer outside a run
    if (!backend.WrittenReports(path).empty())
        Fail(); // an answer outside a run
    if (CountText(view, StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str())) != 0)
        Fail(); // success for an update that did not happen
}

void Run(const uint8_t* data, size_t size)
{
    static Package image70(testpkg::Pattern(70, 1));
    static Package image20(testpkg::Pattern(20, 2));
    const Package& package = (data[0] & 8) ? image20 : image70;

    VirtualClock clock;
    sim::SimBackend backend(clock);
    ScriptedView view;
    const bool silentAtEnd = (data[0] & 0x30) == 0x30;
    auto controller = std::make_shared<FuzzController>(data + 1, size - 1, package.image, silentAtEnd);
    backend.Plug(MAKER_VENDOR_ID, PACKET_PRODUCT_ID, controller);
    CUpdateDlg dlg(view, backend, clock);
    dlg.OnInitDialog();
    view.ClearHistory();
    view.QueueFile(package.file.Path());
    view.QueueAnswer(MessageAnswer::Ok);
    dlg.OnUsbUpdateClicked();
    dlg.WaitForWorker();

    if (!controller->Announced())
        Fail(); // the boot-mode part of the conversation is fixed: it must reach the announcement
    const std::string success = StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str());
    const size_t successes = CountText(view, success);
    if (controller->Ends() > 1 || successes != static_cast<size_t>(controller->Ends()))
        Fail(); // success told without SET_FIRMWARE_END, or the other way round
    const size_t verdicts = successes +
                            CountText(view, StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str())) +
                            CountText(view, StringPrintf("%s\n", LoadLocalText(TextId::NotInBootMode).c_str()));
    if (verdicts > 1)
        Fail();
    if (view.FileDialogs().size() > 2)
        Fail(); // one offer, and at most one more started by an identification that finds no file
    if (dlg.m_Session.bStop != 1 || dlg.IsUpdateRunning())
        Fail();
    if (dlg.m_UpdateJob.PackageFile.IsOpen())
        Fail(); // however it ended, the run left the package closed
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    SetDebugSink([](std::string_view) {});
    if (data[0] & 4)
        Run(data, size);
    else
        NoRun(data, size);
    return 0;
}
