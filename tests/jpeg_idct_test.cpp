// IdctBlockToRows (SSE2 where available) and every block-row transform this
// CPU runs (SSE2, AVX2 two blocks at a time, the shortcut for blocks without
// AC coefficients) against the scalar DequantizeBlock, InverseDct and byte
// store: identical samples for random sparse blocks, random damaged blocks
// and extreme values, alone, in pairs and in rows, and nothing written
// outside the blocks' 8x8 squares.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_feature_sets.h"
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
#define EXPECT_SAME_SAMPLES(block)                                                                 \
    do {                                                                                           \
        const std::string difference8 = Compare((block), 8);                                       \
        ASSERT_TRUE(difference8.empty()) << difference8;                                           \
        const std::string difference3 = Compare((block), 3);                                       \
        ASSERT_TRUE(difference3.empty()) << "column 3: " << difference3;                           \
    } while (0)

Block Filled(int16_t v) {
    Block b;
    b.fill(v);
    return b;
}

// Dequantized coefficients as photographs give them: a DC within the 8-bit
// range, a few AC coefficients, mostly at low frequencies and shrinking with
// frequency; now and then a block with many, and a fifth with none.
Block SparseBlock(std::mt19937& rng) {
    std::uniform_int_distribution<int> dc(-1024 * 8, 1023 * 8);
    std::uniform_int_distribution<int> position(1, 63);
    std::uniform_int_distribution<int> percent(0, 99);
    std::geometric_distribution<int> lowFrequency(0.25);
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
    return b;
}

// Damaged data: any 16-bit values, where the 32-bit arithmetic wraps and
// the results between the passes no longer fit 16 bits.
Block DamagedBlock(std::mt19937& rng) {
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::uniform_int_distribution<int> percent(0, 99);
    Block b{};
    const int density = 1 + percent(rng);
    for (int i = 0; i < 64; ++i)
        if (percent(rng) < density) b[i] = static_cast<int16_t>(any(rng));
    return b;
}

TEST(JpegIdct, RandomSparseBlocksGiveTheScalarSamples) {
    std::mt19937 rng(20240611u);
    for (int n = 0; n < 300000; ++n) EXPECT_SAME_SAMPLES(SparseBlock(rng));
}

TEST(JpegIdct, RandomDamagedBlocksGiveTheScalarSamples) {
    std::mt19937 rng(7u);
    for (int n = 0; n < 100000; ++n) EXPECT_SAME_SAMPLES(DamagedBlock(rng));
}

// Extreme values: flat, alternating and half-and-half blocks of them, and
// each single coefficient pair at its extremes (two overlapping terms of
// the kernel at their largest).
std::vector<Block> ExtremeBlocks() {
    std::vector<Block> blocks = {Filled(32767), Filled(-32768), Filled(0), Filled(-1)};
    const int16_t extremes[][2] = {{32767, -32768}, {-32768, 32767},  {32767, 0},
                                   {-32768, 0},     {-32768, -32768}, {1023, -1024}};
    for (const auto& e : extremes) {
        Block checker, rowsAlternate, columnsAlternate, halves;
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            checker[i] = e[(x + y) % 2];
            rowsAlternate[i] = e[y % 2];
            columnsAlternate[i] = e[x % 2];
            halves[i] = e[i < 32 ? 0 : 1];
        }
        blocks.insert(blocks.end(), {checker, rowsAlternate, columnsAlternate, halves});
    }
    for (int i = 0; i < 64; ++i)
        for (int j = i + 1; j < 64; ++j)
            for (const int16_t v : {int16_t{32767}, int16_t{-32768}}) {
                Block b{};
                b[i] = v;
                b[j] = static_cast<int16_t>((i + j) % 2 ? v : -1 - v);
                blocks.push_back(b);
            }
    return blocks;
}

TEST(JpegIdct, ExtremeBlocksGiveTheScalarSamples) {
    for (const Block& b : ExtremeBlocks()) EXPECT_SAME_SAMPLES(b);
}

