// Sample conversions of strip images: the decoded row becomes the line the
// host is given (bits widened, inks to RGB, 16-bit samples narrowed, 2-bit
// samples widened, extra samples taken out, YCbCr blocks to RGB).
#include "pixels/samples.h"

#include <cstring>

namespace tj {

namespace {

// Eight bytes of 255 or 0 for every byte value, most significant bit first.
struct BitWideningTable {
    uint8_t bytes[256][8];
    constexpr BitWideningTable() : bytes() {
        for (int v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit) bytes[v][bit] = (v & (0x80 >> bit)) ? 255 : 0;
    }
};
constexpr BitWideningTable kWiden;

} // namespace

// Every bit of `bytes` bytes becomes a byte of 255 or 0.
void WidenBits(const uint8_t* row, uint32_t bytes, uint8_t* out) {
    for (uint32_t i = 0; i < bytes; ++i)
        std::memcpy(out + 8 * static_cast<size_t>(i), kWiden.bytes[row[i]], 8);
}

namespace {

uint32_t InkToRgb(uint32_t ink, uint32_t k) {
    return ((255 - ink) * k + 127) >> 8;
}

} // namespace

// CMYK (C, M, Y, K first in every pixel) to packed RGB at the row's start.
// Samples of 8 bits are taken as they stand; 1, 4 and 6 bits are unpacked and
// scaled to 8 bits first, and inks a pixel does not have count as 0, so that
// no pixel is read beyond its own samples.
void CmykToRgb(uint8_t* row, uint32_t width, uint32_t samples, uint32_t bps) {
    if (bps == 8 && samples >= 4) {
        for (uint32_t p = 0; p < width; ++p) {
            const uint8_t* s = row + static_cast<size_t>(p) * samples;
            const uint32_t k = 255 - s[3];
            const uint8_t r = static_cast<uint8_t>(InkToRgb(s[0], k));
            const uint8_t g = static_cast<uint8_t>(InkToRgb(s[1], k));
            const uint8_t b = static_cast<uint8_t>(InkToRgb(s[2], k));
            uint8_t* o = row + 3 * static_cast<size_t>(p);
            o[0] = r;
            o[1] = g;
            o[2] = b;
        }
        return;
    }
    // Output may run ahead of the packed input: go back to front, which is safe
    // because pixel p's output (3p .. 3p+2) never lies before its input bits
    // when bps * samples < 24; otherwise pixel p's input lies at or after 3p.
    const uint32_t maxValue = (1u << bps) - 1;
    auto sample = [&](uint32_t p, uint32_t s) -> uint32_t {
        if (s >= samples) return 0;
        const uint64_t bit = (static_cast<uint64_t>(p) * samples + s) * bps;
        const uint32_t byte = static_cast<uint32_t>(bit / 8),
                       shift = static_cast<uint32_t>(bit % 8);
        const uint32_t word =
            (static_cast<uint32_t>(row[byte]) << 8) | (shift + bps > 8 ? row[byte + 1] : 0);
        const uint32_t v = (word >> (16 - shift - bps)) & maxValue;
        return bps == 8 ? v : (v * 255 + maxValue / 2) / maxValue;
    };
    const bool backwards = static_cast<uint64_t>(bps) * samples < 24;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t p = backwards ? width - 1 - i : i;
        const uint32_t k = 255 - sample(p, 3);
        const uint32_t c = sample(p, 0), m = sample(p, 1), y = sample(p, 2);
        uint8_t* o = row + 3 * static_cast<size_t>(p);
        o[0] = static_cast<uint8_t>(InkToRgb(c, k));
        o[1] = static_cast<uint8_t>(InkToRgb(m, k));
        o[2] = static_cast<uint8_t>(InkToRgb(y, k));
    }
}

// Puts each pixel's alpha byte into `alpha` (8-bit samples).
void TakeAlpha(const ImageDirectory& d, const uint8_t* row, uint8_t* alpha) {
    const uint32_t width = d.value(kImageWidth);
    const uint32_t samples = d.shortValue(kSamplesPerPixel);
    const uint8_t* at = row + (samples - d.slot(kExtraSamples).count) + d.alphaSample;
    for (uint32_t p = 0; p < width; ++p) alpha[p] = at[static_cast<size_t>(p) * samples];
}

// Moves each pixel's colour samples together and takes out its alpha byte.
void SplitExtraSamples(const ImageDirectory& d, uint8_t* row, uint8_t* alpha) {
    const uint32_t width = d.value(kImageWidth);
    const uint32_t samples = d.shortValue(kSamplesPerPixel);
    const uint32_t colours = samples - d.slot(kExtraSamples).count;
    if (d.alphaKind != 0 && alpha) TakeAlpha(d, row, alpha);
    for (uint32_t p = 1; p < width; ++p)
        std::memmove(row + static_cast<size_t>(p) * colours, row + static_cast<size_t>(p) * samples,
                     colours);
}

// 16-bit samples become their high bytes (the file's byte order decides which
// byte that is), front to back in the row buffer.
void NarrowSamples(uint8_t* row, size_t samples, bool bigEndian) {
    const size_t hi = bigEndian ? 0 : 1;
    for (size_t i = 0; i < samples; ++i) row[i] = row[2 * i + hi];
}

// 2-bit samples (one per pixel) become bytes: grey levels scaled to 0..255,
// palette indexes as they stand. Back to front, since each byte of input
// gives four of output.
void WidenTwoBitSamples(uint8_t* row, uint32_t width, bool palette) {
    for (uint32_t i = width; i-- > 0;) {
        const uint32_t v = (row[i >> 2] >> (6 - 2 * (i & 3))) & 3;
        row[i] = static_cast<uint8_t>(palette ? v : v * 85);
    }
}

} // namespace tj
