// The inverse DCT and sample store of a row of blocks with AVX2, two blocks
// at a time: the same bytes as IdctRowsScalar. Every operation of the SSE2
// transform (idct_sse2.cpp) works within 128-bit lanes, so the same sequence
// on 256-bit registers transforms a block in the low lane and another in the
// high lane, with the same wrapping 32-bit arithmetic. Chosen at run time on
// processors that have AVX2.
#include "jpeg/decoder.h"
#include "jpeg/idct_constants.h"

#if defined(__SSE2__)

#include <immintrin.h>

namespace tj {

namespace {

#define TJ_AVX2 __attribute__((target("avx2")))
#define TJ_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct Wide2 {
    __m256i lo, hi;
};
struct Pair2 {
    __m256i lo, hi;
};

TJ_AVX2_INLINE Pair2 Interleave2(__m256i a, __m256i b) {
    return {_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b)};
}
TJ_AVX2_INLINE Wide2 MulAdd2(const Pair2& p, int32_t factors) {
    const __m256i k = _mm256_set1_epi32(factors);
    return {_mm256_madd_epi16(p.lo, k), _mm256_madd_epi16(p.hi, k)};
}
TJ_AVX2_INLINE Wide2 Add2(const Wide2& a, const Wide2& b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}
TJ_AVX2_INLINE Wide2 Sub2(const Wide2& a, const Wide2& b) {
    return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)};
}

// The kernel of idct_sse2.cpp on 256-bit registers.
TJ_AVX2_INLINE void Kernel2(const __m256i d[8], int32_t round, Wide2 out[8]) {
    const Pair2 p04 = Interleave2(d[0], d[4]);
    const Pair2 p26 = Interleave2(d[2], d[6]);
    const Pair2 p71 = Interleave2(d[7], d[1]);
    const Pair2 p53 = Interleave2(d[5], d[3]);

    const __m256i r = _mm256_set1_epi32(round);
    Wide2 t0 = MulAdd2(p04, idct::kT0);
    Wide2 t1 = MulAdd2(p04, idct::kT1);
    t0 = {_mm256_add_epi32(t0.lo, r), _mm256_add_epi32(t0.hi, r)};
    t1 = {_mm256_add_epi32(t1.lo, r), _mm256_add_epi32(t1.hi, r)};
    const Wide2 t3 = MulAdd2(p26, idct::kT3);
    const Wide2 t2 = MulAdd2(p26, idct::kT2);
    const Wide2 e10 = Add2(t0, t3), e13 = Sub2(t0, t3), e11 = Add2(t1, t2), e12 = Sub2(t1, t2);

    const Wide2 o0 = Add2(MulAdd2(p71, idct::kOdd[0].p71), MulAdd2(p53, idct::kOdd[0].p53));
    const Wide2 o1 = Add2(MulAdd2(p71, idct::kOdd[1].p71), MulAdd2(p53, idct::kOdd[1].p53));
    const Wide2 o2 = Add2(MulAdd2(p71, idct::kOdd[2].p71), MulAdd2(p53, idct::kOdd[2].p53));
    const Wide2 o3 = Add2(MulAdd2(p71, idct::kOdd[3].p71), MulAdd2(p53, idct::kOdd[3].p53));

    out[0] = Add2(e10, o3);
    out[7] = Sub2(e10, o3);
    out[1] = Add2(e11, o2);
    out[6] = Sub2(e11, o2);
    out[2] = Add2(e12, o1);
    out[5] = Sub2(e12, o1);
    out[3] = Add2(e13, o0);
    out[4] = Sub2(e13, o0);
}

TJ_AVX2_INLINE __m256i DescalePass1x2(const Wide2& v) {
    const __m256i lo = _mm256_srai_epi32(_mm256_slli_epi32(v.lo, 16 - idct::kPass1Shift), 16);
    const __m256i hi = _mm256_srai_epi32(_mm256_slli_epi32(v.hi, 16 - idct::kPass1Shift), 16);
    return _mm256_packs_epi32(lo, hi);
}

TJ_AVX2_INLINE __m256i DescalePass2x2(const Wide2& v) {
    return _mm256_packs_epi32(_mm256_srai_epi32(v.lo, idct::kPass2Shift),
                              _mm256_srai_epi32(v.hi, idct::kPass2Shift));
}

