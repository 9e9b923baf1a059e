// The cryptography seam on Linux: OpenSSL's libcrypto (3.x, EVP interfaces).
#include "core/crypto.h"

#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A P-256 public key from its uncompressed point; null when it is not one.
Pkey PublicKeyFromPoint(const P256PublicKey& point)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    if (!build)
        return nullptr;
    OSSL_PARAM* params = nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
        params = OSSL_PARAM_BLD_to_param(build);
    OSSL_PARAM_BLD_free(build);
    if (!params)
        return nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    Pkey owned(key);
    if (!owned)
        return nullptr;
    // fromdata takes the bytes as they are: whether they are a point of the
    // curve is a separate check.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr);
    const bool onCurve = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    return onCurve ? std::move(owned) : nullptr;
}

bool IsP256(EVP_PKEY* key)
{
    char group[64] = {};
    size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
           (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0);
}

std::optional<P256PublicKey> PointOf(EVP_PKEY* key)
{
    P256PublicKey point{};
    size_t length = 0;
    // The point as the key holds it: uncompressed unless the key says otherwise.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1 ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != point.size() || point[0] != 0x04)
        return std::nullopt;
    return point;
}

Pkey ReadPem(const std::string& pem, bool privateKey)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return nullptr;
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Pkey owned(key);
    return owned && IsP256(owned.get()) ? std::move(owned) : nullptr;
}

} // namespace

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
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLength <= 0)
        return false;
    MdCtx ctx(EVP_MD_CTX_new());
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLength), message, count) == 1;
    OPENSSL_free(der);
    return valid;
}

std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem)
{
    Pkey key = ReadPem(pem, false);
    return key ? PointOf(key.get()) : std::nullopt;
}

struct P256PrivateKey::State {
    Pkey key;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state, const P256PublicKey& publicKey)
    : m_State(std::move(state)), m_PublicKey(publicKey)
{
}

P256PrivateKey::~P256PrivateKey() = default;

std::unique_ptr<P256PrivateKey> P256PrivateKey::FromPem(const std::string& pem)
{
    Pkey key = ReadPem(pem, true);
    if (!key)
        return nullptr;
    // The reader takes the point that the file states beside the scalar as it
    // stands: a file whose point is not its scalar's would sign what its own
    // public key never verifies.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    const bool pairs = check && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!pairs)
        return nullptr;
    const std::optional<P256PublicKey> point = PointOf(key.get());
    if (!point)
        return nullptr;
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    return std::unique_ptr<P256PrivateKey>(new P256PrivateKey(std::move(state), *point));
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
