// Upsampling by whole factors: each decoded sample of a reduced component is
// repeated across and down to full size; full-size components are copied.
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

} // namespace

bool ChooseUpsamplers(JpegDecoder* d) {
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        if (c.hSamp == d->maxHSamp && c.vSamp == d->maxVSamp)
            d->upsample[i] = &UpsampleCopy;
        else if (d->maxHSamp % c.hSamp == 0 && d->maxVSamp % c.vSamp == 0)
            d->upsample[i] = &UpsampleReplicate;
        else
            return false; // no whole factor: such an image is refused
    }
    return true;
}

} // namespace tj