// The 8x8 transpose of each lane.
TJ_AVX2_INLINE void Transpose2(__m256i m[8]) {
    const __m256i a0 = _mm256_unpacklo_epi16(m[0], m[1]), a1 = _mm256_unpackhi_epi16(m[0], m[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(m[2], m[3]), a3 = _mm256_unpackhi_epi16(m[2], m[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(m[4], m[5]), a5 = _mm256_unpackhi_epi16(m[4], m[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(m[6], m[7]), a7 = _mm256_unpackhi_epi16(m[6], m[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    m[0] = _mm256_unpacklo_epi64(b0, b4);
    m[1] = _mm256_unpackhi_epi64(b0, b4);
    m[2] = _mm256_unpacklo_epi64(b1, b5);
    m[3] = _mm256_unpackhi_epi64(b1, b5);
    m[4] = _mm256_unpacklo_epi64(b2, b6);
    m[5] = _mm256_unpackhi_epi64(b2, b6);
    m[6] = _mm256_unpacklo_epi64(b3, b7);
    m[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Two consecutive rows of one block: the low 8 bytes to `first`, the high 8 to `second`.
TJ_AVX2_INLINE void StoreRowPair(uint8_t* first, uint8_t* second, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first), v);
    // movhps, whose builtin carries no alignment requirement.
    _mm_storeh_pi(reinterpret_cast<__m64*>(second), _mm_castsi128_ps(v));
}

// Rows y and y + 1 of two side-by-side blocks from v (quads: rows y and y + 1
// of the left block, then of the right one) at rows[y] + column.
TJ_AVX2_INLINE void StoreRowsSideBySide(uint8_t* const* rows, int y, uint32_t column, __m256i v) {
    const __m256i byRow = _mm256_permute4x64_epi64(v, 0xD8); // quads 0, 2, 1, 3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y] + column), _mm256_castsi256_si128(byRow));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y + 1] + column),
                     _mm256_extracti128_si256(byRow, 1));
}

// Dequantises and transforms block a (samples at column ca) and block b (at cb).
TJ_AVX2 void TransformPair(const int16_t* a, const int16_t* b, const uint16_t* quant,
                           uint8_t* const* rows, uint32_t ca, uint32_t cb) {
    __m256i m[8];
    for (int i = 0; i < 8; ++i) {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), 1);
        const __m256i q = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i)));
        m[i] = _mm256_mullo_epi16(v, q);
    }

    Wide2 out[8];
    Kernel2(m, idct::kPass1Round, out);
    for (int i = 0; i < 8; ++i) m[i] = DescalePass1x2(out[i]);
    Transpose2(m);
    Kernel2(m, idct::kPass2Round, out);

    const __m256i p0 = _mm256_packs_epi16(DescalePass2x2(out[0]), DescalePass2x2(out[1]));
    const __m256i p1 = _mm256_packs_epi16(DescalePass2x2(out[2]), DescalePass2x2(out[3]));
    const __m256i p2 = _mm256_packs_epi16(DescalePass2x2(out[4]), DescalePass2x2(out[5]));
    const __m256i p3 = _mm256_packs_epi16(DescalePass2x2(out[6]), DescalePass2x2(out[7]));
    const __m256i a0 = _mm256_unpacklo_epi8(p0, p1), a1 = _mm256_unpackhi_epi8(p0, p1);
    const __m256i a2 = _mm256_unpacklo_epi8(p2, p3), a3 = _mm256_unpackhi_epi8(p2, p3);
    const __m256i b0 = _mm256_unpacklo_epi8(a0, a1), b1 = _mm256_unpackhi_epi8(a0, a1);
    const __m256i b2 = _mm256_unpacklo_epi8(a2, a3), b3 = _mm256_unpackhi_epi8(a2, a3);
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i r01 = _mm256_xor_si256(_mm256_unpacklo_epi32(b0, b2), bias);
    const __m256i r23 = _mm256_xor_si256(_mm256_unpackhi_epi32(b0, b2), bias);
    const __m256i r45 = _mm256_xor_si256(_mm256_unpacklo_epi32(b1, b3), bias);
    const __m256i r67 = _mm256_xor_si256(_mm256_unpackhi_epi32(b1, b3), bias);
    if (cb == ca + 8) {
        // Side by side: each row of both blocks is 16 contiguous bytes.
        StoreRowsSideBySide(rows, 0, ca, r01);
        StoreRowsSideBySide(rows, 2, ca, r23);
        StoreRowsSideBySide(rows, 4, ca, r45);
        StoreRowsSideBySide(rows, 6, ca, r67);
        return;
    }
    const __m256i r[4] = {r01, r23, r45, r67};
    for (int k = 0; k < 4; ++k) {
        StoreRowPair(rows[2 * k] + ca, rows[2 * k + 1] + ca, _mm256_castsi256_si128(r[k]));
        StoreRowPair(rows[2 * k] + cb, rows[2 * k + 1] + cb, _mm256_extracti128_si256(r[k], 1));
    }
}

// Clears a block with four vector stores, written out (as in idct_sse2.cpp).
TJ_AVX2_INLINE void ZeroBlockAvx2(int16_t* block) {
    auto* p = reinterpret_cast<__m256i*>(block);
    const __m256i z = _mm256_setzero_si256();
    _mm256_storeu_si256(p, z);
    _mm256_storeu_si256(p + 1, z);
    _mm256_storeu_si256(p + 2, z);
    _mm256_storeu_si256(p + 3, z);
}

TJ_AVX2_INLINE bool AcZeroAvx2(const int16_t* block) {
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

TJ_AVX2 void IdctRowsAvx2(int16_t* blocks, uint32_t count, const uint16_t* quant,
                          uint8_t* const* rows) {
    // Blocks with AC coefficients are paired in order, whether adjacent or not;
    // an odd one left at the end is transformed in both lanes.
    int16_t* pending = nullptr;
    uint32_t pendingColumn = 0;
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroAvx2(block)) {
            idct::StoreFlat(rows, 8 * b, idct::DcOnlySample(block[0], quant[0]));
            block[0] = 0;
        } else if (!pending) {
            pending = block;
            pendingColumn = 8 * b;
        } else {
            TransformPair(pending, block, quant, rows, pendingColumn, 8 * b);
            ZeroBlockAvx2(pending);
            ZeroBlockAvx2(block);
            pending = nullptr;
        }
    }
    if (pending) {
        TransformPair(pending, pending, quant, rows, pendingColumn, pendingColumn);
        ZeroBlockAvx2(pending);
    }
}

#undef TJ_AVX2
#undef TJ_AVX2_INLINE

} // namespace tj

#endif // __SSE2__
