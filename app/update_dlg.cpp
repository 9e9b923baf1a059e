#include "app/update_dlg.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/local_text.h"
#include "core/debug_log.h"
#include "core/file_access.h"

namespace {

// The current directory as the file dialog's starting folder; "" when it does
// not fit the 256-character buffer the dialog is given.
std::string InitialFolder()
{
    return CurrentDirectory(256);
}

} // namespace

CUpdateDlg::CUpdateDlg(View& view, HidBackend& backend, Clock& clock) : m_Session(backend), m_View(view), m_Clock(clock)
{
}

CUpdateDlg::~CUpdateDlg()
{
    Close();
    m_AliveToken.reset();
    m_UpdateJob.PackageFile.Close();
}

int CUpdateDlg::OnInitDialog()
{
    const auto busy = m_DeviceEvents.Busy();
    m_InUseTold = false;
    m_View.ShowDoneText(false);
    m_View.SetDoneText(LoadLocalText(TextId::UpdateDone));
    m_View.SetInfoText(LoadLocalText(TextId::Instructions));
    m_View.SetProgressRange(0, 100);
    m_View.SetProgress(0);
    m_UpdateJob.MainImage = ImageJob{};
    m_UpdateJob.SecondImage = ImageJob{};
    m_Session.bStop = 1;
    m_View.SetUpdateButtonText(LoadLocalText(TextId::UsbUpdate));
    // The first probe registers for device notifications and needs the window.
    m_Hid.m_NotifyWindow = &m_View;
    m_Session.dwDeviceVersion = VERSION_PENDING;
    if (m_Hid.Probe()) {
        EnableUpdateButton(true);
        QueryDeviceVersion();
    } else {
        EnableUpdateButton(false);
        TellAccessProblems(false);
    }
    m_Session.nUpdateStage = 3;
    // After the query: initialisation ends with the plain title.
    m_View.SetTitle(LoadLocalText(TextId::Caption));
    return 1;
}

