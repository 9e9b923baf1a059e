#include "app/update_dlg.h"
#include "memory_protocol/memory_protocol.h"

uint16_t CalcCrc16(const uint8_t*, size_t)
{
    return 0xFFFF;
}
int CUpdateDlg::SendMemoryCommand(uint16_t, uint32_t, uint32_t, const uint8_t*, uint32_t, bool)
{
    return 0;
}
bool CUpdateDlg::IsMemoryAck(uint32_t, uint16_t)
{
    return false;
}
int CUpdateDlg::ReadDeviceMemory(uint8_t*, uint32_t, uint32_t)
{
    return 0;
}
int CUpdateDlg::ReadProductId(uint8_t*, uint32_t)
{
    return 0;
}
int CUpdateDlg::EraseDeviceMemory(uint32_t, uint32_t)
{
    return 0;
}
int CUpdateDlg::WriteDeviceMemory(const uint8_t*, uint32_t, uint32_t, uint32_t, bool)
{
    return 0;
}
int CUpdateDlg::SendFinish()
{
    return 0;
}
int CUpdateDlg::SendFinishOnce()
{
    return 0;
}
int CUpdateDlg::WriteVersionWord(uint32_t, uint32_t)
{
    return 0;
}
