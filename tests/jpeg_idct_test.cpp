// IdctBlockToRows (SSE2 where available) against the scalar InverseDct and
// byte store: identical samples for random sparse blocks, random damaged
// blocks and extreme values, and nothing written outside the 8x8 square.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpeg/decoder.h"

namespace {

using Block = std::array<int16_t, 64>;

// 8x8 samples from the scalar transform.
std::array<uint8_t, 64> ScalarSamples(const Block& in) {
    Block b = in;
    tj::InverseDct(b.data());
    std::array<uint8_t, 64> s{};
    for (int i = 0; i < 64; ++i) s[i] = static_cast<uint8_t>(b[i] + 128);
    return s;
}

// Rows wider than the block, filled with a guard byte, so that writes
// beside the block, above or below it show.
class Canvas {
public:
    static constexpr int kWidth = 40, kHeight = 12, kTop = 2;
    static constexpr uint8_t kGuard = 0xA5;

    Canvas() : bytes_(kWidth * kHeight, kGuard) {
        for (int y = 0; y < 8; ++y) rows_[y] = bytes_.data() + (kTop + y) * kWidth;
    }
    uint8_t* const* Rows() const { return rows_; }
    uint8_t At(int y, int x) const { return bytes_[(kTop + y) * kWidth + x]; }
    // Whether every byte outside the block at `column` still holds the guard.
    bool GuardIntact(uint32_t column) const {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const bool inside = y >= kTop && y < kTop + 8 && x >= static_cast<int>(column) &&
                                    x < static_cast<int>(column) + 8;
                if (!inside && bytes_[y * kWidth + x] != kGuard) return false;
            }
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    uint8_t* rows_[8];
};

std::string Describe(const Block& b) {
    std::string s;
    for (int i = 0; i < 64; ++i) {
        if (b[i] == 0) continue;
        s += "[" + std::to_string(i) + "]=" + std::to_string(b[i]) + " ";
    }
    return s.empty() ? "all zero" : s;
}

// Empty when IdctBlockToRows gives the scalar samples; otherwise what differs.
std::string Compare(const Block& in, uint32_t column) {
    const std::array<uint8_t, 64> want = ScalarSamples(in);
    Block work = in;
    Canvas canvas;
    tj::IdctBlockToRows(work.data(), canvas.Rows(), column);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t got = canvas.At(y, static_cast<int>(column) + x);
            if (got != want[8 * y + x])
                return "sample (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                       std::to_string(got) + ", scalar gives " + std::to_string(want[8 * y + x]) +
                       "; block " + Describe(in);
        }
    if (!canvas.GuardIntact(column)) return "wrote outside the block; block " + Describe(in);
    return {};
}

// Checks a block at an aligned and an unaligned column; stops the test at
// the first difference.
#define EXPECT_SAME_SAMPLES(block)                                                   \
    do {                                                                             \
        const std::string difference8 = Compare((block), 8);                         \
        ASSERT_TRUE(difference8.empty()) << difference8;                             \
        const std::string difference3 = Compare((block), 3);                         \
        ASSERT_TRUE(difference3.empty()) << "column 3: " << difference3;             \
    } while (0)

Block Filled(int16_t v) {
    Block b;
    b.fill(v);
    return b;
}

TEST(JpegIdct, RandomSparseBlocksGiveTheScalarSamples) {
    // Dequantized coefficients as photographs give them: a DC within the
    // 8-bit range, a few AC coefficients, mostly at low frequencies and
    // shrinking with frequency; now and then a block with many.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> dc(-1024 * 8, 1023 * 8);
    std::uniform_int_distribution<int> position(1, 63);
    std::uniform_int_distribution<int> percent(0, 99);
    std::geometric_distribution<int> lowFrequency(0.25);
    for (int n = 0; n < 300000; ++n) {
        Block b{};
        b[0] = static_cast<int16_t>(dc(rng));
        const int p = percent(rng);
        const int count = p < 20 ? 0 : p < 90 ? 1 + percent(rng) % 6 : 10 + percent(rng) % 54;
        for (int k = 0; k < count; ++k) {
            const int u = std::min(7, lowFrequency(rng)), v = std::min(7, lowFrequency(rng));
            const int pos = percent(rng) < 85 ? 8 * v + u : position(rng);
            if (pos == 0) continue;
            const int limit = 2048 >> std::min(6, u + v);
            std::uniform_int_distribution<int> magnitude(-limit, limit);
            b[pos] = static_cast<int16_t>(magnitude(rng) * (1 + percent(rng) % 16));
        }
        EXPECT_SAME_SAMPLES(b);
    }
}

