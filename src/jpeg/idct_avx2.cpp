// The inverse DCT and sample store of a row of blocks with AVX2, two blocks
// at a time: the same bytes as IdctRowsScalar. Every step of the transform
// (idct_kernel.h) works within 128-bit lanes, so the steps that SSE2 runs on
// one block (idct_sse2.cpp) run here on 256-bit registers and transform a
// block in the low lane and another in the high lane, with the same wrapping
// 32-bit arithmetic. Chosen at run time on processors that have AVX2.
#include "jpeg/decoder.h"
#include "jpeg/idct_constants.h"

#if defined(__SSE2__)

#include <immintrin.h>

// What follows is compiled for AVX2, the shared steps of the transform
// included here among it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "jpeg/idct_kernel.h"

namespace tj {

namespace {

// The AVX2 operations of the transform's steps (idct_kernel.h).
struct Avx2Ops {
    using V = __m256i;
    static V Splat8(char v) { return _mm256_set1_epi8(v); }
    static V Splat32(int32_t v) { return _mm256_set1_epi32(v); }
    static V UnpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
    static V UnpackHi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
    static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V MulAddPairs(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V Sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V ShiftLeft32(V v, int n) { return _mm256_slli_epi32(v, n); }
    static V ShiftRightArith32(V v, int n) { return _mm256_srai_epi32(v, n); }
    static V PackSigned32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V PackSigned16(V a, V b) { return _mm256_packs_epi16(a, b); }
};

// Two consecutive rows of one block: the low 8 bytes to `first`, the high 8 to `second`.
[[gnu::always_inline]] inline void StoreRowPair(uint8_t* first, uint8_t* second, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first), v);
    // movhps, whose builtin carries no alignment requirement.
    _mm_storeh_pi(reinterpret_cast<__m64*>(second), _mm_castsi128_ps(v));
}

// Rows y and y + 1 of two side-by-side blocks from v (quads: rows y and y + 1
// of the left block, then of the right one) at rows[y] + column.
[[gnu::always_inline]] inline void StoreRowsSideBySide(uint8_t* const* rows, int y, uint32_t column,
                                                       __m256i v) {
    const __m256i byRow = _mm256_permute4x64_epi64(v, 0xD8); // quads 0, 2, 1, 3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y] + column), _mm256_castsi256_si128(byRow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y + 1] + column),
                     _mm256_extracti128_si256(byRow, 1));
}

// Dequantises and transforms block a (samples at column ca) and block b (at cb).
void TransformPair(const int16_t* a, const int16_t* b, const uint16_t* quant, uint8_t* const* rows,
                   uint32_t ca, uint32_t cb) {
    __m256i m[8];
    for (int i = 0; i < 8; ++i) {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), 1);
        const __m256i q = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i)));
        m[i] = _mm256_mullo_epi16(v, q);
    }

    __m256i r[4];
    idct::TransformToSamples<Avx2Ops>(m, r);
    if (cb == ca + 8) {
        // Side by side: each row of both blocks is 16 contiguous bytes.
        StoreRowsSideBySide(rows, 0, ca, r[0]);
        StoreRowsSideBySide(rows, 2, ca, r[1]);
        StoreRowsSideBySide(rows, 4, ca, r[2]);
        StoreRowsSideBySide(rows, 6, ca, r[3]);
        return;
    }
    for (int k = 0; k < 4; ++k) {
        StoreRowPair(rows[2 * k] + ca, rows[2 * k + 1] + ca, _mm256_castsi256_si128(r[k]));
        StoreRowPair(rows[2 * k] + cb, rows[2 * k + 1] + cb, _mm256_extracti128_si256(r[k], 1));
    }
}

[[gnu::always_inline]] inline bool AcZeroAvx2(const int16_t* block) {
    const auto* p = reinterpret_cast<const __m256i*>(block);
    const __m256i first =
        _mm256_and_si256(_mm256_loadu_si256(p), _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                 -1, -1, -1, -1, -1, -1, 0));
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(first, _mm256_loadu_si256(p + 1)),
                        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
    return _mm256_testz_si256(any, any) != 0;
}

} // namespace

void IdctRowsAvx2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows) {
    // Blocks with AC coefficients are paired in order, whether adjacent or not;
    // an odd one left at the end is transformed in both lanes.
    int16_t* pending = nullptr;
    uint32_t pendingColumn = 0;
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroAvx2(block)) {
            idct::StoreFlat(rows, 8 * b, idct::DcOnlySample(block[0], quant[0]));
        } else if (!pending) {
            pending = block;
            pendingColumn = 8 * b;
        } else {
            TransformPair(pending, block, quant, rows, pendingColumn, 8 * b);
            pending = nullptr;
        }
    }
    if (pending) {
        TransformPair(pending, pending, quant, rows, pendingColumn, pendingColumn);
    }
}

} // namespace tj

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif // __SSE2__
