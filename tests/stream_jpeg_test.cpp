// JPEG streams through the entry points: a position saved after any line
// and restored gives the same lines as one uninterrupted decode, for every
// sampling, with restart intervals and across the strips and tiles of a
// compression-7 page; line counts at iMCU-row edges; damaged data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "jpeg_peer.h"
#include "stream_fixture.h"

using tjtest::StreamFixture;

namespace {

struct JpegCase {
    const char* name;
    uint16_t type; // file type the stream is opened as
    std::vector<uint8_t> (*make)();
    bool smooth = false; // with TJ_OPT_SMOOTH_CHROMA: lines wait for the next iMCU row
};

std::vector<uint8_t> Jfif(uint32_t w, uint32_t h, int components, int hs, int vs,
                          unsigned restartMcus = 0) {
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    e.h = hs;
    e.v = vs;
    e.restartMcus = restartMcus;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, 7), e);
}

// Arithmetic-coded: a restore starts the decoder afresh at the last restart
// interval (or the scan) begun before the row, and decodes up to the row again.
std::vector<uint8_t> Arithmetic(uint32_t w, uint32_t h, int components, int hs, int vs,
                                unsigned restartMcus = 0, int restartRows = 0) {
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    e.h = hs;
    e.v = vs;
    e.restartMcus = restartMcus;
    e.restartRows = restartRows;
    e.arithmetic = true;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, 5), e);
}

// Progressive and arithmetic-coded: a whole-image frame.
std::vector<uint8_t> ArithmeticProgressive(uint32_t w, uint32_t h, int components, int hs, int vs,
                                           unsigned restartMcus = 0) {
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    e.h = hs;
    e.v = vs;
    e.restartMcus = restartMcus;
    e.arithmetic = true;
    e.progressive = true;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, 6), e);
}

// Progressive, or sequential in a scan per component (a whole-image frame:
// a position is a line of the output).
std::vector<uint8_t> Scans(uint32_t w, uint32_t h, int components, int hs, int vs, bool progressive,
                           unsigned restartMcus = 0) {
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    e.h = hs;
    e.v = vs;
    e.restartMcus = restartMcus;
    e.progressive = progressive;
    if (!progressive)
        e.scans = {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({2}, 0, 63)};
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, 9), e);
}

