/*
 * Turns the results of a package scan and of a signature check into the words the terminal prints.
 * A scan goes through ReportOfScan, which keeps the whole entries and puts the structural fault
 * into a sentence. A check goes through SignatureText, which picks its sentence by state and
 * leaves the details of damage to DamageText. Key ids are worded by KeyIdText throughout, and
 * IsTestKey lets a trusted signer be named as the test key. Nothing is kept between calls except
 * that key's id, worked out once.
 */
#include "cli/package_report.h"

#include "core/debug_log.h"
#include "core/version_word.h"

PackageReport InspectPackage(const std::string& path)
{
    return ReportOfScan(ScanPackage(path));
}

PackageReport ReportOfScan(const PackageScan& scan)
{
    PackageReport report;
    report.readable = scan.readable;
    report.openError = scan.openError;
    report.length = scan.length;
    for (const PackageEntryInfo& entry : scan.entries) {
        // An entry whose image is cut off is left out, so Find() cannot hand a caller an entry
        // with missing bytes.
        if (entry.imageWhole)
            report.entries.push_back(entry);
    }
    if (scan.fault) {
        const PackageFault& fault = *scan.fault;
        // The casts here and below match %llx and %lld: variadic arguments are not converted to
        // the type the format names.
        const auto at = static_cast<unsigned long long>(fault.offset);
        // Each kind needs a case that sets the text. A kind without one would leave report.fault
        // unset, and Sound() would then be true for a readable file that has a fault.
        switch (fault.kind) {
        case PackageFaultKind::Empty:
            report.fault = "the file is empty";
            break;
        case PackageFaultKind::HeaderCutShort:
            report.fault = StringPrintf("entry at offset 0x%llx: header cut short (%lld of %u bytes)", at,
                                        static_cast<long long>(fault.bytesLeft), FIRMWARE_ENTRY_HEADER_SIZE);
            break;
        case PackageFaultKind::HeaderUnreadable:
            report.fault = StringPrintf("entry at offset 0x%llx: the header cannot be read", at);
            break;
        case PackageFaultKind::ImagePastEnd:
            // For Id 0x10 at offset 4096 with a size of 5000 and 1200 bytes left this reads "entry
            // at offset 0x1000 (Id 0x10): image of 5000 bytes runs past the end of the file (1200
            // bytes left)".
            report.fault = StringPrintf(
                "entry at offset 0x%llx (Id 0x%x): image of %u bytes runs past the end of the file (%lld bytes left)",
                at, fault.id, fault.size, static_cast<long long>(fault.bytesLeft));
            break;
        }
    }
    return report;
}

bool IsTestKey(const crypto::Sha256Digest& keyId)
{
    // The PEM text is parsed on the first call only; the language makes that initialization happen
    // once even with several threads. If the text yields no key, the value stays empty and no key
    // id counts as the test key.
    static const std::optional<crypto::Sha256Digest> testKeyId = []() -> std::optional<crypto::Sha256Digest> {
        const auto keys = PublicKeysFromPem(TestMakerKeyPem());
        if (!keys || keys->empty())
            return std::nullopt;
        return crypto::KeyId(keys->front());
    }();
    return testKeyId && *testKeyId == keyId;
}

std::string ShownKeyId(const PackageCheck& check)
{
    if (const SignatureFinding* signer = check.TrustedSigner())
        return KeyIdText(signer->keyId);
    // No signature verified, so the id returned from here is only a claim. Findings in another
    // format version are passed over, which can leave the result empty although signatures exist.
    for (const SignatureFinding& finding : check.signatures) {
        if (finding.formatVersion == SIGNATURE_FORMAT_VERSION)
            return KeyIdText(finding.keyId);
    }
    return "";
}

std::string DamageText(const PackageCheck& check)
{
    switch (check.damage) {
    case DamageKind::DigestDiffers:
        return "its bytes before the signature are not the ones that were signed";
    case DamageKind::SignatureInvalid:
        // Names the first signature whose key is known but which failed. An unverified signature
        // by an unknown key is not evidence of damage, so it is not blamed here.
        for (const SignatureFinding& finding : check.signatures) {
            if (finding.known && !finding.verified)
                return "the signature by key ID " + KeyIdText(finding.keyId) + " does not verify";
        }
        return "a signature does not verify";
    case DamageKind::SignatureMalformed:
        return "a signature entry is of an unknown size or format";
    case DamageKind::EntryAfterSignature:
        return "an entry that is not a signature follows the signature";
    case DamageKind::EndAfterSignature:
        return "the file does not end where its signature ends (cut short, or bytes added)";
    case DamageKind::Unreadable:
        return "the file could not be read through";
    case DamageKind::None:
        break;
    }
    // Reached for None, and for a value outside the enumeration. SignatureText asks for this text
    // only in the Damaged state.
    return "damaged";
}

