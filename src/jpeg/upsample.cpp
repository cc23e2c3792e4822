// Upsampling by whole factors: each decoded sample of a reduced component is
// repeated across and down to full size; full-size components are copied.
#include <cstring>

#include "jpeg/decoder.h"

namespace tj {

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
            for (uint32_t x = 0; x < width; ++x) first[2 * x] = first[2 * x + 1] = src[x];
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
