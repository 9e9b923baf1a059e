#include "app/update_dlg.h"

void CUpdateDlg::ConnectMemoryDevice() {}
void CUpdateDlg::MemoryUpdateThread() {}
bool CUpdateDlg::TransferMemoryImage(ImageJob&, uint32_t, uint32_t)
{
    return false;
}
