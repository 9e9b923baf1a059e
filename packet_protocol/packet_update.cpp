/*
 * Gives the dialog's packet-protocol members empty bodies, so calling any of them does nothing.
 */
#include "app/update_dlg.h"
#include "packet_protocol/packet_protocol.h"

void CUpdateDlg::QueryPacketVersion() {}
void CUpdateDlg::ReceiveFrame() {}
void CUpdateDlg::DispatchFrame(const uint8_t*) {}
void CUpdateDlg::HandleFirmwareReply(const uint8_t*) {}
void CUpdateDlg::HandleDataRequest() {}
void CUpdateDlg::Usb_UpdateThread() {}
