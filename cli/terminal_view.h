// The update window's operations on a terminal: the version title as a line,
// the progress as a bar (plain "NN%" lines when the output is not a
// terminal), message boxes as text and the confirmation as a [y/N] question.
// With several controllers updated at once, each has its own view, and the
// views print through one ProgressBoard: a row each, and lines that name
// their controller.
// The worker calls it from its own thread while the main thread waits for
// the worker, so one lock is enough; posted tasks wait for the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/view.h"
#include "cli/console.h"
#include "cli/progress_board.h"
#include "core/task_queue.h"

class TerminalView : public View {
public:
    struct Options {
        // Answer OK to the confirmation without asking; the line that says so.
        bool assumeYes = false;
        std::string confirmedNote = "Confirmed by --yes.";
        // Record everything, print nothing (the list command's version query).
        bool quiet = false;
        // What ChoosePackageFile returns (nothing: the dialog is dismissed).
        std::optional<std::string> packagePath;
        // Print through this board, as its row (nullptr: straight to the
        // console). A view on a board never asks: several workers cannot
        // share one question on standard input.
        ProgressBoard* board = nullptr;
        size_t row = 0;
    };

    TerminalView(Console& console, Options options);

    // ---- what the terminal itself decided and printed (how an update ended
    // comes from the session, as values) ----
    // Why the confirmation was answered Cancel.
    std::string CancelReason() const;
    uint32_t HighestProgress() const;
    // Ends an open progress bar line so that the next output starts a line.
    void EndProgressLine();

    // ---- the main thread ----
    // Before the worker starts: the confirmation is given (for all the
    // controllers at once), say so with note.
    void AssumeConfirmed(const std::string& note);
    // Once the worker has ended.
    void RunPosted();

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
    // The terminal front end names such controllers, with the fix, itself.
    void ShowAccessHint(const std::string&, const std::string&) override {}
    void PostToWindowThread(std::function<void()> task) override;
    void WatchDeviceEvents(DeviceEventSource* source) override;

    // A message box text as a terminal shows it: CR LF as LF, no blank lines
    // or spaces around it.
    static std::string CleanText(const std::string& text);
    // An answer to a [y/N] question that means yes ("y" or "yes", any case).
    static bool IsYes(std::string answer);

private:
    void EndProgressLineLocked();
    void Print(const std::string& text);

    Console& m_Console;
    Options m_Options; // guarded by m_Mutex once the worker may run

    mutable std::mutex m_Mutex;
    TaskQueue m_Posted;  // its own lock
    std::string m_Title; // the last title, so that a repeated one prints nothing
    std::string m_CancelReason;
    uint32_t m_Progress = 0;
    bool m_ProgressLineOpen = false;
};
