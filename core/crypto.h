// The platform's own cryptography, behind one seam: SHA-256 and ECDSA on the
// curve P-256 with SHA-256. Linux takes OpenSSL's libcrypto
// (crypto_openssl.cpp), Windows CNG (crypto_cng.cpp), the page WebCrypto
// (crypto_webcrypto.cpp, awaited through ASYNCIFY). Nothing here is computed
// by code of our own: what decides whether a package is trusted must not
// depend on a hand-written hash or curve.
//
// This is the product's seam: it hashes and verifies, and reads public keys.
// Private keys and signing belong to the makers' commands, behind a seam of
// their own (core/signing.h) that the page does not have.
//
// Keys and signatures travel in the raw forms that all three take:
// a public key as its uncompressed point (0x04, X, Y), a signature as r then
// s (32 bytes each, big-endian).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using P256PublicKey = std::array<uint8_t, 65>;
using P256Signature = std::array<uint8_t, 64>;

// A SHA-256 over bytes given piece by piece. Where the platform has no
// streaming hash (the page: WebCrypto digests a whole buffer), the pieces are
// kept until Final.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const uint8_t* bytes, size_t count);
    // The digest of everything given since construction; the object is then
    // spent (a further Update or Final is a fault of the caller).
    Sha256Digest Final();

    struct State;

private:
    std::unique_ptr<State> m_State;
};

Sha256Digest Sha256Of(const uint8_t* bytes, size_t count);

// True when signature is a valid ECDSA P-256 / SHA-256 signature of message
// by key. A key that is not a point of the curve verifies nothing.
bool VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t count, const P256Signature& signature);

// A public key from PEM text as openssl writes it: "PUBLIC KEY"
// (SubjectPublicKeyInfo) of a P-256 key, read by the platform's own decoder;
// nullopt for anything else. (Private keys are the makers' alone:
// core/signing.h.)
std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem);

// A key's id: the SHA-256 of its uncompressed point.
inline Sha256Digest KeyId(const P256PublicKey& key)
{
    return Sha256Of(key.data(), key.size());
}

// Lower-case hexadecimal of bytes.
std::string HexOf(const uint8_t* bytes, size_t count);

} // namespace crypto
