// What the update logic needs from a window. Implementations: the Qt dialog,
// the terminal front end and a scripted view for tests. Every call may come
// from any thread; an implementation carries it out on its window's thread
// while the caller waits, and returns at once (Cancel / nothing) once the
// window has begun to close.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device/hid_backend.h"

enum class MessageButtons { Ok, OkCancel };
enum class MessageAnswer { Ok, Cancel };

class View : public NotifyWindow {
public:
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgress(uint32_t percent) = 0;
    virtual void EnableUpdateButton(bool enable) = 0;
    virtual void SetUpdateButtonText(const std::string& text) = 0;
    virtual void ShowDoneText(bool show) = 0;
    virtual void SetDoneText(const std::string& text) = 0;
    virtual void SetInfoText(const std::string& text) = 0;
    // A message box owned by the window; returns when the user has closed it.
    virtual MessageAnswer ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons) = 0;
    // The open-file dialog. filter is in the "label|pattern||" form; returns
    // the chosen full path, or nothing when the user dismissed it.
    virtual std::optional<std::string> ChoosePackageFile(const std::string& filter,
                                                         const std::string& initialFolder) = 0;
    // Tells the user that a controller is plugged in but cannot be used (it
    // cannot be opened, or another copy of the tool talks to it) and what to
    // do. A window shows it as a message box; a front end that reports such
    // controllers in its own words may leave it out.
    virtual void ShowAccessHint(const std::string& text, const std::string& caption)
    {
        ShowMessage(text, caption, MessageButtons::Ok);
    }
    // Queues task to run later on the window's thread; never waits.
    virtual void PostToWindowThread(std::function<void()> task) = 0;
};
