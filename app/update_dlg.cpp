#include "app/update_dlg.h"

#include <system_error>
#include <utility>

#include "app/local_text.h"
#include "core/debug_log.h"

std::atomic<int> g_bStop{0};
std::atomic<int> g_nUpdateStage{0};
std::atomic<uint32_t> g_dwDeviceVersion{0};
std::atomic<CUpdateDlg*> g_pUpdateDlg{nullptr};

CUpdateDlg::CUpdateDlg(View& view, HidBackend& backend, Clock& clock) : m_Hid(backend), m_View(view), m_Clock(clock)
{
    g_pUpdateDlg = this;
}

CUpdateDlg::~CUpdateDlg()
{
    Close();
    m_AliveToken.reset();
    m_UpdateJob.PackageFile.Close();
    CUpdateDlg* self = this;
    g_pUpdateDlg.compare_exchange_strong(self, nullptr);
}

int CUpdateDlg::OnInitDialog()
{
    m_View.ShowDoneText(false);
    m_View.SetDoneText(LoadLocalText(4));
    m_View.SetInfoText(LoadLocalText(14));
    m_View.SetProgressRange(0, 100);
    m_View.SetProgress(0);
    m_UpdateJob.MainImage = ImageJob{};
    m_UpdateJob.SecondImage = ImageJob{};
    g_bStop = 1;
    m_View.SetUpdateButtonText(LoadLocalText(12));
    // The first probe registers for device notifications and needs the window.
    m_Hid.m_NotifyWindow = &m_View;
    g_dwDeviceVersion = VERSION_PENDING;
    if (m_Hid.Probe()) {
        EnableUpdateButton(true);
        QueryDeviceVersion();
    } else {
        EnableUpdateButton(false);
    }
    g_nUpdateStage = 3;
    // After the query: initialisation ends with the plain title.
    m_View.SetTitle(LoadLocalText(6));
    return 1;
}

int CUpdateDlg::OnDeviceChange(uint32_t eventCode, const void* /*eventData*/)
{
    const uint32_t event = eventCode & 0xFFFF;
    if (event != DBT_DEVNODES_CHANGED && event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return 1;
    if (IsUpdateRunning()) {
        // The worker owns the channel: act on the latest event once it has ended.
        m_DeferredDeviceEvent = event;
        return 1;
    }
    const bool present = m_Hid.Probe() == 1;
    switch (event) {
    case DBT_DEVNODES_CHANGED:
        EnableUpdateButton(present);
        if (present)
            QueryDeviceVersion();
        else
            m_View.SetTitle(LoadLocalText(6));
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
            DebugOutput(LoadLocalText(6));
            m_View.SetTitle(LoadLocalText(6));
        }
        break;
    }
    return 1;
}

void CUpdateDlg::OnUsbUpdateClicked()
{
    // One worker at a time, also between the last data piece and its end.
    if (IsUpdateRunning())
        return;
    OnWorkerEnded();
    ShowDoneText(false);
    if (!m_Hid.Open())
        return;
    g_bStop = 0;
    EnableUpdateButton(false);
    SetProgressPercent(0);
    auto body = g_bMemoryProtocol == 1 ? &CUpdateDlg::MemoryUpdateThread : &CUpdateDlg::Usb_UpdateThread;
    if (!StartWorker(body)) {
        // No thread: say so and come back to the ready state by a fresh probe.
        ReportUpdateFailure();
        RefreshDeviceState();
    }
}

void CUpdateDlg::QueryDeviceVersion()
{
    g_dwDeviceVersion = VERSION_PENDING;
    if (!m_Hid.Open())
        return;
    if (g_bMemoryProtocol == 1)
        ConnectMemoryDevice();
    else
        QueryPacketVersion();
}

void CUpdateDlg::RefreshDeviceState()
{
    EnableUpdateButton(m_Hid.Probe() == 1);
}

void CUpdateDlg::ShowDeviceVersion(uint32_t versionWord)
{
    const std::string caption = LoadLocalText(6);
    if (versionWord == VERSION_BLANK) {
        m_View.ShowMessage(StringPrintf("%s", LoadLocalText(14).c_str()), caption, MessageButtons::Ok);
        return;
    }
    if (BetaOf(versionWord) != 0) {
        m_View.SetTitle(StringPrintf("%s(GamePad V%0.2f beta%d)", caption.c_str(), VersionOf(versionWord) / 100.0,
                                     static_cast<int>(BetaOf(versionWord))));
    } else {
        m_View.SetTitle(StringPrintf("%s(GamePad V%0.2f)", caption.c_str(), versionWord / 100.0));
    }
}

void CUpdateDlg::StopUpdate()
{
    m_UpdateJob.PackageFile.Close();
    g_bStop = 1;
}

void CUpdateDlg::ReportUpdateFailure()
{
    StopUpdate();
    ShowMessage(StringPrintf("%s\n", LoadLocalText(7).c_str()));
    if (m_Hid.m_Present == 1)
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
    return m_View.ShowMessage(text, LoadLocalText(6), buttons);
}

void CUpdateDlg::Close()
{
    m_Closing = true;
    g_bStop = 1;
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
    if (const uint32_t event = std::exchange(m_DeferredDeviceEvent, 0); event != 0 && !IsClosing())
        OnDeviceChange(event);
}
