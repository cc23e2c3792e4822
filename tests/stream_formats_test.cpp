// Section start and line delivery: pixel formats, conversions, alpha,
// palette and resolution, on small hand-made TIFF files.
#include <gtest/gtest.h>

#include "stream_fixture.h"

using tjtest::StreamFixture;
using tjtest::TiffBuilder;

namespace {

// Rows of kFormats fill this aggregate by position, so a new field belongs at the end with a
// default, as planes has; inserted earlier, it would shift the meaning of the values after it.
struct FormatCase {
    const char* name;
    uint16_t photometric, bps, spp;
    std::vector<uint16_t> extra; // ExtraSamples values, none when empty
    uint32_t width;
    // Bytes exactly as stored, with sub-byte samples packed from the high bit and the row padded
    // to a whole byte: three 4-bit pixels take 12 bits, hence the two bytes 0x12 0x30.
    std::vector<uint8_t> row; // the single stored row
    // In the table, white-is-zero adds 0x40 to the pixel type (0x04 becomes 0x44). bitsPerPixel
    // counts colour only, so RGB with alpha is still 24. With alpha, the flags are 0x1001 beside
    // RGB output and 0x1020 beside grey.
    uint32_t pixelType, bitsPerPixel, alphaFlags;
    // Converted formats list the result. CMYK without ink gives 254, not 255, which is what 255 *
    // 255 >> 8 yields; full cyan gives 0, 254, 254. For YCbCr 100, 192, 128 the blue offset is 64,
    // so red stays 100, green is 100 - 0.344 * 64 = 78 and blue is 100 + 1.772 * 64 = 213.
    std::vector<uint8_t> colour; // delivered colour line
    std::vector<uint8_t> alpha;  // delivered alpha line, empty for DeliverLine
    bool planes = false;         // stored as separate planes (PlanarConfiguration 2)
};

// The samples of a contiguous row of 8- or 16-bit samples, plane by plane.
std::vector<std::vector<uint8_t>> Planes(const FormatCase& c) {
    // Whole-byte samples are a precondition: with fewer than 8 bits this would be 0, and the loop
    // below would neither advance nor be able to divide by it.
    const size_t sampleBytes = c.bps / 8;
    std::vector<std::vector<uint8_t>> planes(c.spp);
    for (size_t at = 0; at < c.row.size(); at += sampleBytes) {
        // The sample's index modulo the samples per pixel picks its plane. With 16-bit samples,
        // four per pixel, byte 6 is sample 3 and goes to plane 3, while byte 8 is sample 4 and
        // starts the second pixel in plane 0.
        auto& plane = planes[at / sampleBytes % c.spp];
        // Copies the whole sample, so the row length must be a multiple of sampleBytes or the end
        // iterator would run past the row.
        plane.insert(plane.end(), c.row.begin() + ptrdiff_t(at),
                     c.row.begin() + ptrdiff_t(at + sampleBytes));
    }
    return planes;
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// Runs each case through both builder modes with the same expected values. Section is checked
// first for the image description, then ReadSection for the delivered line.
TEST_P(FormatTest, DescribesAndDeliversTheLine) {
    const FormatCase& c = GetParam();
    for (bool big : {false, true}) {
        TiffBuilder b(big);
        b.Image(c.width, 1, c.bps, c.spp, c.photometric);
        // Without extra values the tag is left out altogether, so such cases also cover files that
        // say nothing about their additional samples.
        if (!c.extra.empty()) b.Short(338, c.extra);
        // The planar variant stores one strip per sample of the pixel, cut from the same
        // contiguous row. Both layouts must therefore deliver identical lines, and one set of
        // expected values serves both.
        if (c.planes)
            b.Short(284, {2}).Strips(Planes(c));
        else
            b.Strips({c.row});
        StreamFixture f(b.Build());
        ASSERT_EQ(f.Open(), 0);
        ASSERT_EQ(f.stream->Section(), 0);
        // The return value alone is not relied on: aborts are recorded separately, and the trace
        // is printed to show what happened before one.
        ASSERT_TRUE(f.recorder.aborts.empty()) << f.recorder.TraceText();
        const ImageInfo& info = f.recorder.lastImage();
        EXPECT_EQ(info.pixelType, c.pixelType) << c.name;
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel) << c.name;
        EXPECT_EQ(info.alphaFlags, c.alphaFlags) << c.name;
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.width2, c.width);
        EXPECT_EQ(info.height, 1u);
        EXPECT_EQ(info.one, 1u);
        EXPECT_EQ(info.linesPerUnit, 1u);
        f.ReadSection();
        // Must be an ASSERT, since the next line indexes the first element.
        ASSERT_EQ(f.lines().size(), 1u) << c.name;
        EXPECT_EQ(f.lines()[0], c.colour) << c.name;
        // An empty alpha expectation means that no alpha line may arrive at all, not that an empty
        // one is delivered.
        if (c.alpha.empty()) {
            EXPECT_TRUE(f.recorder.alphaLines().empty()) << c.name; // DeliverLine, not with alpha
        } else {
            ASSERT_EQ(f.recorder.alphaLines().size(), 1u) << c.name;
            EXPECT_EQ(f.recorder.alphaLines()[0], c.alpha) << c.name;
        }
    }
}