TEST(JpegIdct, SingleAcCoefficientsGiveTheScalarSamples) {
    const int16_t values[] = {1, -1, 2, -2, 1023, -1023, 1024, -1024, 32767, -32767, -32768};
    for (const int16_t dc :
         {int16_t{0}, int16_t{-1024}, int16_t{1016}, int16_t{32767}, int16_t{-32768}})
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

// ---- block rows: every variant against the scalar samples ----

using Quant = std::array<uint16_t, 64>;

Quant Ones() {
    Quant q;
    q.fill(1);
    return q;
}

// The scalar samples of a block as decoded, dequantised as DequantizeBlock does.
std::array<uint8_t, 64> ScalarSamples(const Block& in, const Quant& quant) {
    Block b;
    for (int i = 0; i < 64; ++i)
        b[i] = static_cast<int16_t>(uint32_t{quant[i]} * static_cast<uint32_t>(in[i]));
    return ScalarSamples(b);
}

// Eight rows for up to kMaxBlocks blocks starting `offset` bytes in, with
// guard bytes around them.
class RowCanvas {
public:
    static constexpr int kMaxBlocks = 8, kWidth = 8 * kMaxBlocks + 16, kHeight = 12, kTop = 2;
    static constexpr uint8_t kGuard = 0x5A;

    explicit RowCanvas(int offset) : offset_(offset), bytes_(kWidth * kHeight, kGuard) {
        for (int y = 0; y < 8; ++y) rows_[y] = bytes_.data() + (kTop + y) * kWidth + offset;
    }
    uint8_t* const* Rows() const { return rows_; }
    uint8_t At(int y, int x) const { return rows_[y][x]; }
    bool GuardIntact(int blocks) const {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const bool inside =
                    y >= kTop && y < kTop + 8 && x >= offset_ && x < offset_ + 8 * blocks;
                if (!inside && bytes_[y * kWidth + x] != kGuard) return false;
            }
        return true;
    }

private:
    int offset_;
    std::vector<uint8_t> bytes_;
    uint8_t* rows_[8];
};

std::string DescribeRow(const std::vector<Block>& blocks) {
    std::string s;
    for (size_t i = 0; i < blocks.size(); ++i)
        s += "block " + std::to_string(i) + ": " + Describe(blocks[i]) + "\n";
    return s;
}

// Empty when `fn` gives the scalar samples of every block of the row, at
// byte offset 0 and 3 of the rows; otherwise what differs. What it leaves in
// the blocks is its own affair: the coefficient stage clears them.
std::string CompareRow(tj::IdctRowsFn fn, const std::vector<Block>& blocks, const Quant& quant) {
    const auto count = static_cast<int>(blocks.size());
    for (const int offset : {0, 3}) {
        std::vector<int16_t> work(64 * blocks.size());
        for (int b = 0; b < count; ++b)
            std::copy(blocks[b].begin(), blocks[b].end(), &work[64 * b]);
        RowCanvas canvas(offset);
        fn(work.data(), static_cast<uint32_t>(count), quant.data(), canvas.Rows());
        for (int b = 0; b < count; ++b) {
            const std::array<uint8_t, 64> want = ScalarSamples(blocks[b], quant);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const uint8_t got = canvas.At(y, 8 * b + x);
                    if (got != want[8 * y + x])
                        return "offset " + std::to_string(offset) + ": block " + std::to_string(b) +
                               " sample (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                               std::to_string(got) + ", scalar gives " +
                               std::to_string(want[8 * y + x]) + "\n" + DescribeRow(blocks);
                }
        }
        if (!canvas.GuardIntact(count))
            return "offset " + std::to_string(offset) + ": wrote outside the blocks\n" +
                   DescribeRow(blocks);
    }
    return {};
}

// The variants for `cpu`; by default those this processor runs.
std::vector<tj::IdctRowsVariant> Variants(const tj::CpuFeatures& cpu = tj::ProbeCpu()) {
    tj::IdctRowsVariant list[3];
    const int n = tj::IdctRowsVariants(cpu, list);
    return {list, list + n};
}

