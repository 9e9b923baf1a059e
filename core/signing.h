// The makers' signing (package sign), behind a seam of its own: private keys
// and ECDSA P-256 / SHA-256 signatures. The product never holds a private key
// (it only hashes and verifies: core/crypto.h), and the page has no signing
// at all. Linux takes OpenSSL's libcrypto (signing_openssl.cpp), Windows CNG
// with Crypt32's decoders of key files (signing_cng.cpp). Nothing here reads
// DER or computes on the curve itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto.h"

namespace crypto {

// Why a key file was not taken.
enum class KeyFileError {
    None,
    NoPrivateKey,    // no "EC PRIVATE KEY" or "PRIVATE KEY" block this system can read
    NotP256,         // a key of another curve or kind
    PointNotTheKeys, // the point the file states beside the scalar is another key's
    SystemCannotRead // this system has no decoder of EC private key files (Wine's Crypt32)
};

class P256PrivateKey {
public:
    ~P256PrivateKey();
    P256PrivateKey(const P256PrivateKey&) = delete;
    P256PrivateKey& operator=(const P256PrivateKey&) = delete;

    // A key file as openssl writes it: "EC PRIVATE KEY" (openssl ecparam
    // -genkey) or "PRIVATE KEY" (PKCS #8), read by the platform's own
    // decoders; only P-256 keys whose point is their scalar's are taken.
    // nullptr, with why, when the key is not taken.
    static std::unique_ptr<P256PrivateKey> FromPem(const std::string& pem, KeyFileError* why = nullptr);
    // A key given as its numbers: the scalar (32 bytes, big-endian) and its
    // uncompressed point; nullptr when the platform does not take them or the
    // point is not the scalar's.
    static std::unique_ptr<P256PrivateKey> FromScalar(const std::array<uint8_t, 32>& scalar,
                                                      const P256PublicKey& point);

    const P256PublicKey& PublicKey() const { return m_PublicKey; }
    // ECDSA P-256 / SHA-256 signature of message, with the low s; nullopt
    // when the platform fails.
    std::optional<P256Signature> Sign(const uint8_t* message, size_t count) const;

    struct State;

private:
    P256PrivateKey(std::unique_ptr<State> state, const P256PublicKey& publicKey);
    std::unique_ptr<State> m_State;
    P256PublicKey m_PublicKey{};
};

// ECDSA signature (r, s) and (r, n - s) both verify. The makers' signing
// writes the one with s <= n/2 (n: the order of P-256), so that each
// signature has one form and nobody can make a second valid byte string of
// it. A plain 256-bit compare and subtract, on the signature's own bytes.
bool IsLowS(const P256Signature& signature);
void NormaliseToLowS(P256Signature& signature);

} // namespace crypto