TEST(JpegIdct, RandomDamagedBlocksGiveTheScalarSamples) {
    // Damaged data: any 16-bit values, where the 32-bit arithmetic wraps and
    // the results between the passes no longer fit 16 bits.
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int n = 0; n < 100000; ++n) {
        Block b{};
        const int density = 1 + percent(rng);
        for (int i = 0; i < 64; ++i)
            if (percent(rng) < density) b[i] = static_cast<int16_t>(any(rng));
        EXPECT_SAME_SAMPLES(b);
    }
}

TEST(JpegIdct, ExtremeBlocksGiveTheScalarSamples) {
    EXPECT_SAME_SAMPLES(Filled(32767));
    EXPECT_SAME_SAMPLES(Filled(-32768));
    EXPECT_SAME_SAMPLES(Filled(0));
    EXPECT_SAME_SAMPLES(Filled(-1));
    const int16_t extremes[][2] = {{32767, -32768}, {-32768, 32767}, {32767, 0}, {-32768, 0},
                                   {-32768, -32768}, {1023, -1024}};
    for (const auto& e : extremes) {
        Block checker, rowsAlternate, columnsAlternate, halves;
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            checker[i] = e[(x + y) % 2];
            rowsAlternate[i] = e[y % 2];
            columnsAlternate[i] = e[x % 2];
            halves[i] = e[i < 32 ? 0 : 1];
        }
        EXPECT_SAME_SAMPLES(checker);
        EXPECT_SAME_SAMPLES(rowsAlternate);
        EXPECT_SAME_SAMPLES(columnsAlternate);
        EXPECT_SAME_SAMPLES(halves);
    }
    // Each single coefficient pair at its extremes: two overlapping terms of
    // the kernel at their largest.
    for (int i = 0; i < 64; ++i)
        for (int j = i + 1; j < 64; ++j)
            for (const int16_t v : {int16_t{32767}, int16_t{-32768}}) {
                Block b{};
                b[i] = v;
                b[j] = static_cast<int16_t>((i + j) % 2 ? v : -1 - v);
                EXPECT_SAME_SAMPLES(b);
            }
}

TEST(JpegIdct, SingleAcCoefficientsGiveTheScalarSamples) {
    const int16_t values[] = {1, -1, 2, -2, 1023, -1023, 1024, -1024, 32767, -32767, -32768};
    for (const int16_t dc : {int16_t{0}, int16_t{-1024}, int16_t{1016}, int16_t{32767},
                             int16_t{-32768}})
        for (int pos = 1; pos < 64; ++pos)
            for (const int16_t v : values) {
                Block b{};
                b[0] = dc;
                b[pos] = v;
                EXPECT_SAME_SAMPLES(b);
            }
}

TEST(JpegIdct, EveryDcOnlyBlockGivesTheScalarSamples) {
    for (int dc = -32768; dc <= 32767; ++dc) {
        Block b{};
        b[0] = static_cast<int16_t>(dc);
        EXPECT_SAME_SAMPLES(b);
    }
}

TEST(JpegIdct, FlatBlocksGiveTheirLevel) {
    // Independent of the scalar code: a DC of 8 * (level - 128) gives the
    // level everywhere (the quantized DC of a flat block, dequantized).
    for (int level = 0; level < 256; ++level) {
        Block b{};
        b[0] = static_cast<int16_t>(8 * (level - 128));
        Block work = b;
        Canvas canvas;
        tj::IdctBlockToRows(work.data(), canvas.Rows(), 16);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(canvas.At(y, 16 + x), level) << x << "," << y;
    }
}

} // namespace
