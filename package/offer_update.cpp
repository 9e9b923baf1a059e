#include "app/update_dlg.h"

int CUpdateDlg::OfferUpdate()
{
    return 0;
}