// A compression-7 page whose strips are progressive streams.
std::vector<uint8_t> TiffProgressive(uint32_t w, uint32_t h, int components, uint32_t rows) {
    char name[] = "/tmp/stream_jpeg_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    e.h = e.v = components == 1 ? 1 : 2;
    e.progressive = true;
    std::vector<uint8_t> bytes;
    TIFFSetWarningHandler(nullptr);
    if (tjjpeg::WriteTiffOfJpegStrips(name, tjjpeg::Photo(w, h, components, 13), rows, e)) {
        std::ifstream in(name, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(name);
    return bytes;
}

std::vector<uint8_t> TiffJpeg(uint32_t w, uint32_t h, int components, uint16_t photometric,
                              uint32_t rowsPerStrip, uint32_t tileWidth = 0,
                              uint32_t tileLength = 0) {
    char name[] = "/tmp/stream_jpeg_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    tjjpeg::TiffJpeg t;
    t.photometric = photometric;
    t.rowsPerStrip = rowsPerStrip;
    t.tileWidth = tileWidth;
    t.tileLength = tileLength;
    std::vector<uint8_t> bytes;
    if (tjjpeg::WriteTiffJpeg(name, tjjpeg::Photo(w, h, components, 11), t)) {
        std::ifstream in(name, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(name);
    return bytes;
}

// The first `percent` of a file: its data end inside the scan.
std::vector<uint8_t> CutShort(std::vector<uint8_t> f, size_t percent) {
    f.resize(f.size() * percent / 100);
    return f;
}

const JpegCase kCases[] = {
    {"Grey", TJ_FILE_JFIF, [] { return Jfif(37, 29, 1, 1, 1); }},
    {"Ycc444", TJ_FILE_JFIF, [] { return Jfif(33, 21, 3, 1, 1); }},
    {"Ycc420", TJ_FILE_JFIF, [] { return Jfif(45, 37, 3, 2, 2); }},
    {"Ycc422", TJ_FILE_JFIF, [] { return Jfif(41, 19, 3, 2, 1); }},
    {"Ycc440", TJ_FILE_JFIF, [] { return Jfif(23, 35, 3, 1, 2); }},
    {"Ycc411", TJ_FILE_JFIF, [] { return Jfif(70, 17, 3, 4, 1); }},
    {"Ycc420RestartEveryMcu", TJ_FILE_JFIF, [] { return Jfif(45, 37, 3, 2, 2, 1); }},
    {"GreyRestartEvery3Mcus", TJ_FILE_JFIF, [] { return Jfif(64, 40, 1, 1, 1, 3); }},
    {"OneLine", TJ_FILE_JFIF, [] { return Jfif(9, 1, 3, 2, 2); }},
    {"SixteenLinesTwoByTwo", TJ_FILE_JFIF, [] { return Jfif(16, 16, 3, 2, 2); }},
    {"SeventeenLines", TJ_FILE_JFIF, [] { return Jfif(16, 17, 1, 1, 1); }},
    // Data that end early: the lines past the end are filled in the same way
    // whether or not a position was restored on the way.
    {"Ycc420CutShort", TJ_FILE_JFIF, [] { return CutShort(Jfif(45, 37, 3, 2, 2), 60); }},
    {"GreyCutShortWithRestarts", TJ_FILE_JFIF,
     [] { return CutShort(Jfif(64, 40, 1, 1, 1, 3), 50); }},
    {"ArithmeticGrey", TJ_FILE_JFIF, [] { return Arithmetic(37, 29, 1, 1, 1); }},
    {"ArithmeticYcc420", TJ_FILE_JFIF, [] { return Arithmetic(45, 37, 3, 2, 2); }},
    {"ArithmeticYcc422RestartEvery5Mcus", TJ_FILE_JFIF,
     [] { return Arithmetic(41, 19, 3, 2, 1, 5); }},
    {"ArithmeticYcc420RestartEveryRow", TJ_FILE_JFIF,
     [] { return Arithmetic(45, 37, 3, 2, 2, 0, 1); }},
    {"ArithmeticGreyRestartEvery2Rows", TJ_FILE_JFIF,
     [] { return Arithmetic(64, 40, 1, 1, 1, 0, 2); }},
    {"ArithmeticYcc420CutShort", TJ_FILE_JFIF,
     [] { return CutShort(Arithmetic(45, 37, 3, 2, 2), 60); }},
    {"ArithmeticGreyCutShortWithRestarts", TJ_FILE_JFIF,
     [] { return CutShort(Arithmetic(64, 40, 1, 1, 1, 3), 50); }},
    {"ArithmeticProgressiveYcc420", TJ_FILE_JFIF,
     [] { return ArithmeticProgressive(45, 37, 3, 2, 2); }},
    {"ArithmeticProgressiveGreyRestartEvery3Mcus", TJ_FILE_JFIF,
     [] { return ArithmeticProgressive(37, 29, 1, 1, 1, 3); }},
    {"ProgressiveGrey", TJ_FILE_JFIF, [] { return Scans(37, 29, 1, 1, 1, true); }},
    {"ProgressiveYcc420", TJ_FILE_JFIF, [] { return Scans(45, 37, 3, 2, 2, true); }},
    {"ProgressiveYcc422RestartEvery3Mcus", TJ_FILE_JFIF,
     [] { return Scans(41, 19, 3, 2, 1, true, 3); }},
    {"ProgressiveYcc440", TJ_FILE_JFIF, [] { return Scans(23, 35, 3, 1, 2, true); }},
    {"ProgressiveYcc420CutShort", TJ_FILE_JFIF,
     [] { return CutShort(Scans(45, 37, 3, 2, 2, true), 70); }},
    {"ScanPerComponentYcc420", TJ_FILE_JFIF, [] { return Scans(45, 37, 3, 2, 2, false); }},
    {"ScanPerComponentYcc444CutShort", TJ_FILE_JFIF,
     [] { return CutShort(Scans(33, 21, 3, 1, 1, false), 60); }},
    {"TiffProgressiveYcc420Strips", TJ_FILE_TIFF, [] { return TiffProgressive(40, 50, 3, 16); }},
    {"TiffProgressiveGreyStrips", TJ_FILE_TIFF, [] { return TiffProgressive(24, 20, 1, 8); }},
    {"TiffYcc420Strips", TJ_FILE_TIFF, [] { return TiffJpeg(40, 50, 3, PHOTOMETRIC_YCBCR, 16); }},
    {"TiffGreyStrips", TJ_FILE_TIFF, [] { return TiffJpeg(24, 20, 1, PHOTOMETRIC_MINISBLACK, 8); }},
    {"TiffRgbStrips", TJ_FILE_TIFF, [] { return TiffJpeg(19, 27, 3, PHOTOMETRIC_RGB, 8); }},
    {"TiffYcc420Tiles", TJ_FILE_TIFF,
     [] { return TiffJpeg(40, 50, 3, PHOTOMETRIC_YCBCR, 0, 16, 16); }},
    {"TiffGreyTileWiderThanThePage", TJ_FILE_TIFF,
     [] { return TiffJpeg(20, 21, 1, PHOTOMETRIC_MINISBLACK, 0, 32, 16); }},
};

// Every case again with smooth chroma, named "Smooth" and the case.
std::vector<JpegCase> SmoothCases() {
    static std::vector<std::string> names;
    names.clear();
    for (const JpegCase& c : kCases) names.push_back(std::string("Smooth") + c.name);
    std::vector<JpegCase> cases;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        JpegCase c = kCases[i];
        c.name = names[i].c_str();
        c.smooth = true;
        cases.push_back(c);
    }
    return cases;
}

// The option is global, so that a stream opened again has it as the first had.
class StreamJpeg : public ::testing::TestWithParam<JpegCase> {
protected:
    void SetUp() override {
        if (GetParam().smooth) tjhost::SetGlobalOption(TJ_OPT_SMOOTH_CHROMA, 1);
    }
    void TearDown() override { tjhost::ClearGlobalOption(TJ_OPT_SMOOTH_CHROMA); }
};

// Every line of one uninterrupted decode.
std::vector<std::vector<uint8_t>> StraightLines(const std::vector<uint8_t>& file, uint16_t type,
                                                ImageInfo* image) {
    StreamFixture f(file);
    const tjhost::RunResult run = f.Run(type);
    EXPECT_EQ(run.openStatus, 0);
    EXPECT_FALSE(run.aborted) << f.recorder.TraceText();
    *image = f.recorder.lastImage();
    return f.lines();
}

TEST_P(StreamJpeg, RestoringAfterAnyLineGivesTheSameLines) {
    const JpegCase& c = GetParam();
    const std::vector<uint8_t> file = c.make();
    ASSERT_FALSE(file.empty());
    ImageInfo image{};
    const auto want = StraightLines(file, c.type, &image);
    ASSERT_EQ(want.size(), image.height);

    StreamFixture f(file);
    ASSERT_EQ(f.Open(c.type), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(1);
    // The read that delivers the last line ends the image: damaged data say so.
    auto read = [&](uint32_t line) {
        const int16_t status = f.stream->Read();
        return status == TJ_STATUS_DAMAGED && line + 1 == image.height ? 0 : status;
    };
    // After line k: save, read line k + 1, restore, and read it again.
    for (uint32_t k = 0; k + 1 < image.height; ++k) {
        ASSERT_EQ(read(k), 0);
        ASSERT_EQ(f.lines().size(), 0u + 3 * k + 1) << "line " << k;
        ASSERT_EQ(f.lines().back(), want[k]) << "line " << k;
        const tjhost::SavedPosition saved = f.stream->Save();
        ASSERT_EQ(read(k + 1), 0);
        ASSERT_EQ(f.lines().back(), want[k + 1]) << "line " << k + 1;
        ASSERT_EQ(f.stream->Restore(saved), 0) << "after line " << k;
        // The next read goes on from the saved position: line k + 1 again.
        const size_t before = f.lines().size();
        ASSERT_EQ(read(k + 1), 0);
        ASSERT_EQ(f.lines().size(), before + 1);
        ASSERT_EQ(f.lines().back(), want[k + 1]) << "line " << k + 1 << " after restore";
        // That line was the one after the restore; back to the count of one pass.
        ASSERT_EQ(f.stream->Restore(saved), 0);
    }
    f.recorder.BreakEvery(0);
    f.ReadSection();
    EXPECT_EQ(f.lines().back(), want.back());
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

TEST_P(StreamJpeg, RestoringAnEarlyPositionLateInTheImage) {
    const JpegCase& c = GetParam();
    const std::vector<uint8_t> file = c.make();
    ImageInfo image{};
    const auto want = StraightLines(file, c.type, &image);
    if (image.height < 4) GTEST_SKIP() << "too short";
    StreamFixture f(file);
    ASSERT_EQ(f.Open(c.type), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    const tjhost::SavedPosition atStart = f.stream->Save();
    f.recorder.BreakEvery(3);
    ASSERT_EQ(f.stream->Read(), 0);
    const tjhost::SavedPosition afterThree = f.stream->Save();
    f.recorder.BreakEvery(image.height - 4);
    ASSERT_EQ(f.stream->Read(), 0);
    for (const auto* saved : {&afterThree, &atStart}) {
        ASSERT_EQ(f.stream->Restore(*saved), 0);
        const size_t before = f.lines().size();
        f.recorder.BreakEvery(0);
        f.ReadSection();
        const size_t first = saved == &atStart ? 0 : 3;
        ASSERT_EQ(f.lines().size() - before, want.size() - first);
        for (size_t y = first; y < want.size(); ++y)
            ASSERT_EQ(f.lines()[before + y - first], want[y]) << "line " << y;
    }
}

// A host that opens the document again and gives a saved block back: the
// fresh stream goes straight to the saved line (a whole-image frame decodes
// its scans again first), and the lines from there are those of one read.
TEST_P(StreamJpeg, ABlockGivenToAFreshlyOpenedStreamGoesOnFromItsLine) {
    const JpegCase& c = GetParam();
    const std::vector<uint8_t> file = c.make();
    ImageInfo image{};
    const auto want = StraightLines(file, c.type, &image);
    if (image.height < 3) GTEST_SKIP() << "too short";
    for (const uint32_t after : {1u, image.height / 2, image.height - 1}) {
        std::vector<uint8_t> block;
        {
            StreamFixture first(file);
            ASSERT_EQ(first.Open(c.type), 0);
            ASSERT_EQ(first.stream->Section(), 0);
            first.recorder.BreakEvery(after);
            first.stream->Read();
            ASSERT_EQ(first.lines().size(), after);
            block = first.stream->GetData();
        }
        StreamFixture fresh(file);
        ASSERT_EQ(fresh.Open(c.type), 0);
        // The host knows the image from the first stream's description.
        fresh.recorder.Reannounce(image);
        fresh.stream->SetData(block);
        ASSERT_EQ(fresh.stream->Seek(), 0) << "after line " << after;
        fresh.ReadSection();
        ASSERT_EQ(fresh.lines().size(), want.size() - after) << "after line " << after;
        for (size_t y = after; y < want.size(); ++y)
            ASSERT_EQ(fresh.lines()[y - after], want[y]) << "line " << y << " after " << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Samplings, StreamJpeg, ::testing::ValuesIn(kCases), tjtest::CaseName{});
INSTANTIATE_TEST_SUITE_P(SmoothSamplings, StreamJpeg, ::testing::ValuesIn(SmoothCases()),
                         tjtest::CaseName{});

TEST(StreamJpegDamage, EveryLineComesFromACutOrFlippedStream) {
    const std::vector<uint8_t> file = Jfif(45, 37, 3, 2, 2, 2);
    const size_t data = tjjpeg::FirstScanData(file);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ranOut; // the data end before the image: the read reports damage
    };
    const Case cases[] = {
        {"cut after the scan header",
         {file.begin(), file.begin() + static_cast<ptrdiff_t>(data)},
         true},
        {"cut in half",
         {file.begin(), file.begin() + static_cast<ptrdiff_t>(file.size() / 2)},
         true},
        {"bits flipped", tjjpeg::FlipBits(file, 0.3, 12), false},
        {"intact", file, false},
    };
    for (const Case& c : cases) {
        StreamFixture f(c.bytes);
        const tjhost::RunResult run = f.Run(TJ_FILE_JFIF);
        EXPECT_EQ(run.openStatus, 0) << c.name;
        EXPECT_FALSE(run.aborted) << c.name;
        EXPECT_EQ(f.lines().size(), 37u) << c.name;
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END) << c.name;
        if (c.ranOut) {
            EXPECT_TRUE(run.damaged) << c.name;
        }
        if (c.name == std::string("intact")) {
            EXPECT_FALSE(run.damaged);
        }
    }
}

// A baseline file whose frame marker says another process.
std::vector<uint8_t> WithFrameMarker(std::vector<uint8_t> f, uint8_t marker) {
    for (size_t at = 2; at + 4 <= f.size() && f[at] == 0xFF;) {
        if (f[at + 1] == 0xC0) {
            f[at + 1] = marker;
            return f;
        }
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
    }
    return {};
}

TEST(StreamJpegOpen, RefusedCodingProcessesAndNonJpegData) {
    const std::vector<uint8_t> baseline =
        tjjpeg::Encode(tjjpeg::Photo(16, 16, 3, 3), tjjpeg::Encoding{});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int16_t status;
    };
    const Case cases[] = {
        {"lossless", WithFrameMarker(baseline, 0xC3), 14},
        {"hierarchical", WithFrameMarker(baseline, 0xC5), 14},
        {"lossless arithmetic", WithFrameMarker(baseline, 0xCB), 14},
        {"text", {'h', 'e', 'l', 'l', 'o'}, 9},
        {"empty", {}, 9},
        {"SOI only", {0xFF, 0xD8}, 9},
    };
    for (const Case& c : cases) {
        StreamFixture f(c.bytes);
        EXPECT_EQ(f.Open(TJ_FILE_JFIF), c.status) << c.name;
        EXPECT_EQ(f.stream->Section(), TJ_STATUS_OUT_OF_ORDER) << c.name;
    }
}

TEST(StreamJpegOpen, AMacintoshHeaderInFrontIsPassedOver) {
    const std::vector<uint8_t> jpeg = Jfif(20, 10, 3, 2, 2);
    std::vector<uint8_t> wrapped(128, 0);
    std::memcpy(&wrapped[65], "JPEG8BIM", 8);
    wrapped.insert(wrapped.end(), jpeg.begin(), jpeg.end());
    ImageInfo plain{}, mac{};
    const auto a = StraightLines(jpeg, TJ_FILE_JFIF, &plain);
    const auto b = StraightLines(wrapped, TJ_FILE_JFIF, &mac);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a, b);
    wrapped[128] = 0x00; // no JPEG data right after the header
    StreamFixture f(wrapped);
    EXPECT_EQ(f.Open(TJ_FILE_JFIF), 9);
}

} // namespace

namespace {

// The tables and entropy-coded data of a baseline JPEG, taken apart.
struct JpegParts {
    std::vector<std::vector<uint8_t>> quant;  // 64 bytes each, by table number
    std::vector<std::vector<uint8_t>> dc, ac; // 16 counts and the symbols, by table number
    std::vector<uint8_t> data;                // the first scan's entropy-coded bytes
};

JpegParts TakeApart(const std::vector<uint8_t>& f) {
    JpegParts p;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        const uint8_t marker = f[at + 1];
        const size_t length = (size_t(f[at + 2]) << 8) | f[at + 3];
        const size_t end = at + 2 + length;
        size_t i = at + 4;
        if (marker == 0xDB) {
            for (; i + 65 <= end; i += 65) {
                const int n = f[i] & 15;
                if (p.quant.size() <= size_t(n)) p.quant.resize(n + 1);
                p.quant[n].assign(f.begin() + i + 1, f.begin() + i + 65);
            }
        } else if (marker == 0xC4) {
            while (i + 17 <= end) {
                const int cls = f[i] >> 4, n = f[i] & 15;
                size_t symbols = 0;
                for (int l = 1; l <= 16; ++l) symbols += f[i + l];
                auto& tables = cls ? p.ac : p.dc;
                if (tables.size() <= size_t(n)) tables.resize(n + 1);
                tables[n].assign(f.begin() + i + 1, f.begin() + i + 17 + symbols);
                i += 17 + symbols;
            }
        } else if (marker == 0xDA) {
            p.data.assign(f.begin() + end, f.begin() + tjjpeg::EndOfImage(f));
            break;
        }
        at = end;
    }
    return p;
}

} // namespace

// Compression 6 without an interchange stream: the tables come from the
// JPEGQTables, JPEGDCTables and JPEGACTables tags and the coded data from the
// strip; the lines are those of the same data as a JFIF file.
TEST(StreamJpegRaw, TablesFromTagsDecodeLikeTheJpegFile) {
    const std::vector<uint8_t> jfif = Jfif(40, 24, 1, 1, 1);
    ImageInfo image{};
    const auto want = StraightLines(jfif, TJ_FILE_JFIF, &image);
    const JpegParts parts = TakeApart(jfif);
    ASSERT_EQ(parts.quant.size(), 1u);
    ASSERT_FALSE(parts.dc.empty());
    ASSERT_FALSE(parts.ac.empty());
    // Tables, then the coded data, right after the header.
    std::vector<uint8_t> prefix;
    auto place = [&](const std::vector<uint8_t>& bytes) {
        const uint32_t at = static_cast<uint32_t>(8 + prefix.size());
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
        return at;
    };
    const uint32_t q = place(parts.quant[0]);
    const uint32_t dc = place(parts.dc[0]);
    const uint32_t ac = place(parts.ac[0]);
    const uint32_t data = place(parts.data);
    for (bool withAc : {true, false}) {
        tjtest::TiffBuilder b;
        b.Prefix(prefix);
        b.Image(40, 24, 8, 1, 1, 6).Long(278, {24}).Long(273, {data});
        b.Long(279, {static_cast<uint32_t>(parts.data.size())});
        b.Short(512, {1}).Long(519, {q}).Long(520, {dc});
        if (withAc) b.Long(521, {ac});
        StreamFixture f(b.Build());
        const tjhost::RunResult run = f.Run(TJ_FILE_TIFF);
        ASSERT_FALSE(run.aborted) << f.recorder.TraceText();
        ASSERT_EQ(f.lines().size(), want.size());
        if (withAc) {
            for (size_t y = 0; y < want.size(); ++y)
                ASSERT_EQ(f.lines()[y], want[y]) << "line " << y;
        }
        // Without AC tables the blocks keep only their DC values (a flat
        // picture); what matters is that nothing is decoded through a
        // missing table.
    }
}

// Compression 6 tiles from the table tags: every tile is a coded segment of
// a frame the size of one tile, and the page's lines are put together from
// them, the right-hand tile cut at the page's edge.
TEST(StreamJpegRaw, TilesFromTagsArePutTogetherAcrossThePage) {
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_GRAYSCALE;
    const std::vector<uint8_t> left = tjjpeg::Encode(tjjpeg::Photo(24, 16, 1, 3), e);
    const std::vector<uint8_t> right = tjjpeg::Encode(tjjpeg::Photo(24, 16, 1, 4), e);
    ImageInfo image{};
    const auto wantLeft = StraightLines(left, TJ_FILE_JFIF, &image);
    const auto wantRight = StraightLines(right, TJ_FILE_JFIF, &image);
    const JpegParts a = TakeApart(left), b = TakeApart(right);
    // Both files have the standard tables of one quality.
    ASSERT_EQ(a.quant, b.quant);
    ASSERT_EQ(a.dc, b.dc);
    ASSERT_EQ(a.ac, b.ac);
    std::vector<uint8_t> prefix;
    auto place = [&](const std::vector<uint8_t>& bytes) {
        const uint32_t at = static_cast<uint32_t>(8 + prefix.size());
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
        return at;
    };
    const uint32_t q = place(a.quant[0]), dc = place(a.dc[0]), ac = place(a.ac[0]);
    const uint32_t dataLeft = place(a.data), dataRight = place(b.data);
    tjtest::TiffBuilder builder;
    builder.Prefix(prefix);
    builder.Image(40, 16, 8, 1, 1, 6).Long(322, {24}).Long(323, {16});
    builder.Long(324, {dataLeft, dataRight});
    builder.Long(325, {static_cast<uint32_t>(a.data.size()), static_cast<uint32_t>(b.data.size())});
    builder.Short(512, {1}).Long(519, {q}).Long(520, {dc}).Long(521, {ac});
    StreamFixture f(builder.Build());
    const tjhost::RunResult run = f.Run(TJ_FILE_TIFF);
    ASSERT_FALSE(run.aborted) << f.recorder.TraceText();
    EXPECT_FALSE(run.damaged);
    ASSERT_EQ(f.lines().size(), 16u);
    for (size_t y = 0; y < 16; ++y) {
        std::vector<uint8_t> want(wantLeft[y].begin(), wantLeft[y].end());
        want.insert(want.end(), wantRight[y].begin(), wantRight[y].begin() + 16);
        ASSERT_EQ(f.lines()[y], want) << "line " << y;
    }
}

// Old-style JPEG YCbCr from the table tags is YCbCr as TIFF defines it: the
// lines are libtiff's conversion of the decoded samples with the page's
// ReferenceBlackWhite (JPEG's full range when the tag is absent), within 1.
TEST(StreamJpegRaw, YCbCrFollowsTheReferenceBlackAndWhite) {
    tjjpeg::Encoding e;
    e.jpegSpace = JCS_YCbCr;
    e.h = e.v = 2;
    const std::vector<uint8_t> jfif = tjjpeg::Encode(tjjpeg::Photo(32, 16, 3, 5), e);
    // The samples as coded, chroma replicated: no colour transform.
    const tjjpeg::Decoded samples = tjjpeg::Decode(jfif, JCS_RGB);
    ASSERT_TRUE(samples.ok) << samples.error;
    const JpegParts parts = TakeApart(jfif);
    ASSERT_EQ(parts.quant.size(), 2u);
    ASSERT_EQ(parts.dc.size(), 2u);
    ASSERT_EQ(parts.ac.size(), 2u);
    std::vector<uint8_t> prefix;
    auto place = [&](const std::vector<uint8_t>& bytes) {
        const uint32_t at = static_cast<uint32_t>(8 + prefix.size());
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
        return at;
    };
    const uint32_t q0 = place(parts.quant[0]), q1 = place(parts.quant[1]);
    const uint32_t dc0 = place(parts.dc[0]), dc1 = place(parts.dc[1]);
    const uint32_t ac0 = place(parts.ac[0]), ac1 = place(parts.ac[1]);
    const uint32_t data = place(parts.data);
    const std::vector<std::vector<float>> references = {
        {}, {16, 235, 128, 240, 128, 240}, {0, 255, 128, 255, 128, 255}};
    for (const std::vector<float>& reference : references) {
        SCOPED_TRACE(reference.empty() ? "no ReferenceBlackWhite"
                                       : "black " + std::to_string(reference[0]));
        tjtest::TiffBuilder b;
        b.Prefix(prefix);
        b.Image(32, 16, 8, 3, 6, 6).Long(278, {16}).Long(273, {data});
        b.Long(279, {static_cast<uint32_t>(parts.data.size())}).Short(530, {2, 2});
        b.Short(512, {1})
            .Long(519, {q0, q1, q1})
            .Long(520, {dc0, dc1, dc1})
            .Long(521, {ac0, ac1, ac1});
        std::vector<std::pair<uint32_t, uint32_t>> rational;
        for (float v : reference) rational.push_back({static_cast<uint32_t>(v), 1});
        if (!reference.empty()) b.Rational(532, rational);
        StreamFixture f(b.Build());
        const tjhost::RunResult run = f.Run(TJ_FILE_TIFF);
        ASSERT_FALSE(run.aborted) << f.recorder.TraceText();
        ASSERT_EQ(f.lines().size(), 16u);

        std::vector<float> refBw =
            reference.empty() ? std::vector<float>{0, 255, 128, 255, 128, 255} : reference;
        float luma[3] = {0.299f, 0.587f, 0.114f};
        std::vector<uint64_t> storage(1 << 14);
        auto* table = reinterpret_cast<TIFFYCbCrToRGB*>(storage.data());
        ASSERT_EQ(TIFFYCbCrToRGBInit(table, luma, refBw.data()), 0);
        int worst = 0;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t* s = samples.image.row(y) + 3 * x;
                uint32_t rgb[3];
                TIFFYCbCrtoRGB(table, s[0], s[1], s[2], &rgb[0], &rgb[1], &rgb[2]);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(f.lines()[y][3 * x + c]) - int(rgb[c])));
            }
        EXPECT_LE(worst, 1);
    }
}

