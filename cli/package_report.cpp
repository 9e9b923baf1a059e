#include "cli/package_report.h"

#include "core/debug_log.h"
#include "core/version_word.h"

const PackageEntryInfo* PackageReport::Find(uint32_t id) const
{
    for (const auto& entry : entries) {
        if (entry.header.Id == id)
            return &entry;
    }
    return nullptr;
}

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
        if (entry.imageWhole)
            report.entries.push_back(entry);
    }
    if (scan.fault) {
        const PackageFault& fault = *scan.fault;
        const auto at = static_cast<unsigned long long>(fault.offset);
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
    return check.signatures.empty() ? std::string() : KeyIdText(check.signatures.front().keyId);
}

std::string DamageText(const PackageCheck& check)
{
    switch (check.damage) {
    case DamageKind::DigestDiffers:
        return "its bytes before the signature are not the ones that were signed";
    case DamageKind::SignatureInvalid:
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
    case SignatureState::Trusted: {
        const SignatureFinding& signer = *check.TrustedSigner();
        if (signer.known->name == "test key")
            return "signed by the test key (trusted for simulated controllers only), key ID " +
                   KeyIdText(signer.keyId);
        return "signed by " + key(signer.keyId) + " (" + words.trusted + ")";
    }
    case SignatureState::UnknownSigner: {
        std::string keys;
        for (const SignatureFinding& finding : check.signatures)
            keys += (keys.empty() ? "" : "; ") + key(finding.keyId);
        return "signed by " + keys + " (" + words.untrusted + ")";
    }
    case SignatureState::Damaged:
        if (check.damage == DamageKind::Unreadable)
            return "not known: " + DamageText(check);
        return "changed or damaged since it was signed: " + DamageText(check);
    }
    return "unknown";
}

const char* SignatureStateName(SignatureState state)
{
    switch (state) {
    case SignatureState::Unsigned: return "unsigned";
    case SignatureState::Trusted: return "trusted";
    case SignatureState::UnknownSigner: return "unknown_signer";
    case SignatureState::Damaged: return "damaged";
    }
    return "unknown";
}

const char* DamageKindName(DamageKind kind)
{
    switch (kind) {
    case DamageKind::None: return "none";
    case DamageKind::DigestDiffers: return "digest_differs";
    case DamageKind::SignatureInvalid: return "signature_invalid";
    case DamageKind::SignatureMalformed: return "signature_malformed";
    case DamageKind::EntryAfterSignature: return "entry_after_signature";
    case DamageKind::EndAfterSignature: return "end_after_signature";
    case DamageKind::Unreadable: return "unreadable";
    }
    return "unknown";
}
