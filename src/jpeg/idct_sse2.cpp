// The inverse DCT and sample store of one block with SSE2, giving the same
// bytes as InverseDct followed by adding 128 to each value; the same for a
// row of blocks with SSE2 and with AVX2 (two blocks at a time), blocks
// without AC coefficients taking a shortcut with the same samples.
//
// The kernel's products are 16-bit inputs times constants below 2^15, so
// each output is rewritten as a sum of input * constant terms, the
// constants combined; _mm_madd_epi16 on interleaved input pairs forms two
// such terms at once in 32 bits, wrapping exactly as the scalar uint32_t
// arithmetic does.
#include "jpeg/decoder.h"

#if defined(__SSE2__)

#include <immintrin.h>

#include <cstring>

namespace tj {

namespace {

// Eight 32-bit lanes: columns (pass 1) or rows (pass 2) 0..3 and 4..7.
struct Wide {
    __m128i lo, hi;
};

// The factor pair (a, b) for _mm_madd_epi16 on lanes interleaved as a, b.
inline __m128i Factors(int16_t a, int16_t b) {
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16 |
                                               static_cast<uint16_t>(a)));
}

struct Pair {
    __m128i lo, hi;
};

inline Pair Interleave(__m128i a, __m128i b) {
    return {_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b)};
}

inline Wide MulAdd(const Pair& p, __m128i k) {
    return {_mm_madd_epi16(p.lo, k), _mm_madd_epi16(p.hi, k)};
}

inline Wide Add(const Wide& a, const Wide& b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

inline Wide Sub(const Wide& a, const Wide& b) {
    return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}

// The kernel on eight lanes at once; `round` is added to every output.
// The combined constants (c1..c12 as in idct.cpp):
//   t3 = d2*(c3+c4) + d6*c3            t2 = d2*c3 + d6*(c3-c8)
//   o0 = d7*(c1-c5+c6-c9) + d1*(c6-c5) + d5*c6 + d3*(c6-c9)
//   o1 = d7*c6 + d1*(c6-c2) + d5*(c10-c11+c6-c2) + d3*(c6-c11)
//   o2 = d7*(c6-c9) + d1*c6 + d5*(c6-c11) + d3*(c12-c11+c6-c9)
//   o3 = d7*(c6-c5) + d1*(c7-c5+c6-c2) + d5*(c6-c2) + d3*c6
// Inlined into both passes so that the registers stay registers.
[[gnu::always_inline]] inline void Kernel(const __m128i d[8], int32_t round, Wide out[8]) {
    const Pair p04 = Interleave(d[0], d[4]);
    const Pair p26 = Interleave(d[2], d[6]);
    const Pair p71 = Interleave(d[7], d[1]);
    const Pair p53 = Interleave(d[5], d[3]);

    const __m128i r = _mm_set1_epi32(round);
    Wide t0 = MulAdd(p04, Factors(8192, 8192));
    Wide t1 = MulAdd(p04, Factors(8192, -8192));
    t0 = {_mm_add_epi32(t0.lo, r), _mm_add_epi32(t0.hi, r)};
    t1 = {_mm_add_epi32(t1.lo, r), _mm_add_epi32(t1.hi, r)};
    const Wide t3 = MulAdd(p26, Factors(10703, 4433));
    const Wide t2 = MulAdd(p26, Factors(4433, -10704));
    const Wide e10 = Add(t0, t3), e13 = Sub(t0, t3), e11 = Add(t1, t2), e12 = Sub(t1, t2);

    const Wide o0 = Add(MulAdd(p71, Factors(-11363, 2260)), MulAdd(p53, Factors(9633, -6436)));
    const Wide o1 = Add(MulAdd(p71, Factors(9633, 6437)), MulAdd(p53, Factors(2261, -11362)));
    const Wide o2 = Add(MulAdd(p71, Factors(-6436, 9633)), MulAdd(p53, Factors(-11362, -2259)));
    const Wide o3 = Add(MulAdd(p71, Factors(2260, 11363)), MulAdd(p53, Factors(6437, 9633)));

    out[0] = Add(e10, o3);
    out[7] = Sub(e10, o3);
    out[1] = Add(e11, o2);
    out[6] = Sub(e11, o2);
    out[2] = Add(e12, o1);
    out[5] = Sub(e12, o1);
    out[3] = Add(e13, o0);
    out[4] = Sub(e13, o0);
}

// Bits 11..26 of each lane, sign-extended: v >> 11 truncated to 16 bits.
// Packing with saturation is then exact.
inline __m128i DescalePass1(const Wide& v) {
    const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(v.lo, 5), 16);
    const __m128i hi = _mm_srai_epi32(_mm_slli_epi32(v.hi, 5), 16);
    return _mm_packs_epi32(lo, hi);
}

