// The Windows dialog as the user gets it: the real dialog from template 102
// runs on a thread of its own (CUpdateApp::InitInstance) with simulated
// controllers, and the test looks at it and drives it from outside as another
// program could: window texts, classes, styles and rectangles, button clicks,
// WM_DEVICECHANGE and WM_COMMAND. The message boxes and the open-file dialog
// are the system's own; the test finds them among the windows that the dialog
// owns and answers them.
//
// Runs under Wine on a screen (tests/wine/win32_dialog_run), once per
// interface language: --expect-language=0x0804 or 0x0409 names the language
// the system must report, and the texts looked for are that language's.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "app/win32/update_window.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/version_word.h"
#include "core/wide_text.h"
#include "device/chid.h"
#include "package/package_signing.h"
#include "package/signature.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/temp_package.h"
#include "tests/support/test_keys.h"

namespace {

// Hang guard only: every wait below ends as soon as its condition holds.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr uint16_t MEMORY_USB_PRODUCT = 0x3208;
constexpr uint32_t CONTROLLER_VERSION = 137; // 1.37
constexpr uint16_t PACKAGE_VERSION = 140;    // 1.40

uint16_t g_ExpectedLanguage = 0; // from --expect-language; 0: not given

// The resource and control ids that the dialog must have, written out here:
// the test checks the program's resources against them.
constexpr int kDialogTemplateId = 102;
constexpr int kIconId = 152;
constexpr int kProgressId = 1003;
constexpr int kUpdateButtonId = 1007;
constexpr int kInfoTextId = 1008;
constexpr int kDoneTextId = -1; // the template's "no id"

// What the user reads, per language, written out here rather than loaded.
struct Texts {
    const char* title;
    const char* button;
    const char* done;
    const char* instructions;
    const char* fileType;
    const char* newFirmware;
    const char* current;
    const char* failed;
};

const Texts kEnglish = {
    "Veltra Update v2.80",
    "USB Update",
    "Firmware upgraded!",
    "1. Press and hold Z+START to power on               controller, LED on the top will blink in red.\r\n\r\n"
    "2. Connect to PC via USB cable.\r\n\r\n"
    "3. Click \"USB Update\" button and select firmware     file.",
    "File type",
    "New firmware",
    "and current is",
    "Firmware update failure",
};

const Texts kChinese = {
    "Veltra Update v2.80",
    "USB 升级",
    "升级成功。",
    "1. 按住 Z+START 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。",
    "文件类型中显示的内容",
    "升级新固件",
    "当前版本为",
    "固件更新失败",
};

const Texts& Expected()
{
    return ::GetUserDefaultUILanguage() == LANG_ZH_CN ? kChinese : kEnglish;
}

std::string TextOf(HWND window)
{
    wchar_t buffer[1024] = L"";
    GetWindowTextW(window, buffer, static_cast<int>(std::size(buffer)));
    return Utf8FromWide(buffer);
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[128] = L"";
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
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

// A rectangle of the template in dialog units, in the dialog's client pixels.
// Position and size are converted apart, as the dialog manager does when it
// makes the controls (a converted right edge may differ by a pixel).
RECT DialogUnitsToPixels(HWND dialog, int x, int y, int width, int height)
{
    RECT units{x, y, width, height};
    MapDialogRect(dialog, &units);
    return RECT{units.left, units.top, units.left + units.right, units.top + units.bottom};
}

RECT ClientRectOf(HWND control, HWND dialog)
{
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The visible dialogs (class #32770) that owner owns: its message boxes and file dialog.
std::vector<HWND> OwnedDialogs(HWND owner)
{
    struct Search {
        HWND owner;
        std::vector<HWND> found;
    } search{owner, {}};
    EnumThreadWindows(
        GetWindowThreadProcessId(owner, nullptr),
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            if (GetWindow(window, GW_OWNER) == s->owner && IsWindowVisible(window) && ClassOf(window) == L"#32770")
                s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForOwnedDialog(HWND owner)
{
    HWND found = nullptr;
    WaitUntil([&] {
        const std::vector<HWND> dialogs = OwnedDialogs(owner);
        found = dialogs.size() == 1 ? dialogs.front() : nullptr;
        return found != nullptr;
    });
    return found;
}

// The first child of class className whose id is id (any id: -1), in Z order.
HWND FindChild(HWND parent, const std::wstring& className, int id = -1)
{
    struct Search {
        std::wstring className;
        int id;
        HWND found;
    } search{className, id, nullptr};
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            if (_wcsicmp(ClassOf(window).c_str(), s->className.c_str()) == 0 &&
                (s->id == -1 || GetDlgCtrlID(window) == s->id)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box's text: its one static control with text (the icon has none).
std::string MessageBoxText(HWND box)
{
    std::string text;
    EnumChildWindows(
        box,
        [](HWND window, LPARAM param) -> BOOL {
            if (_wcsicmp(ClassOf(window).c_str(), L"Static") == 0 && GetWindowTextLengthW(window) > 0) {
                *reinterpret_cast<std::string*>(param) = TextOf(window);
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

void PressButton(HWND dialog, int id)
{
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// The open-file dialog: types name into its file name field and presses Open.
void ChooseFile(HWND fileDialog, const std::string& name)
{
    // The file name field: an edit control (edt1), or the edit inside the
    // file name combo box (cmb13), as the dialog's template has it.
    HWND field = GetDlgItem(fileDialog, edt1);
    if (!field) {
        if (HWND combo = GetDlgItem(fileDialog, cmb13))
            field = FindChild(combo, L"Edit");
    }
    ASSERT_NE(field, nullptr) << "the file dialog has no file name field";
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(WideFromUtf8(name).c_str()));
    PressButton(fileDialog, IDOK);
}

// The simulated machine's devices, with no source of events: only the
// system's WM_DEVICECHANGE tells the dialog that something changed.
class SilentBackend : public HidBackend {
public:
    explicit SilentBackend(HidBackend& inner) : m_Inner(inner) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot) override
    {
        return m_Inner.Open(path, whyNot);
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return nullptr; }

private:
    HidBackend& m_Inner;
};

std::shared_ptr<sim::MemoryController> MakeController()
{
    sim::MemoryController::Config config;
    config.productId = PRODUCT_ID_3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, CONTROLLER_VERSION);
    return controller;
}

// A DIALOGEX resource as the program holds it.
struct TemplateItem {
    int32_t id;
    std::wstring className; // a predefined class by its name ("Button", "Static", ...)
    std::wstring text;
    DWORD style;
    DWORD exStyle;
    short x, y, width, height;
};
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, width = 0, height = 0;
    std::wstring caption;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::wstring typeface;
    std::vector<TemplateItem> items;
};

class TemplateReader {
public:
    explicit TemplateReader(const BYTE* data) : m_Data(data) {}
    template <class T>
    T Read()
    {
        T value;
        std::memcpy(&value, m_Data + m_Offset, sizeof value);
        m_Offset += sizeof value;
        return value;
    }
    std::wstring String()
    {
        std::wstring text;
        for (wchar_t c; (c = Read<wchar_t>()) != 0;)
            text += c;
        return text;
    }
    // A string, an ordinal (0xFFFF, n) or nothing (0); ordinals of the predefined classes by name.
    std::wstring StringOrOrdinal()
    {
        const WORD first = Read<WORD>();
        if (first == 0)
            return {};
        if (first == 0xFFFF) {
            const WORD ordinal = Read<WORD>();
            const wchar_t* names[] = {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"};
            return ordinal >= 0x80 && ordinal < 0x86 ? names[ordinal - 0x80] : L"#" + std::to_wstring(ordinal);
        }
        m_Offset -= sizeof(WORD);
        return String();
    }
    void AlignTo4() { m_Offset = (m_Offset + 3) & ~size_t{3}; }

private:
    const BYTE* m_Data;
    size_t m_Offset = 0;
};

DialogTemplate ReadDialogTemplate(int id)
{
    DialogTemplate dialog;
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5)); // RT_DIALOG
    if (!found)
        return dialog;
    TemplateReader in(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found))));
    if (in.Read<WORD>() != 1 || in.Read<WORD>() != 0xFFFF) // DIALOGEX: version 1, signature 0xFFFF
        return dialog;
    in.Read<DWORD>(); // help id
    dialog.exStyle = in.Read<DWORD>();
    dialog.style = in.Read<DWORD>();
    const WORD count = in.Read<WORD>();
    dialog.x = in.Read<short>();
    dialog.y = in.Read<short>();
    dialog.width = in.Read<short>();
    dialog.height = in.Read<short>();
    in.StringOrOrdinal(); // menu
    in.StringOrOrdinal(); // class
    dialog.caption = in.String();
    if (dialog.style & (DS_SETFONT | DS_SHELLFONT)) {
        dialog.pointSize = in.Read<WORD>();
        dialog.weight = in.Read<WORD>();
        dialog.italic = in.Read<BYTE>();
        dialog.charset = in.Read<BYTE>();
        dialog.typeface = in.String();
    }
    for (WORD i = 0; i < count; ++i) {
        in.AlignTo4();
        TemplateItem item;
        in.Read<DWORD>(); // help id
        item.exStyle = in.Read<DWORD>();
        item.style = in.Read<DWORD>();
        item.x = in.Read<short>();
        item.y = in.Read<short>();
        item.width = in.Read<short>();
        item.height = in.Read<short>();
        item.id = in.Read<int32_t>();
        item.className = in.StringOrOrdinal();
        item.text = in.StringOrOrdinal();
        const WORD extra = in.Read<WORD>();
        for (WORD b = 0; b < extra; ++b)
            in.Read<BYTE>();
        dialog.items.push_back(item);
    }
    return dialog;
}

// One run of the program's dialog: CUpdateApp::InitInstance on its own
// thread, which becomes the window's thread. With trust, the dialog's
// session takes that trust before the dialog starts (as a build with the
// maker's keys compiled in has it), in InitInstance's steps.
class DialogRun {
public:
    explicit DialogRun(HidBackend& backend, std::optional<TrustPolicy> trust = std::nullopt)
    {
        m_Thread = std::thread([this, &backend, trust] {
            if (!trust) {
                m_Result = CUpdateApp(backend).InitInstance(window);
            } else {
                CUpdateDlg dlg(window, backend);
                dlg.m_Session.trust = *trust;
                window.Attach(&dlg);
                window.Run();
                window.Attach(nullptr);
                m_Result = 0;
            }
            m_Ended.set_value();
        });
        if (!WaitUntil([this] { return window.Handle() != nullptr; }))
            Abandon("the dialog did not come up");
        hwnd = window.Handle();
        Flush();
    }

    ~DialogRun()
    {
        if (!Ended())
            PressButton(hwnd, IDCANCEL);
        if (!WaitEnded())
            Abandon("the dialog did not end");
        m_Thread.join();
    }

    // Returns once the dialog has handled every message posted to it before
    // (device events from the simulator included).
    void Flush()
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> flushed = done->get_future();
        window.PostToWindowThread([done] { done->set_value(); });
        if (flushed.wait_for(kHangGuard) != std::future_status::ready)
            Abandon("the dialog stopped handling its messages");
    }

    bool WaitEnded() { return m_EndedFuture.wait_for(kHangGuard) == std::future_status::ready; }
    bool Ended() { return m_EndedFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    int Result() const { return m_Result; }

    HWND Item(int id) const { return GetDlgItem(hwnd, id); }
    std::string Title() const { return TextOf(hwnd); }
    bool ButtonEnabled() const { return IsWindowEnabled(Item(kUpdateButtonId)) != FALSE; }
    int ProgressPosition() const { return static_cast<int>(SendMessageW(Item(kProgressId), PBM_GETPOS, 0, 0)); }

    Win32UpdateWindow window;
    HWND hwnd = nullptr;

private:
    // A hung dialog cannot be joined: end the program with the failure.
    [[noreturn]] static void Abandon(const char* what)
    {
        std::fprintf(stderr, "win32_dialog_test: %s within %lld s; giving up\n", what,
                     static_cast<long long>(kHangGuard.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }

    std::thread m_Thread;
    std::promise<void> m_Ended;
    std::future<void> m_EndedFuture = m_Ended.get_future();
    int m_Result = -1;
};

class Win32DialogTest : public ::testing::Test {
protected:
    Win32DialogTest() : backend(DefaultClock()) {}
    sim::SimBackend backend;
};

TEST(Win32DialogLanguage, TheSystemReportsTheLanguageOfThisRun)
{
    if (g_ExpectedLanguage == 0)
        GTEST_SKIP() << "run without --expect-language";
    EXPECT_EQ(::GetUserDefaultUILanguage(), g_ExpectedLanguage);
    EXPECT_EQ(LoadLocalText(TextId::UsbUpdate), Expected().button);
}

TEST(Win32DialogResources, TemplateResourceIsTheSpecifiedOne)
{
    const DialogTemplate dialog = ReadDialogTemplate(kDialogTemplateId);
    EXPECT_EQ(dialog.style,
              static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(dialog.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.width, 211);
    EXPECT_EQ(dialog.height, 138);
    EXPECT_EQ(dialog.caption, L"s");
    EXPECT_EQ(dialog.pointSize, 9);
    EXPECT_EQ(dialog.weight, 0);
    EXPECT_EQ(dialog.italic, 0);
    EXPECT_EQ(dialog.charset, 1);
    EXPECT_EQ(dialog.typeface, L"宋体");

    const TemplateItem expected[] = {
        {kProgressId, L"msctls_progress32", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 7, 7, 197, 14},
        {kUpdateButtonId, L"Button", L"USB_Update", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 7, 109, 197,
         22},
        {kDoneTextId, L"Static", L"Firmware upgraded!", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER, 0, 59, 91, 85,
         12},
        {kInfoTextId, L"Static", L"静态", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 7, 25, 197, 55},
    };
    ASSERT_EQ(dialog.items.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const TemplateItem& item = dialog.items[i];
        const TemplateItem& want = expected[i];
        SCOPED_TRACE(testing::Message() << "item " << i << " id " << want.id);
        EXPECT_EQ(item.id, want.id);
        EXPECT_EQ(_wcsicmp(item.className.c_str(), want.className.c_str()), 0) << Utf8FromWide(item.className);
        EXPECT_EQ(item.text, want.text);
        EXPECT_EQ(item.style, want.style) << std::hex << item.style;
        EXPECT_EQ(item.exStyle, want.exStyle);
        EXPECT_EQ(item.x, want.x);
        EXPECT_EQ(item.y, want.y);
        EXPECT_EQ(item.width, want.width);
        EXPECT_EQ(item.height, want.height);
    }
}

// An icon's pixels as an icon resource stores them: the colour image as
// 32-bit BGRA rows, then the AND mask as rows of 1 bit per pixel (4 bytes a
// row), both from the bottom row up. Empty when they could not be read.
struct IconBits {
    std::vector<uint8_t> colour;
    std::vector<uint8_t> mask;
};
constexpr size_t kIconColourBytes = 32 * 32 * 4;
constexpr size_t kIconMaskBytes = 32 * 4;

// The bits of the icon group groupId as the program holds them: the group's
// one image (an RT_ICON resource), a DIB of twice the icon's height, colour
// first and mask behind it.
IconBits ResourceIconBits(int groupId)
{
    const HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(groupId), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    if (!group)
        return {};
    TemplateReader in(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group))));
    in.Read<WORD>(); // reserved
    in.Read<WORD>(); // icon
    if (in.Read<WORD>() != 1)
        return {};
    in.Read<DWORD>(); // width, height, colours, reserved
    in.Read<DWORD>(); // planes, bits per pixel
    in.Read<DWORD>(); // bytes of the image
    const WORD imageId = in.Read<WORD>();
    const HRSRC image = FindResourceW(nullptr, MAKEINTRESOURCEW(imageId), MAKEINTRESOURCEW(3)); // RT_ICON
    if (!image)
        return {};
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, image)));
    BITMAPINFOHEADER header;
    if (SizeofResource(nullptr, image) < sizeof header + kIconColourBytes + kIconMaskBytes)
        return {};
    std::memcpy(&header, data, sizeof header);
    if (header.biSize != sizeof header || header.biWidth != 32 || header.biHeight != 64 || header.biBitCount != 32 ||
        header.biCompression != BI_RGB)
        return {};
    const BYTE* pixels = data + header.biSize; // no colour table at 32 bits per pixel
    return {{pixels, pixels + kIconColourBytes},
            {pixels + kIconColourBytes, pixels + kIconColourBytes + kIconMaskBytes}};
}

// The bits of an icon the system made, read back in the resource's form.
IconBits ShownIconBits(HICON icon)
{
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info))
        return {};
    IconBits bits{std::vector<uint8_t>(kIconColourBytes), std::vector<uint8_t>(kIconMaskBytes)};
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[2];
    } format{};
    format.header.biSize = sizeof format.header;
    format.header.biWidth = 32;
    format.header.biHeight = 32; // bottom up
    format.header.biPlanes = 1;
    format.header.biCompression = BI_RGB;
    const HDC screen = GetDC(nullptr);
    format.header.biBitCount = 32;
    if (GetDIBits(screen, info.hbmColor, 0, 32, bits.colour.data(), reinterpret_cast<BITMAPINFO*>(&format),
                  DIB_RGB_COLORS) != 32)
        bits.colour.clear();
    format.header.biBitCount = 1;
    format.header.biSizeImage = 0;
    if (GetDIBits(screen, info.hbmMask, 0, 32, bits.mask.data(), reinterpret_cast<BITMAPINFO*>(&format),
                  DIB_RGB_COLORS) != 32)
        bits.mask.clear();
    ReleaseDC(nullptr, screen);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return bits;
}

