// Colour conversion of full-size component rows into delivered lines: grey,
// YCbCr and YCCK through lookup tables (YCbCr rows with SIMD where the
// stream's processor has it: color_sse2.cpp, color_ssse3.cpp, color_avx2.cpp),
// RGB and (inverted) CMYK.
#include <cstring>

#include "jpeg/color_simd.h"
#include "jpeg/decoder.h"
#include "pixels/samples.h"

namespace tj {

namespace {

// Clamping of -256 .. 511 to 0 .. 255, indexed from -256.
struct RangeLimitTable {
    uint8_t v[768];
    constexpr RangeLimitTable() : v() {
        for (int i = 0; i < 768; ++i)
            v[i] = static_cast<uint8_t>(i < 256 ? 0 : i < 512 ? i - 256 : 255);
    }
};
constexpr RangeLimitTable kRange;
inline uint8_t Limit(int32_t x) {
    // Sums stay within -256 .. 511 for the tables below; anything else is clamped too.
    if (x < -256) x = -256;
    if (x > 511) x = 511;
    return kRange.v[x + 256];
}

// Chroma tables centred on 128 (the arithmetic in color_simd.h): red and
// blue offsets rounded to whole levels, green's two terms kept in fixed point
// (the half for rounding in the Cb one) and summed before the shift.
struct YccTables {
    int16_t crToR[256], cbToB[256];
    int32_t crToG[256], cbToG[256];
    constexpr YccTables() : crToR(), cbToB(), crToG(), cbToG() {
        using namespace ycc;
        for (int i = 0; i < 256; ++i) {
            const int32_t c = i - 128;
            crToR[i] = static_cast<int16_t>((kCrRed * c + kHalf) >> 16);
            cbToB[i] = static_cast<int16_t>((kCbBlue * c + kHalf) >> 16);
            crToG[i] = -kCrGreen * c;
            cbToG[i] = -kCbGreen * c + kHalf;
        }
    }
};
constexpr YccTables kYcc;

inline void YccToRgb(int y, int cb, int cr, uint8_t* o) {
    o[0] = Limit(y + kYcc.crToR[cr]);
    o[1] = Limit(y + ((kYcc.cbToG[cb] + kYcc.crToG[cr]) >> 16));
    o[2] = Limit(y + kYcc.cbToB[cb]);
}

using Rows = uint8_t* const* const*; // rows[component][line]

void ConvertCopyFirst(uint32_t lines, uint32_t width, Rows rows, uint8_t* const* out,
                      uint32_t first, const FilterProc*) {
    for (uint32_t y = 0; y < lines; ++y) std::memcpy(out[y], rows[0][first + y], width);
}

template <YccRowFn Row>
void ConvertYccToRgb(uint32_t lines, uint32_t width, Rows rows, uint8_t* const* out, uint32_t first,
                     const FilterProc*) {
    for (uint32_t y = 0; y < lines; ++y)
        Row(rows[0][first + y], rows[1][first + y], rows[2][first + y], out[y], width);
}

// YCbCr as TIFF defines it, through the image's tables (its
// ReferenceBlackWhite and YCbCrCoefficients), rounded as the stored-YCbCr
// lines of other compressions are.
void ConvertTiffYcc(uint32_t lines, uint32_t width, Rows rows, uint8_t* const* out, uint32_t first,
                    const FilterProc* proc) {
    const ImageDecode& t = proc->decode;
    constexpr int32_t kHalf = 1 << 15;
    for (uint32_t y = 0; y < lines; ++y) {
        const uint8_t *c0 = rows[0][first + y], *c1 = rows[1][first + y], *c2 = rows[2][first + y];
        uint8_t* o = out[y];
        for (uint32_t x = 0; x < width; ++x, o += 3) {
            const int32_t luma = t.yccLuma[c0[x]] + kHalf;
            o[0] = Limit((luma + t.yccCrRed[c2[x]]) >> 16);
            o[1] = Limit((luma + t.yccCbGreen[c1[x]] + t.yccCrGreen[c2[x]]) >> 16);
            o[2] = Limit((luma + t.yccCbBlue[c1[x]]) >> 16);
        }
    }
}

void ConvertThree(uint32_t lines, uint32_t width, Rows rows, uint8_t* const* out, uint32_t first,
                  const FilterProc*) {
    for (uint32_t y = 0; y < lines; ++y) {
        const uint8_t *c0 = rows[0][first + y], *c1 = rows[1][first + y], *c2 = rows[2][first + y];
        uint8_t* o = out[y];
        for (uint32_t x = 0; x < width; ++x, o += 3) {
            o[0] = c0[x];
            o[1] = c1[x];
            o[2] = c2[x];
        }
    }
}

// Chroma rows of half width: each chroma sample doubled, a stretch at a
// time, then the full-width row converter; the same bytes as upsampling
// the rows first.
template <YccRowFn Row>
void YccHalfToRgbRow(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                     uint32_t width) {
    constexpr uint32_t kStretch = 512;
    uint8_t wideCb[kStretch], wideCr[kStretch];
    for (uint32_t x = 0; x < width; x += kStretch) {
        const uint32_t n = width - x < kStretch ? width - x : kStretch;
        UpsampleRow2(cb + x / 2, wideCb, (n + 1) / 2);
        UpsampleRow2(cr + x / 2, wideCr, (n + 1) / 2);
        Row(y + x, wideCb, wideCr, out + 3 * x, n);
    }
}

// The conversions of four components: each pixel's samples go through
// `Pixel`, which writes three bytes.
template <void (*Pixel)(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, uint8_t* o)>
void ConvertFour(uint32_t lines, uint32_t width, Rows rows, uint8_t* const* out, uint32_t first,
                 const FilterProc*) {
    for (uint32_t y = 0; y < lines; ++y) {
        const uint8_t *c0 = rows[0][first + y], *c1 = rows[1][first + y], *c2 = rows[2][first + y],
                      *c3 = rows[3][first + y];
        uint8_t* o = out[y];
        for (uint32_t x = 0; x < width; ++x, o += 3) Pixel(c0[x], c1[x], c2[x], c3[x], o);
    }
}

// Adobe's inverted CMYK: each colour scaled by K.
inline void InvertedCmykPixel(uint32_t c, uint32_t m, uint32_t y, uint32_t k, uint8_t* o) {
    o[0] = static_cast<uint8_t>(c * k / 255);
    o[1] = static_cast<uint8_t>(m * k / 255);
    o[2] = static_cast<uint8_t>(y * k / 255);
}

inline void YcckPixel(uint32_t y, uint32_t cb, uint32_t cr, uint32_t k, uint8_t* o) {
    YccToRgb(static_cast<int>(y), static_cast<int>(cb), static_cast<int>(cr), o);
    for (int i = 0; i < 3; ++i) o[i] = static_cast<uint8_t>((255u - o[i]) * k / 255);
}

// CMYK as stored (TIFF): ink over white.
inline void CmykPixel(uint32_t c, uint32_t m, uint32_t y, uint32_t black, uint8_t* o) {
    const uint32_t k = 255u - black;
    o[0] = static_cast<uint8_t>(((255u - c) * k + 127) >> 8);
    o[1] = static_cast<uint8_t>(((255u - m) * k + 127) >> 8);
    o[2] = static_cast<uint8_t>(((255u - y) * k + 127) >> 8);
}

constexpr ColorConvertFn ConvertInvertedCmyk = &ConvertFour<&InvertedCmykPixel>;
constexpr ColorConvertFn ConvertYcckToRgb = &ConvertFour<&YcckPixel>;
constexpr ColorConvertFn ConvertCmykToRgb = &ConvertFour<&CmykPixel>;

// The fastest YCbCr row converter this build has and a processor with `cpu`
// runs, for chroma rows of full or (halfChroma) half width.
ColorConvertFn ChooseYccToRgb(bool halfChroma, const CpuFeatures& cpu) {
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    if (cpu.avx2)
        return halfChroma ? &ConvertYccToRgb<&YccHalfToRgbRowAvx2>
                          : &ConvertYccToRgb<&YccToRgbRowAvx2>;
    if (cpu.ssse3)
        return halfChroma ? &ConvertYccToRgb<&YccHalfToRgbRow<&YccToRgbRowSsse3>>
                          : &ConvertYccToRgb<&YccToRgbRowSsse3>;
    if (cpu.sse2)
        return halfChroma ? &ConvertYccToRgb<&YccHalfToRgbRow<&YccToRgbRowSse2>>
                          : &ConvertYccToRgb<&YccToRgbRowSse2>;
#else
    (void)cpu;
#endif
    return halfChroma ? &ConvertYccToRgb<&YccHalfToRgbRow<&YccToRgbRowScalar>>
                      : &ConvertYccToRgb<&YccToRgbRowScalar>;
}

// The chroma width factor (1 or 2) when three components in one scan can be
// converted straight from their sample rows, else 0: luma at full size, the
// two chroma components sampled alike at full or half width and a whole
// fraction of the height.
int DirectYccFactor(const JpegDecoder* d) {
    if (d->componentCount != 3 || d->scanComponentCount != 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (d->scanComponents[i] != &d->components[i]) return 0;
    const ComponentInfo &y = d->components[0], &cb = d->components[1], &cr = d->components[2];
    if (y.hSamp != d->maxHSamp || y.vSamp != d->maxVSamp) return 0;
    if (cb.hSamp != cr.hSamp || cb.vSamp != cr.vSamp || d->maxVSamp % cb.vSamp != 0) return 0;
    // Smooth chroma is interpolated into the upsampled rows first.
    if (d->smoothChroma && (cb.hSamp != d->maxHSamp || cb.vSamp != d->maxVSamp)) return 0;
    if (cb.hSamp == d->maxHSamp) return 1;
    return cb.hSamp * 2 == d->maxHSamp ? 2 : 0;
}

} // namespace

void YccToRgbRowScalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                       uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, out += 3) YccToRgb(y[x], cb[x], cr[x], out);
}

