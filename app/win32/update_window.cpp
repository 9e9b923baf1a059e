#include "app/win32/update_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "app/win32/dialog_dpi.h"
#include "core/debug_log.h"
#include "core/wide_text.h"
#include "resources/resource_ids.h"

namespace {

// The window whose key hook runs on this thread (one dialog per thread).
thread_local Win32UpdateWindow* t_KeyWindow = nullptr;

HINSTANCE ProgramInstance()
{
    return GetModuleHandleW(nullptr);
}

void SetText(HWND window, const std::string& text)
{
    if (window)
        SetWindowTextW(window, WideFromUtf8(text).c_str());
}

// Ends the message boxes and the file dialog that the dialog owns on its own
// thread: their modal loops would otherwise keep the ending dialog alive.
void DismissOwnedDialogs(HWND owner)
{
    std::vector<HWND> owned;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&owned));
    for (HWND window : owned) {
        if (window != owner && GetWindow(window, GW_OWNER) == owner)
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
}

} // namespace

OpenFileRequest MakeOpenFileRequest(const std::string& filter, const std::string& initialFolder)
{
    OpenFileRequest request;
    request.filter = WideFromUtf8(filter);
    std::replace(request.filter.begin(), request.filter.end(), L'|', L'\0');
    request.initialFolder = ExactWideFromUtf8(initialFolder).value_or(std::wstring());
    request.defaultExtension = L"*.*";
    // With neither hook nor template the dialog is the Explorer-style one,
    // which gives long names; no other flag is needed for them.
    request.flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    request.maxFileChars = 32768;
    return request;
}

std::string DescribeCommonDialogError(DWORD error)
{
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {CDERR_DIALOGFAILURE, "CDERR_DIALOGFAILURE"},     {CDERR_STRUCTSIZE, "CDERR_STRUCTSIZE"},
        {CDERR_INITIALIZATION, "CDERR_INITIALIZATION"},   {CDERR_NOTEMPLATE, "CDERR_NOTEMPLATE"},
        {CDERR_NOHINSTANCE, "CDERR_NOHINSTANCE"},         {CDERR_LOADSTRFAILURE, "CDERR_LOADSTRFAILURE"},
        {CDERR_FINDRESFAILURE, "CDERR_FINDRESFAILURE"},   {CDERR_LOADRESFAILURE, "CDERR_LOADRESFAILURE"},
        {CDERR_LOCKRESFAILURE, "CDERR_LOCKRESFAILURE"},   {CDERR_MEMALLOCFAILURE, "CDERR_MEMALLOCFAILURE"},
        {CDERR_MEMLOCKFAILURE, "CDERR_MEMLOCKFAILURE"},   {CDERR_NOHOOK, "CDERR_NOHOOK"},
        {FNERR_SUBCLASSFAILURE, "FNERR_SUBCLASSFAILURE"}, {FNERR_INVALIDFILENAME, "FNERR_INVALIDFILENAME"},
        {FNERR_BUFFERTOOSMALL, "FNERR_BUFFERTOOSMALL"},
    };
    for (const auto& entry : names) {
        if (entry.code == error)
            return StringPrintf("%s (0x%04lX)", entry.name, static_cast<unsigned long>(error));
    }
    return StringPrintf("0x%04lX", static_cast<unsigned long>(error));
}

void SendDebugLinesToDebugger()
{
    SetDebugSink([](std::string_view line) { OutputDebugStringW(WideFromUtf8(std::string(line)).c_str()); });
}

Win32UpdateWindow::Win32UpdateWindow()
    : m_Icon(LoadIconW(ProgramInstance(), MAKEINTRESOURCEW(IDI_APP_ICON))),
      // One message per task: the tasks keep their place among the dialog's
      // other posted messages (a device event posted before a task is handled
      // before it).
      m_Tasks([this] {
          if (const HWND hwnd = Handle())
              PostMessageW(hwnd, WM_VELTRA_RUN_TASKS, 0, 0);
      }),
      m_Gate([this](std::function<void()> task) { PostToWindowThread(std::move(task)); })
{
}

Win32UpdateWindow::~Win32UpdateWindow()
{
    // A worker still waiting on a window call must not wait for a dialog that is gone.
    m_Gate.BeginClose();
    if (m_DpiIcon)
        DestroyIcon(m_DpiIcon);
}

