#include "app/win32/dialog_dpi.h"

#include "resources/dialog_layout.h"
#include "resources/resource_ids.h"

namespace {

template <class Function>
Function User32Function(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The DPI of the screen as a whole (the only one before Windows 8.1).
UINT ScreenDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

RECT PixelRect(const DialogUnitRect& units, SIZE base)
{
    // Position and size apart, rounded, as the dialog manager converts them.
    const int x = MulDiv(units.x, base.cx, 4);
    const int y = MulDiv(units.y, base.cy, 8);
    return RECT{x, y, x + MulDiv(units.width, base.cx, 4), y + MulDiv(units.height, base.cy, 8)};
}

} // namespace

UINT WindowDpi(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow && window) {
        if (const UINT dpi = getDpiForWindow(window))
            return dpi;
    }
    return ScreenDpi();
}

int SystemMetricForDpi(int index, UINT dpi)
{
    using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
    static const auto forDpi = User32Function<GetSystemMetricsForDpiFn>("GetSystemMetricsForDpi");
    if (forDpi)
        return forDpi(index, dpi);
    return MulDiv(GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(ScreenDpi()));
}

bool SystemRescalesDialog(HWND dialog)
{
    using GetWindowContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
    using ContextsEqualFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
    static const auto windowContext = User32Function<GetWindowContextFn>("GetWindowDpiAwarenessContext");
    static const auto equal = User32Function<ContextsEqualFn>("AreDpiAwarenessContextsEqual");
    return windowContext && equal && equal(windowContext(dialog), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

HICON LoadIconForDpi(int id, UINT dpi)
{
    // The resource holds one 32 x 32 image; the system scales it to the size
    // asked for once here, not at every paint.
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                         SystemMetricForDpi(SM_CXICON, dpi), SystemMetricForDpi(SM_CYICON, dpi),
                                         LR_DEFAULTCOLOR));
}

SIZE DialogBaseUnits(HFONT font)
{
    static const wchar_t ALPHABET[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE base{8, 16};
    HDC dc = GetDC(nullptr);
    if (!dc)
        return base;
    HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
    SIZE extent{};
    TEXTMETRICW metrics{};
    if (GetTextExtentPoint32W(dc, ALPHABET, 52, &extent) && GetTextMetricsW(dc, &metrics)) {
        base.cx = (extent.cx / 26 + 1) / 2;
        base.cy = metrics.tmHeight;
    }
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return base;
}

HFONT LayOutDialogForDpi(HWND dialog, UINT dpi, POINT topLeft)
{
    LOGFONTW face{};
    const HFONT current = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    if (!current || !GetObjectW(current, sizeof face, &face))
        return nullptr;
    face.lfHeight = -MulDiv(DIALOG_FONT_POINTS, static_cast<int>(dpi), 72);
    const HFONT font = CreateFontIndirectW(&face);
    if (!font)
        return nullptr;
    const SIZE base = DialogBaseUnits(font);

    for (const DialogControlLayout& control : DIALOG_CONTROLS_DU) {
        const HWND item = GetDlgItem(dialog, control.id);
        if (!item)
            continue;
        const RECT r = PixelRect(control.rect, base);
        SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        SetWindowPos(item, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The dialog itself keeps the font it was made with (its manager deletes
    // that one): only the controls draw text.

    // The client area at the table's size; the frame stays as the system
    // draws it (per-monitor v1 does not scale the frame).
    const RECT client = PixelRect(DIALOG_SIZE_DU, base);
    RECT window;
    RECT inside;
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &inside);
    const int frameWidth = (window.right - window.left) - inside.right;
    const int frameHeight = (window.bottom - window.top) - inside.bottom;
    SetWindowPos(dialog, nullptr, topLeft.x, topLeft.y, client.right + frameWidth, client.bottom + frameHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(dialog, nullptr, TRUE);
    return font;
}