// v >> 18 lies within -8192..8191, so packing does not saturate.
inline __m128i DescalePass2(const Wide& v) {
    return _mm_packs_epi32(_mm_srai_epi32(v.lo, 18), _mm_srai_epi32(v.hi, 18));
}

// 8x8 transpose of 16-bit values: m[i] lane j becomes m[j] lane i.
inline void Transpose(__m128i m[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
    const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
    const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
    const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    m[0] = _mm_unpacklo_epi64(b0, b4);
    m[1] = _mm_unpackhi_epi64(b0, b4);
    m[2] = _mm_unpacklo_epi64(b1, b5);
    m[3] = _mm_unpackhi_epi64(b1, b5);
    m[4] = _mm_unpacklo_epi64(b2, b6);
    m[5] = _mm_unpackhi_epi64(b2, b6);
    m[6] = _mm_unpacklo_epi64(b3, b7);
    m[7] = _mm_unpackhi_epi64(b3, b7);
}

inline void Store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// The transform of one block, dequantised first by `quant` when it is not null.
[[gnu::always_inline]] inline void TransformBlock(const int16_t* block, const uint16_t* quant,
                                                  uint8_t* const* rows, uint32_t column) {
    __m128i m[8];
    for (int i = 0; i < 8; ++i) m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    if (quant)
        for (int i = 0; i < 8; ++i)
            m[i] = _mm_mullo_epi16(m[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i)));

    // Pass 1 down the columns: lane c of row register i is column c's entry i.
    // (The scalar shortcut for columns without AC gives what the kernel
    // gives, so it is not needed.)
    Wide out[8];
    Kernel(m, 1024, out);
    for (int i = 0; i < 8; ++i) m[i] = DescalePass1(out[i]);

    // Pass 2 along the rows: after the transpose lane r of m[i] is row r's entry i.
    Transpose(m);
    Kernel(m, 131072, out);

    // Signed saturation to bytes is the clamp to -128..127. p[k] holds
    // output entries 2k and 2k+1 of rows 0..7; a byte transpose turns
    // that into two rows per register.
    const __m128i p0 = _mm_packs_epi16(DescalePass2(out[0]), DescalePass2(out[1]));
    const __m128i p1 = _mm_packs_epi16(DescalePass2(out[2]), DescalePass2(out[3]));
    const __m128i p2 = _mm_packs_epi16(DescalePass2(out[4]), DescalePass2(out[5]));
    const __m128i p3 = _mm_packs_epi16(DescalePass2(out[6]), DescalePass2(out[7]));
    const __m128i a0 = _mm_unpacklo_epi8(p0, p1), a1 = _mm_unpackhi_epi8(p0, p1);
    const __m128i a2 = _mm_unpacklo_epi8(p2, p3), a3 = _mm_unpackhi_epi8(p2, p3);
    const __m128i b0 = _mm_unpacklo_epi8(a0, a1), b1 = _mm_unpackhi_epi8(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi8(a2, a3), b3 = _mm_unpackhi_epi8(a2, a3);
    // Adding 128 to a byte in -128..127 is flipping its top bit.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i r01 = _mm_xor_si128(_mm_unpacklo_epi32(b0, b2), bias);
    const __m128i r23 = _mm_xor_si128(_mm_unpackhi_epi32(b0, b2), bias);
    const __m128i r45 = _mm_xor_si128(_mm_unpacklo_epi32(b1, b3), bias);
    const __m128i r67 = _mm_xor_si128(_mm_unpackhi_epi32(b1, b3), bias);
    Store8(rows[0] + column, r01);
    Store8(rows[1] + column, _mm_unpackhi_epi64(r01, r01));
    Store8(rows[2] + column, r23);
    Store8(rows[3] + column, _mm_unpackhi_epi64(r23, r23));
    Store8(rows[4] + column, r45);
    Store8(rows[5] + column, _mm_unpackhi_epi64(r45, r45));
    Store8(rows[6] + column, r67);
    Store8(rows[7] + column, _mm_unpackhi_epi64(r67, r67));
}

// The sample every position of a block without AC coefficients gets: pass 1
// leaves (int16_t)(4 * DC) in column 0 and zeros elsewhere, and pass 2 turns
// v into (v * 8192 + 131072) >> 18 = (v + 16) >> 5 everywhere, then clamps.
inline uint8_t DcOnlySample(int16_t coefficient, uint16_t quant) {
    const auto dc = static_cast<uint16_t>(uint32_t{quant} * static_cast<uint32_t>(coefficient));
    const auto pass1 = static_cast<int16_t>(static_cast<uint32_t>(dc) << 2);
    const int v = (pass1 + 16) >> 5;
    return static_cast<uint8_t>((v > 127 ? 127 : v < -128 ? -128 : v) + 128);
}

inline void StoreFlat(uint8_t* const* rows, uint32_t column, uint8_t sample) {
    const uint64_t eight = sample * 0x0101010101010101ull;
    for (int y = 0; y < 8; ++y) std::memcpy(rows[y] + column, &eight, 8);
}

// Whether the 63 AC coefficients of a block (as decoded) are zero. Their
// dequantised values are then zero too; a block whose products alone wrap to
// zero takes the full transform, which gives the same samples.
inline bool AcZeroSse2(const int16_t* block) {
    const auto* p = reinterpret_cast<const __m128i*>(block);
    __m128i any = _mm_and_si128(_mm_loadu_si128(p), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
    for (int i = 1; i < 8; ++i) any = _mm_or_si128(any, _mm_loadu_si128(p + i));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// ---- AVX2: two blocks at once, one in each 128-bit lane ----
//
// Every operation of the SSE2 transform works within 128-bit lanes, so the
// same sequence on 256-bit registers transforms a block in the low lane and
// another in the high lane, with the same wrapping 32-bit arithmetic.

#define TJ_AVX2 __attribute__((target("avx2")))
#define TJ_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct Wide2 {
    __m256i lo, hi;
};
struct Pair2 {
    __m256i lo, hi;
};

TJ_AVX2_INLINE __m256i Factors2(int16_t a, int16_t b) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16 |
                                                  static_cast<uint16_t>(a)));
}
TJ_AVX2_INLINE Pair2 Interleave2(__m256i a, __m256i b) {
    return {_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b)};
}
TJ_AVX2_INLINE Wide2 MulAdd2(const Pair2& p, __m256i k) {
    return {_mm256_madd_epi16(p.lo, k), _mm256_madd_epi16(p.hi, k)};
}
TJ_AVX2_INLINE Wide2 Add2(const Wide2& a, const Wide2& b) {
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}
TJ_AVX2_INLINE Wide2 Sub2(const Wide2& a, const Wide2& b) {
    return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)};
}