void Win32UpdateWindow::Attach(CUpdateDlg* dlg)
{
    m_Dlg = dlg;
}

INT_PTR Win32UpdateWindow::Run()
{
    m_Gate.SetWindowThread(std::this_thread::get_id());
    // The progress bar's window class.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // Keys reach a dialog's own message loop only through a message filter.
    t_KeyWindow = this;
    m_KeyHook = SetWindowsHookExW(WH_MSGFILTER, &Win32UpdateWindow::MessageFilter, nullptr, GetCurrentThreadId());
    const INT_PTR result = DialogBoxParamW(ProgramInstance(), MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), nullptr,
                                           &Win32UpdateWindow::DialogProc, reinterpret_cast<LPARAM>(this));
    // The controls that used it are gone with the dialog.
    if (m_DpiFont)
        DeleteObject(m_DpiFont);
    m_DpiFont = nullptr;
    if (m_KeyHook)
        UnhookWindowsHookEx(m_KeyHook);
    m_KeyHook = nullptr;
    t_KeyWindow = nullptr;
    return result;
}

LRESULT CALLBACK Win32UpdateWindow::MessageFilter(int code, WPARAM wParam, LPARAM lParam)
{
    Win32UpdateWindow* self = t_KeyWindow;
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    // Only the dialog's own loop: a message box or the file dialog keeps its
    // keys. With no control focused (the button was disabled while it had the
    // focus) keys come to the dialog as system keys.
    const bool key = msg && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN);
    if (self && code == MSGF_DIALOGBOX && key && self->keyHandler &&
        (msg->hwnd == self->Handle() || GetParent(msg->hwnd) == self->Handle())) {
        if (self->keyHandler(static_cast<UINT>(msg->wParam)))
            return 1;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

INT_PTR CALLBACK Win32UpdateWindow::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Win32UpdateWindow* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Win32UpdateWindow*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->OnInitDialog(hwnd);
        // The dialog manager then gives the focus to the first control that takes it.
        return TRUE;
    }
    self = reinterpret_cast<Win32UpdateWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return self ? self->OnMessage(hwnd, message, wParam, lParam) : FALSE;
}

void Win32UpdateWindow::OnInitDialog(HWND hwnd)
{
    m_Hwnd = hwnd;
    SetIconsForDpi(hwnd, WindowDpi(hwnd));
    m_UsbUpdate = GetDlgItem(hwnd, IDC_USB_UPDATE);
    m_Progress = GetDlgItem(hwnd, IDC_PROGRESS);
    m_DoneText = GetDlgItem(hwnd, IDC_DONE_TEXT);
    m_InfoText = GetDlgItem(hwnd, IDC_INFO_TEXT);
    // Tasks posted before the dialog existed had nowhere to go: one message
    // each. (One posted meanwhile may get two: its second finds none waiting.)
    for (size_t i = m_Tasks.Size(); i > 0; --i)
        PostMessageW(hwnd, WM_VELTRA_RUN_TASKS, 0, 0);
    if (m_Dlg)
        m_Dlg->OnInitDialog();
}

void Win32UpdateWindow::SetIconsForDpi(HWND hwnd, UINT dpi)
{
    const HICON previous = m_DpiIcon;
    if (const HICON icon = LoadIconForDpi(IDI_APP_ICON, dpi))
        m_DpiIcon = icon;
    // Big, then small: the same picture, which the system scales down for the caption.
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(Icon()));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(Icon()));
    if (previous && previous != m_DpiIcon)
        DestroyIcon(previous);
}

INT_PTR Win32UpdateWindow::OnDpiChanged(HWND hwnd, UINT dpi, const RECT& suggested)
{
    SetIconsForDpi(hwnd, dpi);
    // Per-monitor v2: the dialog manager rescales the dialog, its font and
    // its controls itself.
    if (SystemRescalesDialog(hwnd))
        return FALSE;
    if (const HFONT font = LayOutDialogForDpi(hwnd, dpi, POINT{suggested.left, suggested.top})) {
        if (m_DpiFont)
            DeleteObject(m_DpiFont);
        m_DpiFont = font;
    }
    return TRUE;
}

