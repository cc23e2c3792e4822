// YCbCr to packed RGB rows with SSE2, SSSE3 and AVX2, giving the same bytes
// as the table conversion in color.cpp.
//
// Each table entry is a product >> 16 whose multiplier is reduced below
// 2^15 by taking whole multiples of 65536 out as a plain sum:
//   R = Y +  Cr + (( 26346 Cr               - 11682187) >> 16)
//   G = Y -  Cr + ((-22554 Cb + 18734 Cr    +  8875658) >> 16)
//   B = Y + 2 Cb + ((-14942 Cb              - 14773807) >> 16)
// (91882 = 65536 + 26346, 46802 = 65536 - 18734, 116130 = 131072 - 14942,
// and the green constants are the sum of the two green tables' constants).
// _mm_madd_epi16 on interleaved (Cb, Cr) word pairs forms each bracket
// exactly in 32 bits; saturating packing to bytes is the 0..255 clamp.
#include "jpeg/decoder.h"

#if defined(__SSE2__)

#include <immintrin.h>

#include <cstring>

namespace tj {

namespace {

// (cb, cr) factor pair for _mm_madd_epi16 on lanes interleaved as cb, cr.
constexpr int32_t Factors(int16_t cb, int16_t cr) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(cr)) << 16 |
                                static_cast<uint16_t>(cb));
}
constexpr int32_t kRFactors = Factors(0, 26346), kGFactors = Factors(-22554, 18734),
                  kBFactors = Factors(-14942, 0);
constexpr int32_t kRBias = -11682187, kGBias = 8875658, kBBias = -14773807;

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
constexpr InterleaveMasks kInterleave;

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

// Four pixels as R G B 0 dwords to 2 x 6 packed bytes in the low 6 bytes of
// each 64-bit half.
inline __m128i Squeeze(__m128i rgb0) {
    const __m128i low = _mm_set1_epi64x(0xFFFFFF), high = _mm_set1_epi64x(0xFFFFFF000000);
    return _mm_or_si128(_mm_and_si128(rgb0, low), _mm_and_si128(_mm_srli_epi64(rgb0, 8), high));
}

inline void Store8(uint8_t* o, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v); }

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

// ---- AVX2: the same per 128-bit lane, 16 pixels in each ----

__attribute__((target("avx2"))) inline __m256i Term32(__m256i pairsLo, __m256i pairsHi,
                                                      int32_t factors, int32_t bias) {
    const __m256i f = _mm256_set1_epi32(factors), c = _mm256_set1_epi32(bias);
    const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairsLo, f), c), 16);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairsHi, f), c), 16);
    return _mm256_packs_epi32(lo, hi);
}

__attribute__((target("avx2"))) inline void Ycc16x2(__m256i y, __m256i cb, __m256i cr, __m256i* r,
                                                    __m256i* g, __m256i* b) {
    const __m256i pl = _mm256_unpacklo_epi16(cb, cr), ph = _mm256_unpackhi_epi16(cb, cr);
    *r = _mm256_add_epi16(_mm256_add_epi16(y, cr), Term32(pl, ph, kRFactors, kRBias));
    *g = _mm256_add_epi16(_mm256_sub_epi16(y, cr), Term32(pl, ph, kGFactors, kGBias));
    *b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(cb, cb)),
                          Term32(pl, ph, kBFactors, kBBias));
}

__attribute__((target("avx2"))) inline __m256i Mask32(int k) {
    return _mm256_broadcastsi128_si256(Mask(k));
}

__attribute__((target("avx2"))) inline __m256i Chunk32(__m256i r, __m256i g, __m256i b, int chunk) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, Mask32(3 * chunk)),
                                           _mm256_shuffle_epi8(g, Mask32(3 * chunk + 1))),
                           _mm256_shuffle_epi8(b, Mask32(3 * chunk + 2)));
}

// R, G, B words of pixels 0..7 | 16..23 (r0, g0, b0) and 8..15 | 24..31
// (r1, g1, b1) of 32 pixels, packed and clamped to 96 bytes at o.
__attribute__((target("avx2"), always_inline)) inline void
Store32(__m256i r0, __m256i g0, __m256i b0, __m256i r1, __m256i g1, __m256i b1, uint8_t* o) {
    const __m256i r = _mm256_packus_epi16(r0, r1), g = _mm256_packus_epi16(g0, g1),
                  b = _mm256_packus_epi16(b0, b1);
    // cK: output bytes 16K.. of pixels 0..15 in lane 0, of 16..31 in lane 1.
    const __m256i c0 = Chunk32(r, g, b, 0), c1 = Chunk32(r, g, b, 1), c2 = Chunk32(r, g, b, 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(c0, c1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                        _mm256_permute2x128_si256(c2, c0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64),
                        _mm256_permute2x128_si256(c1, c2, 0x31));
}

// The 32 pixels at y, cb, cr to 96 bytes at o.
__attribute__((target("avx2"), always_inline)) inline void
Ycc32(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* o) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    const __m256i vcb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb));
    const __m256i vcr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr));
    // Unpacking and packing stay within lanes, so lane 0 holds pixels
    // 0..15 and lane 1 pixels 16..31 throughout.
    __m256i r0, g0, b0, r1, g1, b1;
    Ycc16x2(_mm256_unpacklo_epi8(vy, zero), _mm256_unpacklo_epi8(vcb, zero),
            _mm256_unpacklo_epi8(vcr, zero), &r0, &g0, &b0);
    Ycc16x2(_mm256_unpackhi_epi8(vy, zero), _mm256_unpackhi_epi8(vcb, zero),
            _mm256_unpackhi_epi8(vcr, zero), &r1, &g1, &b1);
    Store32(r0, g0, b0, r1, g1, b1, o);
}

