// CNG's keys and Crypt32's decoders as the product's seam (crypto_cng.cpp)
// and the makers' (signing_cng.cpp) both use them.
//
// Written for Windows as Microsoft ships it, which is stricter than Wine's
// CNG: buffers are given rather than left to the system, sizes are checked
// against what the calls report, and every status is read.
#pragma once

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/pem.h"

namespace crypto::cng {

// An algorithm provider, opened once for the process and kept (CNG's own
// advice: opening one is the expensive step). Null when the system has none.
inline BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm)
{
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
        return nullptr;
    return handle;
}

inline BCRYPT_ALG_HANDLE Sha256Provider()
{
    static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

inline BCRYPT_ALG_HANDLE EcdsaP256Provider()
{
    static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return provider;
}

struct KeyDestroy {
    void operator()(void* key) const { BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(key)); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

// A key from a BCRYPT_ECCKEY_BLOB header followed by X, Y (and d for a
// private key). The import is where Windows checks the key it is given (it
// does unless told not to, BCRYPT_NO_KEY_VALIDATION): null when the system
// does not take it. Wine 8 checks less: see VerifyP256 and signing_cng.cpp.
inline Key ImportEccKey(const wchar_t* blobType, ULONG magic, const uint8_t* x, const uint8_t* y, const uint8_t* d)
{
    BCRYPT_ALG_HANDLE provider = EcdsaP256Provider();
    if (!provider)
        return nullptr;
    std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + (d ? 96 : 64));
    BCRYPT_ECCKEY_BLOB header{magic, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, x, 32);
    std::memcpy(blob.data() + sizeof header + 32, y, 32);
    if (d)
        std::memcpy(blob.data() + sizeof header + 64, d, 32);
    BCRYPT_KEY_HANDLE key = nullptr;
    const NTSTATUS status =
        BCryptImportKeyPair(provider, nullptr, blobType, &key, blob.data(), static_cast<ULONG>(blob.size()), 0);
    SecureZeroMemory(blob.data(), blob.size());
    if (!BCRYPT_SUCCESS(status))
        return nullptr;
    return Key(key);
}

// The public key of an uncompressed point; null for anything else.
inline Key ImportPublicKey(const P256PublicKey& point)
{
    if (point[0] != 0x04)
        return nullptr;
    return ImportEccKey(BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, point.data() + 1, point.data() + 33,
                        nullptr);
}

// ---- PEM and DER ----

// The DER of a PEM block's base64, decoded by Crypt32; nullopt when it is not base64.
inline std::optional<std::vector<uint8_t>> DerOf(const PemBlock& block)
{
    const auto length = static_cast<DWORD>(block.base64.size());
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.base64.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
        size == 0)
        return std::nullopt;
    std::vector<uint8_t> der(size);
    if (!CryptStringToBinaryA(block.base64.data(), length, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr))
        return std::nullopt;
    der.resize(size);
    return der;
}

// A structure Crypt32 decoded into memory of its own (LocalFree).
template <class T>
struct Decoded {
    explicit Decoded(void* memory) : value(static_cast<T*>(memory)) {}
    ~Decoded()
    {
        if (value)
            LocalFree(value);
    }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
    T* value;
};

// What Crypt32's decoder of structType makes of der; empty when it fails,
// with the system's error in *error (ERROR_FILE_NOT_FOUND: the system has no
// decoder of that structure).
template <class T>
inline Decoded<T> Decode(LPCSTR structType, const uint8_t* der, size_t size, DWORD* error = nullptr)
{
    void* memory = nullptr;
    DWORD decodedSize = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, der, static_cast<DWORD>(size),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &memory, &decodedSize)) {
        if (error)
            *error = GetLastError();
        memory = nullptr;
    }
    return Decoded<T>(memory);
}

// An object identifier in DER ("1.2.840.10045.3.1.7"); empty when it is none.
inline std::string ObjectIdOf(const uint8_t* der, size_t size)
{
    const auto id = Decode<LPSTR>(X509_OBJECT_IDENTIFIER, der, size);
    return id && *id.value ? std::string(*id.value) : std::string();
}

// An EC key's algorithm on the curve P-256: the object identifiers of an EC
// public key and, as its parameters, of the named curve prime256v1.
inline bool IsP256Algorithm(const char* algorithm, const uint8_t* parameters, size_t parametersSize)
{
    return algorithm && std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0 &&
           ObjectIdOf(parameters, parametersSize) == szOID_ECC_CURVE_P256;
}

// An uncompressed point of 65 bytes from a bit string.
inline std::optional<P256PublicKey> PointOfBits(const CRYPT_BIT_BLOB& bits)
{
    P256PublicKey point{};
    if (bits.cbData != point.size() || bits.cUnusedBits != 0 || bits.pbData[0] != 0x04)
        return std::nullopt;
    std::memcpy(point.data(), bits.pbData, point.size());
    return point;
}

} // namespace crypto::cng
