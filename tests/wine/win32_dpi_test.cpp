// The Windows dialog on a screen of more than 96 dpi: run under Wine with the
// system's DPI set (tests/wine/win32_dialog_run --dpi 144) and told what to
// expect (--expect-dpi=144). The program declares per-monitor awareness in its
// manifest, so the dialog manager lays the dialog out in dialog units of the
// 9-point font at that DPI: everything grows by the scale, sharp, instead of a
// 96-dpi picture stretched by the system. The same dialog made on a thread
// that is not DPI aware (the system gives it 96 dpi) is the unscaled one that
// the scaled one is compared with.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "app/win32/update_window.h"
#include "core/clock.h"
#include "core/wide_text.h"
#include "resources/resource_ids.h"
#include "simulator/sim_backend.h"

namespace {

constexpr auto kHangGuard = std::chrono::seconds(60);
UINT g_ExpectedDpi = 0; // from --expect-dpi

// The template's layout as specified, in dialog units (x, y, width, height):
// written out here, not taken from the product's table.
constexpr int DIALOG_WIDTH = 211;
constexpr int DIALOG_HEIGHT = 138;
constexpr int FONT_POINTS = 9;
struct SpecifiedControl {
    int id;
    int x, y, width, height;
};
constexpr SpecifiedControl kControls[] = {
    {IDC_PROGRESS, 7, 7, 197, 14},
    {IDC_USB_UPDATE, 7, 109, 197, 22},
    {IDC_DONE_TEXT, 59, 91, 85, 12},
    {IDC_INFO_TEXT, 7, 25, 197, 55},
};

template <class Function>
Function User32(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The dialog's client rectangle of a control.
RECT ClientRectOf(HWND control, HWND dialog)
{
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool Overlap(const RECT& a, const RECT& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

LONG FontHeight(HWND window)
{
    LOGFONTW face{};
    const HFONT font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    GetObjectW(font, sizeof face, &face);
    return face.lfHeight;
}

int IconWidth(HWND dialog)
{
    const HICON icon = reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0));
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info))
        return 0;
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return colour.bmWidth;
}

// What the dialog looks like at one DPI.
struct Layout {
    UINT dpi = 0;
    SIZE client{};
    SIZE base{}; // dialog base units: pixels for 4 horizontal and 8 vertical units
    std::vector<RECT> controls;
    int iconWidth = 0;
};

Layout Measure(HWND dialog)
{
    Layout layout;
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    if (const auto getDpi = User32<GetDpiForWindowFn>("GetDpiForWindow"))
        layout.dpi = getDpi(dialog);
    RECT client;
    GetClientRect(dialog, &client);
    layout.client = SIZE{client.right, client.bottom};
    RECT units{0, 0, 4, 8};
    MapDialogRect(dialog, &units);
    layout.base = SIZE{units.right, units.bottom};
    for (const SpecifiedControl& c : kControls)
        layout.controls.push_back(ClientRectOf(GetDlgItem(dialog, c.id), dialog));
    layout.iconWidth = IconWidth(dialog);
    return layout;
}

// One run of the program's dialog (CUpdateApp::InitInstance) on a thread of
// its own, without a controller; unaware: the thread is not DPI aware.
class DialogRun {
public:
    explicit DialogRun(bool unaware = false) : m_Backend(DefaultClock())
    {
        m_Thread = std::thread([this, unaware] {
            if (unaware) {
                using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
                if (const auto set = User32<SetContextFn>("SetThreadDpiAwarenessContext"))
                    set(DPI_AWARENESS_CONTEXT_UNAWARE);
            }
            CUpdateApp(m_Backend).InitInstance(window);
            m_Ended = true;
        });
        if (!WaitUntil([this] { return window.Handle() && IsWindowVisible(window.Handle()); })) {
            std::fprintf(stderr, "win32_dpi_test: the dialog did not come up\n");
            std::_Exit(3);
        }
        hwnd = window.Handle();
    }
    ~DialogRun()
    {
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        if (!WaitUntil([this] { return m_Ended.load(); })) {
            std::fprintf(stderr, "win32_dpi_test: the dialog did not end\n");
            std::_Exit(3);
        }
        m_Thread.join();
    }

    Win32UpdateWindow window;
    HWND hwnd = nullptr;

private:
    sim::SimBackend m_Backend;
    std::thread m_Thread;
    std::atomic<bool> m_Ended{false};
};

