// The cryptography seam on Windows: CNG (bcrypt) for the hash, the
// signatures and the keys, Crypt32 for the DER inside PEM key files.
//
// Written for Windows as Microsoft ships it, which is stricter than Wine's
// CNG: buffers for hash objects are given rather than left to the system,
// sizes are checked against what the calls report, and every status is read.
// Where Wine does less than Windows, a way that both take is chosen (the
// private key files), or Windows' own check stands alone (whether a public
// key's point lies on the curve: see VerifyP256).
#include "core/crypto.h"

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace crypto {

namespace {

// An algorithm provider, opened once for the process and kept (CNG's own
// advice: opening one is the expensive step). Null when the system has none.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm)
{
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
        return nullptr;
    return handle;
}

BCRYPT_ALG_HANDLE Sha256Provider()
{
    static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

BCRYPT_ALG_HANDLE EcdsaP256Provider()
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
// does not take it. Wine 8 checks less: see VerifyP256 and FromPem.
Key ImportEccKey(const wchar_t* blobType, ULONG magic, const uint8_t* x, const uint8_t* y, const uint8_t* d)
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
    const NTSTATUS status = BCryptImportKeyPair(provider, nullptr, blobType, &key, blob.data(),
                                                static_cast<ULONG>(blob.size()), 0);
    SecureZeroMemory(blob.data(), blob.size());
    if (!BCRYPT_SUCCESS(status))
        return nullptr;
    return Key(key);
}

// The public key of an uncompressed point; null for anything else.
Key ImportPublicKey(const P256PublicKey& point)
{
    if (point[0] != 0x04)
        return nullptr;
    return ImportEccKey(BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, point.data() + 1, point.data() + 33,
                        nullptr);
}

// ---- PEM and DER ----

// The DER of the first block labelled label ("PUBLIC KEY", ...) in PEM
// text; blocks of other labels before it are passed over, as openssl does
// (a key file of "openssl ecparam -genkey" starts with "EC PARAMETERS").
std::optional<std::vector<uint8_t>> DerOfPemBlock(const std::string& pem, std::string_view label)
{
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t at = pem.find(begin);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t bodyStart = at + begin.size();
    const size_t bodyEnd = pem.find(end, bodyStart);
    if (bodyEnd == std::string::npos)
        return std::nullopt;
    const char* body = pem.data() + bodyStart;
    const auto bodyLength = static_cast<DWORD>(bodyEnd - bodyStart);
    DWORD size = 0;
    if (!CryptStringToBinaryA(body, bodyLength, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) || size == 0)
        return std::nullopt;
    std::vector<uint8_t> der(size);
    if (!CryptStringToBinaryA(body, bodyLength, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr))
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

template <class T>
Decoded<T> Decode(LPCSTR structType, const uint8_t* der, size_t size)
{
    void* memory = nullptr;
    DWORD decodedSize = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, der, static_cast<DWORD>(size),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &memory, &decodedSize))
        memory = nullptr;
    return Decoded<T>(memory);
}

// An object identifier in DER ("1.2.840.10045.3.1.7"); empty when it is none.
std::string ObjectIdOf(const uint8_t* der, size_t size)
{
    const auto id = Decode<LPSTR>(X509_OBJECT_IDENTIFIER, der, size);
    return id && *id.value ? std::string(*id.value) : std::string();
}

// An EC key's algorithm on the curve P-256: the object identifiers of an EC
// public key and, as its parameters, of the named curve prime256v1.
bool IsP256Algorithm(const char* algorithm, const uint8_t* parameters, size_t parametersSize)
{
    return algorithm && std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0 &&
           ObjectIdOf(parameters, parametersSize) == szOID_ECC_CURVE_P256;
}

// An uncompressed point of 65 bytes from a bit string.
std::optional<P256PublicKey> PointOfBits(const CRYPT_BIT_BLOB& bits)
{
    P256PublicKey point{};
    if (bits.cbData != point.size() || bits.cUnusedBits != 0 || bits.pbData[0] != 0x04)
        return std::nullopt;
    std::memcpy(point.data(), bits.pbData, point.size());
    return point;
}

// The elements of a DER SEQUENCE, each as its own DER.
std::optional<std::vector<std::vector<uint8_t>>> ElementsOf(const uint8_t* der, size_t size)
{
    const auto sequence = Decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, der, size);
    if (!sequence)
        return std::nullopt;
    std::vector<std::vector<uint8_t>> elements;
    for (DWORD i = 0; i < sequence->cValue; ++i) {
        const CRYPT_DER_BLOB& element = sequence->rgValue[i];
        elements.emplace_back(element.pbData, element.pbData + element.cbData);
    }
    return elements;
}