int YccToRgbRowVariants(const CpuFeatures& cpu, YccRowVariant* list) {
    int n = 0;
    list[n++] = {"scalar", &YccToRgbRowScalar};
#if defined(__SSE2__) && !defined(TJ_SCALAR)
    if (cpu.sse2) list[n++] = {"sse2", &YccToRgbRowSse2};
    if (cpu.ssse3) list[n++] = {"ssse3", &YccToRgbRowSsse3};
    if (cpu.avx2) list[n++] = {"avx2", &YccToRgbRowAvx2};
#else
    (void)cpu;
#endif
    return n;
}

void UseTiffYcc(FilterProc* proc, JpegDecoder* d) {
    SetUpYCbCrTables(&proc->directory, &proc->decode);
    d->directYcc = false;
    d->colorConvert = &ConvertTiffYcc;
}

void ChooseColorConversion(JpegDecoder* d, bool compression7, const CpuFeatures& cpu) {
    d->outputComponents = 3;
    d->samplesAreLines = false;
    d->directYcc = false;
    switch (d->colorTransform) {
    case kTransformYcc: {
        const int factor = DirectYccFactor(d);
        d->directYcc = factor != 0;
        d->colorConvert = ChooseYccToRgb(factor == 2, cpu);
        return;
    }
    case kTransformYcck: d->colorConvert = ConvertYcckToRgb; return;
    case kTransformNone:
        // Four components without a transform are inverted CMYK in a JPEG
        // file; in a compression-7 RGB page the fourth is an extra sample.
        d->colorConvert =
            d->componentCount == 4 && !compression7 ? ConvertInvertedCmyk : &ConvertThree;
        return;
    case kTransformCmyk:
        if (compression7) {
            d->colorConvert = ConvertCmykToRgb;
            return;
        }
        break;
    default: break;
    }
    // Grey, the first component of three (1, 4, 5 or raw RGB), and anything
    // unknown: one byte per pixel, described as grey.
    d->colorConvert = &ConvertCopyFirst;
    d->outputComponents = 1;
    d->samplesAreLines = d->componentCount == 1 && d->scanComponentCount == 1;
}

} // namespace tj
