// The update dialog's layout, in dialog units: the one table that both the
// Windows resource script (resources/veltra_update.rc, DIALOGEX 102) and the Qt
// window (app/qt) are made from. A horizontal dialog unit is a quarter of the
// dialog font's average character width, a vertical one an eighth of its
// character height, so the layout follows the font and with it the screen's
// DPI.
//
// Plain macros first, because the resource compiler reads this file too
// (a rectangle is "x, y, width, height", as a DIALOGEX control line takes it);
// the typed table for C++ follows.
#pragma once

#include "resource_ids.h"

// The dialog font: 9 points.
#define DIALOG_FONT_POINTS 9

// The dialog's client area (width, height).
#define DIALOG_WIDTH_DU 211
#define DIALOG_HEIGHT_DU 138

#define IDC_PROGRESS_RECT_DU 7, 7, 197, 14
#define IDC_USB_UPDATE_RECT_DU 7, 109, 197, 22
#define IDC_DONE_TEXT_RECT_DU 59, 91, 85, 12
#define IDC_INFO_TEXT_RECT_DU 7, 25, 197, 55

#ifndef RC_INVOKED

// A rectangle in dialog units (x, y, width, height).
struct DialogUnitRect {
    int x, y, width, height;
};

constexpr DialogUnitRect DIALOG_SIZE_DU{0, 0, DIALOG_WIDTH_DU, DIALOG_HEIGHT_DU};
constexpr DialogUnitRect PROGRESS_DU{IDC_PROGRESS_RECT_DU};
constexpr DialogUnitRect USB_UPDATE_DU{IDC_USB_UPDATE_RECT_DU};
constexpr DialogUnitRect DONE_TEXT_DU{IDC_DONE_TEXT_RECT_DU};
constexpr DialogUnitRect INFO_TEXT_DU{IDC_INFO_TEXT_RECT_DU};

// Each control of the template by its id, in the template's order.
struct DialogControlLayout {
    int id;
    DialogUnitRect rect;
};
constexpr DialogControlLayout DIALOG_CONTROLS_DU[] = {
    {IDC_PROGRESS, PROGRESS_DU},
    {IDC_USB_UPDATE, USB_UPDATE_DU},
    {IDC_DONE_TEXT, DONE_TEXT_DU},
    {IDC_INFO_TEXT, INFO_TEXT_DU},
};

#endif // RC_INVOKED