// What an explicit context tag ([0], [1], ...) wraps: such a tag holds its
// content as a SEQUENCE of one holds its element, so the element is read as
// that.
std::optional<std::vector<uint8_t>> ExplicitlyTagged(std::vector<uint8_t> der)
{
    der[0] = 0x30; // SEQUENCE
    std::optional<std::vector<std::vector<uint8_t>>> inner = ElementsOf(der.data(), der.size());
    if (!inner || inner->size() != 1)
        return std::nullopt;
    return std::move(inner->front());
}

bool IsInteger(const std::vector<uint8_t>& der, int expected)
{
    const auto value = Decode<int>(X509_INTEGER, der.data(), der.size());
    return value && *value.value == expected;
}

std::optional<std::vector<uint8_t>> OctetsOf(const std::vector<uint8_t>& der)
{
    const auto octets = Decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, der.data(), der.size());
    if (!octets)
        return std::nullopt;
    return std::vector<uint8_t>(octets->pbData, octets->pbData + octets->cbData);
}

// An EC private key as openssl writes it:
//   ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
//                               parameters [0] OBJECT IDENTIFIER OPTIONAL,
//                               publicKey [1] BIT STRING OPTIONAL }
// Read with Crypt32's general decoders: Wine's Crypt32 has no decoder of the
// whole (X509_ECC_PRIVATE_KEY, PKCS_PRIVATE_KEY_INFO), Windows has both, and
// one way on both is the way the tests see.
struct EcPrivateKey {
    std::vector<uint8_t> scalar;
    std::string curve; // empty when the key does not name it
    std::optional<P256PublicKey> point;
    ~EcPrivateKey() { SecureZeroMemory(scalar.data(), scalar.size()); }
};

std::optional<EcPrivateKey> ReadEcPrivateKey(const std::vector<uint8_t>& der)
{
    const std::optional<std::vector<std::vector<uint8_t>>> elements = ElementsOf(der.data(), der.size());
    if (!elements || elements->size() < 2 || !IsInteger((*elements)[0], 1))
        return std::nullopt;
    std::optional<std::vector<uint8_t>> scalar = OctetsOf((*elements)[1]);
    if (!scalar)
        return std::nullopt;
    EcPrivateKey key;
    key.scalar = std::move(*scalar);
    for (size_t i = 2; i < elements->size(); ++i) {
        const std::vector<uint8_t>& element = (*elements)[i];
        const std::optional<std::vector<uint8_t>> inner = ExplicitlyTagged(element);
        if (!inner)
            return std::nullopt;
        if (element[0] == 0xA0) {
            key.curve = ObjectIdOf(inner->data(), inner->size());
        } else if (element[0] == 0xA1) {
            const auto bits = Decode<CRYPT_BIT_BLOB>(X509_BITS, inner->data(), inner->size());
            if (!bits)
                return std::nullopt;
            key.point = PointOfBits(*bits.value);
        }
    }
    return key;
}

