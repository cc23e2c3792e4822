// YCbCr to packed RGB rows with SSE2 (the arithmetic in color_simd.h).
#include "jpeg/color_simd.h"

#if defined(__SSE2__)

#include <cstring>

namespace tj {

using namespace ycc;

namespace {

// Four pixels as R G B 0 dwords to 2 x 6 packed bytes in the low 6 bytes of
// each 64-bit half.
inline __m128i Squeeze(__m128i rgb0) {
    const __m128i low = _mm_set1_epi64x(0xFFFFFF), high = _mm_set1_epi64x(0xFFFFFF000000);
    return _mm_or_si128(_mm_and_si128(rgb0, low), _mm_and_si128(_mm_srli_epi64(rgb0, 8), high));
}

inline void Store8(uint8_t* o, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
}

// 16 pixels to 48 bytes with unpacks: 8-byte stores 6 bytes apart, each
// one's last two bytes overwritten by the next, and the last one 6 bytes.
inline void Interleave16Sse2(__m128i r, __m128i g, __m128i b, uint8_t* o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rgLo = _mm_unpacklo_epi8(r, g), rgHi = _mm_unpackhi_epi8(r, g);
    const __m128i b0Lo = _mm_unpacklo_epi8(b, zero), b0Hi = _mm_unpackhi_epi8(b, zero);
    const __m128i q0 = Squeeze(_mm_unpacklo_epi16(rgLo, b0Lo));
    const __m128i q1 = Squeeze(_mm_unpackhi_epi16(rgLo, b0Lo));
    const __m128i q2 = Squeeze(_mm_unpacklo_epi16(rgHi, b0Hi));
    const __m128i q3 = Squeeze(_mm_unpackhi_epi16(rgHi, b0Hi));
    Store8(o, q0);
    Store8(o + 6, _mm_srli_si128(q0, 8));
    Store8(o + 12, q1);
    Store8(o + 18, _mm_srli_si128(q1, 8));
    Store8(o + 24, q2);
    Store8(o + 30, _mm_srli_si128(q2, 8));
    Store8(o + 36, q3);
    uint8_t last[8];
    Store8(last, _mm_srli_si128(q3, 8));
    std::memcpy(o + 42, last, 6);
}

} // namespace

void YccToRgbRowSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                     uint32_t width) {
    YccBlocksOf16<&Interleave16Sse2>(y, cb, cr, out, 0, width);
}

} // namespace tj

#endif // __SSE2__
