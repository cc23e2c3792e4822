// The inverse DCT and sample store of one block with SSE2, giving the same
// bytes as InverseDct followed by adding 128 to each value.
//
// The kernel's products are 16-bit inputs times constants below 2^15, so
// each output is rewritten as a sum of input * constant terms, the
// constants combined; _mm_madd_epi16 on interleaved input pairs forms two
// such terms at once in 32 bits, wrapping exactly as the scalar uint32_t
// arithmetic does.
#include "jpeg/decoder.h"

#if defined(__SSE2__)

#include <emmintrin.h>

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

} // namespace

void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column) {
    __m128i m[8];
    for (int i = 0; i < 8; ++i) m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));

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
