// The page as the update window's view. Everything runs on the page's thread:
// a call that waits for the user (a message box) suspends the C++ caller
// until the page's modal box is answered (ASYNCIFY); tasks posted "to the
// window's thread" run one after another when the page's script hands them
// back (Module.page.schedule), never inside another call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "app/view.h"
#include "core/task_queue.h"

class WebView final : public View {
public:
    WebView();

    void SetTitle(const std::string& title) override;
    void SetProgressRange(int low, int high) override;
    void SetProgress(uint32_t percent) override;
    void EnableUpdateButton(bool enable) override;
    void SetUpdateButtonText(const std::string& text) override;
    void ShowDoneText(bool show) override;
    void SetDoneText(const std::string& text) override;
    void SetInfoText(const std::string& text) override;
    MessageAnswer ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons) override;
    // The package the user picked when pressing the button (the browser
    // opens its file picker only at a user's press, not later when the
    // controller asks for the package); nothing when they dismissed it.
    std::optional<std::string> ChoosePackageFile(const std::string& filter, const std::string& initialFolder) override;
    // With a package set, the choice is always that one (the simulated
    // controller's demo package, at hand without a picker).
    void SetFixedPackage(std::string path) { m_FixedPackage = std::move(path); }
    // While a chooser is set, it makes the choice instead (the press that
    // offers the site's package fetches it at the offer); none: unset.
    void SetChooser(std::function<std::optional<std::string>()> chooser) { m_Chooser = std::move(chooser); }
    void PostToWindowThread(std::function<void()> task) override;
    void WatchDeviceEvents(DeviceEventSource* source) override;

    // Where the device events of the watched source go (the window logic's
    // DeliverDeviceEvents).
    void SetDeviceEventTarget(std::function<void(std::span<const uint32_t>)> target) { m_Deliver = std::move(target); }

    // Runs the tasks posted so far, in order (the page calls it when it is
    // idle); tasks posted meanwhile wait for the next call.
    void RunPostedTasks() { m_Posted.RunWaiting(); }

private:
    TaskQueue m_Posted; // each post asks the page for a call of RunPostedTasks
    std::string m_FixedPackage;
    std::function<std::optional<std::string>()> m_Chooser;
    DeviceEventSource* m_EventSource = nullptr;
    std::function<void(std::span<const uint32_t>)> m_Deliver;
};
