// Upsampling by whole factors: each decoded sample of a reduced component is
// repeated across and down to full size; full-size components are copied.
// With smooth chroma, components of half width, half height or both are
// interpolated instead: each output sample weighs its nearest input sample
// 3/4 and the next nearest 1/4 in each halved direction, with rounding
// biases that alternate from one output sample to the next, so that the
// result carries no drift. Components of other factors are still repeated.
#include <cstring>

#include "jpeg/decoder.h"

#if defined(__SSE2__) && !defined(TJ_SCALAR)
#include <emmintrin.h>
#endif

namespace tj {

void UpsampleRow2(const uint8_t* src, uint8_t* dst, uint32_t width) {
    uint32_t x = 0;
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    // Each byte unpacked with itself; a row of 16 or more ends with a block
    // over its last 16 samples, which rewrites some bytes with the same values.
    if (width >= 16) {
        for (;; x += 16) {
            if (x + 16 > width) x = width - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(v, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), _mm_unpackhi_epi8(v, v));
            if (x + 16 == width) return;
        }
    }
#endif
    for (; x < width; ++x) dst[2 * x] = dst[2 * x + 1] = src[x];
}

namespace {

void UpsampleCopy(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                  uint8_t* const* out) {
    const uint32_t lines = static_cast<uint32_t>(d.rowsPerImcuRow);
    for (uint32_t y = 0; y < lines; ++y)
        std::memcpy(out[y], in[y], static_cast<size_t>(c.paddedWidth));
}

void UpsampleReplicate(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                       uint8_t* const* out) {
    const int fh = d.maxHSamp / c.hSamp, fv = d.maxVSamp / c.vSamp;
    const uint32_t inRows = 8u * static_cast<uint32_t>(c.vSamp);
    const uint32_t width = static_cast<uint32_t>(c.paddedWidth);
    for (uint32_t y = 0; y < inRows; ++y) {
        const uint8_t* src = in[y];
        uint8_t* first = out[y * fv];
        if (fh == 1) {
            std::memcpy(first, src, width);
        } else if (fh == 2) {
            UpsampleRow2(src, first, width);
        } else {
            for (uint32_t x = 0; x < width; ++x)
                std::memset(first + x * fh, src[x], static_cast<size_t>(fh));
        }
        for (int k = 1; k < fv; ++k)
            std::memcpy(out[y * fv + k], first, width * static_cast<uint32_t>(fh));
    }
}

// Eight inputs as 16-bit lanes.
#if defined(__SSE2__) && !defined(TJ_SCALAR)
inline __m128i LoadEight(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline __m128i LoadEight(const uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// One row of `width` inputs to 2 * width outputs: every output is 3/4 of its
// nearest input and 1/4 of the next nearest (the outer ones of the nearest
// alone), plus kEven or kOdd, shifted down by kShift. Samples (kShift 2,
// biases 1 and 2: the outer outputs copy the outer samples) and vertical sums
// of two rows in quarters (kShift 4, biases 8 and 7) go across the same way.
// `width` is at least 2; a sum is at most 1020, so 16-bit lanes hold
// 3 x 1020 + 1020 + 8.
template <class T, int kShift, int kEven, int kOdd>
void InterpolateAcross(const T* src, uint8_t* dst, uint32_t width) {
    dst[0] = static_cast<uint8_t>((4 * src[0] + kEven) >> kShift);
    dst[1] = static_cast<uint8_t>((3 * src[0] + src[1] + kOdd) >> kShift);
    uint32_t x = 1;
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    // Eight inputs at a time, while src[x + 8] is in the row.
    const __m128i even = _mm_set1_epi16(kEven), odd = _mm_set1_epi16(kOdd);
    for (; x + 9 <= width; x += 8) {
        const __m128i cur = LoadEight(src + x);
        const __m128i near = _mm_add_epi16(_mm_add_epi16(cur, cur), cur);
        const __m128i left = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(near, LoadEight(src + x - 1)), even), kShift);
        const __m128i right =
            _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(near, LoadEight(src + x + 1)), odd), kShift);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(dst + 2 * x),
            _mm_packus_epi16(_mm_unpacklo_epi16(left, right), _mm_unpackhi_epi16(left, right)));
    }
