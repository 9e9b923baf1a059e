// The update window on Qt: a fixed-size dialog laid out in dialog units, and
// the View that CUpdateDlg drives. Every View call may come from any thread;
// calls from other threads are carried out on the window's thread while the
// caller waits, and return at once once the window has begun to close.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/view.h"
#include "app/qt/task_queue.h"
#include "app/update_app.h"
#include "app/window_gate.h"

class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
#include <QSocketNotifier>
class CUpdateDlg;

// Converts an open-file filter of the "label|pattern|label|pattern||" form to
// Qt's "label (pattern);;..." form. A label that already ends with its pattern
// in parentheses is kept as it is; ';'-separated patterns become blank-separated.
QString ToQtFileFilter(const std::string& filter);

class QtUpdateWindow : public QDialog, public View {
    Q_OBJECT
public:
    // Stand-ins for the modal Qt dialogs (tests). When set they are called on
    // the window's thread instead of showing a QMessageBox / QFileDialog.
    using MessageHook =
        std::function<MessageAnswer(const std::string& text, const std::string& caption, MessageButtons buttons)>;
    // Receives the filter already converted to Qt's form, and the start folder.
    using FileHook = std::function<std::optional<std::string>(const std::string& qtFilter, const std::string& folder)>;

    explicit QtUpdateWindow(QWidget* parent = nullptr);
    ~QtUpdateWindow() override;

    // The logic this window reports to (button, device events, closing).
    // Detach (nullptr) or destroy the CUpdateDlg before the window.
    void Attach(CUpdateDlg* dlg);
    // CUpdateApp's run: the start-up before the window shows (a message box
    // of the version query may come up first), then the window until it ends.
    void RunDialog(CUpdateDlg& dlg)
    {
        dlg.OnInitDialog();
        exec();
    }

    MessageHook messageHook;
    FileHook fileHook;

    WindowThreadGate& Gate() { return m_Gate; }
    // What announces tasks from other threads (tests watch its events).
    QObject* TaskNotifier() const { return m_TaskNotifier; }
    bool IsWatchingDeviceEvents() const { return m_Notifier != nullptr; }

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

public slots:
    // Every way of ending the dialog (close box, Esc, Enter) comes here: the
    // worker is stopped and joined before the dialog goes.
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    void OnUsbUpdateClicked();
    void OnDeviceEventsReady();

    // Declared before the gate, which posts into it.
    WindowTaskQueue m_Tasks;
    QSocketNotifier* m_TaskNotifier = nullptr;
    WindowThreadGate m_Gate;
    CUpdateDlg* m_Dlg = nullptr;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_UsbUpdate = nullptr;
    QLabel* m_DoneText = nullptr;
    QLabel* m_InfoText = nullptr;
    QSocketNotifier* m_Notifier = nullptr;
    DeviceEventSource* m_EventSource = nullptr;
    bool m_Ending = false;
};
