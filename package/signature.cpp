#include "package/signature.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file_access.h"
#include "core/pem.h"
#include "core/version_word.h"

std::optional<SignatureBody> SignatureBody::Parse(const uint8_t* bytes, size_t count)
{
    if (count != SIZE || LoadLe32(bytes) != SIGNATURE_FORMAT_VERSION)
        return std::nullopt;
    SignatureBody body;
    body.FormatVersion = SIGNATURE_FORMAT_VERSION;
    std::memcpy(body.KeyId.data(), bytes + 4, 32);
    std::memcpy(body.Digest.data(), bytes + 36, 32);
    std::memcpy(body.Signature.data(), bytes + 68, 64);
    return body;
}

void SignatureBody::Serialize(uint8_t* bytes) const
{
    StoreLe32(bytes, FormatVersion);
    std::memcpy(bytes + 4, KeyId.data(), 32);
    std::memcpy(bytes + 36, Digest.data(), 32);
    std::memcpy(bytes + 68, Signature.data(), 64);
}

const KnownKey* TrustPolicy::Find(const crypto::Sha256Digest& keyId) const
{
    for (const KnownKey& known : keys) {
        if (crypto::KeyId(known.key) == keyId)
            return &known;
    }
    return nullptr;
}

std::optional<std::vector<crypto::P256PublicKey>> PublicKeysFromPem(const std::string& pem)
{
    const std::optional<std::vector<PemBlock>> blocks = ReadPemBlocks(pem);
    if (!blocks)
        return std::nullopt;
    std::vector<crypto::P256PublicKey> keys;
    for (const PemBlock& block : *blocks) {
        const std::optional<crypto::P256PublicKey> key =
            block.label == "PUBLIC KEY" ? crypto::PublicKeyFromPem(block.text) : std::nullopt;
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
    }
    return keys;
}

std::string KeyIdText(const crypto::Sha256Digest& keyId)
{
    return crypto::HexOf(keyId.data(), 8);
}

TrustPolicy TrustPolicyFromPem(const std::string& makerKeysPem, const std::string& testKeyPem, bool simulatedController)
{
    TrustPolicy policy;
    policy.simulatedController = simulatedController;
    const std::optional<std::vector<crypto::P256PublicKey>> makerKeys = PublicKeysFromPem(makerKeysPem);
    for (const crypto::P256PublicKey& key : makerKeys.value_or(std::vector<crypto::P256PublicKey>{}))
        policy.keys.push_back({key, "", false});
    // A build made with keys requires a signature even when the platform
    // cannot read them: it then takes no package rather than every one.
    policy.signatureRequired = makerKeysPem.find("-----BEGIN") != std::string::npos;
    // Nor does it know the test key then: it verifies nothing at all.
    if (!makerKeys)
        return policy;
    // The test key is known to every controller's policy, so that its
    // signature is verified (and one that fails is damage); what it admits
    // depends on the controller (PackageCheck::Admitted).
    for (const crypto::P256PublicKey& key :
         PublicKeysFromPem(testKeyPem).value_or(std::vector<crypto::P256PublicKey>{})) {
        // Compared by point, not by id: in the page an id is a WebCrypto
        // digest awaited while the policy is built, and the page built with
        // a maker key then took a package signed by the test key alone for a
        // controller that is not simulated (seen, not explained).
        const bool known = std::any_of(policy.keys.begin(), policy.keys.end(),
                                       [&key](const KnownKey& maker) { return maker.key == key; });
        if (!known)
            policy.keys.push_back({key, "test key", true});
    }
    return policy;
}

TrustPolicy BuildTrustPolicy(bool simulatedController)
{
    return TrustPolicyFromPem(BuiltInMakerKeysPem(), TestMakerKeyPem(), simulatedController);
}

const SignatureFinding* PackageCheck::TrustedSigner() const
{
    if (state != SignatureState::Trusted && state != SignatureState::SimulatedOnly)
        return nullptr;
    // A maker's key before the test key: the signature that makes the state.
    const SignatureFinding* simulatedOnly = nullptr;
    for (const SignatureFinding& finding : signatures) {
        if (!finding.verified)
            continue;
        if (!finding.known->simulatedOnly)
            return &finding;
        if (!simulatedOnly)
            simulatedOnly = &finding;
    }
    return simulatedOnly;
}

bool PackageCheck::Admitted(const TrustPolicy& policy) const
{
    switch (state) {
    case SignatureState::Trusted:
        return true;
    // The demo's images are made-up bytes: a real controller would be left
    // without working firmware, whatever the build.
    case SignatureState::SimulatedOnly:
        return policy.simulatedController;
    case SignatureState::Damaged:
        return false;
    case SignatureState::Unsigned:
    case SignatureState::UnknownSigner:
        return !policy.signatureRequired;
    }
    return false;
}

namespace {

// The walk over the entries as the bytes stream past, one piece at a time:
// the same entries and the same first fault as ScanPackage's walk, and the
// bytes that the signatures cover fed to their hash.
class StreamingWalk {
public:
    StreamingWalk(PackageCheck& check, int64_t length) : m_Check(check), m_Length(length) {}