// Kernel on 256-bit registers (the constants as there).
TJ_AVX2_INLINE void Kernel2(const __m256i d[8], int32_t round, Wide2 out[8]) {
    const Pair2 p04 = Interleave2(d[0], d[4]);
    const Pair2 p26 = Interleave2(d[2], d[6]);
    const Pair2 p71 = Interleave2(d[7], d[1]);
    const Pair2 p53 = Interleave2(d[5], d[3]);

    const __m256i r = _mm256_set1_epi32(round);
    Wide2 t0 = MulAdd2(p04, Factors2(8192, 8192));
    Wide2 t1 = MulAdd2(p04, Factors2(8192, -8192));
    t0 = {_mm256_add_epi32(t0.lo, r), _mm256_add_epi32(t0.hi, r)};
    t1 = {_mm256_add_epi32(t1.lo, r), _mm256_add_epi32(t1.hi, r)};
    const Wide2 t3 = MulAdd2(p26, Factors2(10703, 4433));
    const Wide2 t2 = MulAdd2(p26, Factors2(4433, -10704));
    const Wide2 e10 = Add2(t0, t3), e13 = Sub2(t0, t3), e11 = Add2(t1, t2), e12 = Sub2(t1, t2);

    const Wide2 o0 = Add2(MulAdd2(p71, Factors2(-11363, 2260)), MulAdd2(p53, Factors2(9633, -6436)));
    const Wide2 o1 = Add2(MulAdd2(p71, Factors2(9633, 6437)), MulAdd2(p53, Factors2(2261, -11362)));
    const Wide2 o2 = Add2(MulAdd2(p71, Factors2(-6436, 9633)), MulAdd2(p53, Factors2(-11362, -2259)));
    const Wide2 o3 = Add2(MulAdd2(p71, Factors2(2260, 11363)), MulAdd2(p53, Factors2(6437, 9633)));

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
    const __m256i lo = _mm256_srai_epi32(_mm256_slli_epi32(v.lo, 5), 16);
    const __m256i hi = _mm256_srai_epi32(_mm256_slli_epi32(v.hi, 5), 16);
    return _mm256_packs_epi32(lo, hi);
}

