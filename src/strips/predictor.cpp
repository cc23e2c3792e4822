// Row transforms applied around strip decoding: Predictor 2 and FillOrder 2.
#include <cstddef>
#include <cstring>

#include "strips/codecs.h"

namespace tj {

namespace {

// Adds to every sample the sample one pixel to its left, left to right; n is a
// whole number of pixels. Pixel sizes 1 to 4 keep the previous pixel in
// registers.
void AccumulateRow(uint8_t* row, size_t n, uint32_t spp) {
    if (n <= spp) return;
    switch (spp) {
    case 1: {
        uint8_t a = row[0];
        for (size_t i = 1; i < n; ++i) row[i] = a = static_cast<uint8_t>(a + row[i]);
        return;
    }
    case 2: {
        uint8_t a = row[0], b = row[1];
        for (size_t i = 2; i < n; i += 2) {
            row[i] = a = static_cast<uint8_t>(a + row[i]);
            row[i + 1] = b = static_cast<uint8_t>(b + row[i + 1]);
        }
        return;
    }
    case 3: {
        uint8_t a = row[0], b = row[1], c = row[2];
        for (size_t i = 3; i < n; i += 3) {
            row[i] = a = static_cast<uint8_t>(a + row[i]);
            row[i + 1] = b = static_cast<uint8_t>(b + row[i + 1]);
            row[i + 2] = c = static_cast<uint8_t>(c + row[i + 2]);
        }
        return;
    }
    case 4: {
        uint8_t a = row[0], b = row[1], c = row[2], d = row[3];
        for (size_t i = 4; i < n; i += 4) {
            row[i] = a = static_cast<uint8_t>(a + row[i]);
            row[i + 1] = b = static_cast<uint8_t>(b + row[i + 1]);
            row[i + 2] = c = static_cast<uint8_t>(c + row[i + 2]);
            row[i + 3] = d = static_cast<uint8_t>(d + row[i + 3]);
        }
        return;
    }
    default:
        for (size_t i = spp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - spp]);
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

int16_t UndoPredictor(uint16_t bitsPerSample, uint16_t samplesPerPixel, uint32_t imageWidth,
                      const uint8_t* sourceRow, uint8_t* predictorBuffer,
                      uint8_t* predictorRow) {
    if (bitsPerSample != 8) return 1;
    const size_t n = static_cast<size_t>(samplesPerPixel) * imageWidth;
    if (n == 0) return 0;
    std::memmove(predictorBuffer, sourceRow, n);
    AccumulateRow(predictorBuffer, n, samplesPerPixel);
    std::memmove(predictorRow, predictorBuffer, n);
    return 0;
}

int16_t UndoPredictor16(bool bigEndian, uint16_t samplesPerPixel, uint32_t imageWidth,
                        const uint8_t* sourceRow, uint8_t* predictorBuffer, uint8_t* predictorRow) {
    const size_t n = static_cast<size_t>(samplesPerPixel) * imageWidth;
    if (n == 0) return 0;
    std::memmove(predictorBuffer, sourceRow, 2 * n);
    const int hi = bigEndian ? 0 : 1, lo = 1 - hi;
    uint8_t* b = predictorBuffer;
    for (size_t i = samplesPerPixel; i < n; ++i) {
        const uint8_t* left = b + 2 * (i - samplesPerPixel);
        uint8_t* at = b + 2 * i;
        const uint32_t sum = ((static_cast<uint32_t>(at[hi]) << 8) | at[lo]) +
                             ((static_cast<uint32_t>(left[hi]) << 8) | left[lo]);
        at[hi] = static_cast<uint8_t>(sum >> 8);
        at[lo] = static_cast<uint8_t>(sum);
    }
    std::memmove(predictorRow, predictorBuffer, 2 * n);
    return 0;
}

int16_t ReverseBits(uint8_t* buffer, uint32_t byteCount) {
    for (uint32_t i = 0; i < byteCount; ++i) buffer[i] = kReversed.v[buffer[i]];
    return 0;
}

} // namespace tj
