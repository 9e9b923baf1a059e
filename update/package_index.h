// The packages a maker publishes beside the web page, as its index lists
// them (firmware/index.json), and the choice among them for a controller:
// the one the page offers in one press. The choice asks the offer's own
// questions (update/offer.cpp: the entry search's Id, the minimum-version
// rule) of what the index says of each package; the package fetched is then
// checked and planned like a picked file (PlanOffer), so the index decides
// nothing that the offer would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"

class UpdateSession;
struct PackageScan;

struct ListedPackage {
    std::string file;     // as the index names it (the page fetches it from its own origin)
    uint16_t version = 0; // of the images in it, times 100
    uint16_t beta = 0;    // 0 for a release
    bool memoryProtocol = false;
    std::vector<uint32_t> ids; // the Ids of its images: product ids (memory), product codes (packet)
    uint64_t size = 0;         // bytes
    crypto::Sha256Digest sha256{};
    // The demo package: listed for simulated controllers only, never offered
    // to a real one (its images are no firmware).
    bool demo = false;
};

// Whether a package of this version and beta comes after the version word
// (a beta before its release; a controller without firmware, VERSION_BLANK,
// before every package).
bool ListedIsNewer(uint16_t version, uint16_t beta, uint32_t versionWord);

// The position in listed of the newest package that the session's controller
// would be offered: of its protocol, holding an image with the offer's Id,
// not refused by the minimum-version rule, and newer than the version the
// controller holds; -1 when there is none, or while its version is not
// known. A packet controller names its product code and hardware revision
// only when a run has started (its identification): before that, every
// package of its protocol is a candidate, and the choice is made again with
// them at the offer. simulated: the controller is a simulated one.
int ChooseListedPackage(const UpdateSession& session, const std::vector<ListedPackage>& listed, bool simulated);

// Whether a package fetched for its index entry holds what the entry lists:
// the image that the offer takes from it for the session's controller has
// the entry's version and beta. The one press names that version before the
// package is fetched, so a package holding another one (an index that was
// not made from it) is not what the user pressed for. held: the version word
// of that image, or nullopt when the package holds none for the controller.
bool ListedVersionHeld(const ListedPackage& listed, const UpdateSession& session, const PackageScan& scan,
                       std::optional<uint32_t>* held);
