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
#include "jpeg/idct_kernel.h"

#if defined(__SSE2__)

#include <immintrin.h>

namespace tj {

namespace {

// The SSE2 operations of the transform's steps (idct_kernel.h).
struct Sse2Ops {
    using V = __m128i;
    static V Splat8(char v) { return _mm_set1_epi8(v); }
    static V Splat32(int32_t v) { return _mm_set1_epi32(v); }
    static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
    static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
    static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static V MulAddPairs(V a, V b) { return _mm_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V Sub32(V a, V b) { return _mm_sub_epi32(a, b); }
    static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    static V ShiftLeft32(V v, int n) { return _mm_slli_epi32(v, n); }
    static V ShiftRightArith32(V v, int n) { return _mm_srai_epi32(v, n); }
    static V PackSigned32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V PackSigned16(V a, V b) { return _mm_packs_epi16(a, b); }
};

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

    __m128i r[4];
    idct::TransformToSamples<Sse2Ops>(m, r);
    Store8(rows[0] + column, r[0]);
    Store8(rows[1] + column, _mm_unpackhi_epi64(r[0], r[0]));
    Store8(rows[2] + column, r[1]);
    Store8(rows[3] + column, _mm_unpackhi_epi64(r[1], r[1]));
    Store8(rows[4] + column, r[2]);
    Store8(rows[5] + column, _mm_unpackhi_epi64(r[2], r[2]));
    Store8(rows[6] + column, r[3]);
    Store8(rows[7] + column, _mm_unpackhi_epi64(r[3], r[3]));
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

} // namespace

void IdctBlockToRows(int16_t* block, uint8_t* const* rows, uint32_t column) {
    TransformBlock(block, nullptr, rows, column);
}

void IdctRowsSse2(int16_t* blocks, uint32_t count, const uint16_t* quant, uint8_t* const* rows) {
    for (uint32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + 64 * static_cast<size_t>(b);
        if (AcZeroSse2(block)) {
            idct::StoreFlat(rows, 8 * b, idct::DcOnlySample(block[0], quant[0]));
        } else {
            TransformBlock(block, quant, rows, 8 * b);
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
