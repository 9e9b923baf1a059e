// The update window on Windows: the modal dialog of template 102 and the View
// that CUpdateDlg drives. Every View call may come from any thread; a call from
// another thread is posted to the dialog as a private message and carried out
// on the dialog's thread while the caller waits, and returns at once once the
// dialog has begun to close.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/update_app.h"
#include "app/view.h"
#include "app/window_gate.h"
#include "core/task_queue.h"

class CUpdateDlg;

// Private messages of the dialog: tasks from other threads wait, and device
// events of a source that wakes the window (the simulator) wait.
constexpr UINT WM_VELTRA_RUN_TASKS = WM_APP + 1;
constexpr UINT WM_VELTRA_DEVICE_EVENTS = WM_APP + 2;

// What the open-file dialog is given, in the form GetOpenFileNameW takes.
struct OpenFileRequest {
    std::wstring filter;        // "label\0pattern\0...\0\0" (the NULs are part of the string)
    std::wstring initialFolder; // empty: none (the dialog's own choice)
    std::wstring defaultExtension;
    DWORD flags = 0;
    // The chosen name's buffer, in characters: the longest path the system
    // takes (with the extended-length prefix), not MAX_PATH.
    DWORD maxFileChars = 0;
};
// filter in the "label|pattern|...||" form (each '|' becomes a NUL), the
// folder and the chosen file's names as UTF-8. A folder that does not convert
// exactly is left out (the dialog's own choice).
OpenFileRequest MakeOpenFileRequest(const std::string& filter, const std::string& initialFolder);
// A failure of the open-file dialog for a debug line: "FNERR_BUFFERTOOSMALL
// (0x3003)"; an unknown code as its number.
std::string DescribeCommonDialogError(DWORD error);

// Debug lines go to the debugger (OutputDebugStringW) instead of standard error.
void SendDebugLinesToDebugger();

class Win32UpdateWindow : public View {
public:
    // Loads the application icon (resource 152) from the program.
    Win32UpdateWindow();
    ~Win32UpdateWindow() override;
    Win32UpdateWindow(const Win32UpdateWindow&) = delete;
    Win32UpdateWindow& operator=(const Win32UpdateWindow&) = delete;

    // The logic this dialog reports to (initialisation, button, device events,
    // closing). Detach (nullptr) or destroy the CUpdateDlg before the window.
    void Attach(CUpdateDlg* dlg);

    // Runs the dialog on the calling thread, which becomes the window's
    // thread, until it ends; returns IDOK or IDCANCEL, or -1 when the dialog
    // could not be made. Call once.
    INT_PTR Run();
    // CUpdateApp's run: the dialog's initialisation runs the start-up
    // (OnInitDialog), so a message box of the version query may come up
    // before the dialog shows.
    void RunDialog(CUpdateDlg&) { Run(); }

    // The dialog while it exists (any thread); nullptr before and after Run.
    HWND Handle() const { return m_Hwnd.load(); }
    // The application icon as the dialog shows it: at the icon size of the
    // dialog's DPI once the dialog is there.
    HICON Icon() const { return m_DpiIcon ? m_DpiIcon : m_Icon; }
    WindowThreadGate& Gate() { return m_Gate; }

    // Called on the window's thread for a key pressed in the dialog that the
    // dialog does not use itself (the demo's F5); returns true when it used it.
    std::function<bool(UINT virtualKey)> keyHandler;

    // ---- View ----
    void SetTitle(const std::string& title) override;
    void SetProgressRange(int low, int high) override;
    void SetProgress(uint32_t percent) override;
    void EnableUpdateButton(bool enable) override;
    void SetUpdateButtonText(const std::string& text) override;
    void ShowDoneText(bool show) override;
    void SetDoneText(const std::string& text) override;
    void SetInfoText(const std::string& text) override;
    MessageAnswer ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons) override;
    std::optional<std::string> ChoosePackageFile(const std::string& filter, const std::string& initialFolder) override;
    void PostToWindowThread(std::function<void()> task) override;
    void WatchDeviceEvents(DeviceEventSource* source) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK MessageFilter(int code, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hwnd);
    // The window's big and small icon: the application icon at the size for dpi.
    void SetIconsForDpi(HWND hwnd, UINT dpi);
    // The dialog moved to a monitor of another DPI (lParam: the suggested window rectangle).
    INT_PTR OnDpiChanged(HWND hwnd, UINT dpi, const RECT& suggested);
    // Draws the icon in the middle of a minimised dialog; false when not minimised.
    bool OnPaintMinimised(HWND hwnd);
    // Every way of ending the dialog (close box, Esc, Enter) comes here: the
    // worker is released and joined before the dialog goes.
    void EndWindow(HWND hwnd, int result);
    // Runs the oldest waiting task (one per WM_VELTRA_RUN_TASKS).
    void RunPendingTasks();
    void OnDeviceEventsReady();

    HICON m_Icon = nullptr;
    HICON m_DpiIcon = nullptr; // owned: loaded for the dialog's DPI
    HFONT m_DpiFont = nullptr; // owned: the dialog font after a DPI change this dialog laid out itself
    std::atomic<HWND> m_Hwnd{nullptr};
    HWND m_Progress = nullptr;
    HWND m_UsbUpdate = nullptr;
    HWND m_DoneText = nullptr;
    HWND m_InfoText = nullptr;
    // Tasks for the window's thread, one WM_VELTRA_RUN_TASKS message each
    // once the dialog exists; declared before the gate, which posts into it.
    TaskQueue m_Tasks;
    WindowThreadGate m_Gate;
    CUpdateDlg* m_Dlg = nullptr;
    DeviceEventSource* m_EventSource = nullptr;
    bool m_Ending = false;
    HHOOK m_KeyHook = nullptr;
};