#define EXPECT_SAME_ROW(variant, blocks, quant)                                                    \
    do {                                                                                           \
        const std::string difference = CompareRow((variant).fn, (blocks), (quant));                \
        ASSERT_TRUE(difference.empty()) << (variant).name << ": " << difference;                   \
    } while (0)

// Quantisation tables: all ones, and random ones within `limit`.
Quant RandomQuant(std::mt19937& rng, int limit) {
    std::uniform_int_distribution<int> value(1, limit);
    Quant q;
    for (uint16_t& v : q) v = static_cast<uint16_t>(value(rng));
    return q;
}

TEST(JpegIdctRows, TheChosenVariantIsTheFastestListed) {
    for (const tj::CpuFeatures& cpu : testing_cpu::FeatureSets()) {
        SCOPED_TRACE(testing_cpu::Describe(cpu));
        const std::vector<tj::IdctRowsVariant> variants = Variants(cpu);
        ASSERT_FALSE(variants.empty());
        EXPECT_STREQ(variants[0].name, "scalar");
        for (const tj::IdctRowsVariant& v : variants)
            EXPECT_TRUE(testing_cpu::Allows(cpu, v.name)) << v.name;
        EXPECT_EQ(tj::ChooseIdctRows(cpu), variants.back().fn);
    }
}

TEST(JpegIdctRows, RandomSparseRowsGiveTheScalarSamples) {
    // Rows of 1 to 8 blocks, about a fifth without AC coefficients, so that
    // pairs of every kind occur: both with AC, one without, neither.
    for (const tj::IdctRowsVariant& variant : Variants()) {
        std::mt19937 rng(20240612u);
        std::uniform_int_distribution<int> length(1, RowCanvas::kMaxBlocks);
        for (int n = 0; n < 30000; ++n) {
            const Quant quant = n % 2 ? Ones() : RandomQuant(rng, 16);
            std::vector<Block> blocks(static_cast<size_t>(length(rng)));
            for (Block& b : blocks) b = SparseBlock(rng);
            EXPECT_SAME_ROW(variant, blocks, quant);
        }
    }
}

TEST(JpegIdctRows, RandomDamagedRowsGiveTheScalarSamples) {
    // Damaged blocks and damaged tables, whose 16-bit products wrap; now and
    // then a block without AC coefficients among them.
    for (const tj::IdctRowsVariant& variant : Variants()) {
        std::mt19937 rng(8u);
        std::uniform_int_distribution<int> length(1, RowCanvas::kMaxBlocks);
        std::uniform_int_distribution<int> any(-32768, 32767);
        std::uniform_int_distribution<int> percent(0, 99);
        for (int n = 0; n < 20000; ++n) {
            const Quant quant = n % 3 == 0 ? Ones() : RandomQuant(rng, 65535);
            std::vector<Block> blocks(static_cast<size_t>(length(rng)));
            for (Block& b : blocks) {
                if (percent(rng) < 20) {
                    b = Block{};
                    b[0] = static_cast<int16_t>(any(rng));
                } else {
                    b = DamagedBlock(rng);
                }
            }
            EXPECT_SAME_ROW(variant, blocks, quant);
        }
    }
}

TEST(JpegIdctRows, ExtremeBlocksAloneAndInPairsGiveTheScalarSamples) {
    const std::vector<Block> extremes = ExtremeBlocks();
    Block dcOnly{};
    dcOnly[0] = -32768;
    for (const tj::IdctRowsVariant& variant : Variants())
        for (size_t i = 0; i < extremes.size(); ++i) {
            const Block& b = extremes[i];
            const Block& next = extremes[(i + 1) % extremes.size()];
            EXPECT_SAME_ROW(variant, std::vector<Block>{b}, Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{b, next}), Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{b, dcOnly}), Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{dcOnly, b}), Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{b, dcOnly, next}), Ones());
        }
}

