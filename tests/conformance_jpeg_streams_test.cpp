// JPEG data that try what the decoder keeps from one segment, scan or strip
// to the next, against libjpeg-turbo (exact integer IDCT, chroma replicated,
// no block smoothing) and, for compression-7 pages written with libtiff,
// libjpeg reading each strip behind the page's JPEGTables:
//   - frames stored without DHT segments (motion-JPEG): the typical tables;
//   - tables defined twice: the later definition is the one used;
//   - restart intervals in data cut short: filled as libjpeg fills them;
//   - frames of 32768 to 65535 lines or samples per line;
//   - compression-7 strips with tables of their own, which replace the
//     page's, and strips whose frame is shorter or taller than RowsPerStrip,
//     whose rows stay in their place (the missing ones zeros, and damage).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "host.h"
#include "jpeg_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tjjpeg::Image;

constexpr uint8_t kDht = 0xC4, kSos = 0xDA, kDqt = 0xDB, kApp0 = 0xE0;

// ---- the module ------------------------------------------------------------------------

struct Ours {
    int16_t openStatus = 0;
    bool aborted = false;
    bool damaged = false;
    std::vector<Bytes> lines;
};

// The whole document through the module under test; with `breakEvery`, the
// host asks for a break after that many lines of every read.
Ours RunOurs(const Bytes& bytes, uint16_t fileType, uint32_t breakEvery = 0) {
    const tjhost::LoadedModule& module = tjconf::TestModule();
    EXPECT_TRUE(module.ok()) << module.error();
    Ours ours;
    HostIO* io = tjhost::OpenMemoryIO(bytes);
    {
        tjhost::Recorder recorder;
        recorder.KeepLines(true);
        recorder.QuietLines(true);
        recorder.BreakEvery(breakEvery);
        tjhost::RunOptions options;
        options.fileType = fileType;
        const tjhost::RunResult r = tjhost::RunDocument(module.api(), io, recorder, options);
        ours.openStatus = r.openStatus;
        ours.aborted = r.aborted;
        ours.damaged = r.damaged;
        ours.lines = recorder.lines();
    }
    tjhost::CloseIO(io);
    return ours;
}

// An image's rows as the module delivers them (grey or RGB).
std::vector<Bytes> Rows(const Image& im) {
    std::vector<Bytes> rows;
    for (uint32_t y = 0; y < im.height; ++y)
        rows.emplace_back(im.row(y), im.row(y) + size_t(im.width) * im.components);
    return rows;
}

// The first line at which the module's lines differ from `want`, with the
// mean difference over all samples, for the failure message.
std::string Differences(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " lines, expected " + std::to_string(want.size());
    uint64_t sum = 0, samples = 0;
    size_t first = want.size();
    for (size_t y = 0; y < want.size(); ++y) {
        if (got[y].size() != want[y].size()) return "line " + std::to_string(y) + " size";
        for (size_t i = 0; i < want[y].size(); ++i, ++samples)
            sum += uint64_t(std::abs(int(got[y][i]) - int(want[y][i])));
        if (first == want.size() && got[y] != want[y]) first = y;
    }
    if (first == want.size()) return "";
    return "first differing line " + std::to_string(first) + ", mean difference " +
           std::to_string(double(sum) / double(samples));
}

// ---- JPEG files ----------------------------------------------------------------------------

tjjpeg::Encoding Enc(J_COLOR_SPACE space, int h = 1, int v = 1) {
    tjjpeg::Encoding e;
    e.jpegSpace = space;
    e.h = h, e.v = v;
    return e;
}

Bytes Encoded(uint32_t w, uint32_t h, const tjjpeg::Encoding& e, uint32_t seed = 5) {
    const int components = e.jpegSpace == JCS_GRAYSCALE ? 1 : 3;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, seed), e);
}

// The header segments up to the first scan: where each begins and its size.
struct Segment {
    size_t at, size;
    uint8_t marker;
};

std::vector<Segment> Segments(const Bytes& f) {
    std::vector<Segment> out;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        const uint8_t marker = f[at + 1];
        const size_t size = 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        out.push_back({at, size, marker});
        if (marker == kSos) break;
        at += size;
    }
    return out;
}