int CUpdateDlg::OnDeviceChange(uint32_t eventCode, const void* /*eventData*/)
{
    const uint32_t event = eventCode & 0xFFFF;
    if (event != DBT_DEVNODES_CHANGED && event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return 1;
    const auto busy = m_DeviceEvents.Busy();
    if (IsUpdateRunning()) {
        // The worker owns the channel: the event is acted on once it has ended.
        // Every kind counts, not only the last event: a removal followed by
        // an unrelated arrival must still clear the title.
        if (event == DBT_DEVICEREMOVECOMPLETE)
            m_Deferred.removal = true;
        else if (event == DBT_DEVNODES_CHANGED)
            m_Deferred.treeChange = true;
        else
            m_Deferred.arrival = true;
        return 1;
    }
    m_InUseTold = false;
    const bool present = m_Hid.Probe() == 1;
    TellAccessProblems(present);
    switch (event) {
    case DBT_DEVNODES_CHANGED:
        EnableUpdateButton(present);
        if (present)
            QueryDeviceVersion();
        else
            m_View.SetTitle(LoadLocalText(TextId::Caption));
        break;
    case DBT_DEVICEARRIVAL:
        if (present) {
            EnableUpdateButton(true);
            QueryDeviceVersion();
        }
        break;
    case DBT_DEVICEREMOVECOMPLETE:
        if (!present) {
            EnableUpdateButton(false);
            DebugOutput(LoadLocalText(TextId::Caption));
            m_View.SetTitle(LoadLocalText(TextId::Caption));
        }
        break;
    }
    return 1;
}

void CUpdateDlg::TellAccessProblems(bool controllerFound)
{
    // With a controller to update nothing is missing; a controller that can
    // be opened again is forgotten, so that the next failure is told anew.
    const std::vector<AccessProblem> problems =
        controllerFound ? std::vector<AccessProblem>{} : FindAccessProblems(m_Hid.Backend());
    std::vector<std::string> stillThere;
    std::vector<const AccessProblem*> news;
    for (const AccessProblem& problem : problems) {
        const bool told =
            std::find(m_ToldAccessPaths.begin(), m_ToldAccessPaths.end(), problem.info.path) != m_ToldAccessPaths.end();
        stillThere.push_back(problem.info.path);
        if (!told)
            news.push_back(&problem);
    }
    m_ToldAccessPaths = std::move(stillThere);
    if (news.empty())
        return;
    const AccessFix fix = FindAccessFix(m_RulePlaces);
    for (const AccessProblem* problem : news)
        m_View.ShowAccessHint(AccessHintText(*problem, fix, m_BrowserHost), LoadLocalText(TextId::Caption));
}

void CUpdateDlg::OnUsbUpdateClicked()
{
    // One worker at a time, also between the last data piece and its end.
    if (IsUpdateRunning())
        return;
    const auto busy = m_DeviceEvents.Busy();
    OnWorkerEnded();
    m_InUseTold = false;
    m_Session.lastRun = RunResult{};
    ShowDoneText(false);
    // The facts an update relies on (product id, memory map, version) must
    // be those of the controller the channel now opens: with two plugged in,
    // the one that was asked may be gone and the other one taken its place.
    if (m_Hid.m_DevicePath != m_QueriedDevicePath)
        QueryDeviceVersion();
    // The claim taken here lasts the whole run: the worker's exchanges, and
    // the file dialog and confirmation between them. It ends when the worker
    // has ended (OnWorkerEnded).
    if (!OpenChannel()) {
        if (m_Hid.LastOpen() == OpenResult::InUse)
            m_Session.lastRun = RunResult{RunEnd::InUse};
        return;
    }
    m_Session.bStop = 0;
    EnableUpdateButton(false);
    SetProgressPercent(0);
    auto body = m_Session.bMemoryProtocol == 1 ? &CUpdateDlg::MemoryUpdateThread : &CUpdateDlg::Usb_UpdateThread;
    if (!StartWorker(body)) {
        // No thread: say so and come back to the ready state by a fresh probe.
        m_Session.lastRun = RunResult{RunEnd::NotStarted};
        m_Hid.ReleaseClaim();
        ReportUpdateFailure();
        RefreshDeviceState();
    }
}

void CUpdateDlg::QueryDeviceVersion()
{
    const auto busy = m_DeviceEvents.Busy();
    m_Session.dwDeviceVersion = VERSION_PENDING;
    if (!OpenChannel())
        return;
    if (m_Hid.m_DevicePath != m_QueriedDevicePath) {
        // Another controller: nothing learnt of the earlier one may stay.
        if (!m_QueriedDevicePath.empty()) {
            m_DeviceInfo = DeviceInfo{};
            m_dwImageBase = MEMORY_MAP_DEFAULT_IMAGE_BASE;
            m_dwVersionSlot = MEMORY_MAP_DEFAULT_VERSION_SLOT;
        }
        m_QueriedDevicePath = m_Hid.m_DevicePath;
    }
    if (m_Session.bMemoryProtocol == 1)
        ConnectMemoryDevice();
    else
        QueryPacketVersion();
    // The query is over: an idle window locks no other copy out.
    m_Hid.ReleaseClaim();
}

bool CUpdateDlg::OpenChannel()
{
    if (m_Hid.Open())
        return true;
    const bool inUse = m_Hid.LastOpen() == OpenResult::InUse;
    m_Hid.ReleaseClaim();
    // Another copy of the tool talks to the controller, or another program
    // has it open: nothing was sent. Said once per press or device event;
    // the next one tries again.
    if (inUse && !m_InUseTold) {
        m_InUseTold = true;
        const std::string text = m_Hid.Holders().empty() ? ControllerInUseText(m_Hid.m_DevicePath, m_InUseScope)
                                                         : ControllerHeldText(m_Hid.m_DevicePath, m_Hid.Holders());
        m_View.ShowAccessHint(text, LoadLocalText(TextId::Caption));
    }
    return false;
}

void CUpdateDlg::RefreshDeviceState()
{
    // A window that is closing has no button left to decide, and its close
    // waits for the worker that calls this: no probe then. After a write
    // that the controller did not take, the probe's calls to the system may
    // not return at all (Wine's device host serves the requests of its
    // devices one at a time, and stays in that write while the device does
    // not take it), and the close would wait as long.
    if (IsClosing())
        return;
    EnableUpdateButton(m_Hid.Probe() == 1);
}

void CUpdateDlg::ShowDeviceVersion(uint32_t versionWord)
{
    const std::string caption = LoadLocalText(TextId::Caption);
    if (versionWord == VERSION_BLANK) {
        m_View.ShowMessage(StringPrintf("%s", LoadLocalText(TextId::Instructions).c_str()), caption,
                           MessageButtons::Ok);
        return;
    }
    // "%s(GamePad V%0.2f beta%d)" or "%s(GamePad V%0.2f)", with a decimal point in every locale.
    m_View.SetTitle(caption + "(GamePad V" + VersionWordText(versionWord) + ")");
}

void CUpdateDlg::ShowUpdateSucceeded()
{
    ShowMessage(StringPrintf("\n %s \n", LoadLocalText(TextId::UpdateDone).c_str()));
}

void CUpdateDlg::ShowNotInBootMode()
{
    const std::string text = StringPrintf("%s\n", LoadLocalText(TextId::NotInBootMode).c_str());
    DebugOutput(text);
    ShowMessage(text);
}

void CUpdateDlg::StopUpdate()
{
    m_UpdateJob.PackageFile.Close();
    m_Session.bStop = 1;
}

void CUpdateDlg::ReportUpdateFailure()
{
    StopUpdate();
    ShowMessage(StringPrintf("%s\n", LoadLocalText(TextId::UpdateFailed).c_str()));
    // A worker ends with a fresh probe that decides the button: turning it on
    // here from the probe made before the update would offer, for a moment, a
    // controller that was unplugged during it.
    if (m_Hid.m_Present == 1 && !IsUpdateRunning())
        EnableUpdateButton(true);
}

void CUpdateDlg::SetProgressPercent(uint32_t percent)
{
    m_View.SetProgress(percent);
}

void CUpdateDlg::EnableUpdateButton(bool enable)
{
    m_View.EnableUpdateButton(enable);
}

void CUpdateDlg::ShowDoneText(bool show)
{
    m_View.ShowDoneText(show);
}

MessageAnswer CUpdateDlg::ShowMessage(const std::string& text, MessageButtons buttons)
{
    return m_View.ShowMessage(text, LoadLocalText(TextId::Caption), buttons);
}

void CUpdateDlg::Close()
{
    m_Closing = true;
    m_Wake.Raise();
    m_Session.bStop = 1;
    if (m_Worker.joinable())
        m_Worker.join();
    m_WorkerActive = false;
}

void CUpdateDlg::WaitForWorker()
{
    if (m_Worker.joinable())
        m_Worker.join();
    OnWorkerEnded();
}

bool CUpdateDlg::LaunchWorkerThread(std::function<void()> body)
{
    try {
        m_Worker = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool CUpdateDlg::StartWorker(void (CUpdateDlg::*body)())
{
    m_RunToConclude = true;
    m_WorkerActive = true;
    std::weak_ptr<int> alive = m_AliveToken;
    const bool started = LaunchWorkerThread([this, body, alive] {
        (this->*body)();
        m_WorkerActive = false;
        // The window joins the thread and acts on deferred device events.
        m_View.PostToWindowThread([this, alive] {
            if (alive.lock())
                OnWorkerEnded();
        });
    });
    if (!started)
        m_WorkerActive = false;
    return started;
}

void CUpdateDlg::OnWorkerEnded()
{
    if (IsUpdateRunning())
        return;
    if (m_Worker.joinable())
        m_Worker.join();
    // The run is over: its claim on the controller ends here, on the thread
    // that took it.
    m_Hid.ReleaseClaim();
    const auto busy = m_DeviceEvents.Busy();
    const DeferredDeviceEvents events = std::exchange(m_Deferred, DeferredDeviceEvents{});
    const bool updated = std::exchange(m_RunToConclude, false) && m_Session.lastRun.end == RunEnd::Updated;
    if (IsClosing())
        return;
    // Each handler probes afresh, so the window ends as if every event had
    // been handled now. The removal goes first: its probe may clear the
    // title, and an arrival after it may bring a version back. A tree change
    // does all that an arrival would, so the arrival is then not repeated.
    if (events.removal)
        OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
    if (events.treeChange)
        OnDeviceChange(DBT_DEVNODES_CHANGED);
    else if (events.arrival)
        OnDeviceChange(DBT_DEVICEARRIVAL);
    else if (updated && m_Hid.m_Present == 1) {
        // The controller holds the firmware just written: the title and the
        // next update's confirmation name its version, not the one it held
        // before. The run's own word is used, not a query: a controller that
        // restarts into its new firmware may not answer one, and the window
        // would wait for it.
        m_Session.dwDeviceVersion = m_UpdateJob.MainImage.Version;
        ShowDeviceVersion(m_UpdateJob.MainImage.Version);
    }
}

// A package refused for what the file is (its signature, the demo for a
// controller that is not simulated, a read error) is said, unlike the other
// refusals of the offer (a package without this controller's image ends the
// offer silently): a user who picked a file from the maker's site must learn
// that it was damaged, that it is not the maker's, or that it could not be
// read, before trying again.
void CUpdateDlg::ShowTrustRefusal(OfferEnd planned)
{
    std::optional<TrustRefusal> why;
    std::string keyId;
    switch (planned) {
    case OfferEnd::PackageUnsigned:
        why = TrustRefusal::Unsigned;
        break;
    case OfferEnd::PackageDamaged:
        why = TrustRefusal::Damaged;
        break;
    case OfferEnd::SimulatedOnly:
        why = TrustRefusal::SimulatedOnly;
        break;
    case OfferEnd::PackageUnreadable:
        why = TrustRefusal::Unreadable;
        break;
    case OfferEnd::UnknownSigner:
        why = TrustRefusal::UnknownSigner;
        // The first key id a signature of a readable format names.
        for (const SignatureFinding& finding : m_Session.lastCheck.signatures) {
            if (finding.formatVersion == SIGNATURE_FORMAT_VERSION) {
                keyId = KeyIdText(finding.keyId);
                break;
            }
        }
        break;
    default:
        return;
    }
    DebugOutput(planned == OfferEnd::PackageUnreadable ? "package could not be read through\n"
                                                       : "package refused for its signature\n");
    ShowMessage(PackageRefusedText(*why, keyId), MessageButtons::Ok);
}

int CUpdateDlg::OfferUpdate()
{
    m_Session.lastOffer = OfferEnd::None;
    const std::string filter = LoadLocalText(TextId::FileType) + "(*.dat)|*.dat||";
    const std::optional<std::string> chosen = m_View.ChoosePackageFile(filter, InitialFolder());
    if (!chosen) {
        m_Session.lastOffer = OfferEnd::NoFileChosen;
        return 0;
    }
    if (const OfferEnd planned = PlanOffer(m_Session, *chosen); planned != OfferEnd::Confirmed) {
        m_Session.lastOffer = planned;
        ShowTrustRefusal(planned);
        return 0;
    }
    ImageJob& main = m_UpdateJob.MainImage;

    // "New firmware 1.40 and current is 1.30", betas included. A controller
    // whose version is unknown (the query gave up, or it holds none) has no
    // current version to set beside the new one: the box then names only the
    // package's, as the title then shows no version at all.
    const uint32_t deviceWord = m_Session.dwDeviceVersion.load();
    std::string text = LoadLocalText(TextId::NewFirmware) + " " + VersionText(main.Header.Version, main.Header.Beta);
    if (deviceWord != VERSION_PENDING && deviceWord != VERSION_BLANK)
        text += " " + LoadLocalText(TextId::CurrentVersion) + " " + VersionWordText(deviceWord);
    text += "\n";

    if (ShowMessage(text, MessageButtons::OkCancel) == MessageAnswer::Cancel) {
        DebugOutput("MessageBox == IDCANCEL\n");
        m_Session.lastOffer = OfferEnd::Declined;
        // Nothing will read the package now: it is not held open (on
        // Windows no other program could write it meanwhile).
        m_UpdateJob.PackageFile.Close();
        return 0;
    }
    m_Hid.SetReadTimeout(10);
    main.Version = main.Header.VersionWord();
    m_Session.lastOffer = OfferEnd::Confirmed;
    return 1;
}