// One image of 32 x 32 pixels at 32 bits per pixel.
TEST(Win32DialogResources, IconResourceIsOne32x32ImageWith32BitsPerPixel)
{
    const HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(kIconId), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    TemplateReader in(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group))));
    EXPECT_EQ(in.Read<WORD>(), 0); // reserved
    EXPECT_EQ(in.Read<WORD>(), 1); // icon
    ASSERT_EQ(in.Read<WORD>(), 1); // images
    EXPECT_EQ(in.Read<BYTE>(), 32);
    EXPECT_EQ(in.Read<BYTE>(), 32);
    in.Read<BYTE>();                // colours
    in.Read<BYTE>();                // reserved
    EXPECT_EQ(in.Read<WORD>(), 1);  // planes
    EXPECT_EQ(in.Read<WORD>(), 32); // bits per pixel
}

TEST_F(Win32DialogTest, ControlsAreTheTemplatesAndShowTheLanguagesTexts)
{
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
    DialogRun run(backend);
    const Texts& texts = Expected();

    // The frame: a fixed modal frame with caption and close box, and the
    // template's size as client area.
    const LONG style = GetWindowLongW(run.hwnd, GWL_STYLE);
    const LONG wanted = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    EXPECT_EQ(style & wanted, wanted) << std::hex << style;
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0) << std::hex << style;
    EXPECT_TRUE(GetWindowLongW(run.hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    RECT client;
    GetClientRect(run.hwnd, &client);
    const RECT size = DialogUnitsToPixels(run.hwnd, 0, 0, 211, 138);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);

    const struct {
        int id;
        const wchar_t* className;
        LONG styleMask;
        LONG style;
        RECT units; // x, y, width, height
        std::string text;
    } controls[] = {
        // The bar draws its own frame and drops WS_BORDER when it is made
        // (the template's style is checked in TemplateResource...).
        {kProgressId,
         PROGRESS_CLASSW,
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP,
         WS_CHILD | WS_VISIBLE,
         {7, 7, 197, 14},
         ""},
        // A focused push button is made the default one for the moment.
        {kUpdateButtonId,
         L"Button",
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | (BS_TYPEMASK & ~BS_DEFPUSHBUTTON),
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
         {7, 109, 197, 22},
         texts.button},
        // The done label: hidden until an update has succeeded.
        {kDoneTextId,
         L"Static",
         WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | SS_TYPEMASK,
         WS_CHILD | WS_GROUP | SS_CENTER,
         {59, 91, 85, 12},
         texts.done},
        {kInfoTextId,
         L"Static",
         WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | SS_TYPEMASK,
         WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT,
         {7, 25, 197, 55},
         texts.instructions},
    };
    int children = 0;
    for (HWND child = GetWindow(run.hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        ++children;
    EXPECT_EQ(children, 4);
    for (const auto& c : controls) {
        SCOPED_TRACE(testing::Message() << "control " << c.id);
        const HWND control = run.Item(c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(_wcsicmp(ClassOf(control).c_str(), c.className), 0) << Utf8FromWide(ClassOf(control));
        const LONG controlStyle = GetWindowLongW(control, GWL_STYLE);
        EXPECT_EQ(controlStyle & c.styleMask, c.style) << std::hex << controlStyle;
        const RECT expected = DialogUnitsToPixels(run.hwnd, c.units.left, c.units.top, c.units.right, c.units.bottom);
        const RECT actual = ClientRectOf(control, run.hwnd);
        EXPECT_EQ(actual.left, expected.left);
        EXPECT_EQ(actual.top, expected.top);
        EXPECT_EQ(actual.right, expected.right);
        EXPECT_EQ(actual.bottom, expected.bottom);
        EXPECT_EQ(TextOf(control), c.text);
    }

    // Start-up with a controller: the version was asked for, but the title
    // ends as the plain title; the button is on, the bar empty at 0..100.
    EXPECT_EQ(run.Title(), texts.title);
    EXPECT_TRUE(run.ButtonEnabled());
    EXPECT_EQ(run.ProgressPosition(), 0);
    PBRANGE range{};
    SendMessageW(run.Item(kProgressId), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 100);

    // The icon (resource 152): big and small, and the one a minimised window is dragged by.
    const HICON big = reinterpret_cast<HICON>(SendMessageW(run.hwnd, WM_GETICON, ICON_BIG, 0));
    const HICON small = reinterpret_cast<HICON>(SendMessageW(run.hwnd, WM_GETICON, ICON_SMALL, 0));
    const HICON dragged = reinterpret_cast<HICON>(SendMessageW(run.hwnd, WM_QUERYDRAGICON, 0, 0));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(small, big);
    EXPECT_EQ(dragged, big);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(big, &info));
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, 32);
    EXPECT_EQ(colour.bmHeight, 32);
    EXPECT_EQ(colour.bmBitsPixel, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    // And it is resource 152 itself, pixel for pixel and mask bit for mask
    // bit (another icon of the same size would pass the checks above).
    const IconBits resource = ResourceIconBits(kIconId);
    ASSERT_EQ(resource.colour.size(), kIconColourBytes);
    ASSERT_EQ(resource.mask.size(), kIconMaskBytes);
    ASSERT_NE(std::count(resource.colour.begin(), resource.colour.end(), resource.colour[0]),
              static_cast<std::ptrdiff_t>(kIconColourBytes))
        << "a picture, not one value throughout";
    const IconBits shown = ShownIconBits(big);
    EXPECT_TRUE(shown.colour == resource.colour) << "the colour image differs from resource 152's";
    EXPECT_TRUE(shown.mask == resource.mask) << "the mask differs from resource 152's";
}

TEST_F(Win32DialogTest, ButtonFollowsTheControllerAndAnArrivalPutsItsVersionInTheTitle)
{
    DialogRun run(backend);
    const Texts& texts = Expected();
    EXPECT_FALSE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), texts.title);

    // The simulator wakes the dialog, which takes the events on its own thread
    // (waited for: the wake-up and a task of this thread travel apart).
    const std::string withVersion = std::string(texts.title) + "(GamePad V1.37)";
    const std::string path = backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
    WaitUntil([&] { return run.ButtonEnabled() && run.Title() == withVersion; });
    EXPECT_TRUE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), withVersion);

    backend.Unplug(path);
    WaitUntil([&] { return !run.ButtonEnabled() && run.Title() == texts.title; });
    EXPECT_FALSE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), texts.title);
}

