// The makers' signing on Windows: Crypt32 reads the key files with its own
// decoders of EC private keys (X509_ECC_PRIVATE_KEY for SEC 1,
// PKCS_PRIVATE_KEY_INFO for PKCS #8) and CNG signs. Wine 8's Crypt32 has
// neither decoder: there a key file cannot be read (SystemCannotRead, said
// as such), and a key is signed with only when given as its numbers
// (FromScalar). No DER is read by code of our own.
#include "core/signing.h"

#include <cstring>

#include "core/cng_keys.h"

namespace crypto {

using namespace crypto::cng;

struct P256PrivateKey::State {
    Key key;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state, const P256PublicKey& publicKey)
    : m_State(std::move(state)), m_PublicKey(publicKey)
{
}

P256PrivateKey::~P256PrivateKey() = default;

std::unique_ptr<P256PrivateKey> P256PrivateKey::FromPem(const std::string& pem, KeyFileError* why)
{
    KeyFileError error = KeyFileError::None;
    if (!why)
        why = &error;
    *why = KeyFileError::NoPrivateKey;
    // "EC PRIVATE KEY" is an ECPrivateKey (SEC 1); "PRIVATE KEY" (PKCS #8)
    // wraps one, naming the curve in its algorithm rather than inside.
    std::optional<PemBlock> block = FirstPemBlock(pem, "EC PRIVATE KEY");
    const bool pkcs8 = !block;
    if (pkcs8)
        block = FirstPemBlock(pem, "PRIVATE KEY");
    std::optional<std::vector<uint8_t>> der = block ? DerOf(*block) : std::nullopt;
    if (!der)
        return nullptr;
    // ERROR_FILE_NOT_FOUND: the system has no decoder of that structure.
    DWORD decodeError = 0;
    const auto unreadable = [&] {
        *why = decodeError == ERROR_FILE_NOT_FOUND ? KeyFileError::SystemCannotRead : KeyFileError::NoPrivateKey;
        return nullptr;
    };
    std::vector<uint8_t> ecKey = *der;
    SecureZeroMemory(der->data(), der->size());
    if (pkcs8) {
        const auto wrapper =
            Decode<CRYPT_PRIVATE_KEY_INFO>(PKCS_PRIVATE_KEY_INFO, ecKey.data(), ecKey.size(), &decodeError);
        SecureZeroMemory(ecKey.data(), ecKey.size());
        if (!wrapper)
            return unreadable();
        const CRYPT_PRIVATE_KEY_INFO& outer = *wrapper.value;
        if (!IsP256Algorithm(outer.Algorithm.pszObjId, outer.Algorithm.Parameters.pbData,
                             outer.Algorithm.Parameters.cbData)) {
            *why = KeyFileError::NotP256;
            return nullptr;
        }
        ecKey.assign(outer.PrivateKey.pbData, outer.PrivateKey.pbData + outer.PrivateKey.cbData);
        SecureZeroMemory(outer.PrivateKey.pbData, outer.PrivateKey.cbData);
    }
    const auto info =
        Decode<CRYPT_ECC_PRIVATE_KEY_INFO>(X509_ECC_PRIVATE_KEY, ecKey.data(), ecKey.size(), &decodeError);
    SecureZeroMemory(ecKey.data(), ecKey.size());
    if (!info)
        return unreadable();
    // The curve: named inside, or (PKCS #8) outside, where it was checked.
    const bool curveNamed = info->szCurveOid && *info->szCurveOid;
    if (curveNamed ? std::strcmp(info->szCurveOid, szOID_ECC_CURVE_P256) != 0 : !pkcs8) {
        *why = KeyFileError::NotP256;
        return nullptr;
    }
    const CRYPT_DER_BLOB& scalarBlob = info->PrivateKey;
    if (scalarBlob.cbData == 0 || scalarBlob.cbData > 32) {
        *why = KeyFileError::NotP256;
        return nullptr;
    }
    std::array<uint8_t, 32> scalar{};
    std::memcpy(scalar.data() + 32 - scalarBlob.cbData, scalarBlob.pbData, scalarBlob.cbData);
    SecureZeroMemory(scalarBlob.pbData, scalarBlob.cbData);
    // The point is needed beside the scalar (CNG imports both); openssl
    // writes it into every key file. Computing it here would be curve code
    // of our own.
    const std::optional<P256PublicKey> point = PointOfBits(info->PublicKey);
    std::unique_ptr<P256PrivateKey> key = point ? FromScalar(scalar, *point) : nullptr;
    SecureZeroMemory(scalar.data(), scalar.size());
    *why = key ? KeyFileError::None : KeyFileError::PointNotTheKeys;
    return key;
}

std::unique_ptr<P256PrivateKey> P256PrivateKey::FromScalar(const std::array<uint8_t, 32>& scalar,
                                                           const P256PublicKey& point)
{
    if (point[0] != 0x04)
        return nullptr;
    Key key = ImportEccKey(BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, point.data() + 1, point.data() + 33,
                           scalar.data());
    if (!key)
        return nullptr;
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    std::unique_ptr<P256PrivateKey> made(new P256PrivateKey(std::move(state), point));
    // A point that is not the scalar's would sign what its public key never
    // verifies. Windows checks the pair at the import; Wine does not: one
    // signature, verified with the point, checks it on both.
    static const uint8_t probe[] = {'k', 'e', 'y'};
    const std::optional<P256Signature> signature = made->Sign(probe, sizeof probe);
    if (!signature || !VerifyP256(point, probe, sizeof probe, *signature))
        return nullptr;
    return made;
}

std::optional<P256Signature> P256PrivateKey::Sign(const uint8_t* message, size_t count) const
{
    Sha256Digest digest = Sha256Of(message, count);
    P256Signature signature{};
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptSignHash(static_cast<BCRYPT_KEY_HANDLE>(m_State->key.get()), nullptr, digest.data(),
                                       digest.size(), signature.data(), signature.size(), &written, 0)) ||
        written != signature.size())
        return std::nullopt;
    NormaliseToLowS(signature);
    return signature;
}

} // namespace crypto
