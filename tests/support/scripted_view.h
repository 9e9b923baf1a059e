// A View for logic tests: records every window operation, answers message
// boxes and the file dialog from a script, and runs posted tasks when the
// test pumps them. Thread-safe; calls run inline on the caller's thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/view.h"
#include "core/task_queue.h"

class CUpdateDlg;

struct ShownMessage {
    std::string text;
    std::string caption;
    MessageButtons buttons;
};

class ScriptedView : public View {
public:
    // ---- script ----
    // Answers for the next OK/Cancel boxes (Ok once the queue is empty).
    void QueueAnswer(MessageAnswer answer);
    // Results of the next file dialogs (nothing chosen once the queue is empty).
    void QueueFile(std::optional<std::string> path);
    // Called (on the showing thread) whenever a message box is shown, before it returns.
    std::function<void(const ShownMessage&)> onMessage;

    // ---- what happened ----
    std::string Title() const;
    std::vector<std::string> Titles() const;
    std::vector<uint32_t> Progress() const;
    bool ButtonEnabled() const;
    std::vector<bool> ButtonHistory() const;
    bool DoneShown() const;
    std::string DoneText() const;
    std::string InfoText() const;
    std::string ButtonText() const;
    std::vector<ShownMessage> Messages() const;
    // The messages' texts in order, a confirmation (OK/Cancel) as "<confirmation>".
    std::vector<std::string> MessageTexts() const;
    // True when a message box showed exactly text.
    bool Shown(const std::string& text) const;
    std::vector<std::pair<std::string, std::string>> FileDialogs() const; // (filter, folder)
    void ClearHistory();

    // Runs tasks posted to the window thread until none is left.
    void RunPosted();
    // Hands every waiting device event to dlg, as a window does; returns how many.
    size_t PumpDeviceEvents(CUpdateDlg& dlg);
    DeviceEventSource* WatchedSource() const;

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
    mutable std::mutex m_Mutex;
    std::deque<MessageAnswer> m_Answers;
    std::deque<std::optional<std::string>> m_Files;
    TaskQueue m_Posted; // its own lock
    DeviceEventSource* m_Source = nullptr;

    std::vector<std::string> m_Titles;
    std::vector<uint32_t> m_Progress;
    std::vector<bool> m_ButtonHistory;
    bool m_ButtonEnabled = false;
    bool m_DoneShown = true;
    std::string m_DoneText;
    std::string m_InfoText;
    std::string m_ButtonText;
    std::vector<ShownMessage> m_Messages;
    std::vector<std::pair<std::string, std::string>> m_FileDialogs;
    int m_RangeLow = 0;
    int m_RangeHigh = 100;
};