TEST_F(Win32DialogTest, SystemDeviceChangeMessagesMakeTheDialogProbeAgain)
{
    SilentBackend silent(backend);
    DialogRun run(silent);
    const Texts& texts = Expected();
    const std::string path = backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
    run.Flush();
    EXPECT_FALSE(run.ButtonEnabled()) << "no event reached the dialog yet";

    // Other codes are answered without a probe.
    EXPECT_EQ(SendMessageW(run.hwnd, WM_DEVICECHANGE, DBT_QUERYCHANGECONFIG, 0), TRUE);
    EXPECT_FALSE(run.ButtonEnabled());

    EXPECT_EQ(SendMessageW(run.hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), TRUE);
    EXPECT_TRUE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), std::string(texts.title) + "(GamePad V1.37)");

    backend.Unplug(path);
    EXPECT_EQ(SendMessageW(run.hwnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0), TRUE);
    EXPECT_FALSE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), texts.title);
}

// A controller without a version: start-up's query shows the instructions in
// a box, before the dialog shows. A device change that comes in while that
// box is open must wait for it: handled inside it, it would query the channel
// inside the query that showed the box, and open a second box over the first.
TEST_F(Win32DialogTest, ADeviceChangeDuringTheStartUpBoxWaitsUntilItIsClosed)
{
    SilentBackend silent(backend);
    sim::MemoryController::Config config;
    config.productId = PRODUCT_ID_3009;
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, std::make_shared<sim::MemoryController>(config));
    DialogRun run(silent);
    const std::string instructions = Expected().instructions;

    const HWND first = WaitForOwnedDialog(run.hwnd);
    ASSERT_NE(first, nullptr) << "no box at start-up";
    EXPECT_EQ(MessageBoxText(first), instructions);
    PostMessageW(run.hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    run.Flush(); // the box's loop has handed the message to the dialog
    EXPECT_EQ(OwnedDialogs(run.hwnd).size(), 1u) << "the device change was acted on inside the box";

    PressButton(first, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(first); }));
    // Then the waiting change is handled: its query shows the instructions again.
    const HWND second = WaitForOwnedDialog(run.hwnd);
    ASSERT_NE(second, nullptr) << "the waiting device change was not handled after the box";
    EXPECT_EQ(MessageBoxText(second), instructions);
    PressButton(second, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(second); }));
    run.Flush();
    EXPECT_TRUE(OwnedDialogs(run.hwnd).empty());
    EXPECT_TRUE(run.ButtonEnabled());
    EXPECT_EQ(run.Title(), Expected().title);
}

