#include "logdb/mg_crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// zlib's CRC-32 over any length; zlib takes 32-bit lengths, so long ranges
// go in pieces.
uint32_t ZlibCrc32Update(uint32_t crc, const Bytef* bytes, size_t size) {
    uLong value = crc;
    while (size > 0) {
        const uInt piece = uInt(std::min<size_t>(size, UINT_MAX));
        value = crc32(value, bytes, piece);
        bytes += piece;
        size -= piece;
    }
    return uint32_t(value);
}

#if defined(__x86_64__)

// Ranges shorter than this go to zlib: folding needs four 16-byte lanes.
constexpr size_t kFoldMinimum = 64;

#define MG_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

MG_FOLD_TARGET inline __m128i Load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One 16-byte fold of `lane` over the next 128 bits `next`.
MG_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The same CRC folded with carry-less multiplication, 64 bytes a step in
// four lanes, then reduced to 32 bits (Barrett). `state` is the CRC
// register before the range (the complement of a finished CRC); `size` is
// at least kFoldMinimum and a multiple of 16. The constants are powers of
// x modulo the reflected polynomial 0xEDB88320: x^(512±32) for the 64-byte
// fold, x^(128±32) for the 16-byte fold, x^64 for the last 64 bits, and
// the polynomial with its Barrett quotient.
MG_FOLD_TARGET uint32_t FoldCrc32(uint32_t state, const uint8_t* bytes, size_t size) {
    alignas(16) static const uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t kFold64[2] = {0x0163cd6124, 0};
    alignas(16) static const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};
    __m128i x1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(int(state)));
    __m128i x2 = Load(bytes + 16);
    __m128i x3 = Load(bytes + 32);
    __m128i x4 = Load(bytes + 48);
    bytes += 64;
    size -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    for (; size >= 64; bytes += 64, size -= 64) {
        x1 = Fold(x1, k, Load(bytes));
        x2 = Fold(x2, k, Load(bytes + 16));
        x3 = Fold(x3, k, Load(bytes + 32));
        x4 = Fold(x4, k, Load(bytes + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    for (; size >= 16; bytes += 16, size -= 16) x1 = Fold(x1, k, Load(bytes));

    // 128 bits to 64, then to 32 by Barrett reduction.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

#undef MG_FOLD_TARGET

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

#endif

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
    auto* bytes = static_cast<const Bytef*>(data);
#if defined(__x86_64__)
    // Counters files are checked whole at every read: folding checks them
    // several times faster than zlib's tables, with the same value.
    if (size >= kFoldMinimum && CanFold()) {
        const size_t folded = size & ~size_t(15);
        crc = ~FoldCrc32(~crc, bytes, folded);
        bytes += folded;
        size -= folded;
    }
#endif
    return ZlibCrc32Update(crc, bytes, size);
}

uint32_t Crc32(const void* data, size_t size) {
    return Crc32Update(uint32_t(crc32(0L, Z_NULL, 0)), data, size);
}
