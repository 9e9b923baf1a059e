// A firmware package as the terminal front end shows it: the package scan's
// entries whose image lies wholly inside the file, and its first structural
// fault in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/signature.h"

struct PackageReport {
    // False when the file cannot be read at all; openError says why.
    bool readable = false;
    std::string openError;
    int64_t length = 0;
    // The entries whose header and image lie wholly inside the file.
    std::vector<PackageEntryInfo> entries;
    // The first structural fault (empty file, short header, image past the end, ...).
    std::optional<std::string> fault;

    bool Sound() const { return readable && !fault; }
    // The first entry with that Id (the one the update would take), or nullptr.
    const PackageEntryInfo* Find(uint32_t id) const { return FindEntry(entries, id); }
};

PackageReport InspectPackage(const std::string& path);
// The same from a scan already made (CheckPackage's).
PackageReport ReportOfScan(const PackageScan& scan);

// ---- a package's signature, in the terminal's words (one place for them) ----

// What a signature's trust is called: by this build (info, update, verify),
// or by the key given on the command line (verify --key).
struct TrustWords {
    std::string trusted = "trusted by this build";
    std::string untrusted = "not trusted by this build";
    std::string notKnown = "which this build does not know"; // of a key id that no key verified
};

// The signature state of a checked package: "unsigned"; "signed by key ID
// 0123456789abcdef (trusted by this build)"; "signed by the test key, key ID
// ...: the demo package, for simulated controllers only ..."; "signed,
// claiming key ID ..., which this build does not know, so the claim is not
// verified ..."; "changed or damaged since it was signed: <what>".
std::string SignatureText(const PackageCheck& check, const TrustWords& words = {});
// One signature entry as info lists it: the key id it names and whether it
// verified, or the format version this build cannot read.
std::string SignatureEntryText(const SignatureFinding& finding);
// What is wrong with a package damaged since signing.
std::string DamageText(const PackageCheck& check);
// Whether keyId is the demo's test key.
bool IsTestKey(const crypto::Sha256Digest& keyId);
// The key id a user is shown for a signed package: the signer whose
// signature verified, else the first one a signature claims; "" when
// unsigned (or signed only in formats this build cannot read).
std::string ShownKeyId(const PackageCheck& check);

// Stable lowercase names for --json.
const char* SignatureStateName(SignatureState state);
const char* DamageKindName(DamageKind kind);
