// The arithmetic of YCbCr to RGB that the table conversion in color.cpp and
// the SIMD row converters (color_sse2.cpp, color_ssse3.cpp, color_avx2.cpp)
// share, so that every path gives the same bytes.
//
// Chroma is centred on 128 and the factors are 16-bit fixed point:
//   R = Y + ((91881 (Cr - 128) + 2^15) >> 16)
//   G = Y + ((-22554 (Cb - 128) - 46802 (Cr - 128) + 2^15) >> 16)
//   B = Y + ((116130 (Cb - 128) + 2^15) >> 16)
// For SIMD each multiplier is reduced below 2^15 by taking whole multiples
// of 65536 out as a plain sum:
//   R = Y +  Cr + (( 26345 Cr               + kRBias) >> 16)
//   G = Y -  Cr + ((-22554 Cb + 18734 Cr    + kGBias) >> 16)
//   B = Y + 2 Cb + ((-14942 Cb              + kBBias) >> 16)
// (91881 = 65536 + 26345, 46802 = 65536 - 18734, 116130 = 131072 - 14942).
// _mm_madd_epi16 on interleaved (Cb, Cr) word pairs forms each bracket
// exactly in 32 bits; saturating packing to bytes is the 0..255 clamp.
#pragma once

#include "jpeg/decoder.h"

namespace tj::ycc {

inline constexpr int32_t kCrRed = 91881, kCbBlue = 116130, kCbGreen = 22554, kCrGreen = 46802;
inline constexpr int32_t kHalf = 1 << 15;
// The constant part of each channel's fixed-point sum.
inline constexpr int32_t kRBias = kHalf - 128 * kCrRed, kBBias = kHalf - 128 * kCbBlue,
                         kGBias = kHalf + 128 * (kCbGreen + kCrGreen);

} // namespace tj::ycc

#if defined(__SSE2__)

#include <immintrin.h>

namespace tj::ycc {

// (cb, cr) factor pair for _mm_madd_epi16 on lanes interleaved as cb, cr.
constexpr int32_t Factors(int16_t cb, int16_t cr) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(cr)) << 16 |
                                static_cast<uint16_t>(cb));
}
inline constexpr int32_t kRFactors = Factors(0, kCrRed - 65536),
                         kGFactors = Factors(-kCbGreen, 65536 - kCrGreen),
                         kBFactors = Factors(kCbBlue - 131072, 0);

// pshufb masks taking 16 R, G or B bytes to their places in the 48 bytes of
// packed output: kInterleave[3 * chunk + channel], 0x80 where another
// channel goes.
struct InterleaveMasks {
    alignas(16) uint8_t m[9][16];
    constexpr InterleaveMasks() : m() {
        for (int chunk = 0; chunk < 3; ++chunk)
            for (int channel = 0; channel < 3; ++channel)
                for (int i = 0; i < 16; ++i) {
                    const int j = 16 * chunk + i;
                    m[3 * chunk + channel][i] =
                        static_cast<uint8_t>(j % 3 == channel ? j / 3 : 0x80);
                }
    }
};
inline constexpr InterleaveMasks kInterleave;

// ---- SSE2 ----

// The bracket of one channel for 8 pixels, from their (cb, cr) pairs.
inline __m128i Term(__m128i pairsLo, __m128i pairsHi, int32_t factors, int32_t bias) {
    const __m128i f = _mm_set1_epi32(factors), c = _mm_set1_epi32(bias);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairsLo, f), c), 16);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairsHi, f), c), 16);
    return _mm_packs_epi32(lo, hi);
}

// Unclamped R, G, B words of 8 pixels from their Y, Cb, Cr words.
inline void Ycc8(__m128i y, __m128i cb, __m128i cr, __m128i* r, __m128i* g, __m128i* b) {
    const __m128i pl = _mm_unpacklo_epi16(cb, cr), ph = _mm_unpackhi_epi16(cb, cr);
    *r = _mm_add_epi16(_mm_add_epi16(y, cr), Term(pl, ph, kRFactors, kRBias));
    *g = _mm_add_epi16(_mm_sub_epi16(y, cr), Term(pl, ph, kGFactors, kGBias));
    *b = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(cb, cb)), Term(pl, ph, kBFactors, kBBias));
}

// Clamped R, G, B bytes of the 16 pixels at x.
inline void Ycc16(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, __m128i* r, __m128i* g,
                  __m128i* b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i vcb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
    const __m128i vcr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
    __m128i r0, g0, b0, r1, g1, b1;
    Ycc8(_mm_unpacklo_epi8(vy, zero), _mm_unpacklo_epi8(vcb, zero), _mm_unpacklo_epi8(vcr, zero),
         &r0, &g0, &b0);
    Ycc8(_mm_unpackhi_epi8(vy, zero), _mm_unpackhi_epi8(vcb, zero), _mm_unpackhi_epi8(vcr, zero),
         &r1, &g1, &b1);
    *r = _mm_packus_epi16(r0, r1);
    *g = _mm_packus_epi16(g0, g1);
    *b = _mm_packus_epi16(b0, b1);
}

// ---- SSSE3 ----

__attribute__((target("ssse3"))) inline __m128i Mask(int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[k]));
}

__attribute__((target("ssse3"))) inline __m128i Chunk(__m128i r, __m128i g, __m128i b, int chunk) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, Mask(3 * chunk)),
                                     _mm_shuffle_epi8(g, Mask(3 * chunk + 1))),
                        _mm_shuffle_epi8(b, Mask(3 * chunk + 2)));
}

__attribute__((target("ssse3"))) inline void Interleave16Ssse3(__m128i r, __m128i g, __m128i b,
                                                               uint8_t* o) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Chunk(r, g, b, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), Chunk(r, g, b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), Chunk(r, g, b, 2));
}

// ---- the blocks of 16 that end a row ----

// Pixels x .. width - 1 of a row 16 at a time, through Ycc16 and
// `Interleave`; the last block ends at the row's end and rewrites some
// pixels already done with the same bytes. Rows of fewer than 16 pixels go
// through the scalar converter.
template <void (*Interleave)(__m128i r, __m128i g, __m128i b, uint8_t* o)>
[[gnu::always_inline]] inline void YccBlocksOf16(const uint8_t* y, const uint8_t* cb,
                                                 const uint8_t* cr, uint8_t* out, uint32_t x,
                                                 uint32_t width) {
    if (width < 16) return YccToRgbRowScalar(y + x, cb + x, cr + x, out + 3 * x, width - x);
    __m128i r, g, b;
    for (;; x += 16) {
        if (x + 16 > width) x = width - 16;
        Ycc16(y + x, cb + x, cr + x, &r, &g, &b);
        Interleave(r, g, b, out + 3 * x);
        if (x + 16 == width) break;
    }
}

} // namespace tj::ycc

#endif // __SSE2__