// The 32 pixels at y whose chroma are the 16 samples at cb and cr, each for
// two pixels: the chroma term of each channel (cr + bracket, bracket - cr,
// 2 cb + bracket; no sum leaves 16 bits, so the order of the additions does
// not matter) is formed once per sample and then added to both pixels' Y.
__attribute__((target("avx2"), always_inline)) inline void
YccHalf32(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* o) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    // Lane 0: samples 0..7 (pixels 0..15), lane 1: samples 8..15 (pixels 16..31).
    const __m256i wcb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb)));
    const __m256i wcr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr)));
    const __m256i pl = _mm256_unpacklo_epi16(wcb, wcr), ph = _mm256_unpackhi_epi16(wcb, wcr);
    const __m256i cr_ = _mm256_add_epi16(wcr, Term32(pl, ph, kRFactors, kRBias));
    const __m256i cg = _mm256_sub_epi16(Term32(pl, ph, kGFactors, kGBias), wcr);
    const __m256i cb_ =
        _mm256_add_epi16(_mm256_add_epi16(wcb, wcb), Term32(pl, ph, kBFactors, kBBias));
    // Each word twice: samples 0..3 | 8..11 for pixels 0..7 | 16..23, 4..7 | 12..15 for the rest.
    const __m256i ylo = _mm256_unpacklo_epi8(vy, zero), yhi = _mm256_unpackhi_epi8(vy, zero);
    Store32(_mm256_add_epi16(ylo, _mm256_unpacklo_epi16(cr_, cr_)),
            _mm256_add_epi16(ylo, _mm256_unpacklo_epi16(cg, cg)),
            _mm256_add_epi16(ylo, _mm256_unpacklo_epi16(cb_, cb_)),
            _mm256_add_epi16(yhi, _mm256_unpackhi_epi16(cr_, cr_)),
            _mm256_add_epi16(yhi, _mm256_unpackhi_epi16(cg, cg)),
            _mm256_add_epi16(yhi, _mm256_unpackhi_epi16(cb_, cb_)), o);
}

} // namespace

// Rows of 16 or more pixels end with a block over the last 16, which
// rewrites some pixels already done with the same bytes; shorter rows are
// converted by the scalar loop.

void YccToRgbRowSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                     uint32_t width) {
    if (width < 16) return YccToRgbRowScalar(y, cb, cr, out, width);
    __m128i r, g, b;
    for (uint32_t x = 0;; x += 16) {
        if (x + 16 > width) x = width - 16;
        Ycc16(y + x, cb + x, cr + x, &r, &g, &b);
        Interleave16Sse2(r, g, b, out + 3 * x);
        if (x + 16 == width) break;
    }
}

__attribute__((target("ssse3"))) void YccToRgbRowSsse3(const uint8_t* y, const uint8_t* cb,
                                                       const uint8_t* cr, uint8_t* out,
                                                       uint32_t width) {
    if (width < 16) return YccToRgbRowScalar(y, cb, cr, out, width);
    __m128i r, g, b;
    for (uint32_t x = 0;; x += 16) {
        if (x + 16 > width) x = width - 16;
        Ycc16(y + x, cb + x, cr + x, &r, &g, &b);
        Interleave16Ssse3(r, g, b, out + 3 * x);
        if (x + 16 == width) break;
    }
}

__attribute__((target("avx2"))) void YccToRgbRowAvx2(const uint8_t* y, const uint8_t* cb,
                                                     const uint8_t* cr, uint8_t* out,
                                                     uint32_t width) {
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) Ycc32(y + x, cb + x, cr + x, out + 3 * x);
    if (x == width) return;
    if (width < 16) return YccToRgbRowScalar(y, cb, cr, out, width);
    // 1 .. 31 pixels left: one or two blocks of 16, the last ending at the row's end.
    __m128i r, g, b;
    for (;; x += 16) {
        if (x + 16 > width) x = width - 16;
        Ycc16(y + x, cb + x, cr + x, &r, &g, &b);
        Interleave16Ssse3(r, g, b, out + 3 * x);
        if (x + 16 == width) break;
    }
}

__attribute__((target("avx2"))) void YccHalfToRgbRowAvx2(const uint8_t* y, const uint8_t* cb,
                                                         const uint8_t* cr, uint8_t* out,
                                                         uint32_t width) {
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) YccHalf32(y + x, cb + x / 2, cr + x / 2, out + 3 * x);
    // The last 0 .. 31 pixels (x is even) through the full-width converter.
    if (x == width) return;
    uint8_t wideCb[32], wideCr[32];
    const uint32_t n = width - x;
    UpsampleRow2(cb + x / 2, wideCb, (n + 1) / 2);
    UpsampleRow2(cr + x / 2, wideCr, (n + 1) / 2);
    YccToRgbRowAvx2(y + x, wideCb, wideCr, out + 3 * x, n);
}

} // namespace tj

#endif // __SSE2__