TEST_F(Win32DialogTest, APressUpdatesTheControllerThroughTheFileDialogAndTheConfirmation)
{
    testpkg::TempDir folder;
    const std::vector<uint8_t> image = testpkg::Pattern(1000, 7);
    folder.Write("update.dat", {{PACKAGE_VERSION, 0, MEMORY_MAP_3009_IMAGE_BASE, PRODUCT_ID_3009, image}});
    // The file dialog starts in the current folder: the bare file name must find the package.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    auto controller = MakeController();
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
    const Texts& texts = Expected();
    {
        DialogRun run(backend);
        PostMessageW(run.Item(kUpdateButtonId), BM_CLICK, 0, 0);

        const HWND fileDialog = WaitForOwnedDialog(run.hwnd);
        ASSERT_NE(fileDialog, nullptr) << "no file dialog";
        const HWND fileTypes = GetDlgItem(fileDialog, cmb1);
        ASSERT_NE(fileTypes, nullptr);
        EXPECT_EQ(SendMessageW(fileTypes, CB_GETCOUNT, 0, 0), 1);
        EXPECT_EQ(TextOf(fileTypes), std::string(texts.fileType) + "(*.dat)");
        ChooseFile(fileDialog, "update.dat");

        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(fileDialog); }));
        const HWND confirmation = WaitForOwnedDialog(run.hwnd);
        ASSERT_NE(confirmation, nullptr) << "no confirmation";
        EXPECT_EQ(TextOf(confirmation), texts.title);
        EXPECT_EQ(MessageBoxText(confirmation), std::string(texts.newFirmware) + " 1.40 " + texts.current + " 1.37\n");
        EXPECT_NE(GetDlgItem(confirmation, IDCANCEL), nullptr);
        PressButton(confirmation, IDOK);

        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(confirmation); }));
        const HWND success = WaitForOwnedDialog(run.hwnd);
        ASSERT_NE(success, nullptr) << "no success message";
        EXPECT_EQ(TextOf(success), texts.title);
        EXPECT_EQ(MessageBoxText(success), std::string("\n ") + texts.done + " \n");
        EXPECT_EQ(GetDlgItem(success, IDCANCEL), nullptr);
        PressButton(success, IDOK);

        // The worker's last step turns the button on again after its probe.
        ASSERT_TRUE(WaitUntil([&] { return run.ButtonEnabled(); }));
        run.Flush();
        EXPECT_TRUE(IsWindowVisible(run.Item(kDoneTextId)));
        EXPECT_EQ(run.ProgressPosition(), 0);
    }
    std::filesystem::current_path(before);
    // The version slot lies inside this controller's image: erased, then the new word.
    std::vector<uint8_t> flashed = image;
    const uint32_t slot = MEMORY_MAP_3009_VERSION_SLOT - MEMORY_MAP_3009_IMAGE_BASE;
    std::fill_n(flashed.begin() + slot, VERSION_SLOT_ERASE_SIZE, 0xFF);
    StoreLe32(flashed.data() + slot, PACKAGE_VERSION);
    EXPECT_EQ(controller->Memory(MEMORY_MAP_3009_IMAGE_BASE, static_cast<uint32_t>(image.size())), flashed);
    EXPECT_EQ(controller->Word(MEMORY_MAP_3009_VERSION_SLOT), PACKAGE_VERSION);
}

