// The PackBits row stage with AVX2: the same bytes as the plain stage, its
// 128-byte copies and fills made of four 32-byte moves. Chosen at run time
// on CPUs that have AVX2.
#include "strips/codecs.h"
#include "strips/packbits_row.h"

#if defined(__x86_64__) && !defined(TJ_SCALAR)

#include <immintrin.h>

namespace tj {

namespace {

struct Avx2Moves {
    __attribute__((target("avx2"))) static void Copy128(uint8_t* to, const uint8_t* from) {
        const auto* s = reinterpret_cast<const __m256i*>(from);
        auto* d = reinterpret_cast<__m256i*>(to);
        const __m256i a = _mm256_loadu_si256(s), b = _mm256_loadu_si256(s + 1);
        const __m256i c = _mm256_loadu_si256(s + 2), e = _mm256_loadu_si256(s + 3);
        _mm256_storeu_si256(d, a);
        _mm256_storeu_si256(d + 1, b);
        _mm256_storeu_si256(d + 2, c);
        _mm256_storeu_si256(d + 3, e);
    }
    __attribute__((target("avx2"))) static void Fill128(uint8_t* to, uint8_t value) {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
        auto* d = reinterpret_cast<__m256i*>(to);
        for (int i = 0; i < 4; ++i) _mm256_storeu_si256(d + i, v);
    }
};

} // namespace

__attribute__((target("avx2"))) bool PackBitsRowAvx2(const uint8_t* in, uint32_t left, uint8_t* out,
                                                     uint32_t rowBytes, uint32_t* used,
                                                     uint32_t* held) {
    return DecodePackBitsRow<Avx2Moves>(in, left, out, rowBytes, used, held);
}

} // namespace tj

#endif