// Compression 6 from the table tags, RGB and YCbCr, with a table offset for
// every component or fewer (the last table then serves the rest). The page
// is announced and delivered as RGB. RGB lines are libjpeg's decoding of the
// JPEG file the data come from (libtiff takes such pages for YCbCr and is no
// judge of them); YCbCr lines are libtiff's RGBA reading of the page within
// 1, libtiff converting with its own arithmetic.
struct RawTablesCase {
    const char* name;
    J_COLOR_SPACE space; // the data's (JCS_RGB: one table of each kind; JCS_YCbCr: two)
    uint16_t photometric;
    size_t offsets; // listed in each of JPEGQTables, JPEGDCTables and JPEGACTables
};

const RawTablesCase kRawTablesCases[] = {
    {"RgbOffsetEach", JCS_RGB, 2, 3},   {"RgbOneOffset", JCS_RGB, 2, 1},
    {"RgbTwoOffsets", JCS_RGB, 2, 2},   {"YccOffsetEach", JCS_YCbCr, 6, 3},
    {"YccTwoOffsets", JCS_YCbCr, 6, 2},
};

class StreamJpegRawTables : public ::testing::TestWithParam<RawTablesCase> {};

TEST_P(StreamJpegRawTables, DeliverRgb) {
    const RawTablesCase& c = GetParam();
    tjjpeg::Encoding e;
    e.jpegSpace = c.space;
    e.h = e.v = c.space == JCS_YCbCr ? 2 : 1;
    const std::vector<uint8_t> jfif = tjjpeg::Encode(tjjpeg::Photo(40, 24, 3, 13), e);
    const JpegParts parts = TakeApart(jfif);
    ASSERT_FALSE(parts.quant.empty());
    ASSERT_FALSE(parts.dc.empty());
    ASSERT_FALSE(parts.ac.empty());
    std::vector<uint8_t> prefix;
    auto place = [&](const std::vector<uint8_t>& bytes) {
        const uint32_t at = static_cast<uint32_t>(8 + prefix.size());
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
        return at;
    };
    // Component i's tables are the file's second ones for chroma, else its first.
    std::vector<uint32_t> q, dc, ac;
    const uint32_t q0 = place(parts.quant[0]), dc0 = place(parts.dc[0]), ac0 = place(parts.ac[0]);
    const uint32_t q1 = parts.quant.size() > 1 ? place(parts.quant[1]) : q0;
    const uint32_t dc1 = parts.dc.size() > 1 ? place(parts.dc[1]) : dc0;
    const uint32_t ac1 = parts.ac.size() > 1 ? place(parts.ac[1]) : ac0;
    for (size_t i = 0; i < c.offsets; ++i) {
        q.push_back(i == 0 ? q0 : q1);
        dc.push_back(i == 0 ? dc0 : dc1);
        ac.push_back(i == 0 ? ac0 : ac1);
    }
    const uint32_t data = place(parts.data);
    tjtest::TiffBuilder b;
    b.Prefix(prefix);
    b.Image(40, 24, 8, 3, c.photometric, 6).Long(278, {24}).Long(273, {data});
    b.Long(279, {static_cast<uint32_t>(parts.data.size())});
    if (c.space == JCS_YCbCr) b.Short(530, {2, 2});
    b.Short(512, {1}).Long(519, q).Long(520, dc).Long(521, ac);
    const std::vector<uint8_t> page = b.Build();

    StreamFixture f(page);
    const tjhost::RunResult run = f.Run(TJ_FILE_TIFF);
    ASSERT_FALSE(run.aborted) << run.abortCode << f.recorder.TraceText();
    EXPECT_FALSE(run.damaged);
    EXPECT_EQ(f.recorder.lastImage().pixelType & (TJ_PIX_RGB | TJ_PIX_GREY), uint32_t(TJ_PIX_RGB));
    EXPECT_EQ(f.recorder.lastImage().bitsPerPixel, 24u);
    ASSERT_EQ(f.lines().size(), 24u);
    for (const std::vector<uint8_t>& line : f.lines()) ASSERT_EQ(line.size(), 3u * 40);
    if (c.space == JCS_RGB) {
        const tjjpeg::Decoded source = tjjpeg::Decode(jfif);
        ASSERT_TRUE(source.ok) << source.error;
        for (uint32_t y = 0; y < 24; ++y)
            ASSERT_EQ(f.lines()[y],
                      std::vector<uint8_t>(source.image.row(y), source.image.row(y) + 3 * 40))
                << "line " << y;
        return;
    }
    char name[] = "/tmp/stream_jpeg_raw_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, page.data(), page.size()), ssize_t(page.size()));
    close(fd);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
    const tjjpeg::TiffPeer peer = tjjpeg::DecodeTiffJpeg(name);
    TIFFSetWarningHandler(oldWarning);
    std::remove(name);
    ASSERT_TRUE(peer.ok) << peer.error;
    ASSERT_EQ(peer.image.components, 3);
    int worst = 0;
    for (uint32_t y = 0; y < 24; ++y)
        for (size_t i = 0; i < 3 * 40; ++i)
            worst = std::max(worst, std::abs(int(f.lines()[y][i]) - int(peer.image.row(y)[i])));
    EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Tables, StreamJpegRawTables, ::testing::ValuesIn(kRawTablesCases),
                         tjtest::CaseName{});

