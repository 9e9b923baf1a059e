/*
 * Picks the newest listed package for the session's controller, then checks a scanned package
 * against its listing. Both take their key from OfferKey, as PlanOffer does, and only read the
 * session. Before a packet controller identifies itself, the choice rests on protocol, demo flag
 * and version alone.
 */
#include "update/package_index.h"

#include <algorithm>

#include "core/version_word.h"
#include "update/update_session.h"

bool ListedIsNewer(uint16_t version, uint16_t beta, uint32_t versionWord)
{
    return FirmwareIsNewer(version, beta, versionWord);
}

int ChooseListedPackage(const UpdateSession& session, const std::vector<ListedPackage>& listed, bool simulated)
{
    const uint32_t current = session.dwDeviceVersion.load();
    if (current == VERSION_PENDING)
        return -1;
    const bool memoryProtocol = session.bMemoryProtocol == 1;
    // What the offer's entry search will look for, once it is known.
    const bool keyKnown = memoryProtocol || session.deviceInfo.Identified;
    const uint32_t key = OfferKey(session);
    int chosen = -1;
    for (size_t i = 0; i < listed.size(); ++i) {
        const ListedPackage& package = listed[i];
        if (package.demo != simulated || package.memoryProtocol != memoryProtocol)
            continue;
        if (keyKnown) {
            if (std::find(package.ids.begin(), package.ids.end(), key) == package.ids.end())
                continue;
            // Needs the product code and hardware revision that ParseIdentification stores, hence
            // inside keyKnown.
            if (OfferRefusesVersion(session, package.version, package.beta))
                continue;
        }
        if (!ListedIsNewer(package.version, package.beta, current))
            continue;
        // Testing chosen first keeps -1 from indexing listed; on equal rank the earlier entry
        // stays.
        if (chosen < 0 ||
            ReleaseRank(package.version, package.beta) > ReleaseRank(listed[chosen].version, listed[chosen].beta))
            chosen = static_cast<int>(i);
    }
    return chosen;
}

bool ListedVersionHeld(const ListedPackage& listed, const UpdateSession& session, const PackageScan& scan,
                       std::optional<uint32_t>* held)
{
    const PackageEntryInfo* const entry = OfferedEntry(scan, OfferKey(session));
    const std::optional<uint32_t> word = entry ? std::optional<uint32_t>(entry->header.VersionWord()) : std::nullopt;
    // Filled on a mismatch too, so the caller can tell another version from no image.
    if (held)
        *held = word;
    // Version in the low half, beta in the high: 502 beta 3 gives 0x000301F6. Widening beta first
    // keeps the shift unsigned.
    return word && *word == (uint32_t{listed.version} | uint32_t{listed.beta} << 16);
}