// ---- the user's steps, as the user takes them in the dialog ----

// The signing keys of these tests: the demo's test key, which the trust of
// a simulated controller knows, and another maker's, which no trust here knows.
#include "dialog_test_keys.inc"

// A controller of the memory map whose version slot lies apart from the
// image (product id 0x1234): a run cut short leaves its version as it was.
std::shared_ptr<sim::MemoryController> MakeSeparateSlotController()
{
    auto controller = std::make_shared<sim::MemoryController>();
    controller->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, CONTROLLER_VERSION);
    return controller;
}

std::vector<testpkg::Entry> SeparateSlotPackage(uint16_t version, const std::vector<uint8_t>& image)
{
    return {{version, 0, MEMORY_MAP_OTHER_IMAGE_BASE, 0x1234, image}};
}

// The controller holds image whole from the image base, with version.
void ExpectFlashedWhole(const sim::MemoryController& controller, const std::vector<uint8_t>& image, uint16_t version)
{
    const auto size = static_cast<uint32_t>(image.size());
    EXPECT_EQ(controller.Memory(MEMORY_MAP_OTHER_IMAGE_BASE, size), image);
    EXPECT_EQ(controller.Memory(MEMORY_MAP_OTHER_IMAGE_BASE + size, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(controller.Word(MEMORY_MAP_OTHER_VERSION_SLOT), version);
}

// The commands that change a controller, among its requests from first on.
std::vector<uint16_t> ChangingCommands(const sim::MemoryController& controller, size_t first)
{
    std::vector<uint16_t> changing;
    const std::vector<sim::MemoryController::Request> requests = controller.Requests();
    for (size_t i = first; i < requests.size(); ++i) {
        if (requests[i].command != CMD_READ_MEMORY && requests[i].command != CMD_READ_PRODUCT_ID)
            changing.push_back(requests[i].command);
    }
    return changing;
}

std::string Confirmation(const char* package, const char* current)
{
    return std::string(Expected().newFirmware) + " " + package + " " + Expected().current + " " + current + "\n";
}

std::string TitleWith(const char* version)
{
    return std::string(Expected().title) + "(GamePad V" + version + ")";
}

// Presses the button and picks file in the open-file dialog; the box that
// comes up next (the confirmation, or why the package is refused), or
// nullptr (and a failure) when none does.
HWND PressAndPick(const DialogRun& run, const std::string& file)
{
    PostMessageW(run.Item(kUpdateButtonId), BM_CLICK, 0, 0);
    const HWND fileDialog = WaitForOwnedDialog(run.hwnd);
    if (!fileDialog) {
        ADD_FAILURE() << "no file dialog";
        return nullptr;
    }
    ChooseFile(fileDialog, file);
    if (!WaitUntil([&] { return !IsWindow(fileDialog); })) {
        ADD_FAILURE() << "the file dialog stayed";
        return nullptr;
    }
    const HWND box = WaitForOwnedDialog(run.hwnd);
    EXPECT_NE(box, nullptr) << "no box after the file was picked";
    return box;
}

// Answers box with button once it is there; the text it showed.
std::string Answer(HWND box, int button)
{
    if (!box)
        return "<no box>";
    EXPECT_EQ(TextOf(box), Expected().title);
    const std::string text = MessageBoxText(box);
    PressButton(box, button);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); })) << "the box stayed: " << text;
    return text;
}