#endif
    for (; x + 1 < width; ++x) {
        const int near = 3 * src[x];
        dst[2 * x] = static_cast<uint8_t>((near + src[x - 1] + kEven) >> kShift);
        dst[2 * x + 1] = static_cast<uint8_t>((near + src[x + 1] + kOdd) >> kShift);
    }
    const uint32_t last = width - 1;
    dst[2 * last] = static_cast<uint8_t>((3 * src[last] + src[last - 1] + kEven) >> kShift);
    dst[2 * last + 1] = static_cast<uint8_t>((4 * src[last] + kOdd) >> kShift);
}
constexpr auto SmoothRow2 = &InterpolateAcross<uint8_t, 2, 1, 2>;
constexpr auto SmoothSumsRow2 = &InterpolateAcross<uint16_t, 4, 8, 7>;

// Half width: each row interpolated across.
void UpsampleSmoothH2V1(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                        uint8_t* const* out) {
    const uint32_t lines = static_cast<uint32_t>(d.rowsPerImcuRow);
    const auto width = static_cast<uint32_t>(c.widthInSamples);
    for (uint32_t y = 0; y < lines; ++y) SmoothRow2(in[y], out[y], width);
}

// Half height: each output row from its nearest input row (3/4) and the one
// above or below (1/4), rounded down in the upper output row and up in the
// lower. in[-1] and in[8 * vSamp] are the context rows.
void UpsampleSmoothH1V2(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                        uint8_t* const* out) {
    (void)d;
    const int inRows = 8 * c.vSamp;
    const auto width = static_cast<uint32_t>(c.widthInSamples);
    for (int y = 0; y < inRows; ++y) {
        const uint8_t* near = in[y];
        const uint8_t *above = in[y - 1], *below = in[y + 1];
        uint8_t* upper = out[2 * y];
        uint8_t* lower = out[2 * y + 1];
        for (uint32_t x = 0; x < width; ++x) {
            const int n = 3 * near[x];
            upper[x] = static_cast<uint8_t>((n + above[x] + 1) >> 2);
            lower[x] = static_cast<uint8_t>((n + below[x] + 2) >> 2);
        }
    }
}

// Half width and height: the vertical sums of each output row, then across.
// in[-1] and in[8 * vSamp] are the context rows.
void UpsampleSmoothH2V2(const JpegDecoder& d, const ComponentInfo& c, uint8_t* const* in,
                        uint8_t* const* out) {
    const int inRows = 8 * c.vSamp;
    const auto width = static_cast<uint32_t>(c.widthInSamples);
    // The sums of one row go in the decoder's scratch, widthInSamples wide.
    uint16_t* sums = d.smoothSums;
    for (int y = 0; y < inRows; ++y) {
        const uint8_t* near = in[y];
        for (int half = 0; half < 2; ++half) {
            const uint8_t* other = half == 0 ? in[y - 1] : in[y + 1];
            for (uint32_t x = 0; x < width; ++x)
                sums[x] = static_cast<uint16_t>(3 * near[x] + other[x]);
            SmoothSumsRow2(sums, out[2 * y + half], width);
        }
    }
}

} // namespace

bool ChooseUpsamplers(JpegDecoder* d) {
    d->contextRows = false;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        if (d->maxHSamp % c.hSamp != 0 || d->maxVSamp % c.vSamp != 0)
            return false; // no whole factor: such an image is refused
        const int fh = d->maxHSamp / c.hSamp, fv = d->maxVSamp / c.vSamp;
        // Interpolating across needs two samples to a row.
        const bool across = c.widthInSamples > 2;
        if (fh == 1 && fv == 1)
            d->upsample[i] = &UpsampleCopy;
        else if (!d->smoothChroma)
            d->upsample[i] = &UpsampleReplicate;
        else if (fh == 2 && fv == 1 && across)
            d->upsample[i] = &UpsampleSmoothH2V1;
        else if (fh == 1 && fv == 2)
            d->upsample[i] = &UpsampleSmoothH1V2;
        else if (fh == 2 && fv == 2 && across)
            d->upsample[i] = &UpsampleSmoothH2V2;
        else
            d->upsample[i] = &UpsampleReplicate;
        if (d->upsample[i] == &UpsampleSmoothH1V2 || d->upsample[i] == &UpsampleSmoothH2V2)
            d->contextRows = true;
    }
    return true;
}

} // namespace tj
