// How an update offer and an update run ended, as values. The window turns
// them into its specified texts and the terminal front end into exit codes
// and its own words; neither reads back what the other showed.
#pragma once

#include <cstdint>

// Why the offer of a package ended.
enum class OfferEnd {
    None,            // no offer was made
    Confirmed,       // the user confirmed: the run goes on
    NoFileChosen,    // the file dialog was dismissed
    NoEntry,         // the package holds no image for this controller
    ImageUnreadable, // the entry's header or image cannot be read whole
    EmptyImage,      // the entry's image has no bytes
    NoSecondImage,   // the controller needs a second image the package lacks
    BelowMinimum,    // the controller does not take a firmware this old
    Declined,        // the user answered Cancel
    // The package's signature (see package/signature.h), checked before the
    // entry search: what the file is comes before what it holds.
    PackageUnsigned, // this build requires a maker's signature and the package has none
    UnknownSigner,   // signed, but by no key this build trusts (and it requires one)
    PackageDamaged,  // changed since it was signed (refused by every build)
    SimulatedOnly,   // the demo: signed only by the test key, and the controller is not simulated
    // The package could not be read through while it was checked (a read
    // error, or a file cut meanwhile): nothing is known of its bytes.
    PackageUnreadable,
    // The image is older than the controller's firmware, and the front end
    // confirms without asking and was not told to take an older one.
    OlderThanController,
};

// How a run of the update worker ended.
enum class RunEnd {
    None,        // no run (none started yet, or the channel did not open)
    Updated,     // the controller confirmed the new firmware
    OfferEnded,  // the offer ended without confirmation: see OfferEnd
    NotBootMode, // the controller is not in its boot mode
    NotStarted,  // no worker could be started, or the controller took no first report
    InUse,       // another copy of the tool talks to the controller: nothing was sent
    Failed,      // see FailureReason
};

enum class FailureReason {
    None,
    EraseNotAcknowledged,      // the image region was not erased (nothing written)
    PackageUnreadable,         // the package could not be read during the transfer
    PackageChanged,            // the package's bytes changed after it was checked
    PieceNotAcknowledged,      // a piece was sent again and again, never acknowledged
    ImageDiffers,              // the image read back differs from the package
    VersionWordNotWritten,     // the image is written, the version word is not
    ControllerReportedFailure, // the controller answered with a failure code
    ControllerGone,            // the channel failed for good (unplugged)
    ControllerSilent,          // the controller stopped asking for the next step
    WindowClosed,              // the window closed during the run
};

struct RunResult {
    RunEnd end = RunEnd::None;
    OfferEnd offer = OfferEnd::None;
    FailureReason failure = FailureReason::None;
    uint8_t controllerCode = 0; // ControllerReportedFailure: the code (21 or 24)
};
