// The cryptography seam against vectors that the openssl command made at
// build time (tests/data/make_crypto_vectors.sh): the same checks run on the
// platform's own implementation wherever the tests run (libcrypto natively,
// CNG under Wine, WebCrypto under node).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/pem.h"
#ifdef VELTRA_MAKER_SIGNING
#include "core/signing.h"
#include "tests/support/test_keys.h"
#endif

namespace {

#include "crypto_vectors.inc"

crypto::P256PublicKey Point(const uint8_t (&bytes)[65])
{
    crypto::P256PublicKey point{};
    std::copy(bytes, bytes + 65, point.begin());
    return point;
}

crypto::P256Signature SignatureFromHex(const std::string& hex)
{
    crypto::P256Signature signature{};
    for (size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return signature;
}

std::string Hex(const crypto::Sha256Digest& digest)
{
    return crypto::HexOf(digest.data(), digest.size());
}

TEST(Crypto, Sha256MatchesTheOracleWholeAndInPiecesOfAnySize)
{
    for (const CryptoVector& v : kVectors) {
        SCOPED_TRACE(v.message.size());
        EXPECT_EQ(Hex(crypto::Sha256Of(v.message.data(), v.message.size())), v.sha256);
        // Pieces of odd sizes, across any block boundary of the hash.
        for (const size_t piece : {size_t{1}, size_t{63}, size_t{65}, size_t{4097}}) {
            crypto::Sha256 hash;
            for (size_t at = 0; at < v.message.size(); at += piece)
                hash.Update(v.message.data() + at, std::min(piece, v.message.size() - at));
            EXPECT_EQ(Hex(hash.Final()), v.sha256) << "pieces of " << piece;
        }
    }
}

TEST(Crypto, TheOraclesSignaturesVerifyAndNothingElseDoes)
{
    const crypto::P256PublicKey key = Point(kVectorPoint);
    const crypto::P256PublicKey other = Point(kVectorOtherPoint);
    for (const CryptoVector& v : kVectors) {
        SCOPED_TRACE(v.message.size());
        const crypto::P256Signature signature = SignatureFromHex(v.signature);
        EXPECT_TRUE(crypto::VerifyP256(key, v.message.data(), v.message.size(), signature));
        EXPECT_FALSE(crypto::VerifyP256(other, v.message.data(), v.message.size(), signature)) << "another key";

        crypto::P256Signature flipped = signature;
        flipped[40] ^= 0x01;
        EXPECT_FALSE(crypto::VerifyP256(key, v.message.data(), v.message.size(), flipped)) << "s changed";
        std::vector<uint8_t> changed = v.message;
        changed.push_back(0);
        EXPECT_FALSE(crypto::VerifyP256(key, changed.data(), changed.size(), signature)) << "a byte more";
        if (!v.message.empty()) {
            changed = v.message;
            changed[0] ^= 0x80;
            EXPECT_FALSE(crypto::VerifyP256(key, changed.data(), changed.size(), signature)) << "a bit changed";
        }
    }
}

TEST(Crypto, KeysThatAreNoPointOfTheCurveVerifyNothing)
{
    const CryptoVector& v = kVectors.front();
    const crypto::P256Signature signature = SignatureFromHex(v.signature);
    crypto::P256PublicKey offCurve = Point(kVectorPoint);
    offCurve[64] ^= 0x01; // y no longer fits x
    crypto::P256PublicKey compressedTag = Point(kVectorPoint);
    compressedTag[0] = 0x02;
    const crypto::P256PublicKey zero{};
    for (const crypto::P256PublicKey& key : {offCurve, compressedTag, zero})
        EXPECT_FALSE(crypto::VerifyP256(key, v.message.data(), v.message.size(), signature));
    const crypto::P256Signature zeroSignature{};
    EXPECT_FALSE(crypto::VerifyP256(Point(kVectorPoint), v.message.data(), v.message.size(), zeroSignature));
}

TEST(Crypto, PemKeysReadAsTheOracleWroteThem)
{
    const std::optional<crypto::P256PublicKey> key = crypto::PublicKeyFromPem(kVectorPublicPem);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, Point(kVectorPoint));
    EXPECT_FALSE(crypto::PublicKeyFromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(crypto::PublicKeyFromPem(kVectorPrivatePem)) << "a private key is no public key file";
}

// The one reader of PEM blocks: each block's label, text and base64, and
// the text around and between the blocks passed over.
TEST(Pem, BlocksAreReadWithTheirLabelsAndTheTextBetweenThemIsPassedOver)
{
    const std::string text = "a comment\n"
                             "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
                             "-----BEGIN EC PRIVATE KEY-----\nAAAA\nBBBB\n-----END EC PRIVATE KEY-----\ntrailing\n";
    const std::optional<std::vector<PemBlock>> blocks = ReadPemBlocks(text);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].label, "EC PARAMETERS");
    EXPECT_EQ((*blocks)[1].label, "EC PRIVATE KEY");
    EXPECT_EQ((*blocks)[1].base64, "\nAAAA\nBBBB\n");
    EXPECT_EQ((*blocks)[1].text, "-----BEGIN EC PRIVATE KEY-----\nAAAA\nBBBB\n-----END EC PRIVATE KEY-----");
    ASSERT_TRUE(FirstPemBlock(text, "EC PRIVATE KEY"));
    EXPECT_EQ(FirstPemBlock(text, "EC PRIVATE KEY")->base64, "\nAAAA\nBBBB\n");
    EXPECT_FALSE(FirstPemBlock(text, "PUBLIC KEY"));
    // Text that is not whole blocks: an END line of another label, a BEGIN line cut short.
    EXPECT_FALSE(ReadPemBlocks("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(ReadPemBlocks("-----BEGIN PUBLIC KEY"));
    EXPECT_FALSE(FirstPemBlock("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "PUBLIC KEY"));
    ASSERT_TRUE(ReadPemBlocks("no blocks at all"));
    EXPECT_TRUE(ReadPemBlocks("no blocks at all")->empty());
}

// ---- the makers' signing (core/signing.h); the page signs nothing ----
#ifdef VELTRA_MAKER_SIGNING

// s above n/2 becomes n - s; s at or below it stays (n: the order of P-256).
TEST(Crypto, TheLowFormOfASignatureHasSAtMostHalfTheOrder)
{
    const std::string r(64, '7');
    const struct {
        const char* name;
        const char* s;
        const char* low;
    } cases[] = {
        {"1", "0000000000000000000000000000000000000000000000000000000000000001",
         "0000000000000000000000000000000000000000000000000000000000000001"},
        {"n/2", "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8",
         "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8"},
        {"n/2 + 1", "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9",
         "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8"},
        {"n - 1", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
         "0000000000000000000000000000000000000000000000000000000000000001"},
        {"2^255 (a borrow at every byte)", "8000000000000000000000000000000000000000000000000000000000000000",
         "7fffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
        {"n - 0x1ff", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632352",
         "00000000000000000000000000000000000000000000000000000000000001ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crypto::P256Signature signature = SignatureFromHex(r + c.s);
        const bool wasLow = std::string(c.s) == c.low;
        EXPECT_EQ(crypto::IsLowS(signature), wasLow);
        crypto::NormaliseToLowS(signature);
        EXPECT_EQ(signature, SignatureFromHex(r + c.low));
    }
}

// The vector key: from its file, or from its numbers where the system cannot
// read key files (Wine).
std::unique_ptr<crypto::P256PrivateKey> VectorKey()
{
    crypto::KeyFileError why = crypto::KeyFileError::None;
    std::unique_ptr<crypto::P256PrivateKey> key = crypto::P256PrivateKey::FromPem(kVectorPrivatePem, &why);
    if (!key && why == crypto::KeyFileError::SystemCannotRead)
        key = crypto::P256PrivateKey::FromScalar(kVectorScalar, Point(kVectorPoint));
    return key;
}

// Half of the signatures the platform makes have a high s: out of 64, every
// one is written low, and verifies.
TEST(Crypto, EverySignatureIsWrittenWithTheLowS)
{
    const std::unique_ptr<crypto::P256PrivateKey> key = VectorKey();
    ASSERT_NE(key, nullptr);
    for (uint8_t i = 0; i < 64; ++i) {
        const uint8_t message[] = {'m', i};
        const std::optional<crypto::P256Signature> signature = key->Sign(message, sizeof message);
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(crypto::IsLowS(*signature)) << "signature " << int(i);
        EXPECT_TRUE(crypto::VerifyP256(key->PublicKey(), message, sizeof message, *signature)) << int(i);
    }
}

// Key files are read by the system's own decoders. Wine's Crypt32 has none
// of EC private keys (Windows has): there a key file is not read, and says so.
TEST(Crypto, PrivateKeysInBothPemFormsSignWhatTheirPublicKeyVerifies)
{
    const bool systemReadsKeyFiles = !testkeys::UnderWine();
    for (const char* pem : {kVectorPrivatePem, kVectorPrivatePkcs8Pem}) {
        crypto::KeyFileError why = crypto::KeyFileError::None;
        const std::unique_ptr<crypto::P256PrivateKey> key = crypto::P256PrivateKey::FromPem(pem, &why);
        if (!systemReadsKeyFiles) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(why, crypto::KeyFileError::SystemCannotRead);
            continue;
        }
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(why, crypto::KeyFileError::None);
        EXPECT_EQ(key->PublicKey(), Point(kVectorPoint));
        const uint8_t message[] = {1, 2, 3, 4, 5};
        const std::optional<crypto::P256Signature> signature = key->Sign(message, sizeof message);
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(crypto::VerifyP256(key->PublicKey(), message, sizeof message, *signature));
        EXPECT_FALSE(crypto::VerifyP256(Point(kVectorOtherPoint), message, sizeof message, *signature));
    }
    crypto::KeyFileError why = crypto::KeyFileError::None;
    EXPECT_EQ(crypto::P256PrivateKey::FromPem(kVectorPublicPem, &why), nullptr);
    EXPECT_EQ(why, crypto::KeyFileError::NoPrivateKey) << "a public key is no private key file";
    // It would sign what its own public key never verifies.
    EXPECT_EQ(crypto::P256PrivateKey::FromPem(kVectorMismatchedPrivatePem, &why), nullptr)
        << "a key file whose point is another key's";
    EXPECT_EQ(why,
              systemReadsKeyFiles ? crypto::KeyFileError::PointNotTheKeys : crypto::KeyFileError::SystemCannotRead);
}

// A key given as its numbers, on every system that signs: the point must be the scalar's.
TEST(Crypto, AKeyGivenAsItsNumbersSignsWhatItsPointVerifies)
{
    const std::unique_ptr<crypto::P256PrivateKey> key =
        crypto::P256PrivateKey::FromScalar(kVectorScalar, Point(kVectorPoint));
    ASSERT_NE(key, nullptr);
    const uint8_t message[] = {'n', 'u', 'm'};
    const std::optional<crypto::P256Signature> signature = key->Sign(message, sizeof message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(crypto::VerifyP256(Point(kVectorPoint), message, sizeof message, *signature));
    EXPECT_EQ(crypto::P256PrivateKey::FromScalar(kVectorScalar, Point(kVectorOtherPoint)), nullptr);
}
#endif

} // namespace
