// Signed packages for tests: the demo's test key and another maker's key,
// and the ways a signed package goes wrong, as one table that every front
// end's tests run through.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "package/package_signing.h"
#include "package/signature.h"
#include "tests/support/temp_package.h"
#include "tests/support/test_keys.h"

namespace testpkg {

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    const std::string text = ReadText(path);
    return {text.begin(), text.end()};
}

// The demo's test key (examples/) and another maker's (tests/data/keys/).
inline std::unique_ptr<crypto::P256PrivateKey> TestKey()
{
    return testkeys::FromPem(ReadText(std::string(VELTRA_TEST_DATA_DIR) + "/../../examples/test-maker-key.pem"));
}
inline std::unique_ptr<crypto::P256PrivateKey> OtherKey()
{
    return testkeys::FromPem(ReadText(std::string(VELTRA_TEST_DATA_DIR) + "/keys/other-maker-key.pem"));
}

// A third key, which no build knows.
inline std::unique_ptr<crypto::P256PrivateKey> ThirdKey()
{
    return testkeys::FromPem(ReadText(std::string(VELTRA_TEST_DATA_DIR) + "/keys/third-key.pem"));
}

// A policy that requires a signature by one of the keys given.
inline TrustPolicy RequiringPolicy(const std::vector<const crypto::P256PrivateKey*>& keys)
{
    TrustPolicy policy;
    for (const crypto::P256PrivateKey* key : keys)
        policy.keys.push_back({key->PublicKey(), ""});
    policy.signatureRequired = true;
    return policy;
}

// Signs the package at path in place; throws when it cannot.
inline void Sign(const std::string& path, const crypto::P256PrivateKey& key)
{
    const std::string why = SignPackage(path, path, key);
    if (!why.empty())
        throw std::runtime_error("cannot sign " + path + ": " + why);
}

// One way a package signed by the test key reaches a user. make writes it at
// path from the unsigned entries given; state is what the check finds with a
// policy that knows the test key only.
struct SignedCase {
    const char* name;
    void (*make)(const std::string& path, const std::vector<Entry>& entries);
    SignatureState state;
    DamageKind damage;
};

namespace detail {
inline void Rewrite(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void SignedBy(const std::string& path, const std::vector<Entry>& entries,
                     const std::vector<std::unique_ptr<crypto::P256PrivateKey> (*)()>& keys)
{
    Rewrite(path, Build(entries));
    for (auto key : keys)
        Sign(path, *key());
}
// Flips one bit of the byte at offset from the end (negative) or the start.
inline void Flip(const std::string& path, int64_t at)
{
    std::vector<uint8_t> bytes = ReadBytes(path);
    bytes[static_cast<size_t>(at < 0 ? static_cast<int64_t>(bytes.size()) + at : at)] ^= 0x01;
    Rewrite(path, bytes);
}
constexpr int64_t kSignatureEntry = FIRMWARE_ENTRY_HEADER_SIZE + SignatureBody::SIZE;
} // namespace detail

inline const std::vector<SignedCase>& SignedCases()
{
    using namespace detail;
    static const std::vector<SignedCase> cases = {
        {"untouched", [](const std::string& p, const std::vector<Entry>& e) { SignedBy(p, e, {TestKey}); },
         SignatureState::Trusted, DamageKind::None},
        {"unsigned", [](const std::string& p, const std::vector<Entry>& e) { Rewrite(p, Build(e)); },
         SignatureState::Unsigned, DamageKind::None},
        {"a_header_byte_changed",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             Flip(p, 4); // the first entry's Address
         },
         SignatureState::Damaged, DamageKind::DigestDiffers},
        {"an_image_byte_changed",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             Flip(p, FIRMWARE_ENTRY_HEADER_SIZE + 1);
         },
         SignatureState::Damaged, DamageKind::DigestDiffers},
        {"a_signature_byte_changed",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             Flip(p, -10); // inside s
         },
         SignatureState::Damaged, DamageKind::SignatureInvalid},
        {"cut_short",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             std::vector<uint8_t> bytes = ReadBytes(p);
             bytes.resize(bytes.size() - 20);
             Rewrite(p, bytes);
         },
         SignatureState::Damaged, DamageKind::EndAfterSignature},
        {"bytes_appended",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             std::vector<uint8_t> bytes = ReadBytes(p);
             bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
             Rewrite(p, bytes);
         },
         SignatureState::Damaged, DamageKind::EndAfterSignature},
        {"signed_by_another_key", [](const std::string& p, const std::vector<Entry>& e) { SignedBy(p, e, {OtherKey}); },
         SignatureState::UnknownSigner, DamageKind::None},
        {"two_signatures_one_trusted",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {OtherKey, TestKey});
         },
         SignatureState::Trusted, DamageKind::None},
        {"a_signature_entry_followed_by_another_entry",
         [](const std::string& p, const std::vector<Entry>& e) {
             SignedBy(p, e, {TestKey});
             std::vector<uint8_t> bytes = ReadBytes(p);
             const std::vector<uint8_t> more = Build({e.front()});
             bytes.insert(bytes.end(), more.begin(), more.end());
             Rewrite(p, bytes);
         },
         SignatureState::Damaged, DamageKind::EntryAfterSignature},
    };
    return cases;
}

inline void PrintTo(const SignedCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace testpkg
