// The tests' private keys, read as a maker's are (P256PrivateKey::FromPem).
// Where the system cannot read key files at all (Wine's Crypt32 has no
// decoder of EC private keys; Windows has), a test key is taken from its
// numbers instead, which the openssl command wrote at build time
// (tests/data/make_key_numbers.sh): the tests still sign with the platform's
// own code there; only the key file's decoding is left to the oracle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/pem.h"
#include "core/signing.h"

namespace testkeys {

struct KeyNumbers {
    const char* base64; // the key file's "EC PRIVATE KEY" block, without white space
    std::array<uint8_t, 32> scalar;
    crypto::P256PublicKey point;
};

#include "test_key_numbers.inc"

// True under Wine, whose system lacks what Windows has (the decoders of EC
// private key files among it).
inline bool UnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

inline std::string WithoutSpace(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t')
            out += c;
    }
    return out;
}

// The key of a test key file's text: as the system reads it, or from its
// numbers where the system cannot read key files.
inline std::unique_ptr<crypto::P256PrivateKey> FromPem(const std::string& pem)
{
    crypto::KeyFileError why = crypto::KeyFileError::None;
    std::unique_ptr<crypto::P256PrivateKey> key = crypto::P256PrivateKey::FromPem(pem, &why);
    if (key || why != crypto::KeyFileError::SystemCannotRead)
        return key;
    const std::optional<PemBlock> block = FirstPemBlock(pem, "EC PRIVATE KEY");
    for (const KeyNumbers& known : kKeyNumbers) {
        if (block && WithoutSpace(block->base64) == known.base64)
            return crypto::P256PrivateKey::FromScalar(known.scalar, known.point);
    }
    return nullptr;
}

} // namespace testkeys
