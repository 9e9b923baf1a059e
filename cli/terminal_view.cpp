/*
 * Carries out the update window's operations as terminal output and keeps what the terminal itself
 * decided. Titles and messages go through Print, which drops them in quiet mode, hands them to the
 * shared board if there is one, or writes to the console. Progress follows the same three ways but
 * is recorded first, so HighestProgress works in quiet mode too. A bar left without a newline is
 * remembered in m_ProgressLineOpen, and titles and messages close it before they print. One lock
 * guards this state and is released only while a question waits for its answer.
 */
#include "cli/terminal_view.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/local_text.h"

namespace {

constexpr int PROGRESS_BAR_WIDTH = 40;

std::string ProgressBar(uint32_t percent)
{
    // Every bar has the same length, so returning to the start of the line overwrites the last one
    // completely. The percentage must not exceed 100; SetProgress sees to that.
    const int filled = static_cast<int>(percent) * PROGRESS_BAR_WIDTH / 100;
    std::string bar = "\r[";
    bar.append(filled, '#');
    bar.append(PROGRESS_BAR_WIDTH - filled, '-');
    char number[8];
    std::snprintf(number, sizeof number, "] %3u%%", percent);
    return bar + number;
}

} // namespace

bool TerminalView::IsYes(std::string answer)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto first = answer.find_first_not_of(" \t\r");
    const auto last = answer.find_last_not_of(" \t\r");
    // Just pressing Enter, or typing only blanks, counts as no. " Yes\r" is trimmed and lowered to
    // "yes" and accepted.
    if (first == std::string::npos)
        return false;
    answer = answer.substr(first, last - first + 1);
    return answer == "y" || answer == "yes";
}

TerminalView::TerminalView(Console& console, Options options) : m_Console(console), m_Options(std::move(options)) {}

std::string TerminalView::CleanText(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped. The trim below works on the ends alone, so
        // "\r\nA\r\n\r\nB\r\n" becomes "A\n\nB" with its inner blank line intact.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        clean += text[i];
    }
    const auto first = clean.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = clean.find_last_not_of(" \t\r\n");
    return clean.substr(first, last - first + 1);
}

std::string TerminalView::CancelReason() const
{
    std::lock_guard lock(m_Mutex);
    return m_CancelReason;
}

uint32_t TerminalView::HighestProgress() const
{
    std::lock_guard lock(m_Mutex);
    return m_Progress;
}

void TerminalView::EndProgressLine()
{
    std::lock_guard lock(m_Mutex);
    EndProgressLineLocked();
}

void TerminalView::AssumeConfirmed(const std::string& note)
{
    std::lock_guard lock(m_Mutex);
    m_Options.assumeYes = true;
    m_Options.confirmedNote = note;
}

void TerminalView::EndProgressLineLocked()
{
    // The flag is set only when a bar is drawn straight to the terminal, so a quiet view or one on
    // a board adds no stray newline here.
    if (!m_ProgressLineOpen)
        return;
    m_ProgressLineOpen = false;
    m_Console.Text("\n");
}

void TerminalView::Print(const std::string& text)
{
    if (m_Options.quiet)
        return;
    if (m_Options.board)
        m_Options.board->Message(m_Options.row, text);
    else
        m_Console.Text(text);
}

void TerminalView::RunPosted()
{
    // Runs without holding m_Mutex, so that a posted task may call the view's own locking methods.
    m_Posted.RunAll();
}

void TerminalView::SetTitle(const std::string& title)
{
    std::lock_guard lock(m_Mutex);
    if (title == m_Title)
        return;
    // Stored even when nothing is printed. A version title that comes back after the plain caption
    // therefore differs from the last one and is printed again.
    m_Title = title;
    // The plain caption says nothing new; a title with the version does.
    if (title == LoadLocalText(TextId::Caption))
        return;
    EndProgressLineLocked();
    Print(title + "\n");
}

void TerminalView::SetProgressRange(int, int) {}

void TerminalView::SetProgress(uint32_t percent)
{
    std::lock_guard lock(m_Mutex);
    percent = std::min<uint32_t>(percent, 100);
    // Only forward steps are news: the reset to 0 after the end prints nothing.
    if (percent <= m_Progress)
        return;
    m_Progress = percent;
    if (m_Options.quiet)
        return;
    if (m_Options.board) {
        // The board takes its own lock while this view's lock is held. The board never calls a
        // view, so the two are not taken in the opposite order.
        m_Options.board->SetPercent(m_Options.row, percent);
        return;
    }
    if (!m_Console.ShowsProgress())
        return;
    if (m_Console.TextIsTerminal()) {
        m_Console.Text(ProgressBar(percent));
        // At 100 the line is closed at once, as no later step would redraw it.
        m_ProgressLineOpen = percent < 100;
        if (!m_ProgressLineOpen)
            m_Console.Text("\n");
    } else {
        m_Console.Text(std::to_string(percent) + "%\n");
    }
}

void TerminalView::EnableUpdateButton(bool) {}
void TerminalView::SetUpdateButtonText(const std::string&) {}
void TerminalView::ShowDoneText(bool) {}
void TerminalView::SetDoneText(const std::string&) {}
void TerminalView::SetInfoText(const std::string&) {}

MessageAnswer TerminalView::ShowMessage(const std::string& text, const std::string&, MessageButtons buttons)
{
    std::unique_lock lock(m_Mutex);
    EndProgressLineLocked();
    const std::string shown = CleanText(text);
    if (buttons == MessageButtons::Ok) {
        Print(shown + "\n");
        return MessageAnswer::Ok;
    }

    Print(shown + "\n");
    MessageAnswer answer = MessageAnswer::Cancel;
    // The order decides who answers: a confirmation given beforehand wins, even on a board or
    // without a terminal. The next two cases cancel with a reason, and only the last one asks.
    if (m_Options.assumeYes) {
        Print(m_Options.confirmedNote + "\n");
        answer = MessageAnswer::Ok;
    } else if (m_Options.board) {
        m_CancelReason = "several controllers are updated at once: confirm them together, or pass --yes";
    } else if (!m_Console.inputIsTerminal) {
        m_CancelReason = "standard input is not a terminal, so nobody can confirm: pass --yes to update without asking";
    } else {
        // Reading may block for as long as the user thinks. With the lock released, other threads
        // can still use the view; it is taken again before m_CancelReason is written.
        lock.unlock();
        m_Console.Text("Update the controller now? [y/N] ");
        std::string line;
        const bool got = static_cast<bool>(std::getline(m_Console.in, line));
        lock.lock();
        if (got && IsYes(line))
            answer = MessageAnswer::Ok;
        else
            m_CancelReason = got ? "the update was not confirmed" : "no answer (end of input)";
        // At end of input nobody pressed Enter, so the line with the question still has to be
        // ended.
        if (!got)
            Print("\n");
    }
    return answer;
}

std::optional<std::string> TerminalView::ChoosePackageFile(const std::string&, const std::string&)
{
    if (!m_Options.packagePath)
        return std::nullopt;
    std::error_code error;
    // Making the path absolute does not need the file to exist. If it fails, the path is passed on
    // as it was given.
    const auto full = std::filesystem::absolute(*m_Options.packagePath, error);
    return error ? *m_Options.packagePath : full.string();
}

void TerminalView::PostToWindowThread(std::function<void()> task)
{
    m_Posted.Post(std::move(task));
}

void TerminalView::WatchDeviceEvents(DeviceEventSource*)
{
    // One update per run: arrivals and removals during it change nothing the
    // terminal shows; the final probe of the worker decides.
}