// Low depths differ by format: grey 4-bit and 6-bit rows pass through packed, whereas grey 2-bit
// is scaled by 85, so 0x1B (0, 1, 2, 3) becomes 0, 85, 170, 255. Palette indexes are unpacked but
// not scaled, because scaling would point them at other entries. In the 16-bit rows both bytes of
// a sample are equal, so the expected high byte is the same in either byte order.
const FormatCase kFormats[] = {
    {"white-is-zero bilevel", 0, 1, 1, {}, 8, {0xA5}, 0x44, 1, 0, {0xA5}, {}},
    {"white-is-zero grey", 0, 8, 1, {}, 2, {1, 2}, 0x42, 8, 0, {1, 2}, {}},
    {"black-is-zero bilevel", 1, 1, 1, {}, 8, {0x5A}, 0x04, 1, 0, {0x5A}, {}},
    {"grey 4-bit", 1, 4, 1, {}, 3, {0x12, 0x30}, 0x02, 4, 0, {0x12, 0x30}, {}},
    {"grey 6-bit", 1, 6, 1, {}, 4, {1, 2, 3}, 0x02, 6, 0, {1, 2, 3}, {}},
    {"rgb", 2, 8, 3, {}, 2, {1, 2, 3, 4, 5, 6}, 0x10, 24, 0, {1, 2, 3, 4, 5, 6}, {}},
    {"rgb said to be one sample", 2, 8, 1, {}, 1, {7, 8, 9}, 0x10, 24, 0, {7, 8, 9}, {}},
    {"rgb 4-bit", 2, 4, 3, {}, 2, {0x12, 0x34, 0x56}, 0x10, 12, 0, {0x12, 0x34, 0x56}, {}},
    // The widened row is 8 bytes (255 0 255 0 0 0 0 0); the host takes 3 per pixel.
    {"rgb 1-bit widened", 2, 1, 3, {}, 2, {0xA0}, 0x10, 24, 0, {255, 0, 255, 0, 0, 0}, {}},
    {"rgba unassociated",
     2,
     8,
     4,
     {2},
     2,
     {1, 2, 3, 200, 4, 5, 6, 100},
     0x10,
     24,
     0x1001,
     {1, 2, 3, 4, 5, 6},
     {200, 100}},
    // Associated alpha goes out as stored: the colour samples premultiplied.
    {"rgba associated",
     2,
     8,
     4,
     {1},
     2,
     {1, 2, 3, 200, 4, 5, 6, 100},
     0x10,
     24,
     0x1001,
     {1, 2, 3, 4, 5, 6},
     {200, 100}},
    {"rgba associated in planes",
     2,
     8,
     4,
     {1},
     2,
     {1, 2, 3, 200, 4, 5, 6, 100},
     0x10,
     24,
     0x1001,
     {1, 2, 3, 4, 5, 6},
     {200, 100},
     true},
    {"rgba unassociated in planes",
     2,
     8,
     4,
     {2},
     2,
     {1, 2, 3, 200, 4, 5, 6, 100},
     0x10,
     24,
     0x1001,
     {1, 2, 3, 4, 5, 6},
     {200, 100},
     true},
    {"rgb + unspecified extra", 2, 8, 4, {0}, 1, {1, 2, 3, 9}, 0x10, 24, 0, {1, 2, 3}, {}},
    {"rgb + two extras, alpha second",
     2,
     8,
     5,
     {0, 2},
     1,
     {1, 2, 3, 9, 77},
     0x10,
     24,
     0x1001,
     {1, 2, 3},
     {77}},
    {"rgb + three extras, alpha third",
     2,
     8,
     6,
     {0, 0, 2},
     1,
     {1, 2, 3, 9, 8, 66},
     0x10,
     24,
     0x1001,
     {1, 2, 3},
     {66}},
    // Of several alpha samples, the first is the image's alpha.
    {"rgb + three extras, first alpha taken",
     2,
     8,
     6,
     {0, 1, 2},
     1,
     {1, 2, 3, 9, 8, 66},
     0x10,
     24,
     0x1001,
     {1, 2, 3},
     {8}},
    {"grey + alpha", 1, 8, 2, {2}, 2, {10, 20, 30, 40}, 0x02, 8, 0x1020, {10, 30}, {20, 40}},
    {"grey + associated alpha",
     1,
     8,
     2,
     {1},
     2,
     {10, 20, 30, 40},
     0x02,
     8,
     0x1020,
     {10, 30},
     {20, 40}},
    {"grey + associated alpha in planes",
     1,
     8,
     2,
     {1},
     2,
     {10, 20, 30, 40},
     0x02,
     8,
     0x1020,
     {10, 30},
     {20, 40},
     true},
    {"grey 16-bit + three extras, alpha third",
     1,
     16,
     4,
     {0, 0, 2},
     2,
     {7, 7, 1, 1, 2, 2, 255, 255, 9, 9, 0, 0, 0, 0, 128, 128},
     0x02,
     8,
     0x1020,
     {7, 9},
     {255, 128}},
    {"grey 16-bit + three extras, alpha third, in planes",
     1,
     16,
     4,
     {0, 0, 2},
     2,
     {7, 7, 1, 1, 2, 2, 255, 255, 9, 9, 0, 0, 0, 0, 128, 128},
     0x02,
     8,
     0x1020,
     {7, 9},
     {255, 128},
     true},
    {"cmyk",
     5,
     8,
     4,
     {},
     3,
     {0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0},
     0x10,
     24,
     0,
     {254, 254, 254, 0, 0, 0, 0, 254, 254},
     {}},
    {"cmyk with alpha",
     5,
     8,
     5,
     {2},
     2,
     {0, 0, 0, 0, 200, 255, 0, 0, 0, 100},
     0x10,
     24,
     0x1001,
     {254, 254, 254, 0, 254, 254},
     {200, 100}},
    {"cmyk 4-bit samples scaled first",
     5,
     4,
     4,
     {},
     2,
     {0x00, 0x00, 0xF0, 0x00},
     0x10,
     24,
     0,
     {254, 254, 254, 0, 254, 254},
     {}},
    {"cmyk with one sample only",
     5,
     8,
     1,
     {},
     2,
     {0, 255},
     0x10,
     24,
     0,
     {254, 254, 254, 0, 254, 254},
     {}},
    // One 2 x 2 block (the default subsampling): Y 100 (and three luma samples
    // of rows and columns the image does not have), Cb 192, Cr 128.
    {"ycbcr converted to rgb",
     6,
     8,
     3,
     {},
     1,
     {100, 50, 60, 70, 192, 128},
     0x10,
     24,
     0,
     {100, 78, 213},
     {}},
    {"grey 2-bit scaled to bytes", 1, 2, 1, {}, 4, {0x1B}, 0x02, 8, 0, {0, 85, 170, 255}, {}},
    {"palette 2-bit as byte indexes",
     3,
     2,
     1,
     {},
     5,
     {0x1B, 0x40},
     0x08,
     8,
     0,
     {0, 1, 2, 3, 1},
     {}},
    {"grey 16-bit as high bytes", 1, 16, 1, {}, 2, {7, 7, 9, 9}, 0x02, 8, 0, {7, 9}, {}},
    {"rgba 16-bit as high bytes",
     2,
     16,
     4,
     {2},
     1,
     {1, 1, 2, 2, 3, 3, 4, 4},
     0x10,
     24,
     0x1001,
     {1, 2, 3},
     {4}},
    {"palette", 3, 8, 1, {}, 2, {0, 1}, 0x08, 8, 0, {0, 1}, {}},
};

