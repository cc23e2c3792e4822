// What an image announces is what its lines hold: every delivered line is
// exactly (bitsPerPixel x width + 7) / 8 bytes, with an alpha line exactly
// when the image announced one. A host copies the announced length from the
// module's row, so a shorter line is read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/filter_proc.h"
#include "jpeg_peer.h"
#include "stream_fixture.h"

#ifndef TJ_CORPUS_DIR
#define TJ_CORPUS_DIR "../shared/corpus"
#endif
#ifndef TJ_CRASHERS_DIR
#define TJ_CRASHERS_DIR "tests/crashers"
#endif

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// TIFF and JPEG files below `dir` with the file type they are read as.
std::vector<std::pair<std::string, uint16_t>> ImageFiles(const std::string& dir) {
    std::vector<std::pair<std::string, uint16_t>> files;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (!entry.is_regular_file()) continue;
        if (ext == ".tif" || ext == ".tiff")
            files.emplace_back(entry.path().string(), TJ_FILE_TIFF);
        if (ext == ".jpg" || ext == ".jpeg")
            files.emplace_back(entry.path().string(), TJ_FILE_JFIF);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs a whole document through one stream and checks every line against the
// image it belongs to: an alpha line exactly where the image announced one,
// every announced byte readable, and no line the module refused for differing
// from its announcement. Returns the lines delivered.
uint64_t RunCheckingLines(const std::vector<uint8_t>& bytes, uint16_t type, bool lend) {
    tjtest::StreamFixture f(bytes);
    tjtest::LineLender lender;
    if (lend) lender.Install(f.io);
    f.recorder.KeepLines(false);
    const auto* proc = static_cast<const tj::FilterProc*>(f.stream->proc());
    uint64_t wrong = 0;
    f.recorder.OnLine([&](const tjhost::LineView& line) {
        const bool alpha = line.alpha != nullptr;
        const uint32_t flags = f.recorder.lastImage().alphaFlags;
        const uint32_t kind = flags & 0xFFF;
        const bool announced = (flags & TJ_ALPHA_PRESENT) != 0 &&
                               (kind == TJ_ALPHA_KIND_RGB || kind == TJ_ALPHA_KIND_GREY);
        if (alpha != announced && wrong++ == 0)
            ADD_FAILURE() << "a line " << (alpha ? "with" : "without")
                          << " alpha where the image announced alpha flags " << flags;
        // Every announced byte is read, for the sanitizers to see.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < line.colourBytes; ++i) sum = uint8_t(sum + line.colour[i]);
        for (uint32_t i = 0; alpha && i < line.alphaBytes; ++i) sum = uint8_t(sum + line.alpha[i]);
    });
    if (f.Open(type) == 0) {
        for (int section = 0; section < 64 && f.recorder.aborts.empty(); ++section) {
            f.recorder.lastEndCode = 0;
            f.stream->Section();
            if (!f.recorder.aborts.empty() || f.recorder.lastEndCode == SO_BOUNDARY_END) break;
            f.ReadSection();
            if (f.recorder.lastEndCode != SO_BOUNDARY_NEXT_SECTION) break;
        }
    }
    EXPECT_EQ(wrong, 0u) << "lines other than the announced ones";
    EXPECT_EQ(proc->lineMismatches, 0u)
        << "lines the module refused for differing from the announcement";
    return f.recorder.lineCount;
}

// The shared corpus and the regression files: every line as announced, with
// lines of the module's own and lines lent by the host.
TEST(StreamLines, EveryLineIsTheAnnouncedOne) {
    auto files = ImageFiles(TJ_CRASHERS_DIR);
    ASSERT_FALSE(files.empty()) << "no regression files at " << TJ_CRASHERS_DIR;
    const auto corpus = ImageFiles(TJ_CORPUS_DIR);
    files.insert(files.end(), corpus.begin(), corpus.end());
    uint32_t withLines = 0;
    for (const auto& [path, type] : files) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = ReadFile(path);
        if (RunCheckingLines(bytes, type, false) > 0) ++withLines;
        RunCheckingLines(bytes, type, true);
    }
    EXPECT_GT(withLines, files.size() / 2);
}