// A compression-6 page from the table tags, grey or YCbCr 4:2:0, 40 x 24 in
// one strip, its tables and data right after the header.
std::vector<uint8_t> RawOldJpegPage(bool colour) {
    tjjpeg::Encoding e;
    e.jpegSpace = colour ? JCS_YCbCr : JCS_GRAYSCALE;
    e.h = e.v = colour ? 2 : 1;
    const JpegParts parts = TakeApart(tjjpeg::Encode(tjjpeg::Photo(40, 24, colour ? 3 : 1, 19), e));
    if (parts.quant.empty() || parts.dc.empty() || parts.ac.empty()) return {};
    std::vector<uint8_t> prefix;
    auto place = [&](const std::vector<uint8_t>& bytes) {
        const uint32_t at = static_cast<uint32_t>(8 + prefix.size());
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
        return at;
    };
    std::vector<uint32_t> q, dc, ac;
    for (size_t i = 0; i < (colour ? 2u : 1u); ++i) {
        if (i >= parts.quant.size() || i >= parts.dc.size() || i >= parts.ac.size()) return {};
        q.push_back(place(parts.quant[i]));
        dc.push_back(place(parts.dc[i]));
        ac.push_back(place(parts.ac[i]));
    }
    const uint32_t data = place(parts.data);
    tjtest::TiffBuilder b;
    b.Prefix(prefix);
    b.Image(40, 24, 8, colour ? 3 : 1, colour ? 6 : 1, 6).Long(278, {24}).Long(273, {data});
    b.Long(279, {static_cast<uint32_t>(parts.data.size())});
    if (colour) b.Short(530, {2, 2});
    b.Short(512, {1}).Long(519, q).Long(520, dc).Long(521, ac);
    return b.Build();
}