TEST(JpegIdctRows, PairsWithAndWithoutAcCoefficientsGiveTheScalarSamples) {
    // A block with AC coefficients beside one without, in either order, and
    // paired across blocks without them; an odd one at the end.
    Block ac{};
    ac[0] = 300;
    ac[1] = -200;
    ac[9] = 77;
    ac[63] = 5;
    Block other = ac;
    other[8] = 400;
    Block dc{};
    dc[0] = 1000;
    Block dcWrapping{};
    dcWrapping[0] = 8192; // 4 * DC wraps to 0 in 16 bits
    // AC coefficients whose products with the table below all wrap to zero.
    Block wrapsToZero{};
    wrapsToZero[0] = -700;
    for (int i = 1; i < 64; ++i) wrapsToZero[i] = static_cast<int16_t>(i % 2 ? 256 : -512);
    Quant q256;
    q256.fill(256);
    q256[0] = 3;
    const std::vector<std::vector<Block>> rows = {
        {ac, dc},         {dc, ac},          {ac, other},      {dc, dcWrapping},
        {ac, dc, other},  {ac, dc, dc, ac},  {ac, other, ac},  {dc, ac, dc},
        {dcWrapping, ac}, {ac, wrapsToZero}, {wrapsToZero, dc}};
    for (const tj::IdctRowsVariant& variant : Variants())
        for (const auto& row : rows) {
            EXPECT_SAME_ROW(variant, row, Ones());
            EXPECT_SAME_ROW(variant, row, q256);
        }
}

TEST(JpegIdctRows, EveryDcOnlyBlockGivesTheScalarSamples) {
    // Every DC, including those whose 4 * DC wraps in 16 bits: alone, beside
    // another block without AC coefficients, and beside one with them.
    Block ac{};
    ac[0] = -50;
    ac[10] = 123;
    std::mt19937 rng(9u);
    for (const tj::IdctRowsVariant& variant : Variants())
        for (int dc = -32768; dc <= 32767; ++dc) {
            Block b{};
            b[0] = static_cast<int16_t>(dc);
            Block neighbour{};
            neighbour[0] = static_cast<int16_t>(-1 - dc);
            EXPECT_SAME_ROW(variant, std::vector<Block>{b}, Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{b, neighbour}), Ones());
            EXPECT_SAME_ROW(variant, (std::vector<Block>{ac, b}), Ones());
            if (dc % 64 == 0)
                EXPECT_SAME_ROW(variant, std::vector<Block>{b}, RandomQuant(rng, 65535));
        }
}

} // namespace

namespace {

// A variant that says it keeps the blocks must: the whole-image stage
// transforms its blocks in place, and a later restore transforms them again.
TEST(JpegIdctRows, VariantsThatKeepTheBlocksLeaveThemUnchanged) {
    for (const tj::IdctRowsVariant& variant : Variants()) {
        std::mt19937 rng(7u);
        bool changed = false;
        for (int n = 0; n < 200; ++n) {
            const Quant quant = RandomQuant(rng, 64);
            std::vector<int16_t> blocks(64 * 5);
            for (int b = 0; b < 5; ++b) {
                const Block block = SparseBlock(rng);
                std::copy(block.begin(), block.end(), blocks.begin() + 64 * b);
            }
            const std::vector<int16_t> before = blocks;
            std::vector<uint8_t> samples(8 * 8 * 5);
            uint8_t* rows[8];
            for (int y = 0; y < 8; ++y) rows[y] = &samples[size_t(y) * 40];
            variant.fn(blocks.data(), 5, quant.data(), rows);
            changed = changed || blocks != before;
            if (tj::IdctRowsKeepBlocks(variant.fn)) {
                ASSERT_EQ(blocks, before) << variant.name << ": changed the blocks";
            }
        }
        // The scalar transform works in place: the stage must copy for it.
        if (std::string(variant.name) == "scalar") {
            EXPECT_TRUE(changed);
            EXPECT_FALSE(tj::IdctRowsKeepBlocks(variant.fn));
        }
    }
}

} // namespace