// The ECPrivateKey inside a PKCS #8 PrivateKeyInfo of a P-256 key:
//   SEQUENCE { version INTEGER (0), AlgorithmIdentifier, privateKey OCTET STRING, ... }
std::optional<std::vector<uint8_t>> EcKeyOfPkcs8(const std::vector<uint8_t>& der)
{
    const std::optional<std::vector<std::vector<uint8_t>>> elements = ElementsOf(der.data(), der.size());
    if (!elements || elements->size() < 3 || !IsInteger((*elements)[0], 0))
        return std::nullopt;
    const std::vector<uint8_t>& algorithmDer = (*elements)[1];
    const std::optional<std::vector<std::vector<uint8_t>>> algorithm = ElementsOf(algorithmDer.data(), algorithmDer.size());
    if (!algorithm || algorithm->size() != 2)
        return std::nullopt;
    const std::string algorithmId = ObjectIdOf((*algorithm)[0].data(), (*algorithm)[0].size());
    if (!IsP256Algorithm(algorithmId.c_str(), (*algorithm)[1].data(), (*algorithm)[1].size()))
        return std::nullopt;
    return OctetsOf((*elements)[2]);
}

} // namespace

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
    if (!BCRYPT_SUCCESS(
            BCryptCreateHash(provider, &state.hash, state.object.data(), objectLength, nullptr, 0, 0))) {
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
    return BCRYPT_SUCCESS(BCryptVerifySignature(static_cast<BCRYPT_KEY_HANDLE>(publicKey.get()), nullptr,
                                                digest.data(), digest.size(), const_cast<PUCHAR>(signature.data()),
                                                signature.size(), 0));
}

std::optional<P256PublicKey> PublicKeyFromPem(const std::string& pem)
{
    const std::optional<std::vector<uint8_t>> der = DerOfPemBlock(pem, "PUBLIC KEY");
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

// ---- private keys (makers only) ----

struct P256PrivateKey::State {
    Key key;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state, const P256PublicKey& publicKey)
    : m_State(std::move(state)), m_PublicKey(publicKey)
{
}

P256PrivateKey::~P256PrivateKey() = default;

std::unique_ptr<P256PrivateKey> P256PrivateKey::FromPem(const std::string& pem)
{
    // "EC PRIVATE KEY" holds the ECPrivateKey itself; "PRIVATE KEY" (PKCS #8)
    // wraps it, naming the curve in its algorithm rather than inside.
    std::optional<std::vector<uint8_t>> ecKey = DerOfPemBlock(pem, "EC PRIVATE KEY");
    bool curveNamedOutside = false;
    if (!ecKey) {
        std::optional<std::vector<uint8_t>> der = DerOfPemBlock(pem, "PRIVATE KEY");
        if (!der)
            return nullptr;
        ecKey = EcKeyOfPkcs8(*der);
        SecureZeroMemory(der->data(), der->size());
        if (!ecKey)
            return nullptr;
        curveNamedOutside = true;
    }
    const std::optional<EcPrivateKey> info = ReadEcPrivateKey(*ecKey);
    SecureZeroMemory(ecKey->data(), ecKey->size());
    if (!info)
        return nullptr;
    // The curve: named here, or (PKCS #8) outside; when both, the same.
    if (info->curve.empty() ? !curveNamedOutside : info->curve != szOID_ECC_CURVE_P256)
        return nullptr;
    // The point is needed beside the scalar (CNG imports both); openssl
    // writes it into every key file. Computing it here would be curve code
    // of our own.
    if (!info->point || info->scalar.empty() || info->scalar.size() > 32)
        return nullptr;
    const P256PublicKey& point = *info->point;
    uint8_t scalar[32] = {};
    std::memcpy(scalar + 32 - info->scalar.size(), info->scalar.data(), info->scalar.size());
    Key key = ImportEccKey(BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, point.data() + 1,
                           point.data() + 33, scalar);
    SecureZeroMemory(scalar, sizeof scalar);
    if (!key)
        return nullptr;
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    std::unique_ptr<P256PrivateKey> made(new P256PrivateKey(std::move(state), point));
    // A file whose point is not its scalar's would sign what its public key
    // never verifies. Windows checks the pair at the import; Wine does not:
    // one signature, verified with the point, checks it on both.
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