// The file without its header segments of the markers listed.
Bytes Without(const Bytes& f, std::initializer_list<uint8_t> markers) {
    Bytes out(f.begin(), f.begin() + 2);
    size_t end = 2;
    for (const Segment& s : Segments(f)) {
        end = s.at + s.size;
        if (std::find(markers.begin(), markers.end(), s.marker) != markers.end()) continue;
        out.insert(out.end(), f.begin() + ptrdiff_t(s.at), f.begin() + ptrdiff_t(end));
    }
    out.insert(out.end(), f.begin() + ptrdiff_t(end), f.end());
    return out;
}

// The header segments of the markers listed, one after another.
Bytes SegmentsOf(const Bytes& f, std::initializer_list<uint8_t> markers) {
    Bytes out;
    for (const Segment& s : Segments(f))
        if (std::find(markers.begin(), markers.end(), s.marker) != markers.end())
            out.insert(out.end(), f.begin() + ptrdiff_t(s.at),
                       f.begin() + ptrdiff_t(s.at + s.size));
    return out;
}

// `segments` put in front of the file's first segment of `marker`.
Bytes InsertedBefore(const Bytes& f, uint8_t marker, const Bytes& segments) {
    for (const Segment& s : Segments(f))
        if (s.marker == marker) {
            Bytes out = f;
            out.insert(out.begin() + ptrdiff_t(s.at), segments.begin(), segments.end());
            return out;
        }
    return {};
}

// ---- frames without Huffman tables ----------------------------------------------------------

struct FileCase {
    const char* name;
    uint32_t width, height;
    tjjpeg::Encoding encoding;
};

const FileCase kTypicalCases[] = {
    {"Grey", 101, 37, Enc(JCS_GRAYSCALE)},
    {"Ycc420", 64, 48, Enc(JCS_YCbCr, 2, 2)},
    {"Ycc422", 37, 21, Enc(JCS_YCbCr, 2, 1)},
    {"Ycc444RestartEvery3Mcus", 45, 17,
     [] {
         tjjpeg::Encoding e = Enc(JCS_YCbCr);
         e.restartMcus = 3;
         return e;
     }()},
};

class TypicalTables : public ::testing::TestWithParam<FileCase> {};

// libjpeg writes the typical tables unless told to optimise: the file
// without its DHT segments must decode as the file itself.
TEST_P(TypicalTables, AFrameWithoutDhtDecodesAsTheFileWithIt) {
    const FileCase& c = GetParam();
    const Bytes file = Encoded(c.width, c.height, c.encoding);
    ASSERT_FALSE(file.empty());
    const Bytes bare = Without(file, {kDht});
    ASSERT_LT(bare.size(), file.size());
    const tjjpeg::Decoded peer = tjjpeg::Decode(file);
    ASSERT_TRUE(peer.ok) << peer.error;
    const tjjpeg::Decoded barePeer = tjjpeg::Decode(bare);
    ASSERT_TRUE(barePeer.ok) << barePeer.error;
    ASSERT_EQ(barePeer.image.samples, peer.image.samples);
    const Ours ours = RunOurs(bare, TJ_FILE_JFIF);
    ASSERT_EQ(ours.openStatus, 0);
    ASSERT_FALSE(ours.aborted);
    EXPECT_FALSE(ours.damaged);
    EXPECT_EQ(Differences(ours.lines, Rows(peer.image)), "");
}

INSTANTIATE_TEST_SUITE_P(JpegStreams, TypicalTables, ::testing::ValuesIn(kTypicalCases),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return i.param.name; });

// ---- tables defined twice -------------------------------------------------------------------

struct TwiceCase {
    const char* name;
    std::initializer_list<uint8_t> earlier; // the segments of another file put in front
};

const TwiceCase kTwiceCases[] = {
    {"HuffmanTables", {kDht}},
    {"QuantisationTables", {kDqt}},
    {"Both", {kDqt, kDht}},
};

class DefinedTwice : public ::testing::TestWithParam<TwiceCase> {};