TJ_AVX2_INLINE __m256i DescalePass2x2(const Wide2& v) {
    return _mm256_packs_epi32(_mm256_srai_epi32(v.lo, 18), _mm256_srai_epi32(v.hi, 18));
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
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y + 1] + column), _mm256_extracti128_si256(byRow, 1));
}

// Dequantises and transforms block a (samples at column ca) and block b (at cb).
TJ_AVX2 void TransformPair(const int16_t* a, const int16_t* b, const uint16_t* quant,
                                  uint8_t* const* rows, uint32_t ca, uint32_t cb) {
    __m256i m[8];
    for (int i = 0; i < 8; ++i) {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), 1);
        const __m256i q =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i)));
        m[i] = _mm256_mullo_epi16(v, q);
    }

    Wide2 out[8];
    Kernel2(m, 1024, out);
    for (int i = 0; i < 8; ++i) m[i] = DescalePass1x2(out[i]);
    Transpose2(m);
    Kernel2(m, 131072, out);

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

// Clears a block with vector stores (a string store's start-up costs more
// than the eight or four stores).
// Written out: the compiler would make a loop of them a string store again.
inline void ZeroBlockSse2(int16_t* block) {
    auto* p = reinterpret_cast<__m128i*>(block);
    const __m128i z = _mm_setzero_si128();
    _mm_storeu_si128(p, z);
    _mm_storeu_si128(p + 1, z);
    _mm_storeu_si128(p + 2, z);
    _mm_storeu_si128(p + 3, z);
    _mm_storeu_si128(p + 4, z);
    _mm_storeu_si128(p + 5, z);
    _mm_storeu_si128(p + 6, z);
    _mm_storeu_si128(p + 7, z);
}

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
    const __m256i first = _mm256_and_si256(
        _mm256_loadu_si256(p), _mm256_set_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(first, _mm256_loadu_si256(p + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
    return _mm256_testz_si256(any, any) != 0;
}

} // namespace

void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column) {
    TransformBlock(block, nullptr, rows, column);
}

void IdctRowsSse2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows) {
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroSse2(block)) {
            StoreFlat(rows, 8 * b, DcOnlySample(block[0], quant[0]));
            block[0] = 0;
        } else {
            TransformBlock(block, quant, rows, 8 * b);
            ZeroBlockSse2(block);
        }
    }
}

TJ_AVX2 void IdctRowsAvx2(int16_t* blocks, uint32_t count, const uint16_t* quant,
                          uint8_t* const* rows) {
    // Blocks with AC coefficients are paired in order, whether adjacent or not;
    // an odd one left at the end is transformed in both lanes.
    int16_t* pending = nullptr;
    uint32_t pendingColumn = 0;
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroAvx2(block)) {
            StoreFlat(rows, 8 * b, DcOnlySample(block[0], quant[0]));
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

#else

namespace tj {

// Targets without SSE2: the scalar transform and store.
void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column) {
    InverseDct(block);
    for (int y = 0; y < 8; ++y) {
        uint8_t* out = rows[y] + column;
        for (int x = 0; x < 8; ++x) out[x] = static_cast<uint8_t>(block[8 * y + x] + 128);
    }
}

} // namespace tj

#endif
