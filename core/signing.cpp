#include "core/signing.h"

namespace crypto {

namespace {

// The order n of P-256's base point, and n / 2 (rounded down), big-endian.
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr uint8_t kHalfOrder[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                    0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

} // namespace

bool IsLowS(const P256Signature& signature)
{
    // Big-endian bytes compare as numbers do.
    const uint8_t* s = signature.data() + 32;
    for (size_t i = 0; i < 32; ++i) {
        if (s[i] != kHalfOrder[i])
            return s[i] < kHalfOrder[i];
    }
    return true;
}

void NormaliseToLowS(P256Signature& signature)
{
    if (IsLowS(signature))
        return;
    // s > n/2 (and s < n, as every signature's is): s = n - s.
    uint8_t* s = signature.data() + 32;
    int borrow = 0;
    for (size_t i = 32; i-- > 0;) {
        const int difference = kOrder[i] - s[i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        s[i] = static_cast<uint8_t>(difference + (borrow << 8));
    }
}

} // namespace crypto