// A position saved within the first iMCU row of such a page restores to the
// same lines, on the stream that saved it and on one opened afresh: it must
// stand at the strip's data, not where the tables were read.
TEST(StreamJpegRaw, APositionInTheFirstImcuRowRestores) {
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "YCbCr 4:2:0" : "grey");
        const std::vector<uint8_t> page = RawOldJpegPage(colour);
        ASSERT_FALSE(page.empty());
        ImageInfo image{};
        const auto want = StraightLines(page, TJ_FILE_TIFF, &image);
        ASSERT_EQ(want.size(), 24u);
        for (uint32_t k = 1; k <= 7; ++k) {
            SCOPED_TRACE("saved after line " + std::to_string(k));
            StreamFixture f(page);
            ASSERT_EQ(f.Open(TJ_FILE_TIFF), 0);
            ASSERT_EQ(f.stream->Section(), 0);
            f.recorder.BreakEvery(k);
            ASSERT_EQ(f.stream->Read(), 0);
            ASSERT_EQ(f.lines().size(), k);
            const tjhost::SavedPosition saved = f.stream->Save();
            f.recorder.BreakEvery(0);
            f.ReadSection();
            ASSERT_EQ(f.lines(), want);
            ASSERT_EQ(f.stream->Restore(saved), 0);
            f.ReadSection();
            ASSERT_EQ(f.lines().size(), 2 * want.size() - k);
            for (size_t y = k; y < want.size(); ++y)
                ASSERT_EQ(f.lines()[want.size() + y - k], want[y]) << "line " << y;

            StreamFixture fresh(page);
            ASSERT_EQ(fresh.Open(TJ_FILE_TIFF), 0);
            ASSERT_EQ(fresh.stream->Restore(saved), 0);
            fresh.ReadSection();
            ASSERT_EQ(fresh.lines().size(), want.size() - k);
            for (size_t y = k; y < want.size(); ++y)
                ASSERT_EQ(fresh.lines()[y - k], want[y]) << "line " << y << ", opened afresh";
        }
    }
}

// A row of JPEG tiles gets a buffer only as large as its file could fill: a
// small file whose fifteen 2048x2048 tiles (all the same 2048x8 JPEG) cover a
// 30000x2000 page fails its read with 13 instead of taking 60 MB, and no
// line goes out.
TEST(StreamJpegTiles, ATileRowLargerThanItsFileCanFillIsRefused) {
    const std::vector<uint8_t> jfif = Jfif(2048, 8, 1, 1, 1);
    ASSERT_LT(jfif.size() * 1024, 30000u * 2000u);
    tjtest::TiffBuilder b;
    b.Prefix(jfif);
    b.Image(30000, 2000, 8, 1, 1, 7).Long(322, {2048}).Long(323, {2048});
    b.Long(324, std::vector<uint32_t>(15, 8))
        .Long(325, std::vector<uint32_t>(15, uint32_t(jfif.size())));
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(TJ_FILE_TIFF), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), 13);
    ASSERT_EQ(f.recorder.aborts.size(), 1u);
    EXPECT_EQ(f.recorder.aborts[0], 9);
    EXPECT_TRUE(f.lines().empty());
}
