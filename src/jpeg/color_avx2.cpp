// YCbCr to packed RGB rows with AVX2: the arithmetic of color_simd.h per
// 128-bit lane, 16 pixels in each; full-width chroma rows and rows whose
// chroma samples each stand for two pixels. Chosen at run time on processors
// that have AVX2.
#include "jpeg/color_simd.h"

#if defined(__SSE2__)

namespace tj {

using namespace ycc;

namespace {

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

__attribute__((target("avx2"))) void YccToRgbRowAvx2(const uint8_t* y, const uint8_t* cb,
                                                     const uint8_t* cr, uint8_t* out,
                                                     uint32_t width) {
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) Ycc32(y + x, cb + x, cr + x, out + 3 * x);
    if (x == width) return;
    // 1 .. 31 pixels left: one or two blocks of 16.
    YccBlocksOf16<&Interleave16Ssse3>(y, cb, cr, out, x, width);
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