// The controls lie at the specified rectangles in the layout's base units,
// inside the client area, apart from each other.
void ExpectSpecifiedLayout(const Layout& layout)
{
    EXPECT_EQ(layout.client.cx, MulDiv(DIALOG_WIDTH, layout.base.cx, 4));
    EXPECT_EQ(layout.client.cy, MulDiv(DIALOG_HEIGHT, layout.base.cy, 8));
    for (size_t i = 0; i < std::size(kControls); ++i) {
        const SpecifiedControl& c = kControls[i];
        const RECT& r = layout.controls[i];
        SCOPED_TRACE(testing::Message() << "control " << c.id);
        EXPECT_EQ(r.left, MulDiv(c.x, layout.base.cx, 4));
        EXPECT_EQ(r.top, MulDiv(c.y, layout.base.cy, 8));
        EXPECT_EQ(r.right - r.left, MulDiv(c.width, layout.base.cx, 4));
        EXPECT_EQ(r.bottom - r.top, MulDiv(c.height, layout.base.cy, 8));
        EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= layout.client.cx && r.bottom <= layout.client.cy)
            << "outside the client area";
        for (size_t j = i + 1; j < std::size(kControls); ++j)
            EXPECT_FALSE(Overlap(r, layout.controls[j])) << "overlaps control " << kControls[j].id;
    }
}

// The scaled layout against the unscaled one: the base units grow by the
// scale up to the font's rounding to whole pixels (one pixel), and with them
// every size.
void ExpectScaledBy(const Layout& scaled, const Layout& unscaled, double scale)
{
    EXPECT_NEAR(scaled.base.cx, unscaled.base.cx * scale, 1.0);
    EXPECT_NEAR(scaled.base.cy, unscaled.base.cy * scale, 1.0);
    EXPECT_NEAR(scaled.client.cx, unscaled.client.cx * scale, DIALOG_WIDTH / 4.0 + 1);
    EXPECT_NEAR(scaled.client.cy, unscaled.client.cy * scale, DIALOG_HEIGHT / 8.0 + 1);
}

TEST(Win32Dpi, ManifestMakesTheProgramPerMonitorAwareAndKeepsTheClassicControls)
{
    using QueryFn = BOOL(WINAPI*)(DWORD, HANDLE, const wchar_t*, const wchar_t*, wchar_t*, SIZE_T, SIZE_T*);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "QueryActCtxSettingsW")));
    ASSERT_NE(query, nullptr);
    // What the loader took from the program's manifest.
    const struct {
        const wchar_t* schema; // nullptr: the 2005 settings
        const wchar_t* name;
        const wchar_t* value;
    } settings[] = {
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        {nullptr, L"dpiAware", L"true/pm"},
    };
    for (const auto& s : settings) {
        wchar_t value[128] = L"";
        SIZE_T length = 0;
        EXPECT_TRUE(query(0, nullptr, s.schema, s.name, value, std::size(value), &length))
            << Utf8FromWide(s.name) << ": error " << GetLastError();
        EXPECT_STREQ(value, s.value) << Utf8FromWide(s.name);
    }
    // The manifest asks for nothing else: no themed common controls, no execution level.
    const HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(resource, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(nullptr, resource))),
                               SizeofResource(nullptr, resource));
    EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos);
    EXPECT_EQ(manifest.find("dependency"), std::string::npos);
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
}

TEST(Win32Dpi, DialogAtTheSystemDpiIsTheUnscaledOneGrownByTheScale)
{
    ASSERT_NE(g_ExpectedDpi, 0u) << "run with --expect-dpi=N";
    Layout scaled;
    LONG scaledFont = 0;
    {
        DialogRun run;
        scaled = Measure(run.hwnd);
        scaledFont = FontHeight(GetDlgItem(run.hwnd, IDC_INFO_TEXT));
    }
    Layout unscaled;
    LONG unscaledFont = 0;
    {
        DialogRun run(/*unaware=*/true);
        unscaled = Measure(run.hwnd);
        unscaledFont = FontHeight(GetDlgItem(run.hwnd, IDC_INFO_TEXT));
    }
    ASSERT_EQ(scaled.dpi, g_ExpectedDpi);
    ASSERT_EQ(unscaled.dpi, static_cast<UINT>(USER_DEFAULT_SCREEN_DPI));
    const double scale = g_ExpectedDpi / 96.0;

    // 9 points in pixels at each DPI.
    EXPECT_EQ(scaledFont, -MulDiv(FONT_POINTS, static_cast<int>(g_ExpectedDpi), 72));
    EXPECT_EQ(unscaledFont, -MulDiv(FONT_POINTS, 96, 72));
    {
        SCOPED_TRACE("scaled");
        ExpectSpecifiedLayout(scaled);
    }
    {
        SCOPED_TRACE("unscaled");
        ExpectSpecifiedLayout(unscaled);
    }
    ExpectScaledBy(scaled, unscaled, scale);
    // The icon at the big icon size of each DPI.
    EXPECT_EQ(unscaled.iconWidth, 32);
    EXPECT_EQ(scaled.iconWidth, MulDiv(32, static_cast<int>(g_ExpectedDpi), 96));
}