    void Consume(const uint8_t* bytes, size_t count)
    {
        while (count > 0 && !m_Stopped) {
            size_t used = 0;
            if (m_InHeader) {
                used = std::min(count, static_cast<size_t>(FIRMWARE_ENTRY_HEADER_SIZE - m_HeaderFill));
                std::memcpy(m_Header + m_HeaderFill, bytes, used);
                m_HeaderFill += static_cast<uint32_t>(used);
                if (m_HeaderFill == FIRMWARE_ENTRY_HEADER_SIZE)
                    HeaderComplete();
            } else {
                used = static_cast<size_t>(std::min<uint64_t>(count, m_BodyLeft));
                if (m_Check.signedLength < 0)
                    m_Covered.Update(bytes, used);
                else if (m_CollectingSignature && m_Body.size() < SignatureBody::SIZE) {
                    // Enough of a body to read it, or to read the format version of a longer one.
                    const size_t kept = std::min(used, SignatureBody::SIZE - m_Body.size());
                    m_Body.insert(m_Body.end(), bytes, bytes + kept);
                }
                m_BodyLeft -= used;
                if (m_BodyLeft == 0)
                    BodyComplete();
            }
            bytes += used;
            count -= used;
            m_Offset += static_cast<int64_t>(used);
        }
    }

    // At the end of the file: a header begun and not finished is the walk's fault.
    void Finish()
    {
        if (!m_Stopped && m_InHeader && m_HeaderFill > 0) {
            m_Check.scan.fault = PackageFault{PackageFaultKind::HeaderCutShort, m_EntryStart, m_Length - m_EntryStart};
        }
        if (m_Check.signedLength < 0)
            return;
        m_CoveredDigest = m_Covered.Final();
    }

    const crypto::Sha256Digest& CoveredDigest() const { return m_CoveredDigest; }
    // Each signature entry in order: its format version, and its body when of the known format.
    struct Signature {
        uint32_t formatVersion = 0;
        std::optional<SignatureBody> body;
    };
    const std::vector<Signature>& Signatures() const { return m_Signatures; }
    bool MalformedBody() const { return m_MalformedBody; }
    bool EntryAfterSignature() const { return m_EntryAfterSignature; }

private:
    void HeaderComplete()
    {
        const FirmwareEntryHeader header = FirmwareEntryHeader::Parse(m_Header);
        const int64_t imageLeft = m_Length - m_EntryStart - FIRMWARE_ENTRY_HEADER_SIZE;
        const bool whole = static_cast<int64_t>(header.Size) <= imageLeft;
        m_Check.scan.entries.push_back({m_EntryStart, header, whole});
        const bool signature = header.Id == SIGNATURE_ENTRY_ID;
        if (signature && m_Check.signedLength < 0)
            m_Check.signedLength = m_EntryStart;
        if (m_Check.signedLength < 0)
            m_Covered.Update(m_Header, FIRMWARE_ENTRY_HEADER_SIZE);
        else if (!signature)
            m_EntryAfterSignature = true;
        if (!whole) {
            m_Check.scan.fault =
                PackageFault{PackageFaultKind::ImagePastEnd, m_EntryStart, imageLeft, header.Id, header.Size};
            m_Stopped = true; // the rest of the file is read for the seal only
            return;
        }
        m_InHeader = false;
        m_HeaderFill = 0;
        m_BodyLeft = header.Size;
        m_CollectingSignature = signature;
        m_Body.clear();
        if (m_BodyLeft == 0)
            BodyComplete();
    }

    void BodyComplete()
    {
        if (m_CollectingSignature) {
            const uint32_t size = m_Check.scan.entries.back().header.Size;
            if (size < 4) {
                m_MalformedBody = true; // not even a format version
            } else if (const uint32_t version = LoadLe32(m_Body.data()); version != SIGNATURE_FORMAT_VERSION) {
                m_Signatures.push_back({version, std::nullopt});
            } else if (const std::optional<SignatureBody> body =
                           size == SignatureBody::SIZE ? SignatureBody::Parse(m_Body.data(), m_Body.size())
                                                       : std::nullopt) {
                m_Signatures.push_back({version, body});
            } else {
                m_MalformedBody = true; // the known format, of a wrong size
            }
        }
        m_CollectingSignature = false;
        m_InHeader = true;
        // The next entry begins behind this one's body (m_Offset has not yet
        // counted the bytes of the piece being consumed).
        m_EntryStart = m_Check.scan.entries.back().offset + FIRMWARE_ENTRY_HEADER_SIZE +
                       static_cast<int64_t>(m_Check.scan.entries.back().header.Size);
    }

