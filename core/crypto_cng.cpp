// The cryptography seam on Windows: CNG (bcrypt) for the hash, the
// signatures and the public keys, Crypt32 for the DER inside PEM key files.
// Where Wine does less than Windows, Windows' own check stands alone
// (whether a public key's point lies on the curve: see VerifyP256).
#include "core/crypto.h"

#include <algorithm>

#include "core/cng_keys.h"

namespace crypto {

using namespace crypto::cng;

// ---- SHA-256 ----

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<uint8_t> object; // the hash object's memory, which the caller provides
    bool failed = false;
    ~State()
    {
        if (hash)
            BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : m_State(std::make_unique<State>())
{
    State& state = *m_State;
    BCRYPT_ALG_HANDLE provider = Sha256Provider();
    DWORD objectLength = 0;
    ULONG written = 0;
    if (!provider ||
        !BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                          sizeof objectLength, &written, 0)) ||
        written != sizeof objectLength) {
        state.failed = true;
        return;
    }
    state.object.resize(objectLength);
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &state.hash, state.object.data(), objectLength, nullptr, 0, 0))) {
        state.hash = nullptr;
        state.failed = true;
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t count)
{
    State& state = *m_State;
    // BCryptHashData takes a ULONG count: larger inputs go in pieces.
    constexpr size_t kMostAtOnce = size_t{1} << 30;
    while (count > 0 && !state.failed) {
        const size_t piece = std::min(count, kMostAtOnce);
        if (!BCRYPT_SUCCESS(BCryptHashData(state.hash, const_cast<PUCHAR>(bytes), static_cast<ULONG>(piece), 0)))
            state.failed = true;
        bytes += piece;
        count -= piece;
    }
}

Sha256Digest Sha256::Final()
{
    // A hash the system could not compute gives all zero bytes (the seam has
    // no way to say that it failed). Trust never rests on a digest alone: a
    // signature must verify too, and CNG that cannot hash verifies nothing.
    Sha256Digest digest{};
    State& state = *m_State;
    if (!state.failed && !BCRYPT_SUCCESS(BCryptFinishHash(state.hash, digest.data(), digest.size(), 0)))
        digest.fill(0);
    state.failed = true; // spent
    return digest;
}

Sha256Digest Sha256Of(const uint8_t* bytes, size_t count)
{
    Sha256 hash;
    hash.Update(bytes, count);
    return hash.Final();
}

// ---- ECDSA P-256 ----

bool VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t count, const P256Signature& signature)
{
    // Windows refuses a point that is not on the curve at the import (it
    // checks every imported key unless told not to). Wine 8's import takes
    // such a point and leaves it to the verification beneath it; Wine offers
    // no other call that would refuse it (its key agreement, which might
    // have, derives nothing), and curve arithmetic of our own is out.
    Key publicKey = ImportPublicKey(key);
    if (!publicKey)
        return false;
    Sha256Digest digest = Sha256Of(message, count);
    // CNG takes the signature as r then s, as it travels.
    return BCRYPT_SUCCESS(BCryptVerifySignature(static_cast<BCRYPT_KEY_HANDLE>(publicKey.get()), nullptr, digest.data(),
                                                digest.size(), const_cast<PUCHAR>(signature.data()), signature.size(),
                                                0));
}

std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem)
{
    const std::optional<PemBlock> block = FirstPemBlock(pem, "PUBLIC KEY");
    const std::optional<std::vector<uint8_t>> der = block ? DerOf(*block) : std::nullopt;
    if (!der)
        return std::nullopt;
    const auto info = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der->data(), der->size());
    if (!info || !IsP256Algorithm(info->Algorithm.pszObjId, info->Algorithm.Parameters.pbData,
                                  info->Algorithm.Parameters.cbData))
        return std::nullopt;
    const std::optional<P256PublicKey> point = PointOfBits(info->PublicKey);
    // A point of the curve, as the system judges it.
    if (!point || !ImportPublicKey(*point))
        return std::nullopt;
    return point;
}

} // namespace crypto
