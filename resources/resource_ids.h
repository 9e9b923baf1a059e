// Ids of the Windows resources (resources/veltra_update.rc) and of the
// dialog's controls. Plain macros: the resource compiler reads this file too.
#pragma once

#define IDD_UPDATE_DIALOG 102
#define IDI_APP_ICON 152

#define IDC_PROGRESS 1003
#define IDC_USB_UPDATE 1007
#define IDC_INFO_TEXT 1008
// The done label keeps the template's "no id" (-1); no other control has it.
#define IDC_DONE_TEXT -1