    PackageCheck& m_Check;
    const int64_t m_Length;
    int64_t m_Offset = 0;
    int64_t m_EntryStart = 0;
    bool m_InHeader = true;
    uint8_t m_Header[FIRMWARE_ENTRY_HEADER_SIZE] = {};
    uint32_t m_HeaderFill = 0;
    uint64_t m_BodyLeft = 0;
    bool m_Stopped = false;
    bool m_CollectingSignature = false;
    std::vector<uint8_t> m_Body;
    std::vector<Signature> m_Signatures;
    bool m_MalformedBody = false;
    bool m_EntryAfterSignature = false;
    crypto::Sha256 m_Covered;
    crypto::Sha256Digest m_CoveredDigest{};
};

void Judge(PackageCheck& check, const StreamingWalk& walk, const TrustPolicy& policy)
{
    if (check.signedLength < 0) {
        check.state = SignatureState::Unsigned;
        return;
    }
    bool makerVerified = false;
    bool simulatedOnlyVerified = false;
    for (const StreamingWalk::Signature& signature : walk.Signatures()) {
        SignatureFinding finding;
        finding.formatVersion = signature.formatVersion;
        if (!signature.body) {
            // A later format: listed, and passed over.
            check.signatures.push_back(finding);
            continue;
        }
        const SignatureBody& body = *signature.body;
        finding.keyId = body.KeyId;
        finding.known = policy.Find(body.KeyId);
        finding.digestMatches = body.Digest == walk.CoveredDigest();
        if (finding.known) {
            uint8_t signedBytes[SignatureBody::SIZE];
            body.Serialize(signedBytes);
            finding.verified = finding.digestMatches && crypto::VerifyP256(finding.known->key, signedBytes,
                                                                           SignatureBody::SIGNED_SIZE, body.Signature);
        }
        if (finding.verified)
            (finding.known->simulatedOnly ? simulatedOnlyVerified : makerVerified) = true;
        check.signatures.push_back(finding);
    }
    // The first damage found, in the order a reader would look for it.
    DamageKind damage = DamageKind::None;
    if (walk.MalformedBody())
        damage = DamageKind::SignatureMalformed;
    else if (walk.EntryAfterSignature())
        damage = DamageKind::EntryAfterSignature;
    else if (check.scan.fault)
        damage = DamageKind::EndAfterSignature;
    else {
        for (const SignatureFinding& finding : check.signatures) {
            if (finding.formatVersion != SIGNATURE_FORMAT_VERSION)
                continue;
            if (!finding.digestMatches) {
                damage = DamageKind::DigestDiffers;
                break;
            }
            if (finding.known && !finding.verified) {
                damage = DamageKind::SignatureInvalid;
                break;
            }
        }
    }
    check.damage = damage;
    if (damage != DamageKind::None)
        check.state = SignatureState::Damaged;
    else if (makerVerified)
        check.state = SignatureState::Trusted;
    else
        check.state = simulatedOnlyVerified ? SignatureState::SimulatedOnly : SignatureState::UnknownSigner;
}

} // namespace

PackageCheck CheckPackage(CPackageFile& file, const TrustPolicy& policy)
{
    PackageCheck check;
    PackageScan& scan = check.scan;
    if (!file.IsOpen()) {
        scan.openError = "not open";
        return check;
    }
    scan.length = file.Length();
    if (scan.length < 0 || !file.Seek(0)) {
        scan.openError = "its length cannot be read";
        return check;
    }
    scan.readable = true;
    if (scan.length == 0) {
        scan.fault = PackageFault{PackageFaultKind::Empty};
        return check;
    }
    StreamingWalk walk(check, scan.length);
    std::vector<crypto::Sha256Digest> seal;
    std::vector<uint8_t> block(CPackageFile::SEAL_BLOCK);
    for (int64_t at = 0; at < scan.length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(CPackageFile::SEAL_BLOCK, scan.length - at));
        if (file.Read(block.data(), want) != static_cast<int64_t>(want)) {
            // Read errors and a file cut while it is read end the check: nothing is admitted.
            scan.fault = PackageFault{PackageFaultKind::HeaderUnreadable, at, scan.length - at};
            check.state = SignatureState::Damaged;
            check.damage = DamageKind::Unreadable;
            return check;
        }
        seal.push_back(crypto::Sha256Of(block.data(), want));
        walk.Consume(block.data(), want);
        at += static_cast<int64_t>(want);
    }
    walk.Finish();
    Judge(check, walk, policy);
    file.Seal(std::move(seal), scan.length);
    return check;
}

PackageCheck CheckPackage(const std::string& path, const TrustPolicy& policy)
{
    errno = 0;
    const FileKind kind = KindOfFile(path);
    if (kind != FileKind::Regular) {
        PackageCheck check;
        check.scan.openError =
            kind == FileKind::Missing ? std::strerror(errno != 0 ? errno : ENOENT) : "not a regular file";
        return check;
    }
    CPackageFile file;
    errno = 0;
    if (!file.Open(path)) {
        PackageCheck check;
        check.scan.openError = errno != 0 ? std::strerror(errno) : "cannot be opened";
        return check;
    }
    return CheckPackage(file, policy);
}
