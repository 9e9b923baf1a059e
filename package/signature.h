// A package's signatures: entries like any other at the end of the file,
// and the one pass over the file that checks them.
//
// A signature entry is a 28-byte header (Id SIGNATURE_ENTRY_ID, Size the
// body's) and a body of SignatureBody::SIZE bytes. The signature covers every
// byte of the file before the first signature entry; only signature entries
// may follow it, up to the end of the file. A tool that knows nothing of
// signatures walks over them as over any entry and never picks one: no
// controller reports their Id (see SIGNATURE_ENTRY_ID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "package/package.h"

// "SIGN" in the header's bytes 12..15. The entry search compares an Id with
// a memory controller's 32-bit product id or a packet controller's 16-bit
// product code. Product codes never reach the upper half; the maker's
// product ids are small numbers (0x3009, 0x6009, and 0x600E for the second
// image); a blank or unreadable controller reports all ones (0xFFFFFFFF) or
// zero. An Id with both halves neither zero nor all ones is none of these,
// and the search of this tool passes over it whatever a controller reports.
constexpr uint32_t SIGNATURE_ENTRY_ID = 0x4E474953;
constexpr uint32_t SIGNATURE_FORMAT_VERSION = 1;

// The body, little-endian like the rest of the file:
//   0   u32  format version (1)
//   4   32   key id: SHA-256 of the signer's public key (its uncompressed point)
//   36  32   SHA-256 of the file's bytes before the first signature entry
//   68  64   ECDSA P-256 / SHA-256 signature (r, s) of bytes 0..67
// A body of another format version (its first 4 bytes) is one this build
// cannot read: a maker may add a signature of a later format beside one of
// this format, and this build passes over it.
struct SignatureBody {
    static constexpr uint32_t SIZE = 132;
    static constexpr uint32_t SIGNED_SIZE = 68;

    uint32_t FormatVersion = SIGNATURE_FORMAT_VERSION;
    crypto::Sha256Digest KeyId{};
    crypto::Sha256Digest Digest{};
    crypto::P256Signature Signature{};

    // nullopt unless exactly SIZE bytes of a known format version.
    static std::optional<SignatureBody> Parse(const uint8_t* bytes, size_t count);
    void Serialize(uint8_t* bytes) const; // SIZE bytes
};

// A maker's public key that a build knows, and what a user is told of it.
struct KnownKey {
    crypto::P256PublicKey key{};
    std::string name; // "" for a maker's key; "test key" for the demo's
    // The published test key: its signature is verified like any other, and
    // makes a package firmware for a simulated controller only (the demo's
    // images are made-up bytes).
    bool simulatedOnly = false;
};

// What a package must show before it may go into a controller. With
// signatureRequired, only a package signed by one of keys is taken; without,
// an unsigned package is taken too. A package damaged since signing is never
// taken, nor one whose only verified signer is a simulated-only key, unless
// the controller is simulated.
struct TrustPolicy {
    std::vector<KnownKey> keys;
    bool signatureRequired = false;
    bool simulatedController = false;

    const KnownKey* Find(const crypto::Sha256Digest& keyId) const;
};

// The policy of a build whose maker keys are makerKeysPem (VELTRA_MAKER_KEYS;
// a signature is required when it holds a key block, and a build whose
// blocks cannot all be read then takes no package) and whose test key is
// testKeyPem, known to every policy and marked simulated-only.
TrustPolicy TrustPolicyFromPem(const std::string& makerKeysPem, const std::string& testKeyPem,
                               bool simulatedController);
// The policy of this build: TrustPolicyFromPem over the keys compiled in.
TrustPolicy BuildTrustPolicy(bool simulatedController);
// The maker keys compiled in, as PEM text (empty without).
const char* BuiltInMakerKeysPem();
// The demo's test key, as PEM text.
const char* TestMakerKeyPem();
// A key id as people are shown it: its first 8 bytes in hexadecimal (16 digits).
std::string KeyIdText(const crypto::Sha256Digest& keyId);
// Every public key in PEM text, in order; nullopt when a block is not a P-256 key.
std::optional<std::vector<crypto::P256PublicKey>> PublicKeysFromPem(const std::string& pem);

enum class SignatureState {
    Unsigned,      // no signature entry
    Trusted,       // whole, and signed by a maker key the policy knows
    SimulatedOnly, // whole, and the only verified signature is a simulated-only key's (the demo)
    UnknownSigner, // whole as far as can be seen, no signature verified: each names a key the
                   // policy does not know (a claim, not verified), or is of an unknown format
    Damaged,       // changed since it was signed, or its signatures cannot be read
};

enum class DamageKind {
    None,
    DigestDiffers,       // the bytes before the signatures are not the ones signed
    SignatureInvalid,    // a known key's signature does not verify
    SignatureMalformed,  // a signature body too short to name its format, or of this format and a wrong size
    EntryAfterSignature, // an entry that is not a signature follows one
    EndAfterSignature,   // the file does not end where its last signature entry ends
    Unreadable,          // the file could not be read through
};

struct SignatureFinding {
    // A format this build cannot read (formatVersion != SIGNATURE_FORMAT_VERSION):
    // listed, and nothing more is known of it (keyId stays zero).
    uint32_t formatVersion = SIGNATURE_FORMAT_VERSION;
    crypto::Sha256Digest keyId{};
    const KnownKey* known = nullptr; // the policy's key of that id, if any
    bool digestMatches = false;
    bool verified = false; // known, and the signature verifies
};

// The one pass over a package.
struct PackageCheck {
    PackageScan scan; // the structure, as ScanPackage would give it
    SignatureState state = SignatureState::Unsigned;
    DamageKind damage = DamageKind::None;
    std::vector<SignatureFinding> signatures;
    int64_t signedLength = -1; // where the first signature entry begins

    // The first signer the policy knows and whose signature verified.
    const SignatureFinding* TrustedSigner() const;
    // Whether the policy lets the package into a controller.
    bool Admitted(const TrustPolicy& policy) const;
};

// Reads file once from its start to its end, in blocks: walks the entries,
// hashes what the signatures cover, checks each signature against policy and
// seals the file with what it read, so that every later read of it must find
// the same bytes (CPackageFile::Read). No more than one block of the file is
// held at a time.
PackageCheck CheckPackage(CPackageFile& file, const TrustPolicy& policy);
// The same for a path: opens, checks, closes.
PackageCheck CheckPackage(const std::string& path, const TrustPolicy& policy);
