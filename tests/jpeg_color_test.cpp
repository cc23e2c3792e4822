// The YCbCr row converters (scalar and each SIMD one the CPU runs) against
// the table formulas, for every (Y, Cb, Cr) and for rows of every short
// width; and UpsampleRow2 against the plain doubling loop. Output buffers
// are exactly as long as the row, so that the sanitizer builds catch
// writes past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cpu_feature_sets.h"
#include "jpeg/decoder.h"

namespace {

uint8_t Clamp(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The decoder's table arithmetic, written out per pixel.
void Reference(int y, int cb, int cr, uint8_t* o) {
    const int32_t crToR = (91882 * cr - 11682187) >> 16;
    const int32_t cbToB = (116130 * cb - 14773807) >> 16;
    const int32_t crToG = 5967255 - 46802 * cr, cbToG = 2908403 - 22554 * cb;
    o[0] = Clamp(y + crToR);
    o[1] = Clamp(y + ((cbToG + crToG) >> 16));
    o[2] = Clamp(y + cbToB);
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
