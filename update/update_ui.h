// What an update needs from its window: the window operations the workers
// call, the offer of a package (file dialog and confirmation), the two final
// messages, and whether the window is closing. The window turns them into its
// texts; the engines never see a text.
#pragma once

#include <cstdint>

#include "core/clock.h"

class UpdateUi {
public:
    virtual ~UpdateUi() = default;
    // Puts the version in the title, or explains a controller without firmware.
    virtual void ShowDeviceVersion(uint32_t versionWord) = 0;
    virtual void SetProgressPercent(uint32_t percent) = 0;
    virtual void EnableUpdateButton(bool enable) = 0;
    virtual void ShowDoneText(bool show) = 0;
    // Closes the package file and sets bStop.
    virtual void StopUpdate() = 0;
    // StopUpdate, the failure message, and the button back when fitting.
    virtual void ReportUpdateFailure() = 0;
    // A fresh probe decides the button (none once the window is closing).
    virtual void RefreshDeviceState() = 0;
    // Lets the user choose a package and confirm the update; 1 once confirmed
    // (the session's update job is then filled and reads wait 10 ms), else 0.
    virtual int OfferUpdate() = 0;
    // The success message; returns when the user has closed it.
    virtual void ShowUpdateSucceeded() = 0;
    // The controller is not in its boot mode; returns when the user has read it.
    virtual void ShowNotInBootMode() = 0;
    virtual bool IsClosing() const = 0;
    // Raised when the window closes: every wait of the update ends.
    virtual const WakeSignal& Wake() const = 0;
};
