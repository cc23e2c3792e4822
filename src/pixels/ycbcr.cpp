// YCbCr to RGB, one formula for TIFF strips and JPEG data: tables from the
// directory's YCbCrCoefficients and ReferenceBlackWhite, and the conversion of
// stored YCbCr blocks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pixels/samples.h"
#include "tiff/directory.h"

namespace tj {

namespace {

// Element i of a RATIONAL slot as a number; `fallback` when it is absent or
// its denominator is 0.
double RationalElement(const ImageDirectory* dir, int slot, uint32_t i, double fallback) {
    const TagRecord& r = dir->slot(slot);
    if (!r.present || r.type != kTypeRational || !r.ownsValues || i >= r.count) return fallback;
    uint32_t v[2];
    std::memcpy(v, static_cast<const uint8_t*>(r.values) + 8 * static_cast<size_t>(i), 8);
    return v[1] == 0 ? fallback : static_cast<double>(v[0]) / v[1];
}

int32_t RoundToInt(double v) {
    return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
}

inline uint8_t ClampToByte(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

void SetUpYCbCrTables(const ImageDirectory* dir, ImageDecode* decode) {
    // Luma weights of red, green and blue.
    double lr = RationalElement(dir, kYCbCrCoefficients, 0, 0.299);
    double lg = RationalElement(dir, kYCbCrCoefficients, 1, 0.587);
    double lb = RationalElement(dir, kYCbCrCoefficients, 2, 0.114);
    if (lg <= 0) lr = 0.299, lg = 0.587, lb = 0.114;
    // Codes of reference black and white for Y, Cb and Cr.
    double ref[6] = {0, 255, 128, 255, 128, 255};
    if (dir->present(kReferenceBlackWhite) && dir->slot(kReferenceBlackWhite).count >= 6)
        for (uint32_t i = 0; i < 6; ++i) {
            uint32_t v = 0;
            GetTagElement(dir, kReferenceBlackWhite, i, &v);
            ref[i] = v;
        }
    auto range = [](double black, double white) { return white - black != 0 ? white - black : 1; };
    constexpr double kOne = 65536.0;
    // R = Y + (2 - 2 Lr) Cr, B = Y + (2 - 2 Lb) Cb, G = (Y - Lr R - Lb B) / Lg,
    // with Y scaled so that reference black is 0 and white 255, and Cb, Cr so
    // that reference white is 127 above their reference black.
    const double crRed = 2 - 2 * lr, cbBlue = 2 - 2 * lb;
    // The scaled codes are taken as whole numbers (truncated toward zero), as
    // other TIFF readers do, so that their colours and ours agree.
    for (int c = 0; c < 256; ++c) {
        const double y = std::trunc((c - ref[0]) * 255 / range(ref[0], ref[1]));
        const double cb = std::trunc((c - ref[2]) * 127 / range(ref[2], ref[3]));
        const double cr = std::trunc((c - ref[4]) * 127 / range(ref[4], ref[5]));
        decode->yccLuma[c] = RoundToInt(std::clamp(y, -4096.0, 4096.0) * kOne);
        decode->yccCrRed[c] = RoundToInt(std::clamp(cr * crRed, -8192.0, 8192.0) * kOne);
        decode->yccCbBlue[c] = RoundToInt(std::clamp(cb * cbBlue, -8192.0, 8192.0) * kOne);
        decode->yccCrGreen[c] =
            RoundToInt(std::clamp(-cr * crRed * lr / lg, -8192.0, 8192.0) * kOne);
        decode->yccCbGreen[c] =
            RoundToInt(std::clamp(-cb * cbBlue * lb / lg, -8192.0, 8192.0) * kOne);
    }
}

// Converts one stored row of YCbCr blocks into lineRows RGB lines in
// decode->ycc; chroma is the same for every pixel of its block.
void ConvertYCbCrRow(const ImageDirectory& d, ImageDecode& decode, const uint8_t* stored) {
    const uint32_t width = d.value(kImageWidth);
    const uint32_t h = d.subH, v = d.subV;
    const uint32_t blockBytes = h * v + 2;
    const size_t lineBytes = 3 * static_cast<size_t>(width);
    constexpr int32_t kHalf = 1 << 15;
    for (uint32_t x0 = 0, b = 0; x0 < width; x0 += h, ++b) {
        const uint8_t* block = stored + static_cast<size_t>(b) * blockBytes;
        const uint8_t cb = block[h * v], cr = block[h * v + 1];
        const int32_t red = decode.yccCrRed[cr] + kHalf;
        const int32_t green = decode.yccCbGreen[cb] + decode.yccCrGreen[cr] + kHalf;
        const int32_t blue = decode.yccCbBlue[cb] + kHalf;
        for (uint32_t j = 0; j < v; ++j) {
            uint8_t* out = decode.ycc.data + j * lineBytes;
            for (uint32_t i = 0; i < h && x0 + i < width; ++i) {
                const int32_t y = decode.yccLuma[block[j * h + i]];
                uint8_t* px = out + 3 * static_cast<size_t>(x0 + i);
                px[0] = ClampToByte((y + red) >> 16);
                px[1] = ClampToByte((y + green) >> 16);
                px[2] = ClampToByte((y + blue) >> 16);
            }
        }
    }
}

} // namespace tj