// Compression-7 pages whose directory and JPEG data disagree on the samples:
// the lines are what the decoder makes of the data, and the page is
// announced so.
struct JpegPageCase {
    const char* name;
    uint16_t photometric;
    uint16_t bitsPerSample;
    uint16_t samplesPerPixel;
    std::vector<uint16_t> extraSamples;
    int components; // of the JPEG data: 1 grey, 4 without a colour transform
    uint32_t bitsPerPixel;
    uint32_t pixelType;
    uint32_t alphaFlags;
};

class StreamJpegPageLines : public ::testing::TestWithParam<JpegPageCase> {};

TEST_P(StreamJpegPageLines, AreAnnouncedAsTheDecoderDeliversThem) {
    const JpegPageCase& c = GetParam();
    const tjjpeg::Image image = tjjpeg::Photo(64, 16, c.components, 7);
    tjjpeg::Encoding encoding;
    encoding.jpegSpace = c.components == 1 ? JCS_GRAYSCALE : JCS_CMYK;
    const std::vector<uint8_t> jpeg = tjjpeg::Encode(image, encoding);
    ASSERT_FALSE(jpeg.empty());
    const tjjpeg::Decoded peer = tjjpeg::Decode(jpeg);
    ASSERT_TRUE(peer.ok) << peer.error;

    tjtest::TiffBuilder b;
    b.Long(256, {64}).Long(257, {16}).Short(258, {c.bitsPerSample}).Short(259, {7});
    b.Short(262, {c.photometric}).Short(277, {c.samplesPerPixel}).Long(278, {16});
    if (!c.extraSamples.empty()) b.Short(338, c.extraSamples);
    b.Strips({jpeg});
    tjtest::StreamFixture f(b.Build());
    const tjhost::RunResult run = f.Run();
    ASSERT_FALSE(run.aborted) << f.recorder.TraceText().substr(0, 2000);
    const ImageInfo& info = f.recorder.lastImage();
    EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(info.pixelType, c.pixelType);
    EXPECT_EQ(info.alphaFlags, c.alphaFlags);
    ASSERT_EQ(f.lines().size(), 16u);
    const bool alpha = c.alphaFlags != 0;
    ASSERT_EQ(f.recorder.alphaLines().size(), alpha ? 16u : 0u);
    // The colour samples are the data's first components, the alpha line its fourth.
    const uint32_t colours = c.bitsPerPixel / 8;
    for (uint32_t y = 0; y < 16; ++y) {
        std::vector<uint8_t> want, wantAlpha;
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t* px = peer.image.row(y) + size_t(x) * peer.image.components;
            want.insert(want.end(), px, px + colours);
            if (alpha) wantAlpha.push_back(px[3]);
        }
        EXPECT_EQ(f.lines()[y], want) << "line " << y;
        if (alpha) {
            EXPECT_EQ(f.recorder.alphaLines()[y], wantAlpha) << "alpha of line " << y;
        }
    }
}

const uint32_t kGreyJpeg = TJ_PIX_GREY | TJ_PIX_JPEG;
const uint32_t kRgbJpeg = TJ_PIX_RGB | TJ_PIX_JPEG;

INSTANTIATE_TEST_SUITE_P(
    Pages, StreamJpegPageLines,
    ::testing::Values(
        JpegPageCase{"grey_with_9985_samples", 1, 8, 9985, {}, 1, 8, kGreyJpeg, 0},
        JpegPageCase{"grey_with_2_samples", 1, 8, 2, {}, 1, 8, kGreyJpeg, 0},
        JpegPageCase{
            "white_is_zero_with_2_samples", 0, 8, 2, {}, 1, 8, kGreyJpeg | TJ_PIX_WHITE_IS_ZERO, 0},
        // The JPEG data hold no alpha: none is announced.
        JpegPageCase{"grey_with_an_alpha_sample", 1, 8, 2, {2}, 1, 8, kGreyJpeg, 0},
        // 1-bit samples in the directory, 8-bit samples in the data.
        JpegPageCase{"grey_of_1_bit", 1, 1, 1, {}, 1, 8, kGreyJpeg, 0},
        // The fourth component of an RGB page is not delivered without ExtraSamples.
        JpegPageCase{"rgb_with_4_samples", 2, 8, 4, {}, 4, 24, kRgbJpeg, 0},
        JpegPageCase{"rgb_with_an_alpha_sample",
                     2,
                     8,
                     4,
                     {2},
                     4,
                     24,
                     kRgbJpeg,
                     TJ_ALPHA_PRESENT + TJ_ALPHA_KIND_RGB}),
    tjtest::CaseName());

} // namespace
