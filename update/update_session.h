// The state of one update and of the controller it is for. One session per
// controller: two windows, or two controllers updated at once, never share a
// flag, a record or a report buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "package/package.h"
#include "package/signature.h"
#include "update/outcomes.h"

// What the connection sequences learn of the controller.
struct DeviceInfo {
    uint32_t ProductId = 0;   // memory protocol: CMD_READ_PRODUCT_ID
    uint8_t FirmwareType = 0; // packet protocol: identification frame
    uint8_t HardwareRevision = 0;
    uint16_t ProductCode = 0;
    // Packet protocol: an identification was parsed, so the three fields
    // above hold what the controller reported (before it, only the run's
    // UPDATE_START makes a packet controller identify itself).
    bool Identified = false;
};

class UpdateSession {
public:
    explicit UpdateSession(HidBackend& backend)
        : hid(backend, bMemoryProtocol), trust(BuildTrustPolicy(backend.Simulated()))
    {
    }
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // Shared by the window's thread and the worker: each write is one store.
    std::atomic<int> bStop{0};        // 1 once no update runs (or it must end)
    std::atomic<int> nUpdateStage{0}; // packet protocol: 1 offer confirmed, 2 pieces flow, 3 end
    std::atomic<uint32_t> dwDeviceVersion{0};
    std::atomic<int> bMemoryProtocol{0}; // written by the channel's discovery
    // The channel to the controller; it owns its report buffers.
    CHid hid;
    DeviceInfo deviceInfo;
    UpdateJob updateJob;
    // The memory map of a memory-protocol controller, set by its connection.
    uint32_t dwImageBase = MEMORY_MAP_DEFAULT_IMAGE_BASE;
    uint32_t dwVersionSlot = MEMORY_MAP_DEFAULT_VERSION_SLOT;
    // How the last offer and the last run ended. Written by the thread that
    // runs them; read once the worker has ended.
    OfferEnd lastOffer = OfferEnd::None;
    RunResult lastRun;
    // What a package must show before it is offered: the build's keys (and
    // the demo's test key for a simulated controller). Fixed per session.
    TrustPolicy trust;
    // The offer ends (OlderThanController) rather than offer an image older
    // than the controller's firmware: set by a front end whose confirmation
    // nobody reads (the terminal's --yes without --allow-older).
    bool refuseOlderFirmware = false;
    // The last offer's check of its package (its signature state included),
    // for the front ends to word.
    PackageCheck lastCheck;
};

// Fills the session's update job from the package at path for its controller.
// Confirmed when the package holds what the controller needs and takes (the
// user has not been asked yet); otherwise why not. The package is opened
// once, into the job's file, checked there (signature and structure in one
// read) and sealed: the transfer reads that same open file, and a change to
// its bytes after the check fails the transfer before the new firmware is
// marked as whole. It stays open when Confirmed, and is closed otherwise.
OfferEnd PlanOffer(UpdateSession& session, const std::string& path);
// The Id that the offer's entry search looks for in a package: a memory
// controller's product id, a packet controller's product code.
uint32_t OfferKey(const UpdateSession& session);
// The entry of a scanned package whose image the offer takes for the Id key
// (see OfferKey); nullptr when the package holds none.
const PackageEntryInfo* OfferedEntry(const PackageScan& scan, uint32_t key);
// Whether the offer refuses an image of this version for the session's
// controller as older than it takes (the minimum-version rule).
bool OfferRefusesVersion(const UpdateSession& session, uint16_t version, uint16_t beta);
