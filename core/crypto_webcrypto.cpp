// The cryptography seam in the browser: WebCrypto (crypto.subtle), through
// the JavaScript library core/crypto_library.js. WebCrypto answers with
// promises; each call here waits for its answer (the page suspends through
// ASYNCIFY, a worker of the threaded unit suite sleeps until the runtime's
// main thread has it), so the callers look synchronous as on the desktop.
#include "core/crypto.h"

#include <vector>

#include "core/pem.h"

extern "C" {
// 1 with the digest written to out, 0 when WebCrypto failed.
int VeltraSha256(const uint8_t* data, size_t count, uint8_t* out);
// 1 when the signature verifies.
int VeltraVerifyP256(const uint8_t* point, const uint8_t* message, size_t count, const uint8_t* signature);
// 1 with the point written to out when base64 is the SubjectPublicKeyInfo of a P-256 key.
int VeltraSpkiPoint(const char* base64, uint8_t* out);
}

namespace crypto {

// WebCrypto has no streaming digest (digest() takes one whole buffer): the
// pieces are kept here until Final, so a hash over a package holds the whole
// package in memory once more (the page holds it in memory already: it is a
// file the user picked or the page fetched).
struct Sha256::State {
    std::vector<uint8_t> bytes;
};

Sha256::Sha256() : m_State(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t count)
{
    m_State->bytes.insert(m_State->bytes.end(), bytes, bytes + count);
}

Sha256Digest Sha256::Final()
{
    const Sha256Digest digest = Sha256Of(m_State->bytes.data(), m_State->bytes.size());
    m_State->bytes.clear();
    m_State->bytes.shrink_to_fit();
    return digest;
}

Sha256Digest Sha256Of(const uint8_t* bytes, size_t count)
{
    // Where WebCrypto fails, the digest stays all zeros: a digest nothing
    // was signed over, so no signature's covered digest matches it.
    Sha256Digest digest{};
    static const uint8_t kNothing = 0;
    if (VeltraSha256(count ? bytes : &kNothing, count, digest.data()) != 1)
        return Sha256Digest{};
    return digest;
}

bool VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t count, const P256Signature& signature)
{
    static const uint8_t kNothing = 0;
    return VeltraVerifyP256(key.data(), count ? message : &kNothing, count, signature.data()) == 1;
}

std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem)
{
    const std::optional<PemBlock> block = FirstPemBlock(pem, "PUBLIC KEY");
    P256PublicKey point{};
    if (!block || VeltraSpkiPoint(block->base64.c_str(), point.data()) != 1)
        return std::nullopt;
    return point;
}

} // namespace crypto
