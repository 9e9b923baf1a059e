// The makers' signing on Linux: OpenSSL's libcrypto reads the key files
// (PEM_read_bio_PrivateKey: SEC 1 and PKCS #8 alike) and signs.
#include "core/signing.h"

#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include "core/openssl_keys.h"

namespace crypto {

using namespace crypto::openssl;

namespace {

// A key pair the signing may use: the point the caller states must be the
// scalar's (else it would sign what its own public key never verifies).
bool Pairs(EVP_PKEY* key)
{
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool pairs = check && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    return pairs;
}

} // namespace

struct P256PrivateKey::State {
    Pkey key;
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
    // Any private key libcrypto reads, of any curve or kind: told apart below.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    if (!key) {
        *why = KeyFileError::NoPrivateKey;
        return nullptr;
    }
    if (!IsP256(key.get())) {
        *why = KeyFileError::NotP256;
        return nullptr;
    }
    // The reader takes the point that the file states beside the scalar as it stands.
    const std::optional<P256PublicKey> point = PointOf(key.get());
    if (!point || !Pairs(key.get())) {
        *why = KeyFileError::PointNotTheKeys;
        return nullptr;
    }
    *why = KeyFileError::None;
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    return std::unique_ptr<P256PrivateKey>(new P256PrivateKey(std::move(state), *point));
}

std::unique_ptr<P256PrivateKey> P256PrivateKey::FromScalar(const std::array<uint8_t, 32>& scalar,
                                                           const P256PublicKey& point)
{
    BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    Pkey key = d ? P256KeyFromNumbers(point, d) : nullptr;
    BN_clear_free(d);
    if (!key || !Pairs(key.get()))
        return nullptr;
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    return std::unique_ptr<P256PrivateKey>(new P256PrivateKey(std::move(state), point));
}

std::optional<P256Signature> P256PrivateKey::Sign(const uint8_t* message, size_t count) const
{
    MdCtx ctx(EVP_MD_CTX_new());
    size_t derLength = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_State->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &derLength, message, count) != 1)
        return std::nullopt;
    std::vector<unsigned char> der(derLength);
    if (EVP_DigestSign(ctx.get(), der.data(), &derLength, message, count) != 1)
        return std::nullopt;
    const unsigned char* at = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derLength));
    if (!sig)
        return std::nullopt;
    P256Signature raw{};
    const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
                      BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!fits)
        return std::nullopt;
    NormaliseToLowS(raw);
    return raw;
}

} // namespace crypto
