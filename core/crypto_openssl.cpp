// The cryptography seam on Linux: OpenSSL's libcrypto (3.x, EVP interfaces).
#include "core/crypto.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include "core/openssl_keys.h"

namespace crypto {

using namespace crypto::openssl;

struct Sha256::State {
    MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_State(std::make_unique<State>())
{
    EVP_DigestInit_ex(m_State->ctx.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t count)
{
    if (count > 0)
        EVP_DigestUpdate(m_State->ctx.get(), bytes, count);
}

Sha256Digest Sha256::Final()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_State->ctx.get(), digest.data(), &length);
    return digest;
}

Sha256Digest Sha256Of(const uint8_t* bytes, size_t count)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes, count, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

bool VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t count, const P256Signature& signature)
{
    Pkey publicKey = PublicKeyFromPoint(key);
    if (!publicKey)
        return false;
    // OpenSSL takes the signature DER-encoded: r and s as they stand.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 hands r and s to sig only when it succeeds, so on this path all three are
    // freed separately. The free calls accept null, whichever allocation failed.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, to be released with OPENSSL_free.
    // Freeing sig next also frees r and s, which it now owns.
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLength <= 0)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes message itself. It returns 0 for a mismatch and may return a
    // negative value for other errors, so only exactly 1 counts as valid.
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLength), message, count) == 1;
    OPENSSL_free(der);
    return valid;
}

std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem)
{
    // The BIO reads pem's memory in place, without a copy; the parsed key does not depend on it
    // and outlives BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    // PEM_read_bio_PUBKEY also accepts other key types and curves, so the curve is checked before
    // the point is taken.
    return key && IsP256(key.get()) ? PointOf(key.get()) : std::nullopt;
}

} // namespace crypto