// The next box that the dialog shows, answered with OK; its text.
std::string AnswerNext(const DialogRun& run)
{
    const HWND box = WaitForOwnedDialog(run.hwnd);
    EXPECT_NE(box, nullptr) << "no further box";
    return Answer(box, IDOK);
}

// The run has ended and the dialog is back at its ready state (the worker's
// last step turns the button on after its probe).
void ExpectReadyAgain(DialogRun& run)
{
    EXPECT_TRUE(WaitUntil([&] { return run.ButtonEnabled(); })) << "the button did not come back";
    run.Flush();
    EXPECT_TRUE(OwnedDialogs(run.hwnd).empty());
}

// A package refused for its signature is said in a box of its own, and the
// controller is sent nothing: no erase, no write. Unsigned and unknown
// signers are refused where the trust requires a signature; a package
// changed since it was signed by any trust, the simulated default included;
// one signed by the test key alone (the demo) for a real controller.
TEST_F(Win32DialogTest, APackageRefusedForItsSignatureIsSaidAndSendsTheControllerNothing)
{
    const std::unique_ptr<crypto::P256PrivateKey> testKey = testkeys::FromPem(kDialogTestKeyPem);
    const std::unique_ptr<crypto::P256PrivateKey> otherKey = testkeys::FromPem(kDialogOtherKeyPem);
    ASSERT_NE(testKey, nullptr);
    ASSERT_NE(otherKey, nullptr);
    TrustPolicy requiring;
    requiring.keys.push_back({testKey->PublicKey(), ""});
    requiring.signatureRequired = true;

    testpkg::TempDir folder;
    const std::vector<uint8_t> image = testpkg::Pattern(1000, 5);
    const std::string unsignedPackage = folder.Write("unsigned.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    const std::string byOther = folder.Write("other.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    ASSERT_EQ(SignPackage(byOther, byOther, *otherKey), "");
    const std::string damaged = folder.Write("damaged.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    ASSERT_EQ(SignPackage(damaged, damaged, *testKey), "");
    const uint8_t changed = image[10] ^ 0x01; // one bit of the image, after signing
    ASSERT_TRUE(testpkg::WriteAt(damaged, FIRMWARE_ENTRY_HEADER_SIZE + 10, &changed, 1));
    // Signed by the published test key alone, as the demo package is.
    const std::string byTestKey = folder.Write("demo-like.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    ASSERT_EQ(SignPackage(byTestKey, byTestKey, *testKey), "");

    const struct {
        const char* name;
        std::string package;
        std::optional<TrustPolicy> trust; // nullopt: the simulated controller's own
        TrustRefusal why;
        std::string keyId;
    } cases[] = {
        {"unsigned, a signature required", unsignedPackage, requiring, TrustRefusal::Unsigned, ""},
        {"signed by an unknown key, a signature required", byOther, requiring, TrustRefusal::UnknownSigner,
         KeyIdText(crypto::KeyId(otherKey->PublicKey()))},
        {"changed since it was signed, the default trust", damaged, std::nullopt, TrustRefusal::Damaged, ""},
        // This build's trust for a controller that is not simulated.
        {"signed by the test key alone, a real controller", byTestKey, BuildTrustPolicy(false),
         TrustRefusal::SimulatedOnly, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimBackend devices(DefaultClock());
        auto controller = MakeSeparateSlotController();
        devices.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
        DialogRun run(devices, c.trust);
        const size_t before = controller->Requests().size();

        EXPECT_EQ(Answer(PressAndPick(run, c.package), IDOK), PackageRefusedText(c.why, c.keyId));
        ExpectReadyAgain(run);
        EXPECT_EQ(ChangingCommands(*controller, before), std::vector<uint16_t>{});
        EXPECT_EQ(controller->Word(MEMORY_MAP_OTHER_VERSION_SLOT), CONTROLLER_VERSION);
        EXPECT_FALSE(IsWindowVisible(run.Item(kDoneTextId)));
    }
}

// A package signed by the key the trust requires goes through the
// confirmation into the controller.
TEST_F(Win32DialogTest, APackageSignedByTheRequiredKeyUpdates)
{
    const std::unique_ptr<crypto::P256PrivateKey> testKey = testkeys::FromPem(kDialogTestKeyPem);
    ASSERT_NE(testKey, nullptr);
    TrustPolicy requiring;
    requiring.keys.push_back({testKey->PublicKey(), ""});
    requiring.signatureRequired = true;
    testpkg::TempDir folder;
    const std::vector<uint8_t> image = testpkg::Pattern(1000, 9);
    const std::string package = folder.Write("signed.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    ASSERT_EQ(SignPackage(package, package, *testKey), "");
    auto controller = MakeSeparateSlotController();
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);

    DialogRun run(backend, requiring);
    EXPECT_EQ(Answer(PressAndPick(run, package), IDOK), Confirmation("1.40", "1.37"));
    EXPECT_EQ(AnswerNext(run), std::string("\n ") + Expected().done + " \n");
    ExpectReadyAgain(run);
    ExpectFlashedWhole(*controller, image, PACKAGE_VERSION);
}

// Pick, Cancel at the confirmation (nothing sent), press again, pick, OK: updated.
TEST_F(Win32DialogTest, CancelThenPressAgainUpdates)
{
    testpkg::TempDir folder;
    const std::vector<uint8_t> image = testpkg::Pattern(1000, 3);
    const std::string package = folder.Write("update.dat", SeparateSlotPackage(PACKAGE_VERSION, image));
    auto controller = MakeSeparateSlotController();
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
    DialogRun run(backend);

    EXPECT_EQ(Answer(PressAndPick(run, package), IDCANCEL), Confirmation("1.40", "1.37"));
    ExpectReadyAgain(run);
    EXPECT_EQ(ChangingCommands(*controller, 0), std::vector<uint16_t>{})
        << "the cancelled offer touched the controller";

    EXPECT_EQ(Answer(PressAndPick(run, package), IDOK), Confirmation("1.40", "1.37"));
    EXPECT_EQ(AnswerNext(run), std::string("\n ") + Expected().done + " \n");
    ExpectReadyAgain(run);
    ExpectFlashedWhole(*controller, image, PACKAGE_VERSION);
}

// An update, then a second update of the same controller in the same dialog:
// the title and the second confirmation name the version just written.
TEST_F(Win32DialogTest, SecondUpdateOfTheSameControllerNamesTheVersionJustWritten)
{
    testpkg::TempDir folder;
    const std::vector<uint8_t> first = testpkg::Pattern(1000, 3);
    const std::vector<uint8_t> second = testpkg::Pattern(1500, 11);
    auto controller = MakeSeparateSlotController();
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
    DialogRun run(backend);

    EXPECT_EQ(Answer(PressAndPick(run, folder.Write("first.dat", SeparateSlotPackage(PACKAGE_VERSION, first))), IDOK),
              Confirmation("1.40", "1.37"));
    EXPECT_EQ(AnswerNext(run), std::string("\n ") + Expected().done + " \n");
    ExpectReadyAgain(run);
    ExpectFlashedWhole(*controller, first, PACKAGE_VERSION);
    EXPECT_TRUE(WaitUntil([&] { return run.Title() == TitleWith("1.40"); })) << run.Title();

    EXPECT_EQ(
        Answer(PressAndPick(run, folder.Write("second.dat", SeparateSlotPackage(PACKAGE_VERSION + 1, second))), IDOK),
        Confirmation("1.41", "1.40"));
    EXPECT_EQ(AnswerNext(run), std::string("\n ") + Expected().done + " \n");
    ExpectReadyAgain(run);
    ExpectFlashedWhole(*controller, second, PACKAGE_VERSION + 1);
    EXPECT_TRUE(WaitUntil([&] { return run.Title() == TitleWith("1.41"); })) << run.Title();
}

// The controller's cable is pulled in the middle of the transfer (at its 7th
// request, the 4th image piece); the same controller is plugged in again and
// updated again: the whole image is erased and flashed anew, not the rest of it.
TEST_F(Win32DialogTest, CutCableReplugAndUpdateAgainFlashesTheWholeImage)
{
    testpkg::TempDir folder;
    auto controller = MakeSeparateSlotController();
    controller->UnplugAfterRequests(6);
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
    DialogRun run(backend);

    const std::vector<uint8_t> cut = testpkg::Pattern(460 * 4, 7);
    EXPECT_EQ(Answer(PressAndPick(run, folder.Write("first.dat", SeparateSlotPackage(PACKAGE_VERSION, cut))), IDOK),
              Confirmation("1.40", "1.37"));
    EXPECT_EQ(AnswerNext(run), std::string(Expected().failed) + "\n");
    ASSERT_TRUE(WaitUntil([&] { return !run.ButtonEnabled() && run.Title() == Expected().title; })) << run.Title();
    ASSERT_FALSE(controller->RequestsOf(CMD_WRITE_IMAGE).empty()) << "the cable went before the transfer";
    EXPECT_EQ(controller->Word(MEMORY_MAP_OTHER_VERSION_SLOT), CONTROLLER_VERSION);

    // Plugged in again: the button comes back, and the title shows the
    // version the half-flashed controller still reports.
    const size_t requestsBefore = controller->Requests().size();
    controller->PlugBackIn();
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
    ASSERT_TRUE(WaitUntil([&] { return run.ButtonEnabled(); })) << "the controller plugged in again was not found";
    EXPECT_TRUE(WaitUntil([&] { return run.Title() == TitleWith("1.37"); })) << run.Title();

    // Another image this time: bytes left from the cut run cannot pass for it.
    const std::vector<uint8_t> whole = testpkg::Pattern(460 * 4, 21);
    EXPECT_EQ(Answer(PressAndPick(run, folder.Write("second.dat", SeparateSlotPackage(PACKAGE_VERSION, whole))), IDOK),
              Confirmation("1.40", "1.37"));
    EXPECT_EQ(AnswerNext(run), std::string("\n ") + Expected().done + " \n");
    ExpectReadyAgain(run);
    ExpectFlashedWhole(*controller, whole, PACKAGE_VERSION);
    const std::vector<sim::MemoryController::Request> erases = controller->RequestsOf(CMD_ERASE, requestsBefore);
    ASSERT_FALSE(erases.empty());
    EXPECT_EQ(erases.front().address, MEMORY_MAP_OTHER_IMAGE_BASE);
    EXPECT_EQ(erases.front().regionSize, whole.size());
}

// Closing while the worker runs ends the program without a hang, with the
// worker stopped and joined before the window's objects go.
TEST_F(Win32DialogTest, ClosingDuringAnUpdateEndsTheWorkerAndTheDialog)
{
    testpkg::TempDir folder;
    const std::string package = folder.Write(
        "update.dat", {{PACKAGE_VERSION, 0, MEMORY_MAP_3009_IMAGE_BASE, PRODUCT_ID_3009, testpkg::Pattern(4600, 3)}});
    const struct {
        const char* name;
        bool confirm; // else the dialog closes while the confirmation box waits
        int closeCommand;
    } cases[] = {
        {"close box while the confirmation box waits", false, IDCANCEL},
        {"Enter while the controller's erase is awaited", true, IDOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimBackend devices(DefaultClock());
        auto controller = MakeController();
        // The erase is never acknowledged: the worker waits for it until the window closes.
        controller->DropAllAnswers(CMD_ERASE);
        devices.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, controller);
        DialogRun run(devices);
        PostMessageW(run.Item(kUpdateButtonId), BM_CLICK, 0, 0);
        const HWND fileDialog = WaitForOwnedDialog(run.hwnd);
        ASSERT_NE(fileDialog, nullptr);
        ChooseFile(fileDialog, package);
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(fileDialog); }));
        const HWND confirmation = WaitForOwnedDialog(run.hwnd);
        ASSERT_NE(confirmation, nullptr);
        if (c.confirm) {
            PressButton(confirmation, IDOK);
            ASSERT_TRUE(WaitUntil([&] { return !controller->RequestsOf(CMD_ERASE).empty(); }));
        }

        PressButton(run.hwnd, c.closeCommand);
        ASSERT_TRUE(run.WaitEnded()) << "the dialog did not end";
        EXPECT_EQ(run.Result(), 0);
        EXPECT_FALSE(IsWindow(confirmation));
        EXPECT_EQ(controller->RequestsOf(CMD_ERASE).size(), c.confirm ? 1u : 0u);
        EXPECT_TRUE(controller->RequestsOf(CMD_WRITE_IMAGE).empty());
    }
}

TEST_F(Win32DialogTest, EveryWayOfClosingEndsTheDialog)
{
    backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
    const struct {
        const char* name;
        UINT message;
        WPARAM wParam;
    } cases[] = {
        {"close box", WM_CLOSE, 0},
        {"Esc", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)},
        {"Enter away from the button", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRun run(backend);
        PostMessageW(run.hwnd, c.message, c.wParam, 0);
        EXPECT_TRUE(run.WaitEnded());
        EXPECT_FALSE(IsWindow(run.hwnd));
    }
}

// A wide string literal with the NULs inside it (not its terminator).
template <size_t N>
std::wstring WithNuls(const wchar_t (&literal)[N])
{
    return std::wstring(literal, N - 1);
}

// A key pressed on the keyboard, as the system delivers it to the active window.
void PressKey(WORD key)
{
    INPUT input[2] = {};
    input[0].type = INPUT_KEYBOARD;
    input[0].ki.wVk = key;
    input[1] = input[0];
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

// The demo's F5: keys pressed in the dialog reach the handler on the window's
// thread, also once the focused button has been disabled; a key the handler
// does not take goes on to the dialog.
TEST_F(Win32DialogTest, KeysTheDialogDoesNotUseGoToTheKeyHandler)
{
    std::string path = backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
    DialogRun run(backend);
    std::vector<UINT> keys;
    bool onWindowThread = true;
    const DWORD windowThread = GetWindowThreadProcessId(run.hwnd, nullptr);
    run.window.PostToWindowThread([&] {
        // As the demo does: each F5 pulls the controller or plugs it in again.
        run.window.keyHandler = [&](UINT key) {
            keys.push_back(key);
            onWindowThread = onWindowThread && GetCurrentThreadId() == windowThread;
            if (key != VK_F5)
                return false;
            if (path.empty()) {
                path = backend.Plug(MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, MakeController());
            } else {
                backend.Unplug(path);
                path.clear();
            }
            return true;
        };
    });
    run.Flush();
    ASSERT_EQ(GetForegroundWindow(), run.hwnd);
    PressKey(VK_F5);
    ASSERT_TRUE(WaitUntil([&] { return !run.ButtonEnabled(); }));
    PressKey(VK_F6);
    PressKey(VK_F5);
    ASSERT_TRUE(WaitUntil([&] { return run.ButtonEnabled(); }));
    run.Flush();
    EXPECT_EQ(keys, (std::vector<UINT>{VK_F5, VK_F6, VK_F5}));
    EXPECT_TRUE(onWindowThread);
}

TEST(Win32OpenFileRequest, FilterBecomesNulSeparatedWithTheSpecifiedFlagsAndExtension)
{
    const struct {
        std::string filter;
        std::wstring expected;
    } cases[] = {
        {"File type(*.dat)|*.dat||", WithNuls(L"File type(*.dat)\0*.dat\0\0")},
        {"文件类型中显示的内容(*.dat)|*.dat||", WithNuls(L"文件类型中显示的内容(*.dat)\0*.dat\0\0")},
        {"A|*.a|B|*.b;*.c||", WithNuls(L"A\0*.a\0B\0*.b;*.c\0\0")},
    };
    for (const auto& c : cases) {
        const OpenFileRequest request = MakeOpenFileRequest(c.filter, "C:\\packages\\固件");
        EXPECT_EQ(request.filter, c.expected) << c.filter;
        EXPECT_EQ(request.initialFolder, L"C:\\packages\\固件");
        EXPECT_EQ(request.defaultExtension, L"*.*");
        EXPECT_EQ(request.flags, static_cast<DWORD>(6));
        EXPECT_EQ(request.flags, static_cast<DWORD>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
        // Room for the longest path the system takes, not MAX_PATH.
        EXPECT_EQ(request.maxFileChars, 32768u);
    }
    EXPECT_EQ(MakeOpenFileRequest("x|*.x||", "").initialFolder, L"");
    // A folder that is not valid UTF-8 is left to the dialog, not replaced by a lookalike.
    EXPECT_EQ(MakeOpenFileRequest("x|*.x||", "C:\\pkg\xFF").initialFolder, L"");
}

TEST(Win32OpenFileRequest, DialogFailuresAreNamedForTheDebugLine)
{
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {0x3003, "FNERR_BUFFERTOOSMALL (0x3003)"},
        {0x3002, "FNERR_INVALIDFILENAME (0x3002)"},
        {0x0001, "CDERR_STRUCTSIZE (0x0001)"},
        {0xFFFF, "CDERR_DIALOGFAILURE (0xFFFF)"},
        {0x4242, "0x4242"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeCommonDialogError(c.code), c.text);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string flag = "--expect-language=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0)
            g_ExpectedLanguage = static_cast<uint16_t>(std::strtoul(arg.c_str() + flag.size(), nullptr, 0));
    }
    return RUN_ALL_TESTS();
}