INT_PTR Win32UpdateWindow::OnMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_VELTRA_RUN_TASKS:
        RunPendingTasks();
        return TRUE;
    case WM_VELTRA_DEVICE_EVENTS:
        OnDeviceEventsReady();
        return TRUE;
    case WM_PAINT:
        return OnPaintMinimised(hwnd) ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(Icon());
    case WM_DPICHANGED:
        return OnDpiChanged(hwnd, LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
    case WM_DEVICECHANGE: {
        const uint32_t code = static_cast<uint32_t>(wParam);
        if (m_Dlg && !m_Gate.Closing())
            m_Dlg->DeliverDeviceEvents({&code, 1});
    }
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_USB_UPDATE:
            if (HIWORD(wParam) == BN_CLICKED && m_Dlg && !m_Gate.Closing())
                m_Dlg->OnUsbUpdateClicked();
            return TRUE;
        case IDOK:
        case IDCANCEL:
            EndWindow(hwnd, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        // The source could still wake a dialog that no longer exists.
        if (m_EventSource)
            m_EventSource->SetWaker({});
        m_Gate.BeginClose();
        m_Hwnd = nullptr;
        return FALSE;
    }
    return FALSE;
}

bool Win32UpdateWindow::OnPaintMinimised(HWND hwnd)
{
    if (!IsIconic(hwnd))
        return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd, &client);
    const UINT dpi = WindowDpi(hwnd);
    const int width = SystemMetricForDpi(SM_CXICON, dpi);
    const int height = SystemMetricForDpi(SM_CYICON, dpi);
    const int x = (client.right - client.left - width + 1) / 2;
    const int y = (client.bottom - client.top - height + 1) / 2;
    DrawIconEx(dc, x, y, Icon(), width, height, 0, nullptr, DI_NORMAL);
    EndPaint(hwnd, &paint);
    return true;
}

void Win32UpdateWindow::EndWindow(HWND hwnd, int result)
{
    if (!m_Ending) {
        m_Ending = true;
        // First release a worker that waits on this thread, then let it end.
        m_Gate.BeginClose();
        DismissOwnedDialogs(hwnd);
        if (m_Dlg)
            m_Dlg->Close();
    }
    EndDialog(hwnd, result);
}

void Win32UpdateWindow::RunPendingTasks()
{
    // One task per message, the oldest: so a task keeps its place among the
    // dialog's other posted messages. (Running every waiting task here would
    // let a task posted after a device event run before it, through the
    // message of an earlier task.) A task may open a nested message loop that
    // runs later tasks first.
    m_Tasks.RunOne();
}

void Win32UpdateWindow::PostToWindowThread(std::function<void()> task)
{
    m_Tasks.Post(std::move(task));
}

void Win32UpdateWindow::OnDeviceEventsReady()
{
    DeliverWaitingDeviceEvents(m_EventSource, m_Dlg, m_Gate);
}

void Win32UpdateWindow::SetTitle(const std::string& title)
{
    m_Gate.Call([this, title] { SetText(Handle(), title); });
}

void Win32UpdateWindow::SetProgressRange(int low, int high)
{
    m_Gate.Call([this, low, high] {
        if (m_Progress)
            SendMessageW(m_Progress, PBM_SETRANGE, 0, MAKELPARAM(low, high));
    });
}

void Win32UpdateWindow::SetProgress(uint32_t percent)
{
    m_Gate.Call([this, percent] {
        if (!m_Progress)
            return;
        // The bar shows a position past its range as its end; a value that
        // does not fit the message's int would come out negative.
        const WPARAM position = static_cast<WPARAM>(std::min<uint32_t>(percent, 0x7FFFFFFF));
        SendMessageW(m_Progress, PBM_SETPOS, position, 0);
    });
}

void Win32UpdateWindow::EnableUpdateButton(bool enable)
{
    m_Gate.Call([this, enable] {
        if (m_UsbUpdate)
            EnableWindow(m_UsbUpdate, enable ? TRUE : FALSE);
    });
}

void Win32UpdateWindow::SetUpdateButtonText(const std::string& text)
{
    m_Gate.Call([this, text] { SetText(m_UsbUpdate, text); });
}