// A file with optimised Huffman tables and quality-95 quantisation, which a
// file of quality 40 with the typical tables precedes with its own
// definitions of the same tables: the file's own, the later ones, hold.
TEST_P(DefinedTwice, TheLaterDefinitionIsUsed) {
    tjjpeg::Encoding own = Enc(JCS_YCbCr, 2, 2);
    own.optimize = true;
    own.quality = 95;
    tjjpeg::Encoding other = Enc(JCS_YCbCr, 2, 2);
    other.quality = 40;
    const Bytes file = Encoded(61, 35, own);
    const Bytes earlier = SegmentsOf(Encoded(61, 35, other), GetParam().earlier);
    ASSERT_FALSE(earlier.empty());
    const Bytes twice = InsertedBefore(file, kDqt, earlier);
    ASSERT_FALSE(twice.empty());
    const tjjpeg::Decoded peer = tjjpeg::Decode(twice);
    ASSERT_TRUE(peer.ok) << peer.error;
    ASSERT_EQ(peer.image.samples, tjjpeg::Decode(file).image.samples);
    const Ours ours = RunOurs(twice, TJ_FILE_JFIF);
    ASSERT_EQ(ours.openStatus, 0);
    ASSERT_FALSE(ours.aborted);
    EXPECT_EQ(Differences(ours.lines, Rows(peer.image)), "");
}

INSTANTIATE_TEST_SUITE_P(JpegStreams, DefinedTwice, ::testing::ValuesIn(kTwiceCases),
                         [](const ::testing::TestParamInfo<TwiceCase>& i) { return i.param.name; });

// ---- restart intervals in data cut short -----------------------------------------------------

struct CutCase {
    const char* name;
    uint32_t width, height;
    tjjpeg::Encoding encoding;
    int percent; // of the file kept
};

tjjpeg::Encoding Restarts(tjjpeg::Encoding e, unsigned mcus, int rows = 0) {
    e.restartMcus = mcus;
    e.restartRows = rows;
    return e;
}

const CutCase kCutCases[] = {
    {"Ycc420EveryMcuAt50", 101, 37, Restarts(Enc(JCS_YCbCr, 2, 2), 1), 50},
    {"Ycc420EveryMcuAt30", 101, 37, Restarts(Enc(JCS_YCbCr, 2, 2), 1), 30},
    {"Ycc422Every7McusAt60", 101, 37, Restarts(Enc(JCS_YCbCr, 2, 1), 7), 60},
    {"GreyEvery3McusAt45", 64, 40, Restarts(Enc(JCS_GRAYSCALE), 3), 45},
    {"GreyEvery2RowsAt70", 77, 80, Restarts(Enc(JCS_GRAYSCALE), 0, 2), 70},
};

class RestartsCutShort : public ::testing::TestWithParam<CutCase> {};

