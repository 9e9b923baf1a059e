/*
 * Stands in for the window in tests. A test queues answers and file choices, the code under test
 * calls the View methods, and each call leaves its trace in members that the getters read back.
 * One mutex guards the script and the records, and the getters return copies, so a snapshot stays
 * valid while other threads go on recording. Posted tasks and device events wait until the test
 * calls RunPosted or PumpDeviceEvents. The mutex is not recursive, so code that may call back into
 * the view runs after it has been released.
 */
#include "tests/support/scripted_view.h"

#include <algorithm>

#include "app/update_dlg.h"

void ScriptedView::QueueAnswer(MessageAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Answers.push_back(answer);
}

void ScriptedView::QueueFile(std::optional<std::string> path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Files.push_back(std::move(path));
}

// The title is the last one recorded, not a separate field, so it is empty before the first
// SetTitle and again after ClearHistory.
std::string ScriptedView::Title() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Titles.empty() ? std::string() : m_Titles.back();
}

std::vector<std::string> ScriptedView::Titles() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Titles;
}

std::vector<uint32_t> ScriptedView::Progress() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Progress;
}

bool ScriptedView::ButtonEnabled() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ButtonEnabled;
}

std::vector<bool> ScriptedView::ButtonHistory() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ButtonHistory;
}

bool ScriptedView::DoneShown() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DoneShown;
}

std::string ScriptedView::DoneText() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DoneText;
}

std::string ScriptedView::InfoText() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_InfoText;
}

std::string ScriptedView::ButtonText() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ButtonText;
}

bool ScriptedView::Shown(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::any_of(m_Messages.begin(), m_Messages.end(), [&](const ShownMessage& m) { return m.text == text; });
}

std::vector<ShownMessage> ScriptedView::Messages() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Messages;
}

// Holds no lock here: Messages() takes the mutex itself, and locking it twice on one thread would
// deadlock. The loop walks the copy it returns.
std::vector<std::string> ScriptedView::MessageTexts() const
{
    std::vector<std::string> texts;
    for (const ShownMessage& m : Messages())
        texts.push_back(m.buttons == MessageButtons::OkCancel ? "<confirmation>" : m.text);
    return texts;
}

std::vector<std::pair<std::string, std::string>> ScriptedView::FileDialogs() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_FileDialogs;
}

// Clears only the recorded sequences. The button's state, the done, info and button texts, the
// queued answers and files, the posted tasks and the watched source all stay.
void ScriptedView::ClearHistory()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Titles.clear();
    m_Progress.clear();
    m_ButtonHistory.clear();
    m_Messages.clear();
    m_FileDialogs.clear();
}

// Runs without m_Mutex, so that a task may call the view's setters.
void ScriptedView::RunPosted()
{
    m_Posted.RunAll();
}

// WatchedSource() releases the mutex before the events are taken and delivered, so dlg may update
// this view while it handles them. With no source watched, nothing is delivered and the count is
// 0.
size_t ScriptedView::PumpDeviceEvents(CUpdateDlg& dlg)
{
    DeviceEventSource* source = WatchedSource();
    if (!source)
        return 0;
    auto events = source->TakeEvents();
    dlg.DeliverDeviceEvents(events);
    return events.size();
}

DeviceEventSource* ScriptedView::WatchedSource() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Source;
}

void ScriptedView::SetTitle(const std::string& title)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Titles.push_back(title);
}

void ScriptedView::SetProgressRange(int low, int high)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RangeLow = low;
    m_RangeHigh = high;
}

void ScriptedView::SetProgress(uint32_t percent)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Progress.push_back(percent);
}

// Repeats are recorded too: enabling twice adds two entries to the history while the state stays
// true.
void ScriptedView::EnableUpdateButton(bool enable)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ButtonEnabled = enable;
    m_ButtonHistory.push_back(enable);
}

void ScriptedView::SetUpdateButtonText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ButtonText = text;
}

void ScriptedView::ShowDoneText(bool show)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_DoneShown = show;
}

void ScriptedView::SetDoneText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_DoneText = text;
}

void ScriptedView::SetInfoText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_InfoText = text;
}

// With only Cancel queued, a box without a choice returns Ok and leaves the queue alone, the next
// OK/Cancel box returns Cancel, and the one after that Ok.
MessageAnswer ScriptedView::ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons)
{
    ShownMessage shown{text, caption, buttons};
    MessageAnswer answer = MessageAnswer::Ok;
    std::function<void(const ShownMessage&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Messages.push_back(shown);
        // Only a box that asks takes an answer from the script.
        if (buttons == MessageButtons::OkCancel && !m_Answers.empty()) {
            answer = m_Answers.front();
            m_Answers.pop_front();
        }
        // Copied under the lock but called after it, so the hook can query the view, where this
        // message is already recorded. The answer is already chosen by then: one queued by the
        // hook serves a later box.
        hook = onMessage;
    }
    if (hook)
        hook(shown);
    return answer;
}

// The dialog is recorded even when no file is queued. A queued nullopt scripts one cancelled
// dialog and is used up like a path.
std::optional<std::string> ScriptedView::ChoosePackageFile(const std::string& filter, const std::string& initialFolder)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FileDialogs.emplace_back(filter, initialFolder);
    if (m_Files.empty())
        return std::nullopt;
    auto path = std::move(m_Files.front());
    m_Files.pop_front();
    return path;
}

void ScriptedView::PostToWindowThread(std::function<void()> task)
{
    m_Posted.Post(std::move(task));
}

// Keeps the bare pointer without owning it: the source must outlive every later pump, or be
// replaced first. A null pointer ends the watching.
void ScriptedView::WatchDeviceEvents(DeviceEventSource* source)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Source = source;
}