INSTANTIATE_TEST_SUITE_P(Stream, FormatTest, ::testing::ValuesIn(kFormats), tjtest::CaseName());

// One-element ExtraSamples: the unused half of the value field is padding
// and must not be taken for a second extra sample.
TEST(StreamAlpha, PaddingHalfOfOneExtraSampleIsNotAnAlphaSample) {
    TiffBuilder b;
    b.Image(2, 1, 8, 4, 2);
    // Type 3 is a 16-bit SHORT, so a count of 1 uses two of the four value bytes. A reader that
    // ignored the count would find 2, unassociated alpha, in the other half and announce alpha.
    b.Raw(338, 3, 1, {0, 0, 2, 0}); // element 0 = 0, padding = 2
    b.Strips({{1, 2, 3, 4, 5, 6, 7, 8}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastImage().alphaFlags, 0u);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 1u);
    // The fourth sample of each pixel, 4 and 8, is dropped: an extra sample of unspecified meaning
    // is neither colour nor alpha.
    EXPECT_EQ(f.lines()[0], (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
}

// Palette images get 0x1000 without the low bits seen for RGB and grey. The alpha samples 200 and
// 100 are skipped, leaving just the indexes 5 and 6.
TEST(StreamAlpha, PaletteWithAlphaAnnouncesFlagButDeliversWithoutAlpha) {
    TiffBuilder b;
    b.Image(2, 1, 8, 2, 3);
    b.Short(338, {2});
    // An 8-bit palette needs 256 values for each of the three channels; their content does not
    // matter here.
    b.Short(320, std::vector<uint16_t>(3 * 256, 0));
    b.Strips({{5, 200, 6, 100}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastImage().alphaFlags, 0x1000u);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 1u);
    EXPECT_EQ(f.lines()[0], (std::vector<uint8_t>{5, 6}));
    EXPECT_TRUE(f.recorder.alphaLines().empty());
}

// ---- palette ----

struct PaletteCase {
    const char* name;
    // Sets the full table size, 2 to the power of bps: 2, 16 or 256 entries, whatever the length
    // of the map.
    uint16_t bps;
    std::vector<uint16_t> map; // red..., green..., blue...
    // Entries that must come from the map; those after them, up to expectCount, must be black
    // padding.
    std::vector<std::array<uint8_t, 3>> expectFirst;
    size_t expectCount;
};

class PaletteTest : public ::testing::TestWithParam<PaletteCase> {};

// The palette is already complete after Section, so no line is read. The single zero byte is
// enough row data for one pixel at each tested depth.
TEST_P(PaletteTest, SendsEntriesAndPadding) {
    const PaletteCase& c = GetParam();
    TiffBuilder b;
    b.Image(1, 1, c.bps, 1, 3);
    b.Short(320, c.map);
    b.Strips({{0}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    const auto& pal = f.recorder.palette;
    // Stops on a wrong size, because the loop below indexes pal by the expected entries.
    ASSERT_EQ(pal.size(), c.expectCount) << c.name;
    for (size_t i = 0; i < c.expectFirst.size(); ++i) EXPECT_EQ(pal[i], c.expectFirst[i]) << c.name;
    for (size_t i = c.expectFirst.size(); i < pal.size(); ++i)
        EXPECT_EQ(pal[i], (std::array<uint8_t, 3>{0, 0, 0})) << c.name << " entry " << i;
}

std::vector<uint16_t> Map6() {
    // 6 entries: red 0..5, green 10..15, blue 20..25
    std::vector<uint16_t> m;
    // The channel is the outer loop because a TIFF colour map holds all reds, then all greens,
    // then all blues. Entry 3 is thus made of values 3, 9 and 15 of the map: 3, 13, 23.
    for (int ch = 0; ch < 3; ++ch)
        for (int e = 0; e < 6; ++e) m.push_back(static_cast<uint16_t>(10 * ch + e));
    return m;
}

// The scale is decided for the whole map. In the second case, 256 forces high bytes everywhere:
// entry 0 takes values 0, 2 and 4 (256, 0x1200, 0) and becomes 1, 0x12, 0. A map of 255s stays
// below that limit and is kept, where a shift would turn it black. Two values make no complete
// entry, so both entries are padding.
const PaletteCase kPalettes[] = {
    {"values at most 255 go out unchanged",
     4,
     Map6(),
     {{0, 10, 20}, {1, 11, 21}, {2, 12, 22}, {3, 13, 23}, {4, 14, 24}, {5, 15, 25}},
     16},
    {"one value of 256 makes every entry its high byte",
     1,
     {256, 0xFFFF, 0x1200, 0x3400, 0, 0},
     {{1, 0x12, 0}, {0xFF, 0x34, 0}},
     2},
    {"8-bit palette padded to 256", 8, {255, 255, 255}, {{255, 255, 255}}, 256},
    {"map of fewer than 3 values sends only padding", 1, {7, 8}, {}, 2},
};

INSTANTIATE_TEST_SUITE_P(Stream, PaletteTest, ::testing::ValuesIn(kPalettes), tjtest::CaseName());

// Two 8-bit samples of palette indices make 16 bits per pixel: the padding
// must end (at 65536 entries) instead of counting for ever.
TEST(StreamPalette, SixteenBitIndicesPadToAFiniteTable) {
    // No ExtraSamples tag is written, so both samples count towards the index, unlike in the
    // palette-with-alpha test. A 16-bit counter could never reach 65536, since it wraps to 0 after
    // 65535.
    TiffBuilder b;
    b.Image(1, 1, 8, 2, 3);
    b.Short(320, {1, 2, 3});
    b.Strips({{0, 0}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastImage().bitsPerPixel, 16u);
    EXPECT_EQ(f.recorder.palette.size(), 65536u);
}

// ---- resolution and orientation ----

struct ResolutionCase {
    const char* name;
    bool x, y;
    // Signed so that -1 can mean that the tag is not written; other values are stored as they are.
    int unit; // -1: absent
    uint32_t xDpi, yDpi;
};

class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionTest, ConvertsToDotsPerInch) {
    const ResolutionCase& c = GetParam();
    TiffBuilder b;
    b.Image(1, 1, 8, 1, 1);
    if (c.x) b.Rational(282, {{100, 1}});
    // A denominator other than 1 shows that the division is done: 300 / 2 is 150.
    if (c.y) b.Rational(283, {{300, 2}});
    if (c.unit >= 0) b.Short(296, {static_cast<uint16_t>(c.unit)});
    b.Strips({{0}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastImage().xDpi, c.xDpi) << c.name;
    EXPECT_EQ(f.recorder.lastImage().yDpi, c.yDpi) << c.name;
}

// Centimetre values are multiplied by 2.54: 100 becomes 254 and 150 becomes 381. Unit 1 gives no
// physical size, so both results are 0; a missing Y resolution also zeroes X instead of leaving
// half a pair.
const ResolutionCase kResolutions[] = {
    {"inch", true, true, 2, 100, 150},       {"no unit means inch", true, true, -1, 100, 150},
    {"centimetre", true, true, 3, 254, 381}, {"no absolute unit", true, true, 1, 0, 0},
    {"x only", true, false, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Stream, ResolutionTest, ::testing::ValuesIn(kResolutions),
                         tjtest::CaseName());

// Only the description is checked, with no ReadSection, so the one-byte strips merely have to
// exist. Four rows at two per strip need two of them.
TEST(StreamFormat, OrientationFourIsBottomUpAndDeflateUnitIsRowsPerStrip) {
    TiffBuilder b;
    b.Image(1, 4, 8, 1, 1, 8);
    b.Short(274, {4});
    b.Long(278, {2});
    b.Strips({{0}, {0}});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    // Grey is 0x02, and the bottom-up row order adds 0x01.
    EXPECT_EQ(f.recorder.lastImage().pixelType, 0x03u);
    EXPECT_EQ(f.recorder.lastImage().linesPerUnit, 2u);
}

} // namespace
