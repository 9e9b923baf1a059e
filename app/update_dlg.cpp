#include "app/update_dlg.h"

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
    if (g_pUpdateDlg == this)
        g_pUpdateDlg = nullptr;
}
int CUpdateDlg::OnInitDialog()
{
    return 1;
}
int CUpdateDlg::OnDeviceChange(uint32_t, const void*)
{
    return 1;
}
void CUpdateDlg::OnUsbUpdateClicked() {}
void CUpdateDlg::QueryDeviceVersion() {}
void CUpdateDlg::RefreshDeviceState() {}
void CUpdateDlg::ShowDeviceVersion(uint32_t) {}
void CUpdateDlg::StopUpdate() {}
void CUpdateDlg::ReportUpdateFailure() {}
void CUpdateDlg::SetProgressPercent(uint32_t) {}
void CUpdateDlg::EnableUpdateButton(bool) {}
void CUpdateDlg::ShowDoneText(bool) {}
MessageAnswer CUpdateDlg::ShowMessage(const std::string&, MessageButtons)
{
    return MessageAnswer::Cancel;
}
void CUpdateDlg::Close()
{
    if (m_Worker.joinable())
        m_Worker.join();
}
void CUpdateDlg::WaitForWorker() {}
bool CUpdateDlg::StartWorker(void (CUpdateDlg::*)())
{
    return false;
}
void CUpdateDlg::OnWorkerEnded() {}
