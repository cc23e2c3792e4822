// Smooth chroma (TJ_OPT_SMOOTH_CHROMA): with the option on, every line is the
// one libjpeg gives with its smooth upsampling, for every sampling, odd
// sizes, restart intervals, progressive and multi-scan frames and the
// strips of a compression-7 page (each strip an image of its own); with the
// option off, the lines of sample replication, as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "jpeg_peer.h"
#include "stream_fixture.h"

using tjtest::StreamFixture;

namespace {

// The rows of Cases and the global option test fill the first five members by position, so a new
// field belongs at the end with a default; inserted earlier, it would shift sizes and sampling
// factors.
struct SmoothCase {
    std::string name;
    uint32_t width, height;
    int h, v; // sampling of the luma component (chroma 1x1)
    unsigned restartMcus = 0;
    bool progressive = false;
    bool arithmetic = false;
    bool scanPerComponent = false;
};

// The last argument to Photo comes from the size alone, so a case encodes with the same number on
// every run: 45x37 gives 45 * 31 + 37 = 1432.
std::vector<uint8_t> Encode(const SmoothCase& c) {
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_YCbCr;
    e.h = c.h, e.v = c.v;
    e.restartMcus = c.restartMcus;
    e.progressive = c.progressive;
    e.arithmetic = c.arithmetic;
    // One full-band scan per component: no colour line can be completed before the third scan has
    // been read.
    if (c.scanPerComponent)
        e.scans = {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({2}, 0, 63)};
    return tjjpeg::Encode(tjjpeg::Photo(c.width, c.height, 3, c.width * 31 + c.height), e);
}

// The lines the module delivers for `file`, with the option on or off.
std::vector<std::vector<uint8_t>> OurLines(const std::vector<uint8_t>& file, uint16_t type,
                                           bool smooth) {
    StreamFixture f(file);
    // With `smooth` false the option is left unset rather than set to 0. The global option test
    // relies on this to let the global value alone decide.
    if (smooth) f.options.Set(TJ_OPT_SMOOTH_CHROMA, 1);
    const tjhost::RunResult run = f.Run(type);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the lines gathered so far still go to the caller's comparison.
    EXPECT_EQ(run.openStatus, 0);
    EXPECT_FALSE(run.aborted) << f.recorder.TraceText();
    return f.lines();
}

// The first row where `ours` and libjpeg's image differ, or -1.
int64_t FirstDifference(const std::vector<std::vector<uint8_t>>& ours, const tjjpeg::Image& want) {
    // A wrong number of lines is reported as row 0, the same result as a difference in the first
    // row.
    if (ours.size() != want.height) return 0;
    const size_t bytes = size_t(want.width) * want.components;
    // The length is compared first, so memcmp never reads past the end of a short line.
    for (uint32_t y = 0; y < want.height; ++y)
        if (ours[y].size() != bytes || std::memcmp(ours[y].data(), want.row(y), bytes) != 0)
            return y;
    return -1;
}

std::vector<SmoothCase> Cases() {
    std::vector<SmoothCase> cases;
    const struct {
        const char* name;
        int h, v;
    } samplings[] = {{"444", 1, 1}, {"422", 2, 1}, {"420", 2, 2}, {"440", 1, 2}, {"411", 4, 1}};
    // Odd sizes make halved chroma round up (17 luma samples need 9 chroma ones), and they fall on
    // both sides of the MCU edges: at 4:2:0, 15 fits in one MCU, 17 takes two and 33 takes three.
    // Five samplings by five widths by five heights give 125 cases.
    const uint32_t sizes[] = {1, 7, 15, 17, 33};
    for (const auto& s : samplings)
        for (const uint32_t w : sizes)
            for (const uint32_t h : sizes) {
                SmoothCase c{std::string("Ycc") + s.name + "_" + std::to_string(w) + "x" +
                                 std::to_string(h),
                             w, h, s.h, s.v};
                cases.push_back(c);
            }
    // `change` runs on the finished case before it is stored; the parameter is `auto` because each
    // lambda passed has a type of its own.
    auto add = [&](const char* name, uint32_t w, uint32_t h, int hs, int vs, auto change) {
        SmoothCase c{name, w, h, hs, vs};
        change(c);
        cases.push_back(c);
    };
    add("Ycc420RestartEveryMcu", 45, 37, 2, 2, [](SmoothCase& c) { c.restartMcus = 1; });
    add("Ycc422RestartEvery3Mcus", 41, 19, 2, 1, [](SmoothCase& c) { c.restartMcus = 3; });
    // MCUs of 8x16 make three to a row here, so intervals of two run across row ends: the second
    // one holds the last MCU of the first row and the first of the next.
    add("Ycc440RestartEvery2Mcus", 23, 50, 1, 2, [](SmoothCase& c) { c.restartMcus = 2; });
    add("ProgressiveYcc420", 45, 37, 2, 2, [](SmoothCase& c) { c.progressive = true; });
    // 70 rows are four full MCU rows of 16 and a fifth with 6 rows of image.
    add("ProgressiveYcc420Tall", 17, 70, 2, 2, [](SmoothCase& c) { c.progressive = true; });
    add("ProgressiveYcc440", 23, 35, 1, 2, [](SmoothCase& c) { c.progressive = true; });
    add("ProgressiveYcc422", 41, 19, 2, 1, [](SmoothCase& c) { c.progressive = true; });
    add("ArithmeticYcc420", 45, 37, 2, 2, [](SmoothCase& c) { c.arithmetic = true; });
    add("ScanPerComponentYcc420", 33, 40, 2, 2, [](SmoothCase& c) { c.scanPerComponent = true; });
    return cases;
}

class JpegSmooth : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(JpegSmooth, OnMatchesLibjpegSmoothOffMatchesReplication) {
    const SmoothCase& c = GetParam();
    const std::vector<uint8_t> file = Encode(c);
    ASSERT_FALSE(file.empty());
    // One file serves both settings, and the flag goes to libjpeg and the module alike, so a
    // module that ignored the option would fail wherever the two upsamplings differ.
    for (const bool smooth : {true, false}) {
        const tjjpeg::Decoded peer = tjjpeg::Decode(file, -1, smooth);
        ASSERT_TRUE(peer.ok) << peer.error;
        const auto ours = OurLines(file, TJ_FILE_JFIF, smooth);
        EXPECT_EQ(FirstDifference(ours, peer.image), -1) << (smooth ? "smooth" : "replicated");
    }
}

// Googletest accepts only letters, digits and underscores in these names and requires them to be
// unique in the suite, hence forms such as Ycc420_17x33.
struct SmoothCaseName {
    std::string operator()(const ::testing::TestParamInfo<SmoothCase>& p) const {
        return p.param.name;
    }
};

INSTANTIATE_TEST_SUITE_P(Samplings, JpegSmooth, ::testing::ValuesIn(Cases()), SmoothCaseName{});

// A compression-7 page of strips, each its own JPEG stream: each strip's
// lines are those libjpeg gives for that stream alone.
struct StripCase {
    const char* name;
    uint32_t width, height, rowsPerStrip;
    int h, v;
    bool progressive;
};

// Several strip heights are no multiple of the MCU height, so strips end inside an MCU: 23 rows at
// 7 a strip make strips of 7, 7, 7 and 2 rows.
const StripCase kStripCases[] = {
    {"Ycc420Strips16", 40, 50, 16, 2, 2, false},
    {"Ycc420Strips7", 33, 23, 7, 2, 2, false},
    {"Ycc440Strips9", 17, 31, 9, 1, 2, false},
    {"Ycc422Strips5", 15, 17, 5, 2, 1, false},
    {"Ycc420Strips32", 35, 70, 32, 2, 2, false},
    {"ProgressiveYcc420Strips17", 33, 40, 17, 2, 2, true},
};

class JpegSmoothStrips : public ::testing::TestWithParam<StripCase> {};

TEST_P(JpegSmoothStrips, EachStripMatchesLibjpegOnItsOwn) {
    const StripCase& c = GetParam();
    // A writable array, since mkstemp replaces the X characters in place. The descriptor is closed
    // at once because the writer takes the file by name.
    char name[] = "/tmp/jpeg_smooth_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_YCbCr;
    e.h = c.h, e.v = c.v;
    e.progressive = c.progressive;
    std::vector<std::vector<uint8_t>> strips;
    // This silences libtiff's warnings for the whole process, not just for this test.
    TIFFSetWarningHandler(nullptr);
    const bool written = tjjpeg::WriteTiffOfJpegStrips(
        name, tjjpeg::Photo(c.width, c.height, 3, c.rowsPerStrip), c.rowsPerStrip, e, &strips);
    std::vector<uint8_t> file;
    {
        std::ifstream in(name, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Removed before the assertion, which would leave the test at once and the file behind.
    std::remove(name);
    ASSERT_TRUE(written);
    for (const bool smooth : {true, false}) {
        // The expected page is built by stacking strips decoded separately, so chroma blended
        // across a strip boundary would show up as a difference in the rows beside it.
        tjjpeg::Image want;
        want.width = c.width, want.components = 3;
        for (const auto& strip : strips) {
            const tjjpeg::Decoded peer = tjjpeg::Decode(strip, -1, smooth);
            ASSERT_TRUE(peer.ok) << peer.error;
            want.height += peer.image.height;
            want.samples.insert(want.samples.end(), peer.image.samples.begin(),
                                peer.image.samples.end());
        }
        const auto ours = OurLines(file, TJ_FILE_TIFF, smooth);
        EXPECT_EQ(FirstDifference(ours, want), -1) << (smooth ? "smooth" : "replicated");
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, JpegSmoothStrips, ::testing::ValuesIn(kStripCases),
                         tjtest::CaseName{});

} // namespace

namespace {

// Pages written by libtiff's JPEG codec, in strips or tiles (each its own
// stream, with the page's tables): every strip or tile as libjpeg decodes it.
struct TiffCase {
    const char* name;
    uint32_t width, height;
    tjjpeg::TiffJpeg t;
};

// Strips are asked for with zero tile sizes, tiles with zero `rows`. The default `v` of 2 gives
// the 4:2:0 rows of the table, 1 the 4:2:2 one.
tjjpeg::TiffJpeg Layout(uint32_t rows, uint32_t tileWidth, uint32_t tileLength, uint16_t v = 2) {
    tjjpeg::TiffJpeg t;
    t.rowsPerStrip = rows, t.tileWidth = tileWidth, t.tileLength = tileLength, t.subV = v;
    return t;
}

// The tiles overhang the page: 40x50 in 16x16 tiles takes 3 across and 4 down, 8 columns and 14
// rows beyond the image, which must not appear in the lines.
const TiffCase kTiffCases[] = {
    {"Ycc420Strips16", 37, 41, Layout(16, 0, 0)},
    {"Ycc420Tiles16", 40, 50, Layout(0, 16, 16)},
    {"Ycc420Tiles32x16", 70, 33, Layout(0, 32, 16)},
    {"Ycc422Tiles16", 33, 20, Layout(0, 16, 16, 1)},
};

class JpegSmoothTiff : public ::testing::TestWithParam<TiffCase> {};

TEST_P(JpegSmoothTiff, EachSegmentMatchesLibjpeg) {
    const TiffCase& c = GetParam();
    char name[] = "/tmp/jpeg_smooth_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    TIFFSetWarningHandler(nullptr);
    const bool written = tjjpeg::WriteTiffJpeg(name, tjjpeg::Photo(c.width, c.height, 3, 3), c.t);
    std::vector<uint8_t> file;
    {
        std::ifstream in(name, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Both peer decodings read the file by name, so they have to come before it is removed; index
    // 0 is the smooth one.
    const tjjpeg::TiffPeer peers[2] = {tjjpeg::DecodeTiffJpeg(name, true),
                                       tjjpeg::DecodeTiffJpeg(name, false)};
    std::remove(name);
    ASSERT_TRUE(written);
    for (const bool smooth : {true, false}) {
        const tjjpeg::TiffPeer& peer = peers[smooth ? 0 : 1];
        ASSERT_TRUE(peer.ok) << peer.error;
        const auto ours = OurLines(file, TJ_FILE_TIFF, smooth);
        EXPECT_EQ(FirstDifference(ours, peer.image), -1) << (smooth ? "smooth" : "replicated");
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, JpegSmoothTiff, ::testing::ValuesIn(kTiffCases),
                         tjtest::CaseName{});

// The global option turns it on as the document's does; cleared, the lines
// are replicated again.
TEST(JpegSmoothOption, TheGlobalOptionTurnsItOnToo) {
    const std::vector<uint8_t> file = Encode(SmoothCase{"Ycc420", 45, 37, 2, 2});
    const tjjpeg::Decoded smooth = tjjpeg::Decode(file, -1, true);
    const tjjpeg::Decoded replicated = tjjpeg::Decode(file, -1, false);
    ASSERT_TRUE(smooth.ok && replicated.ok);
    // If both upsamplings gave equal samples, the comparisons below could not tell whether the
    // option had any effect.
    ASSERT_NE(smooth.image.samples, replicated.image.samples);
    // Set after the assertions that can end the test early, and cleared right after the one run
    // that needs it, so that it does not leak into later runs.
    tjhost::SetGlobalOption(TJ_OPT_SMOOTH_CHROMA, 1);
    const auto on = OurLines(file, TJ_FILE_JFIF, false);
    tjhost::ClearGlobalOption(TJ_OPT_SMOOTH_CHROMA);
    EXPECT_EQ(FirstDifference(on, smooth.image), -1);
    EXPECT_EQ(FirstDifference(OurLines(file, TJ_FILE_JFIF, false), replicated.image), -1);
}

} // namespace