void Win32UpdateWindow::ShowDoneText(bool show)
{
    m_Gate.Call([this, show] {
        if (m_DoneText)
            ShowWindow(m_DoneText, show ? SW_SHOW : SW_HIDE);
    });
}

void Win32UpdateWindow::SetDoneText(const std::string& text)
{
    m_Gate.Call([this, text] { SetText(m_DoneText, text); });
}

void Win32UpdateWindow::SetInfoText(const std::string& text)
{
    m_Gate.Call([this, text] { SetText(m_InfoText, text); });
}

MessageAnswer Win32UpdateWindow::ShowMessage(const std::string& text, const std::string& caption,
                                             MessageButtons buttons)
{
    return m_Gate.Call<MessageAnswer>(
        [this, text, caption, buttons] {
            const HWND hwnd = Handle();
            if (m_Gate.Closing() || !hwnd)
                return MessageAnswer::Cancel;
            const bool withCancel = buttons == MessageButtons::OkCancel;
            const int answer = MessageBoxW(hwnd, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(),
                                           withCancel ? MB_OKCANCEL : MB_OK);
            return !withCancel || answer == IDOK ? MessageAnswer::Ok : MessageAnswer::Cancel;
        },
        MessageAnswer::Cancel);
}

std::optional<std::string> Win32UpdateWindow::ChoosePackageFile(const std::string& filter,
                                                                const std::string& initialFolder)
{
    using Result = std::optional<std::string>;
    return m_Gate.Call<Result>(
        [this, filter, initialFolder]() -> Result {
            const HWND hwnd = Handle();
            if (m_Gate.Closing() || !hwnd)
                return std::nullopt;
            const OpenFileRequest request = MakeOpenFileRequest(filter, initialFolder);
            std::vector<wchar_t> path(request.maxFileChars, L'\0'); // no initial file name
            OPENFILENAMEW dialog{};
            dialog.lStructSize = sizeof dialog;
            dialog.hwndOwner = hwnd;
            dialog.lpstrFilter = request.filter.c_str();
            dialog.nFilterIndex = 1;
            dialog.lpstrFile = path.data();
            dialog.nMaxFile = request.maxFileChars;
            dialog.lpstrInitialDir = request.initialFolder.empty() ? nullptr : request.initialFolder.c_str();
            dialog.lpstrDefExt = request.defaultExtension.c_str();
            dialog.Flags = request.flags;
            if (!GetOpenFileNameW(&dialog)) {
                // 0: the user dismissed it; anything else is the dialog's failure.
                if (const DWORD error = CommDlgExtendedError())
                    DebugOutput("GetOpenFileNameW failed: " + DescribeCommonDialogError(error) + "\n");
                return std::nullopt;
            }
            const std::wstring chosen(path.data());
            if (std::optional<std::string> utf8 = ExactUtf8FromWide(chosen))
                return utf8;
            // A name with an unpaired surrogate (a file system allows one):
            // opened under its nearest UTF-8 form it would be another file.
            DebugOutput("GetOpenFileNameW: the chosen name has no exact UTF-8 form; refused\n");
            MessageBoxW(hwnd, WideFromUtf8(UnusableFileNameText(Utf8FromWide(chosen))).c_str(),
                        WideFromUtf8(LoadLocalText(TextId::Caption)).c_str(), MB_OK);
            return std::nullopt;
        },
        Result{});
}

void Win32UpdateWindow::WatchDeviceEvents(DeviceEventSource* source)
{
    m_Gate.Call([this, source] {
        if (m_EventSource && m_EventSource != source)
            m_EventSource->SetWaker({});
        m_EventSource = source;
        const HWND hwnd = Handle();
        if (!source || !hwnd)
            return;
        // A source without a descriptor either wakes the dialog (events then
        // wait in the source) or has the system send WM_DEVICECHANGE itself.
        source->SetWaker([hwnd] { PostMessageW(hwnd, WM_VELTRA_DEVICE_EVENTS, 0, 0); });
        source->DeliverToWindow(hwnd);
        // Events queued before the waker was set.
        PostMessageW(hwnd, WM_VELTRA_DEVICE_EVENTS, 0, 0);
    });
}