// Every text of the dialog fits its control in the run's language at the
// system DPI: nothing is cut.
TEST(Win32Dpi, TextsFitTheirControls)
{
    DialogRun run;
    const struct {
        int id;
        UINT format; // as the control draws its text
    } texts[] = {
        {IDC_INFO_TEXT, DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS},
        {IDC_DONE_TEXT, DT_CENTER | DT_WORDBREAK | DT_EXPANDTABS},
        {IDC_USB_UPDATE, DT_CENTER | DT_SINGLELINE},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(testing::Message() << "control " << t.id);
        const HWND control = GetDlgItem(run.hwnd, t.id);
        wchar_t text[1024] = L"";
        GetWindowTextW(control, text, static_cast<int>(std::size(text)));
        ASSERT_GT(std::wcslen(text), 0u);
        RECT client;
        GetClientRect(control, &client);
        HDC dc = GetDC(control);
        const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
        RECT needed = client;
        DrawTextW(dc, text, -1, &needed, t.format | DT_CALCRECT);
        SelectObject(dc, old);
        ReleaseDC(control, dc);
        EXPECT_LE(needed.right - needed.left, client.right) << Utf8FromWide(text);
        EXPECT_LE(needed.bottom - needed.top, client.bottom) << Utf8FromWide(text);
    }
}

// Moved to a monitor of another DPI, the dialog is laid out anew for it from
// the same table (here the dialog does it: the system rescales dialogs itself
// only under per-monitor v2), and back on the first monitor it is the dialog
// manager's own layout again, pixel for pixel.
TEST(Win32Dpi, ADpiChangeLaysTheDialogOutForTheNewDpiAndBack)
{
    ASSERT_NE(g_ExpectedDpi, 0u) << "run with --expect-dpi=N";
    DialogRun run;
    const Layout before = Measure(run.hwnd);
    RECT frame;
    GetWindowRect(run.hwnd, &frame);

    const UINT doubled = 2 * g_ExpectedDpi;
    RECT suggested{frame.left + 10, frame.top + 20, frame.left + 10 + 2 * (frame.right - frame.left),
                   frame.top + 20 + 2 * (frame.bottom - frame.top)};
    SendMessageW(run.hwnd, WM_DPICHANGED, MAKEWPARAM(doubled, doubled), reinterpret_cast<LPARAM>(&suggested));
    Layout after = Measure(run.hwnd);
    // MapDialogRect keeps the units the dialog was made with: take the new
    // ones from the new font's metrics (average letter width, height).
    {
        HDC dc = GetDC(run.hwnd);
        const HGDIOBJ old = SelectObject(
            dc, reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(run.hwnd, IDC_INFO_TEXT), WM_GETFONT, 0, 0)));
        SIZE alphabet{};
        GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &alphabet);
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc, &metrics);
        SelectObject(dc, old);
        ReleaseDC(run.hwnd, dc);
        after.base = SIZE{(alphabet.cx / 26 + 1) / 2, metrics.tmHeight};
    }
    EXPECT_EQ(FontHeight(GetDlgItem(run.hwnd, IDC_INFO_TEXT)), -MulDiv(FONT_POINTS, static_cast<int>(doubled), 72));
    {
        SCOPED_TRACE("at twice the DPI");
        ExpectSpecifiedLayout(after);
        ExpectScaledBy(after, before, 2.0);
    }
    EXPECT_EQ(after.iconWidth, MulDiv(32, static_cast<int>(doubled), 96));
    RECT moved;
    GetWindowRect(run.hwnd, &moved);
    EXPECT_EQ(moved.left, suggested.left);
    EXPECT_EQ(moved.top, suggested.top);

    SendMessageW(run.hwnd, WM_DPICHANGED, MAKEWPARAM(g_ExpectedDpi, g_ExpectedDpi), reinterpret_cast<LPARAM>(&frame));
    const Layout back = Measure(run.hwnd);
    EXPECT_EQ(back.client.cx, before.client.cx);
    EXPECT_EQ(back.client.cy, before.client.cy);
    for (size_t i = 0; i < before.controls.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "control " << kControls[i].id);
        EXPECT_TRUE(EqualRect(&back.controls[i], &before.controls[i]));
    }
    RECT restored;
    GetWindowRect(run.hwnd, &restored);
    EXPECT_TRUE(EqualRect(&restored, &frame));
    EXPECT_EQ(back.iconWidth, before.iconWidth);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string flag = "--expect-dpi=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0)
            g_ExpectedDpi = static_cast<UINT>(std::strtoul(arg.c_str() + flag.size(), nullptr, 0));
    }
    return RUN_ALL_TESTS();
}
