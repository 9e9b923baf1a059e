#include "app/update_dlg.h"
#include "packet_protocol/packet_protocol.h"

void SendFirmwarePacket(uint8_t, const uint8_t*, int) {}
bool SendControlMessage(uint8_t, uint8_t)
{
    return false;
}
void CUpdateDlg::SendFirmwareInfo(const ImageJob&) {}
void CUpdateDlg::SendFirmwareData(const uint8_t*, int) {}
bool CUpdateDlg::ParseIdentification(const uint8_t*)
{
    return true;
}
