// The inverse DCT and sample store of one block with SSE2, giving the same
// bytes as InverseDct followed by adding 128 to each value; the same for a
// row of blocks, blocks without AC coefficients taking a shortcut with the
// same samples.
//
// The kernel's products are 16-bit inputs times constants below 2^15, so
// each output is rewritten as a sum of input * constant terms, the
// constants combined (idct_constants.h); _mm_madd_epi16 on interleaved input
// pairs forms two such terms at once in 32 bits, wrapping exactly as the
// scalar uint32_t arithmetic does.
#include "jpeg/decoder.h"
#include "jpeg/idct_constants.h"

#if defined(__SSE2__)

#include <immintrin.h>

namespace tj {

namespace {

// Eight 32-bit lanes: columns (pass 1) or rows (pass 2) 0..3 and 4..7.
struct Wide {
    __m128i lo, hi;
};

struct Pair {
    __m128i lo, hi;
};

inline Pair Interleave(__m128i a, __m128i b) {
    return {_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b)};
}

// Two terms per lane: the pairs times factor words `factors` (idct::Factors).
inline Wide MulAdd(const Pair& p, int32_t factors) {
    const __m128i k = _mm_set1_epi32(factors);
    return {_mm_madd_epi16(p.lo, k), _mm_madd_epi16(p.hi, k)};
}

inline Wide Add(const Wide& a, const Wide& b) {
    return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}

inline Wide Sub(const Wide& a, const Wide& b) {
    return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}

// The kernel on eight lanes at once; `round` is added to every output.
// Inlined into both passes so that the registers stay registers.
[[gnu::always_inline]] inline void Kernel(const __m128i d[8], int32_t round, Wide out[8]) {
    const Pair p04 = Interleave(d[0], d[4]);
    const Pair p26 = Interleave(d[2], d[6]);
    const Pair p71 = Interleave(d[7], d[1]);
    const Pair p53 = Interleave(d[5], d[3]);

    const __m128i r = _mm_set1_epi32(round);
    Wide t0 = MulAdd(p04, idct::kT0);
    Wide t1 = MulAdd(p04, idct::kT1);
    t0 = {_mm_add_epi32(t0.lo, r), _mm_add_epi32(t0.hi, r)};
    t1 = {_mm_add_epi32(t1.lo, r), _mm_add_epi32(t1.hi, r)};
    const Wide t3 = MulAdd(p26, idct::kT3);
    const Wide t2 = MulAdd(p26, idct::kT2);
    const Wide e10 = Add(t0, t3), e13 = Sub(t0, t3), e11 = Add(t1, t2), e12 = Sub(t1, t2);

    const Wide o0 = Add(MulAdd(p71, idct::kOdd[0].p71), MulAdd(p53, idct::kOdd[0].p53));
    const Wide o1 = Add(MulAdd(p71, idct::kOdd[1].p71), MulAdd(p53, idct::kOdd[1].p53));
    const Wide o2 = Add(MulAdd(p71, idct::kOdd[2].p71), MulAdd(p53, idct::kOdd[2].p53));
    const Wide o3 = Add(MulAdd(p71, idct::kOdd[3].p71), MulAdd(p53, idct::kOdd[3].p53));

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
    const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(v.lo, 16 - idct::kPass1Shift), 16);
    const __m128i hi = _mm_srai_epi32(_mm_slli_epi32(v.hi, 16 - idct::kPass1Shift), 16);
    return _mm_packs_epi32(lo, hi);
}

// v >> 18 lies within -8192..8191, so packing does not saturate.
inline __m128i DescalePass2(const Wide& v) {
    return _mm_packs_epi32(_mm_srai_epi32(v.lo, idct::kPass2Shift),
                           _mm_srai_epi32(v.hi, idct::kPass2Shift));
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
    for (int i = 0; i < 8; ++i)
        m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    if (quant)
        for (int i = 0; i < 8; ++i)
            m[i] = _mm_mullo_epi16(
                m[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * i)));

    // Pass 1 down the columns: lane c of row register i is column c's entry i.
    // (The scalar shortcut for columns without AC gives what the kernel
    // gives, so it is not needed.)
    Wide out[8];
    Kernel(m, idct::kPass1Round, out);
    for (int i = 0; i < 8; ++i) m[i] = DescalePass1(out[i]);

    // Pass 2 along the rows: after the transpose lane r of m[i] is row r's entry i.
    Transpose(m);
    Kernel(m, idct::kPass2Round, out);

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

// Whether the 63 AC coefficients of a block (as decoded) are zero. Their
// dequantised values are then zero too; a block whose products alone wrap to
// zero takes the full transform, which gives the same samples.
inline bool AcZeroSse2(const int16_t* block) {
    const auto* p = reinterpret_cast<const __m128i*>(block);
    __m128i any = _mm_and_si128(_mm_loadu_si128(p), _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
    for (int i = 1; i < 8; ++i) any = _mm_or_si128(any, _mm_loadu_si128(p + i));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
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

} // namespace

void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column) {
    TransformBlock(block, nullptr, rows, column);
}

void IdctRowsSse2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows) {
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroSse2(block)) {
            idct::StoreFlat(rows, 8 * b, idct::DcOnlySample(block[0], quant[0]));
            block[0] = 0;
        } else {
            TransformBlock(block, quant, rows, 8 * b);
            ZeroBlockSse2(block);
        }
    }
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
