// The YCbCr row converters (scalar and each SIMD one the CPU runs) against
// the fixed-point formulas, for every (Y, Cb, Cr) and for rows of every
// short width, and against libjpeg-turbo's decoding of a JPEG whose chroma
// runs through every level; and UpsampleRow2 against the plain doubling
// loop. Output buffers are exactly as long as the row, so that the sanitizer
// builds catch writes past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cpu_feature_sets.h"
#include "jpeg/decoder.h"
#include "jpeg_peer.h"

namespace {

uint8_t Clamp(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// YCbCr to RGB as JPEG files mean it, per pixel: chroma centred on 128, the
// factors 1.402, 0.34414, 0.71414 and 1.772 in 16-bit fixed point, each
// channel rounded to the nearest level (halves up).
void Reference(int y, int cb, int cr, uint8_t* o) {
    const int64_t b = cb - 128, r = cr - 128, half = 1 << 15;
    auto fix = [](double f) { return static_cast<int64_t>(f * 65536 + 0.5); };
    // Shifts round toward minus infinity.
    auto shift = [](int64_t v) { return static_cast<int32_t>(v >> 16); };
    o[0] = Clamp(y + shift(fix(1.402) * r + half));
    o[1] = Clamp(y + shift(-fix(0.34414) * b - fix(0.71414) * r + half));
    o[2] = Clamp(y + shift(fix(1.772) * b + half));
}

// The variants for `cpu`; by default those this processor runs.
std::vector<tj::YccRowVariant> Variants(const tj::CpuFeatures& cpu = tj::ProbeCpu()) {
    tj::YccRowVariant list[4];
    const int n = tj::YccToRgbRowVariants(cpu, list);
    return {list, list + n};
}

TEST(JpegColor, ListsScalarFirst) {
    for (const tj::CpuFeatures& cpu : testing_cpu::FeatureSets()) {
        SCOPED_TRACE(testing_cpu::Describe(cpu));
        const auto v = Variants(cpu);
        ASSERT_GE(v.size(), 1u);
        EXPECT_STREQ(v[0].name, "scalar");
        for (const auto& variant : v)
            EXPECT_TRUE(testing_cpu::Allows(cpu, variant.name)) << variant.name;
    }
}

// Rows of 256 pixels: in the first pass Y runs over 0..255 for one (Cb, Cr),
// which covers all 2^24 combinations; the second pass varies Cb and Cr along
// the row as well, so that neighbouring pixels differ in every sample.
TEST(JpegColor, EveryYccValueMatchesTheTables) {
    std::vector<uint8_t> y(256), cb(256), cr(256), want(768);
    for (const auto& v : Variants()) {
        SCOPED_TRACE(v.name);
        auto got = std::make_unique<uint8_t[]>(768);
        int bad = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (int a = 0; a < 256; ++a)
                for (int b = 0; b < 256; ++b) {
                    for (int x = 0; x < 256; ++x) {
                        if (pass == 0) {
                            y[x] = static_cast<uint8_t>(x);
                            cb[x] = static_cast<uint8_t>(a);
                            cr[x] = static_cast<uint8_t>(b);
                        } else {
                            // At x: Y = 255 - x, Cb = a + x, Cr = b + 3x (mod 256).
                            y[x] = static_cast<uint8_t>(255 - x);
                            cb[x] = static_cast<uint8_t>(a + x);
                            cr[x] = static_cast<uint8_t>(b + 3 * x);
                        }
                        Reference(y[x], cb[x], cr[x], &want[3 * x]);
                    }
                    v.fn(y.data(), cb.data(), cr.data(), got.get(), 256);
                    if (std::memcmp(got.get(), want.data(), 768) != 0 && bad++ < 5) {
                        for (int x = 0; x < 256; ++x)
                            if (std::memcmp(got.get() + 3 * x, &want[3 * x], 3) != 0) {
                                ADD_FAILURE()
                                    << "Y " << int(y[x]) << " Cb " << int(cb[x]) << " Cr "
                                    << int(cr[x]) << ": " << int(got[3 * x]) << ","
                                    << int(got[3 * x + 1]) << "," << int(got[3 * x + 2])
                                    << " instead of " << int(want[3 * x]) << ","
                                    << int(want[3 * x + 1]) << "," << int(want[3 * x + 2]);
                                break;
                            }
                    }
                }
        EXPECT_EQ(bad, 0);
    }
}

// Rows of 1..67 pixels of random samples, read from and written to buffers
// of exactly that size, at several alignments.
TEST(JpegColor, ShortRowsMatchTheTables) {
    std::mt19937 rng(1535);
    for (const auto& v : Variants()) {
        SCOPED_TRACE(v.name);
        for (uint32_t width = 1; width <= 67; ++width) {
            for (int trial = 0; trial < 8; ++trial) {
                auto y = std::make_unique<uint8_t[]>(width),
                     cb = std::make_unique<uint8_t[]>(width),
                     cr = std::make_unique<uint8_t[]>(width);
                auto got = std::make_unique<uint8_t[]>(3 * width);
                std::vector<uint8_t> want(3 * width);
                for (uint32_t x = 0; x < width; ++x) {
                    y[x] = static_cast<uint8_t>(rng());
                    cb[x] = static_cast<uint8_t>(rng());
                    cr[x] = static_cast<uint8_t>(rng());
                    Reference(y[x], cb[x], cr[x], &want[3 * x]);
                }
                std::memset(got.get(), 0x5A, 3 * width);
                v.fn(y.get(), cb.get(), cr.get(), got.get(), width);
                ASSERT_EQ(std::memcmp(got.get(), want.data(), 3 * width), 0) << "width " << width;
            }
        }
    }
}

// Rows of a whole line buffer whose ends are not vector-aligned.
TEST(JpegColor, OffsetRowsMatchTheTables) {
    std::mt19937 rng(7);
    std::vector<uint8_t> y(300), cb(300), cr(300);
    for (auto* p : {&y, &cb, &cr})
        for (auto& s : *p) s = static_cast<uint8_t>(rng());
    for (const auto& v : Variants()) {
        SCOPED_TRACE(v.name);
        for (uint32_t offset = 0; offset < 8; ++offset)
            for (uint32_t width : {16u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 255u, 289u}) {
                auto got = std::make_unique<uint8_t[]>(3 * width);
                std::vector<uint8_t> want(3 * width);
                for (uint32_t x = 0; x < width; ++x)
                    Reference(y[offset + x], cb[offset + x], cr[offset + x], &want[3 * x]);
                v.fn(y.data() + offset, cb.data() + offset, cr.data() + offset, got.get(), width);
                ASSERT_EQ(std::memcmp(got.get(), want.data(), 3 * width), 0)
                    << "width " << width << " offset " << offset;
            }
    }
}

// Against libjpeg-turbo itself: a YCbCr JPEG made from every chroma pair
// (Cb across, Cr down, all at full size) with luma varying among them,
// decoded once to RGB and once to its stored YCbCr samples; each converter
// turns the samples into libjpeg's RGB exactly, neutral grey (Cb = Cr = 128)
// included.
TEST(JpegColor, ConvertersGiveLibjpegsRgb) {
    constexpr uint32_t kWidth = 256, kHeight = 256;
    tjjpeg::Image ycc;
    ycc.width = kWidth, ycc.height = kHeight, ycc.components = 3;
    ycc.samples.resize(3 * kWidth * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* s = &ycc.samples[3 * (y * kWidth + x)];
            s[0] = static_cast<uint8_t>((x * 7 + y * 13) ^ (x >> 3)),
            s[1] = static_cast<uint8_t>(x), s[2] = static_cast<uint8_t>(y);
        }
    // The samples are coded as they are (no colour transform on the way in).
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_RGB;
    e.quality = 100;
    const std::vector<uint8_t> coded = tjjpeg::Encode(ycc, e);
    ASSERT_FALSE(coded.empty());
    const tjjpeg::Decoded samples = tjjpeg::Decode(coded, JCS_RGB);
    const tjjpeg::Decoded rgb = tjjpeg::Decode(coded, JCS_YCbCr);
    ASSERT_TRUE(samples.ok && rgb.ok) << samples.error << rgb.error;
    ASSERT_EQ(samples.image.components, 3);
    ASSERT_EQ(rgb.image.components, 3);
    // The decoded samples still cover every chroma level.
    bool seen[2][256] = {};
    for (size_t i = 0; i < samples.image.samples.size(); i += 3)
        seen[0][samples.image.samples[i + 1]] = seen[1][samples.image.samples[i + 2]] = true;
    for (int c = 0; c < 2; ++c)
        for (int v = 0; v < 256; ++v) ASSERT_TRUE(seen[c][v]) << "chroma " << c << " level " << v;
    for (const auto& v : Variants()) {
        SCOPED_TRACE(v.name);
        std::vector<uint8_t> y(kWidth), cb(kWidth), cr(kWidth), got(3 * kWidth);
        for (uint32_t row = 0; row < kHeight; ++row) {
            const uint8_t* s = samples.image.row(row);
            for (uint32_t x = 0; x < kWidth; ++x)
                y[x] = s[3 * x], cb[x] = s[3 * x + 1], cr[x] = s[3 * x + 2];
            v.fn(y.data(), cb.data(), cr.data(), got.data(), kWidth);
            const uint8_t* want = rgb.image.row(row);
            for (uint32_t x = 0; x < 3 * kWidth; ++x)
                ASSERT_EQ(int(got[x]), int(want[x]))
                    << "row " << row << " pixel " << x / 3 << " (Y " << int(y[x / 3]) << " Cb "
                    << int(cb[x / 3]) << " Cr " << int(cr[x / 3]) << ")";
        }
    }
}

TEST(JpegUpsample, DoublingMatchesThePlainLoop) {
    std::mt19937 rng(420);
    for (uint32_t width = 1; width <= 200; ++width) {
        auto src = std::make_unique<uint8_t[]>(width);
        auto got = std::make_unique<uint8_t[]>(2 * width);
        std::vector<uint8_t> want(2 * width);
        for (uint32_t x = 0; x < width; ++x) src[x] = static_cast<uint8_t>(rng());
        for (uint32_t x = 0; x < width; ++x) want[2 * x] = want[2 * x + 1] = src[x];
        std::memset(got.get(), 0x5A, 2 * width);
        tj::UpsampleRow2(src.get(), got.get(), width);
        ASSERT_EQ(std::memcmp(got.get(), want.data(), 2 * width), 0) << "width " << width;
    }
}

} // namespace
