// The update dialog at the screen's DPI. The program is per-monitor DPI aware
// (its manifest, resources/veltra_update.manifest): the dialog manager makes
// the dialog from its template in dialog units of the 9-point font at the
// DPI of the monitor it opens on, so it is drawn sharp at any scale. When the
// dialog moves to a monitor of another DPI, the system rescales it itself
// under per-monitor v2 (Windows 10 1703 on); under per-monitor v1 (Windows 8.1
// to 10 1607) the dialog does it here, from the same layout table as the
// template. The icon is loaded at the icon size for the dialog's DPI.
//
// The per-monitor functions are looked up at run time, so the programs still
// start on systems without them (there the system's DPI holds for every window).
#pragma once

#include <windows.h>

// The DPI the window is drawn at.
UINT WindowDpi(HWND window);

// A system metric (SM_CXICON, ...) at a DPI.
int SystemMetricForDpi(int index, UINT dpi);

// True when the system rescales the dialog itself on a DPI change (per-monitor v2).
bool SystemRescalesDialog(HWND dialog);

// The program's icon resource id at the big icon size for dpi (the caller
// destroys it); nullptr when it cannot be loaded.
HICON LoadIconForDpi(int id, UINT dpi);

// Dialog base units of a font: the average width of the Latin letters and the
// character height, as the dialog manager measures them.
SIZE DialogBaseUnits(HFONT font);

// Lays the update dialog out for dpi as the dialog manager would have made it
// there: the dialog font at its point size for dpi (returned; the caller
// deletes it once the dialog is gone or has another), each control at its
// rectangle of the layout table, the client area at the table's size, the
// window's top left corner at topLeft.
HFONT LayOutDialogForDpi(HWND dialog, UINT dpi, POINT topLeft);