std::string SignatureText(const PackageCheck& check, const TrustWords& words)
{
    // A key as it is named: the demo's test key by that name too.
    const auto key = [](const crypto::Sha256Digest& keyId) {
        return IsTestKey(keyId) ? "the test key, key ID " + KeyIdText(keyId) : "key ID " + KeyIdText(keyId);
    };
    switch (check.state) {
    case SignatureState::Unsigned:
        return "unsigned";
    case SignatureState::Trusted:
        // This state and SimulatedOnly rely on TrustedSigner() returning a finding, as the pointer
        // is used without a test. Whoever sets the state must keep the two in step.
        return "signed by " + key(check.TrustedSigner()->keyId) + " (" + words.trusted + ")";
    case SignatureState::SimulatedOnly:
        return "signed by the test key, key ID " + KeyIdText(check.TrustedSigner()->keyId) +
               ": the demo package, for simulated controllers only (it holds no real firmware)";
    case SignatureState::UnknownSigner: {
        // The key id of a signature that no key verified is anyone's to
        // write: it is what the package claims, never who signed it.
        std::string claims;
        std::string unreadable;
        for (const SignatureFinding& finding : check.signatures) {
            // Findings are sorted into two lists, because a key id is quoted only from the format
            // this build reads. Other formats contribute just their version number, so both halves
            // of the sentence can appear, joined by "; ".
            if (finding.formatVersion != SIGNATURE_FORMAT_VERSION)
                unreadable += (unreadable.empty() ? "" : ", ") + std::to_string(finding.formatVersion);
            else
                claims += (claims.empty() ? "" : "; ") + KeyIdText(finding.keyId);
        }
        std::string text;
        if (!claims.empty())
            text = "signed, claiming key ID " + claims + ", " + words.notKnown + ", so the claim is not verified (" +
                   words.untrusted + ")";
        if (!unreadable.empty())
            text += (text.empty() ? "" : "; ") + std::string("signed in format version ") + unreadable +
                    ", which this build cannot read (passed over, not verified)";
        return text;
    }
    case SignatureState::Damaged:
        // A file that could not be read through proves no change since signing, so the answer is
        // "not known" instead of "changed or damaged".
        if (check.damage == DamageKind::Unreadable)
            return "not known: " + DamageText(check);
        return "changed or damaged since it was signed: " + DamageText(check);
    }
    return "unknown";
}

// A signature entry as info lists it.
std::string SignatureEntryText(const SignatureFinding& finding)
{
    // Tested first, so that the key id is used only when the entry has the format this build
    // reads.
    if (finding.formatVersion != SIGNATURE_FORMAT_VERSION)
        return "format version " + std::to_string(finding.formatVersion) +
               ": a format this build cannot read, passed over";
    const std::string id = "key ID " + KeyIdText(finding.keyId);
    // A verified finding must carry its key in known, which is dereferenced here. The order
    // matters too: the next test takes a known key to mean a failed signature.
    if (finding.verified)
        return id + (finding.known->simulatedOnly ? ": the test key, verified (simulated controllers only)"
                                                  : ": a maker key of this build, verified");
    if (finding.known)
        return id + ": a key of this build, and the signature does not verify";
    return id + ": claimed, not verified (this build does not know the key)";
}

const char* SignatureStateName(SignatureState state)
{
    // Kept apart from SignatureText, so the sentences can be reworded without changing what
    // readers of the JSON output match on.
    switch (state) {
    case SignatureState::Unsigned:
        return "unsigned";
    case SignatureState::Trusted:
        return "trusted";
    case SignatureState::SimulatedOnly:
        return "simulated_only";
    case SignatureState::UnknownSigner:
        return "unknown_signer";
    case SignatureState::Damaged:
        return "damaged";
    }
    return "unknown";
}

const char* DamageKindName(DamageKind kind)
{
    switch (kind) {
    case DamageKind::None:
        return "none";
    case DamageKind::DigestDiffers:
        return "digest_differs";
    case DamageKind::SignatureInvalid:
        return "signature_invalid";
    case DamageKind::SignatureMalformed:
        return "signature_malformed";
    case DamageKind::EntryAfterSignature:
        return "entry_after_signature";
    case DamageKind::EndAfterSignature:
        return "end_after_signature";
    case DamageKind::Unreadable:
        return "unreadable";
    }
    return "unknown";
}
