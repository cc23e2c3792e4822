// Row transforms applied around strip decoding: Predictor 2 and FillOrder 2.
#include <cstddef>
#include <algorithm>
#include <cstring>

#include "strips/codecs.h"

namespace tj {

namespace {

// Restores a row of n bytes (a whole number of pixels) from `in` into `out`:
// every sample plus the restored sample one pixel to its left, left to
// right. `in` and `out` do not overlap. Pixel sizes 1 to
// 4 keep the previous pixel in registers.
void AccumulateRow(const uint8_t* in, uint8_t* out, size_t n, uint32_t spp) {
    if (n <= spp) {
        std::memcpy(out, in, n);
        return;
    }
    switch (spp) {
    case 1: {
        uint8_t a = out[0] = in[0];
        for (size_t i = 1; i < n; ++i) out[i] = a = static_cast<uint8_t>(a + in[i]);
        return;
    }
    case 2: {
        uint8_t a = out[0] = in[0], b = out[1] = in[1];
        for (size_t i = 2; i < n; i += 2) {
            out[i] = a = static_cast<uint8_t>(a + in[i]);
            out[i + 1] = b = static_cast<uint8_t>(b + in[i + 1]);
        }
        return;
    }
    case 3: {
        uint8_t a = out[0] = in[0], b = out[1] = in[1], c = out[2] = in[2];
        for (size_t i = 3; i < n; i += 3) {
            out[i] = a = static_cast<uint8_t>(a + in[i]);
            out[i + 1] = b = static_cast<uint8_t>(b + in[i + 1]);
            out[i + 2] = c = static_cast<uint8_t>(c + in[i + 2]);
        }
        return;
    }
    case 4: {
        uint8_t a = out[0] = in[0], b = out[1] = in[1], c = out[2] = in[2], d = out[3] = in[3];
        for (size_t i = 4; i < n; i += 4) {
            out[i] = a = static_cast<uint8_t>(a + in[i]);
            out[i + 1] = b = static_cast<uint8_t>(b + in[i + 1]);
            out[i + 2] = c = static_cast<uint8_t>(c + in[i + 2]);
            out[i + 3] = d = static_cast<uint8_t>(d + in[i + 3]);
        }
        return;
    }
    default:
        std::memcpy(out, in, spp);
        for (size_t i = spp; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - spp]);
        return;
    }
}

// Bit-reversed value of every byte.
constexpr struct ReversedBytes {
    uint8_t v[256];
    constexpr ReversedBytes() : v() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            v[i] = static_cast<uint8_t>(r);
        }
    }
} kReversed;

} // namespace

Status UndoPredictorInto(uint16_t bitsPerSample, uint16_t samplesPerPixel, uint32_t imageWidth,
                         bool bigEndian, const uint8_t* sourceRow, uint8_t* row) {
    const size_t n = static_cast<size_t>(samplesPerPixel) * imageWidth;
    if (bitsPerSample == 8) {
        if (n != 0) AccumulateRow(sourceRow, row, n, samplesPerPixel);
        return Status::kOk;
    }
    if (bitsPerSample != 16) return Status::kUnsupported;
    // 16-bit samples in the file's byte order, each added to the one a pixel
    // to its left.
    const int hi = bigEndian ? 0 : 1, lo = 1 - hi;
    const size_t first = std::min<size_t>(n, samplesPerPixel);
    std::memmove(row, sourceRow, 2 * first);
    for (size_t i = first; i < n; ++i) {
        const uint8_t* left = row + 2 * (i - samplesPerPixel);
        const uint8_t* in = sourceRow + 2 * i;
        const uint32_t sum = ((static_cast<uint32_t>(in[hi]) << 8) | in[lo]) +
                             ((static_cast<uint32_t>(left[hi]) << 8) | left[lo]);
        row[2 * i + hi] = static_cast<uint8_t>(sum >> 8);
        row[2 * i + lo] = static_cast<uint8_t>(sum);
    }
    return Status::kOk;
}

Status ReverseBits(uint8_t* buffer, uint32_t byteCount) {
    for (uint32_t i = 0; i < byteCount; ++i) buffer[i] = kReversed.v[buffer[i]];
    return Status::kOk;
}

} // namespace tj