// Once the data have ended, the intervals after it have none: libjpeg
// leaves their MCUs empty, and so must the module, whether or not the host
// breaks the reading up.
TEST_P(RestartsCutShort, FilledAsLibjpegFillsThem) {
    const CutCase& c = GetParam();
    Bytes file = Encoded(c.width, c.height, c.encoding);
    ASSERT_FALSE(file.empty());
    file.resize(file.size() * size_t(c.percent) / 100);
    const tjjpeg::Decoded peer = tjjpeg::Decode(file);
    ASSERT_TRUE(peer.ok) << peer.error;
    ASSERT_TRUE(peer.damaged);
    for (uint32_t breakEvery : {0u, 3u}) {
        SCOPED_TRACE("break every " + std::to_string(breakEvery));
        const Ours ours = RunOurs(file, TJ_FILE_JFIF, breakEvery);
        ASSERT_EQ(ours.openStatus, 0);
        ASSERT_FALSE(ours.aborted);
        EXPECT_TRUE(ours.damaged);
        EXPECT_EQ(Differences(ours.lines, Rows(peer.image)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(JpegStreams, RestartsCutShort, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// ---- frames of more than 32767 lines or samples per line ------------------------------------

const FileCase kLargeCases[] = {
    {"Grey40000x8", 40000, 8, Enc(JCS_GRAYSCALE)},
    {"Grey8x40000", 8, 40000, Enc(JCS_GRAYSCALE)},
    {"Ycc420At40000x16", 40000, 16, Enc(JCS_YCbCr, 2, 2)},
    {"Ycc420At16x40000", 16, 40000, Enc(JCS_YCbCr, 2, 2)},
    {"Grey65500x8", 65500, 8, Enc(JCS_GRAYSCALE)}, // the largest libjpeg codes
    {"Ycc422At8x65500", 8, 65500, Enc(JCS_YCbCr, 2, 1)},
};

class LargeFrames : public ::testing::TestWithParam<FileCase> {};

TEST_P(LargeFrames, DecodeAsLibjpeg) {
    const FileCase& c = GetParam();
    const Bytes file = Encoded(c.width, c.height, c.encoding);
    ASSERT_FALSE(file.empty());
    const tjjpeg::Decoded peer = tjjpeg::Decode(file);
    ASSERT_TRUE(peer.ok) << peer.error;
    const Ours ours = RunOurs(file, TJ_FILE_JFIF);
    ASSERT_EQ(ours.openStatus, 0);
    ASSERT_FALSE(ours.aborted);
    EXPECT_FALSE(ours.damaged);
    EXPECT_EQ(Differences(ours.lines, Rows(peer.image)), "");
}

INSTANTIATE_TEST_SUITE_P(JpegStreams, LargeFrames, ::testing::ValuesIn(kLargeCases),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return i.param.name; });

// ---- compression-7 strips --------------------------------------------------------------------

// libtiff's warnings off while a test writes and reads its files.
struct LibtiffWarningsOff {
    TIFFErrorHandler old = TIFFSetWarningHandler(nullptr);
    ~LibtiffWarningsOff() { TIFFSetWarningHandler(old); }
};

// A page of `im` in strips of `rowsPerStrip` rows, each strip's JPEG stream
// coded by libjpeg and written by libtiff as it is, after the page's
// JPEGTables: the tables of the strips coded with `e`, the strips coded so
// without tables of their own. `strip` may make a strip's stream otherwise
// (from its rows and `e`).
struct StripPage {
    Image im;
    uint32_t rowsPerStrip = 16;
    tjjpeg::Encoding e;
    Bytes (*strip)(const Image& rows, tjjpeg::Encoding e, uint32_t index) = nullptr;
};

Image RowsOf(const Image& im, uint32_t first, uint32_t count) {
    Image out;
    out.width = im.width, out.height = count, out.components = im.components;
    out.samples.assign(im.row(first), im.row(first) + size_t(count) * im.width * im.components);
    return out;
}

Bytes Abbreviated(const Image& rows, const tjjpeg::Encoding& e) {
    return Without(tjjpeg::Encode(rows, e), {kApp0, kDqt, kDht});
}

bool WriteStripPage(const std::string& path, const StripPage& p) {
    const Image& im = p.im;
    const bool grey = im.components == 1;
    const Bytes full = tjjpeg::Encode(RowsOf(im, 0, std::min(p.rowsPerStrip, im.height)), p.e);
    Bytes tables = {0xFF, 0xD8};
    const Bytes defined = SegmentsOf(full, {kDqt, kDht});
    tables.insert(tables.end(), defined.begin(), defined.end());
    tables.insert(tables.end(), {0xFF, 0xD9});
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(im.components));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    if (!grey) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(p.e.h), uint16_t(p.e.v));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_JPEGTABLES, uint32_t(tables.size()), tables.data());
    bool ok = true;
    for (uint32_t s = 0; s * p.rowsPerStrip < im.height && ok; ++s) {
        const uint32_t first = s * p.rowsPerStrip;
        const Image rows = RowsOf(im, first, std::min(p.rowsPerStrip, im.height - first));
        Bytes data = p.strip ? p.strip(rows, p.e, s) : Bytes{};
        if (data.empty()) data = Abbreviated(rows, p.e);
        ok = TIFFWriteRawStrip(tif, s, data.data(), tmsize_t(data.size())) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

struct StripCase {
    const char* name;
    int components;
    Bytes (*strip)(const Image& rows, tjjpeg::Encoding e, uint32_t index);
    bool damaged; // rows of the page that no frame holds
};

// Strip 1 of 141 rows in strips of 16: its frame (or its tables) unlike the others'.
Bytes OwnHuffman(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    e.optimize = true;
    return index == 1 ? Without(tjjpeg::Encode(rows, e), {kApp0}) : Bytes{};
}
Bytes OwnQuantisation(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    e.quality = 30;
    return index == 1 ? Without(tjjpeg::Encode(rows, e), {kApp0, kDht}) : Bytes{};
}
Bytes OwnTables(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    e.quality = 30;
    e.optimize = true;
    return index % 2 == 1 ? Without(tjjpeg::Encode(rows, e), {kApp0}) : Bytes{};
}
Bytes ShortFrame(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    return index == 1 ? Abbreviated(RowsOf(rows, 0, 5), e) : Bytes{};
}
Bytes ShortLastFrame(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    return index == 8 ? Abbreviated(RowsOf(rows, 0, 3), e) : Bytes{};
}
Bytes TallFrame(const Image& rows, tjjpeg::Encoding e, uint32_t index) {
    if (index != 1) return {};
    Image taller = rows;
    taller.height += 21;
    taller.samples.resize(size_t(taller.height) * taller.width * taller.components, 77);
    return Abbreviated(taller, e);
}

const StripCase kStripCases[] = {
    {"GreyStripWithItsOwnHuffmanTables", 1, OwnHuffman, false},
    {"YccStripWithItsOwnHuffmanTables", 3, OwnHuffman, false},
    {"GreyStripWithItsOwnQuantisationTables", 1, OwnQuantisation, false},
    {"YccStripWithItsOwnQuantisationTables", 3, OwnQuantisation, false},
    {"YccStripsWithTablesOfTheirOwnInTurn", 3, OwnTables, false},
    {"GreyStripShorterThanRowsPerStrip", 1, ShortFrame, true},
    {"YccStripShorterThanRowsPerStrip", 3, ShortFrame, true},
    {"YccLastStripShorterThanItsRows", 3, ShortLastFrame, true},
    {"GreyStripTallerThanRowsPerStrip", 1, TallFrame, false},
};

class Strips : public ::testing::TestWithParam<StripCase> {};

// Each strip's rows are libjpeg's decoding of the strip behind the page's
// JPEGTables, in the strip's place; rows no frame holds are zeros, and the
// page reports damage (as libtiff warns of them).
TEST_P(Strips, DecodeAsLibjpegReadsEachStrip) {
    const StripCase& c = GetParam();
    const tjconf::TempDir temp("tjjpegstrips");
    ASSERT_FALSE(temp.path.empty());
    const LibtiffWarningsOff quiet;
    StripPage page;
    page.im = tjjpeg::Photo(53, 141, c.components, 17);
    page.e = c.components == 1 ? Enc(JCS_GRAYSCALE) : Enc(JCS_YCbCr, 2, 2);
    page.strip = c.strip;
    const std::string path = temp.path + "/page.tif";
    ASSERT_TRUE(WriteStripPage(path, page));
    const tjjpeg::TiffPeer peer = tjjpeg::DecodeTiffJpeg(path);
    ASSERT_TRUE(peer.ok) << peer.error;
    const Bytes bytes = tjconf::ReadBytes(path);
    for (uint32_t breakEvery : {0u, 5u}) {
        SCOPED_TRACE("break every " + std::to_string(breakEvery));
        const Ours ours = RunOurs(bytes, TJ_FILE_TIFF, breakEvery);
        ASSERT_EQ(ours.openStatus, 0);
        ASSERT_FALSE(ours.aborted);
        EXPECT_EQ(ours.damaged, c.damaged);
        EXPECT_EQ(Differences(ours.lines, Rows(peer.image)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(JpegStreams, Strips, ::testing::ValuesIn(kStripCases),
                         [](const ::testing::TestParamInfo<StripCase>& i) { return i.param.name; });

} // namespace
