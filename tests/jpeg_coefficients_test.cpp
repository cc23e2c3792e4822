// The coefficient stage: the blocks it holds of each component, for the
// scan's MCU row and for the whole frame, as the scan set-up lays them out
// (4:2:0, 4:2:2, 4:4:4, one subsampled component alone, one component of
// three in a scan of its own, partial MCUs, the largest frame); the held row
// cleared and moved to the row asked for before the entropy decoder fills
// it; the whole frame's blocks kept from one scan to the next.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/filter_proc.h"
#include "jpeg/decoder.h"

namespace {

using Counts = std::array<uint32_t, 2>; // blocks across, block rows

struct Layout {
    const char* name;
    int width, height;
    std::vector<std::pair<int, int>> sampling; // each frame component's factors
    std::vector<int> scan;                     // the frame components the scan codes
    std::vector<Counts> mcuRow;                // each scan component's, for kMcuRow
    std::vector<Counts> whole;                 // each frame component's, for kWholeImage
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.name;
}

// A frame and its scan as the headers would give them, with a one-code
// Huffman table for every component; the stream block holds only the CPU.
class Frame {
public:
    explicit Frame(const Layout& l, tj::CoefficientSpan span = tj::CoefficientSpan::kMcuRow)
        : proc_(static_cast<tj::FilterProc*>(std::calloc(1, sizeof(tj::FilterProc)))),
          d_(static_cast<tj::JpegDecoder*>(std::calloc(1, sizeof(tj::JpegDecoder)))) {
        proc_->cpu = tj::ProbeCpu();
        proc_->maxCoefficientBytes = uint64_t{1} << 30; // the option's default
        d_->kind = tj::kJpegJfif;
        d_->imageWidth = static_cast<int32_t>(l.width);
        d_->imageHeight = static_cast<int32_t>(l.height);
        const auto count = static_cast<int16_t>(l.sampling.size());
        d_->componentCount = count;
        d_->components = static_cast<tj::ComponentInfo*>(
            std::calloc(l.sampling.size(), sizeof(tj::ComponentInfo)));
        for (int i = 0; i < count; ++i) {
            tj::ComponentInfo& c = d_->components[i];
            c.componentId = static_cast<uint16_t>(i + 1);
            c.componentIndex = static_cast<uint16_t>(i);
            c.hSamp = static_cast<int16_t>(l.sampling[i].first);
            c.vSamp = static_cast<int16_t>(l.sampling[i].second);
        }
        for (const bool ac : {false, true}) {
            tj::HuffmanTable* t = tj::HuffmanSlot(d_, ac, 0);
            t->bits[1] = 1;
            t->symbols = 1;
        }
        d_->scanComponentCount = static_cast<int16_t>(l.scan.size());
        for (size_t j = 0; j < l.scan.size(); ++j)
            d_->scanComponents[j] = &d_->components[l.scan[j]];
        d_->quantDefined = 0xF; // every table, as a frame's DQT segments give them
        d_->coef.span = span;
    }
    ~Frame() {
        tj::ReleaseJpegDecoder(d_);
        std::free(d_);
        std::free(proc_);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The set-up that lays out the MCUs and prepares the stage: the scan's
    // for kMcuRow, the frame's (once, from its first scan) for kWholeImage.
    tj::Status Prepare() {
        if (!tj::SetupSampling(d_)) return tj::Status::kUnreadable;
        if (d_->coef.span == tj::CoefficientSpan::kWholeImage)
            return tj::BeginWholeImage(proc_, d_);
        return tj::PrepareScan(proc_, d_);
    }
    tj::JpegDecoder* d() { return d_; }

private:
    tj::FilterProc* proc_;
    tj::JpegDecoder* d_;
};

std::string Show(const tj::BlockCounts& n) {
    return std::to_string(n.perRow) + " x " + std::to_string(n.rows) + ", " +
           std::to_string(n.bytes) + " bytes";
}

std::string Show(const Counts& c) {
    return std::to_string(c[0]) + " x " + std::to_string(c[1]) + ", " +
           std::to_string(uint64_t{c[0]} * c[1] * 128) + " bytes";
}

class JpegCoefficientLayout : public testing::TestWithParam<Layout> {};

TEST_P(JpegCoefficientLayout, HoldsTheBlocksOfTheScanRowAndOfTheFrame) {
    const Layout& l = GetParam();
    Frame frame(l);
    ASSERT_EQ(frame.Prepare(), tj::Status::kOk);
    tj::JpegDecoder* d = frame.d();
    for (size_t j = 0; j < l.scan.size(); ++j) {
        const tj::ComponentInfo& c = *d->scanComponents[j];
        tj::BlockCounts n{};
        ASSERT_TRUE(tj::CoefficientBlockCounts(d, c, tj::CoefficientSpan::kMcuRow, &n));
        EXPECT_EQ(Show(n), Show(l.mcuRow[j])) << "MCU row, scan component " << j;
        // The stage holds what it counted.
        const tj::ComponentBlocks& held = d->coef.components[c.componentIndex];
        EXPECT_NE(held.blocks, nullptr);
        EXPECT_EQ(held.blocksPerRow, n.perRow);
        EXPECT_EQ(held.rows, n.rows);
    }
    for (size_t i = 0; i < l.whole.size(); ++i) {
        tj::BlockCounts n{};
        ASSERT_TRUE(
            tj::CoefficientBlockCounts(d, d->components[i], tj::CoefficientSpan::kWholeImage, &n));
        EXPECT_EQ(Show(n), Show(l.whole[i])) << "whole frame, component " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, JpegCoefficientLayout,
    testing::Values(Layout{"ycc420_6000x4000",
                           6000,
                           4000,
                           {{2, 2}, {1, 1}, {1, 1}},
                           {0, 1, 2},
                           {{750, 2}, {375, 1}, {375, 1}},
                           {{750, 500}, {375, 250}, {375, 250}}},
                    Layout{"ycc420_partial_mcus_17x9",
                           17,
                           9,
                           {{2, 2}, {1, 1}, {1, 1}},
                           {0, 1, 2},
                           {{4, 2}, {2, 1}, {2, 1}},
                           {{4, 2}, {2, 1}, {2, 1}}},
                    Layout{"ycc422_33x17",
                           33,
                           17,
                           {{2, 1}, {1, 1}, {1, 1}},
                           {0, 1, 2},
                           {{6, 1}, {3, 1}, {3, 1}},
                           {{6, 3}, {3, 3}, {3, 3}}},
                    Layout{"ycc444_9x9",
                           9,
                           9,
                           {{1, 1}, {1, 1}, {1, 1}},
                           {0, 1, 2},
                           {{2, 1}, {2, 1}, {2, 1}},
                           {{2, 2}, {2, 2}, {2, 2}}},
                    // One component is coded block by block, not in MCUs of its factors.
                    Layout{"grey_sampled_2x2_17x9", 17, 9, {{2, 2}}, {0}, {{3, 1}}, {{3, 2}}},
                    // A scan of the first chroma component alone covers its own blocks;
                    // the frame keeps the MCU layout of all three.
                    Layout{"chroma_scan_alone_17x9",
                           17,
                           9,
                           {{2, 2}, {1, 1}, {1, 1}},
                           {1},
                           {{2, 1}},
                           {{4, 2}, {2, 1}, {2, 1}}},
                    Layout{"largest_frame_32767x32767",
                           32767,
                           32767,
                           {{4, 2}, {1, 1}, {1, 1}},
                           {0, 1, 2},
                           {{4096, 2}, {1024, 1}, {1024, 1}},
                           {{4096, 4096}, {1024, 2048}, {1024, 2048}}}),
    [](const testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

TEST(JpegCoefficientStage, RefusesAComponentTheScanHasNotLaidOut) {
    Frame frame(Layout{"ycc420", 40, 24, {{2, 2}, {1, 1}, {1, 1}}, {1}, {}, {}});
    ASSERT_EQ(frame.Prepare(), tj::Status::kOk);
    tj::BlockCounts n{};
    // The luma is not in the scan: it has no padded width.
    EXPECT_FALSE(tj::CoefficientBlockCounts(frame.d(), frame.d()->components[0],
                                            tj::CoefficientSpan::kMcuRow, &n));
    EXPECT_EQ(frame.d()->coef.components[0].blocks, nullptr);
}

// Whether every coefficient of the `blocks` blocks at `at` is `value`.
bool AllAre(const int16_t* at, size_t blocks, int16_t value) {
    for (size_t i = 0; i < blocks * 64; ++i)
        if (at[i] != value) return false;
    return true;
}

// A coefficient whose bytes are all 0x5A, as memset leaves them.
constexpr int16_t kJunk = 0x5A5A;

TEST(JpegCoefficientStage, ClearsTheHeldRowAndMakesItTheRowAskedFor) {
    // Three MCUs across and two down: luma rows of six blocks, two per MCU row.
    Frame frame(Layout{"ycc420", 40, 24, {{2, 2}, {1, 1}, {1, 1}}, {0, 1, 2}, {}, {}});
    ASSERT_EQ(frame.Prepare(), tj::Status::kOk);
    tj::JpegDecoder* d = frame.d();
    const tj::CoefficientStage& stage = d->coef;
    for (const int32_t mcuRow : {0, 1}) {
        for (int i = 0; i < 3; ++i) {
            const tj::ComponentBlocks& b = stage.components[i];
            std::memset(b.blocks, 0x5A, size_t{b.blocksPerRow} * b.rows * 128);
        }
        tj::BeginCoefficientRow(d, mcuRow);
        for (int i = 0; i < 3; ++i) {
            const tj::ComponentBlocks& b = stage.components[i];
            EXPECT_TRUE(AllAre(b.blocks, size_t{b.blocksPerRow} * b.rows, 0))
                << "component " << i << ", MCU row " << mcuRow;
            // The component's block rows of this MCU row are the held ones.
            const auto first = static_cast<uint32_t>(mcuRow) * b.rows;
            for (uint32_t r = 0; r < b.rows; ++r)
                EXPECT_EQ(tj::CoefficientRow(stage, i, first + r),
                          b.blocks + size_t{r} * b.blocksPerRow * 64)
                    << "component " << i << ", MCU row " << mcuRow << ", block row " << r;
        }
    }
}

TEST(JpegCoefficientStage, KeepsTheWholeFramesBlocksFromScanToScan) {
    Frame frame(Layout{"ycc420", 40, 24, {{2, 2}, {1, 1}, {1, 1}}, {0, 1, 2}, {}, {}},
                tj::CoefficientSpan::kWholeImage);
    ASSERT_EQ(frame.Prepare(), tj::Status::kOk);
    tj::JpegDecoder* d = frame.d();
    const tj::CoefficientStage& stage = d->coef;
    const Counts want[3] = {{6, 4}, {3, 2}, {3, 2}};
    int16_t* blocks[3];
    for (int i = 0; i < 3; ++i) {
        const tj::ComponentBlocks& b = stage.components[i];
        EXPECT_EQ(Show(Counts{b.blocksPerRow, b.rows}), Show(want[i])) << "component " << i;
        std::memset(b.blocks, 0x5A, size_t{b.blocksPerRow} * b.rows * 128);
        blocks[i] = b.blocks;
    }
    // A later scan's set-up and rows neither move nor clear the blocks.
    ASSERT_TRUE(tj::PrepareCoefficients(d));
    tj::BeginCoefficientRow(d, 1);
    for (int i = 0; i < 3; ++i) {
        const tj::ComponentBlocks& b = stage.components[i];
        EXPECT_EQ(b.blocks, blocks[i]) << "component " << i;
        for (uint32_t r = 0; r < b.rows; ++r)
            EXPECT_EQ(tj::CoefficientRow(stage, i, r), b.blocks + size_t{r} * b.blocksPerRow * 64);
        EXPECT_TRUE(AllAre(b.blocks, size_t{b.blocksPerRow} * b.rows, kJunk)) << "component " << i;
    }
}

} // namespace
