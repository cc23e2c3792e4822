// Edges of the JPEG reader, each fed a small libjpeg file with segments
// inserted, removed or edited: the marker walk over odd segments, JFIF and
// EXIF resolution, comment positions, Huffman table definitions, frames and
// scans that are refused, damaged restart markers, component ids 1, 4, 5,
// the colour arrangement that JFIF and Adobe segments and component ids give,
// JPEG-compressed TIFF pages that do not fit their data, save blocks that
// must be refused, and compression-6 pages holding a whole JFIF stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/filter_proc.h"
#include "jpeg/decoder.h"
#include "jpeg_peer.h"
#include "stream_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tjtest::StreamFixture;

constexpr uint8_t kSof0 = 0xC0, kDht = 0xC4, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD;
constexpr uint8_t kApp0 = 0xE0, kApp1 = 0xE1, kApp14 = 0xEE, kCom = 0xFE;

Bytes Jfif(uint32_t w, uint32_t h, int components, int hs = 1, int vs = 1,
           unsigned restartMcus = 0) {
    tjjpeg::Encoding e;
    e.jpegSpace = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_YCbCr;
    e.h = hs;
    e.v = vs;
    e.restartMcus = restartMcus;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, 5), e);
}

// The file every marker-walk case is a variant of: 4:2:0 colour.
const Bytes& Base() {
    static const Bytes base = Jfif(37, 21, 3, 2, 2);
    return base;
}

// ---- JPEG segments ---------------------------------------------------------------------

// A header segment: where its 0xFF is, its marker, its bytes in all.
struct Segment {
    size_t at = 0;
    uint8_t marker = 0;
    size_t size = 0;
};

// The segments after SOI up to and including the first SOS.
std::vector<Segment> Segments(const Bytes& f) {
    std::vector<Segment> out;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        const uint8_t marker = f[at + 1];
        const size_t size = 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        out.push_back({at, marker, size});
        if (marker == kSos) break;
        at += size;
    }
    return out;
}

// The n-th segment of `marker` (at 0 when there is none).
Segment Find(const Bytes& f, uint8_t marker, int n = 0) {
    for (const Segment& s : Segments(f))
        if (s.marker == marker && n-- == 0) return s;
    return {};
}

size_t At(const Bytes& f, uint8_t marker) {
    return Find(f, marker).at;
}

// A segment of `marker` around `body`.
Bytes Seg(uint8_t marker, const Bytes& body) {
    const size_t length = body.size() + 2;
    Bytes s = {0xFF, marker, uint8_t(length >> 8), uint8_t(length)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

Bytes Insert(Bytes f, size_t at, const Bytes& bytes) {
    f.insert(f.begin() + ptrdiff_t(at), bytes.begin(), bytes.end());
    return f;
}

Bytes Erase(Bytes f, size_t at, size_t count) {
    f.erase(f.begin() + ptrdiff_t(at), f.begin() + ptrdiff_t(at + count));
    return f;
}

Bytes Remove(const Bytes& f, uint8_t marker) {
    const Segment s = Find(f, marker);
    return s.at == 0 ? f : Erase(f, s.at, s.size);
}

// The file with the body of its first `marker` segment edited; the length follows.
Bytes Edit(const Bytes& f, uint8_t marker, const std::function<void(Bytes&)>& edit) {
    const Segment s = Find(f, marker);
    if (s.at == 0) return {};
    Bytes body(f.begin() + ptrdiff_t(s.at + 4), f.begin() + ptrdiff_t(s.at + s.size));
    edit(body);
    return Insert(Erase(f, s.at, s.size), s.at, Seg(marker, body));
}

// Frame header body: P, Y, X, Nf, then (C, HV, Tq) at 6 + 3i. Scan header
// body: Ns, then (C, T) at 1 + 2j, then Ss, Se, AhAl.
void SetWord(Bytes& body, size_t at, uint16_t v) {
    body[at] = uint8_t(v >> 8);
    body[at + 1] = uint8_t(v);
}

// Huffman tables by class/number byte: 16 counts, then the symbols.
std::map<uint8_t, Bytes> HuffmanTables(const Bytes& f) {
    std::map<uint8_t, Bytes> tables;
    for (const Segment& s : Segments(f)) {
        if (s.marker != kDht) continue;
        size_t i = s.at + 4;
        while (i + 17 <= s.at + s.size) {
            size_t symbols = 0;
            for (int l = 1; l <= 16; ++l) symbols += f[i + l];
            tables[f[i]].assign(f.begin() + ptrdiff_t(i + 1),
                                f.begin() + ptrdiff_t(i + 17 + symbols));
            i += 17 + symbols;
        }
    }
    return tables;
}

Bytes Dht(uint8_t index, const Bytes& table) {
    Bytes body = {index};
    body.insert(body.end(), table.begin(), table.end());
    return Seg(kDht, body);
}

// A table of `counts` (by code length from 1) with symbols 0, 1, 2 ...
Bytes Table(std::vector<uint8_t> counts) {
    counts.resize(16, 0);
    Bytes t = counts;
    size_t n = 0;
    for (uint8_t c : counts) n += c;
    for (size_t i = 0; i < n; ++i) t.push_back(uint8_t(i));
    return t;
}

// The file with every DHT segment replaced by one holding `tables`, where the first was.
Bytes WithTables(Bytes f, const std::map<uint8_t, Bytes>& tables) {
    const size_t first = At(f, kDht);
    for (Segment s = Find(f, kDht); s.at != 0; s = Find(f, kDht)) f = Erase(f, s.at, s.size);
    Bytes body;
    for (const auto& [index, table] : tables) {
        body.push_back(index);
        body.insert(body.end(), table.begin(), table.end());
    }
    return Insert(f, first, Seg(kDht, body));
}

// Offsets of the restart markers in the entropy-coded data.
std::vector<size_t> RestartMarkers(const Bytes& f) {
    std::vector<size_t> at;
    for (size_t i = tjjpeg::FirstScanData(f); i + 1 < tjjpeg::EndOfImage(f); ++i)
        if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) at.push_back(i);
    return at;
}

// ---- the module --------------------------------------------------------------------------

struct Outcome {
    int16_t openStatus = 0;
    bool aborted = false;
    int32_t abortCode = 0;
    std::vector<Bytes> lines;
    ImageInfo image{};
};

Outcome RunModule(const Bytes& f, uint16_t type = TJ_FILE_JFIF) {
    StreamFixture fx(f);
    fx.recorder.QuietLines(true);
    const tjhost::RunResult r = fx.Run(type);
    Outcome o;
    o.openStatus = r.openStatus;
    o.aborted = r.aborted;
    o.abortCode = r.abortCode;
    o.lines = fx.lines();
    o.image = fx.recorder.lastImage();
    return o;
}

const std::vector<Bytes>& BaseLines() {
    static const std::vector<Bytes> lines = RunModule(Base()).lines;
    return lines;
}

// The first component of a JPEG as libjpeg decodes it (grey output).
struct LumaState {
    tjjpeg::ErrorJump err;
    jpeg_decompress_struct cinfo;
};

bool LumaInto(LumaState* s, const Bytes* data, std::vector<Bytes>* rows) {
    tjjpeg::InstallErrors(&s->err);
    s->cinfo.err = &s->err.mgr;
    if (setjmp(s->err.jump)) {
        jpeg_destroy_decompress(&s->cinfo);
        return false;
    }
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, data->data(), static_cast<unsigned long>(data->size()));
    jpeg_read_header(&s->cinfo, TRUE);
    s->cinfo.out_color_space = JCS_GRAYSCALE;
    s->cinfo.dct_method = JDCT_ISLOW;
    s->cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&s->cinfo);
    rows->resize(s->cinfo.output_height);
    for (Bytes& r : *rows) r.resize(s->cinfo.output_width);
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        JSAMPROW row = (*rows)[s->cinfo.output_scanline].data();
        jpeg_read_scanlines(&s->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&s->cinfo);
    jpeg_destroy_decompress(&s->cinfo);
    return true;
}

std::vector<Bytes> Luma(const Bytes& f) {
    LumaState s;
    std::vector<Bytes> rows;
    if (!LumaInto(&s, &f, &rows)) rows.clear();
    return rows;
}

// ---- TIFF --------------------------------------------------------------------------------

Bytes TiffJpeg(const tjjpeg::Image& im, const tjjpeg::TiffJpeg& t) {
    char name[] = "/tmp/jpeg_edges_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    Bytes bytes;
    if (tjjpeg::WriteTiffJpeg(name, im, t)) {
        std::ifstream in(name, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(name);
    return bytes;
}

uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return v;
}

void PutLe(Bytes& b, size_t at, int n, uint32_t v) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The entry of `tag` in the first directory of a little-endian TIFF (0 when absent).
size_t TagEntry(const Bytes& t, uint16_t tag) {
    if (t.size() < 8 || t[0] != 'I') return 0;
    const size_t ifd = Le(t, 4, 4);
    const uint32_t count = Le(t, ifd, 2);
    for (uint32_t i = 0; i < count; ++i)
        if (Le(t, ifd + 2 + 12 * i, 2) == tag) return ifd + 2 + 12 * i;
    return 0;
}

// Sets a one-value SHORT or LONG entry.
void SetTag(Bytes& t, uint16_t tag, uint32_t value) {
    const size_t e = TagEntry(t, tag);
    ASSERT_NE(e, 0u) << "tag " << tag;
    PutLe(t, e + 8, Le(t, e + 2, 2) == 3 ? 2 : 4, value);
}

std::vector<uint32_t> TagValues(const Bytes& t, uint16_t tag) {
    const size_t e = TagEntry(t, tag);
    if (e == 0) return {};
    const int size = Le(t, e + 2, 2) == 3 ? 2 : 4;
    const uint32_t count = Le(t, e + 4, 4);
    const size_t at = count * size_t(size) <= 4 ? e + 8 : Le(t, e + 8, 4);
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(Le(t, at + i * size_t(size), size));
    return v;
}

// ---- the marker walk --------------------------------------------------------------------

struct WalkCase {
    const char* name;
    Bytes (*make)();
    const char* skip = nullptr; // a module fault: the observed result
};

Bytes Filled(uint8_t marker) {
    return Insert(Base(), At(Base(), marker), {0xFF, 0xFF});
}
Bytes Before(uint8_t before, const Bytes& segment) {
    return Insert(Base(), At(Base(), before), segment);
}
Bytes Patterned(size_t n) {
    // Bytes that look like markers: an EOI, a scan, a frame, a table.
    static const uint8_t kLook[] = {0xFF, 0xD9, 0xFF, 0xDA, 0xFF, 0xC0, 0xFF, 0xC4, 0x00, 0xFF};
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = kLook[i % sizeof kLook];
    return b;
}

const WalkCase kWalkCases[] = {
    {"FillBytesBeforeDqt", [] { return Filled(kDqt); }},
    {"FillBytesBeforeFrame", [] { return Filled(kSof0); }},
    {"FillBytesBeforeScan", [] { return Filled(kSos); }},
    {"EmptyApp2", [] { return Before(kDqt, Seg(0xE2, {})); }},
    {"App2WithMarkerLikeBytes", [] { return Before(kDqt, Seg(0xE2, Patterned(301))); }},
    {"App15LongerThanTheReadArea", [] { return Before(kDqt, Seg(0xEF, Patterned(6000))); }},
    {"App7AfterTheFrame", [] { return Before(kDht, Seg(0xE7, Patterned(77))); }},
    {"App2LengthZero",
     [] {
         return Before(kDqt, {0xFF, 0xE2, 0x00, 0x00});
     }},
    {"App2LengthOne",
     [] {
         return Before(kDqt, {0xFF, 0xE2, 0x00, 0x01});
     }},
    {"ComLengthZero",
     [] {
         return Before(kSof0, {0xFF, kCom, 0x00, 0x00});
     }},
    {"DqtLengthOne",
     [] {
         return Before(kSof0, {0xFF, kDqt, 0x00, 0x01});
     }},
    {"DhtLengthZero",
     [] {
         return Before(kSos, {0xFF, kDht, 0x00, 0x00});
     }},
    {"App0ShorterThanItsIdentifier",
     [] {
         return Before(kDqt, Seg(kApp0, {'J', 'F'}));
     }},
    {"App14ShorterThanItsIdentifier",
     [] {
         return Before(kDqt, Seg(kApp14, {'A', 'd'}));
     }},
    {"App1ShorterThanItsIdentifier",
     [] {
         return Before(kDqt, Seg(kApp1, {'E', 'x'}));
     }},
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

// Segments the walk must pass over, or read without taking more than their
// length, leave the image as the file without them decodes.
TEST_P(Walk, DecodesLikeTheFileWithoutTheSegment) {
    if (GetParam().skip) GTEST_SKIP() << GetParam().skip;
    const Bytes file = GetParam().make();
    ASSERT_GT(file.size(), Base().size());
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    ASSERT_FALSE(o.aborted);
    ASSERT_EQ(o.lines.size(), BaseLines().size());
    for (size_t y = 0; y < o.lines.size(); ++y)
        ASSERT_EQ(o.lines[y], BaseLines()[y]) << "line " << y;
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Walk, ::testing::ValuesIn(kWalkCases), tjtest::CaseName{});

// A stream that ends inside a header segment is refused with 9, wherever
// in the segment the data stop (the end of the data reads as an EOI marker,
// which must not pass for field values).
struct CutCase {
    const char* name;
    uint8_t marker;
    int nth;
    size_t from, to; // cut positions from the segment's 0xFF; `to` 0: its end
    size_t stride;
    const char* skip; // a module fault: the observed result
};

const CutCase kCutCases[] = {
    {"LongApp2", 0xE2, 0, 1, 0, 499, nullptr},
    {"App0", kApp0, 0, 1, 0, 1, nullptr},
    {"Dqt", kDqt, 1, 1, 0, 1, nullptr},
    {"FrameMarkerLengthPrecision", kSof0, 0, 1, 5, 1, nullptr},
    {"FrameSizeAndCount", kSof0, 0, 5, 10, 1, nullptr},
    {"FrameComponents", kSof0, 0, 10, 0, 1, nullptr},
    {"FirstDht", kDht, 0, 1, 0, 1, nullptr},
    {"LastDht", kDht, 3, 1, 0, 1, nullptr},
    {"ScanHeaderUpToItsSelectors", kSos, 0, 1, 11, 1, nullptr},
    {"BeforeTheFrame", kSof0, 0, 0, 1, 1, nullptr},
    {"BeforeTheScan", kSos, 0, 0, 1, 1, nullptr},
};

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, OpenRefusedWith9) {
    const CutCase& c = GetParam();
    if (c.skip) GTEST_SKIP() << c.skip;
    const Bytes file = Before(kDqt, Seg(0xE2, Patterned(5000)));
    const Segment s = Find(file, c.marker, c.nth);
    ASSERT_NE(s.at, 0u);
    ASSERT_EQ(file[Find(file, kSos).at + 4],
              3); // three selectors: the scan header's first 11 bytes
    const size_t to = c.to == 0 ? s.size : c.to;
    for (size_t cut = s.at + c.from; cut < s.at + to; cut += c.stride) {
        StreamFixture f(Bytes(file.begin(), file.begin() + ptrdiff_t(cut)));
        EXPECT_EQ(f.Open(TJ_FILE_JFIF), 9) << "cut at " << cut - s.at << " of " << s.size;
    }
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Cut, ::testing::ValuesIn(kCutCases), tjtest::CaseName{});

// ---- JFIF density -------------------------------------------------------------------------

struct DensityCase {
    const char* name;
    uint8_t units;
    uint16_t x, y;
    uint32_t wantX, wantY;
};

const DensityCase kDensityCases[] = {
    {"DotsPerInch", 1, 300, 150, 300, 150},
    {"DotsPerCentimetre", 2, 118, 118, 299, 299},
    {"DotsPerCentimetrePastSixteenBits", 2, 472, 118, 1198, 299},
    {"AspectOnly", 0, 1, 1, 0, 0},
    {"AspectOnlyNotSquare", 0, 2, 3, 0, 0},
};

class Density : public ::testing::TestWithParam<DensityCase> {};

TEST_P(Density, ReportedAsDotsPerInch) {
    const DensityCase& c = GetParam();
    const Bytes file = Edit(Base(), kApp0, [&](Bytes& b) {
        ASSERT_EQ(std::memcmp(b.data(), "JFIF", 5), 0);
        b[7] = c.units;
        SetWord(b, 8, c.x);
        SetWord(b, 10, c.y);
    });
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    EXPECT_EQ(o.image.xDpi, c.wantX);
    EXPECT_EQ(o.image.yDpi, c.wantY);
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Density, ::testing::ValuesIn(kDensityCases),
                         tjtest::CaseName{});

// ---- resolution from EXIF -------------------------------------------------------------------

struct ExifCase {
    const char* name;
    bool bigEndian;
    void (*tags)(tjtest::TiffBuilder&);
    uint8_t app0Units; // the APP0 density is 96 x 96 in these units
    uint32_t wantX, wantY;
};

const ExifCase kExifCases[] = {
    {"IntelInches", false,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{72, 1}}).Rational(283, {{72, 1}}).Short(296, {2});
     },
     0, 72, 72},
    {"MotorolaInches", true,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{72, 1}}).Rational(283, {{72, 1}}).Short(296, {2});
     },
     0, 72, 72},
    {"IntelCentimetres", false,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{118, 1}}).Rational(283, {{118, 1}}).Short(296, {3});
     },
     0, 299, 299},
    {"MotorolaCentimetres", true,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{118, 1}}).Rational(283, {{118, 1}}).Short(296, {3});
     },
     0, 299, 299},
    {"NoUnitMeansInches", false,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{300, 1}}).Rational(283, {{200, 1}});
     },
     0, 300, 200},
    {"XWithoutY", false,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{72, 1}}).Short(296, {2});
     },
     0, 0, 0},
    {"MotorolaXWithoutY", true,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{72, 1}});
     },
     0, 0, 0},
    {"ZeroValueEntryFirst", false,
     [](tjtest::TiffBuilder& b) {
         b.Field(254, 4, 1, 0).Rational(282, {{72, 1}}).Rational(283, {{72, 1}}).Short(296, {2});
     },
     0, 72, 72},
    {"MotorolaZeroOffsetEntryFirst", true,
     [](tjtest::TiffBuilder& b) {
         b.Field(270, 2, 8, 0).Rational(282, {{72, 1}}).Rational(283, {{72, 1}});
     },
     0, 72, 72},
    {"App0DensityWins", false,
     [](tjtest::TiffBuilder& b) {
         b.Rational(282, {{72, 1}}).Rational(283, {{72, 1}}).Short(296, {2});
     },
     1, 96, 96},
};

class Exif : public ::testing::TestWithParam<ExifCase> {};

// A JFIF file whose APP0 gives no density takes it from the EXIF structure.
TEST_P(Exif, ResolutionWhenApp0GivesNone) {
    const ExifCase& c = GetParam();
    tjtest::TiffBuilder tiff(c.bigEndian);
    c.tags(tiff);
    Bytes body = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes structure = tiff.Build();
    body.insert(body.end(), structure.begin(), structure.end());
    Bytes file = Edit(Base(), kApp0, [&](Bytes& b) {
        b[7] = c.app0Units;
        SetWord(b, 8, 96);
        SetWord(b, 10, 96);
    });
    file = Insert(file, At(file, kDqt), Seg(kApp1, body));
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    EXPECT_EQ(o.image.xDpi, c.wantX);
    EXPECT_EQ(o.image.yDpi, c.wantY);
    EXPECT_EQ(o.lines, BaseLines());
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Exif, ::testing::ValuesIn(kExifCases), tjtest::CaseName{});

// ---- comments ---------------------------------------------------------------------------------

// Each comment is recorded once, at its length field, wherever it lies
// (the second one is longer than the read area, so the third comes after a refill).
TEST(JpegEdgesComments, ThreeCommentsThreePositions) {
    Bytes file = Insert(Base(), At(Base(), kSos), Seg(kCom, {'t', 'h', 'i', 'r', 'd'}));
    file = Insert(file, At(file, kSof0), Seg(kCom, Patterned(5000)));
    file = Insert(file, At(file, kDqt), Seg(kCom, {'f', 'i', 'r', 's', 't'}));
    std::vector<uint32_t> want;
    for (const Segment& s : Segments(file))
        if (s.marker == kCom) want.push_back(uint32_t(s.at + 2));
    ASSERT_EQ(want.size(), 3u);
    StreamFixture f(file);
    ASSERT_EQ(f.Open(TJ_FILE_JFIF), 0);
    const auto* proc = static_cast<const tj::FilterProc*>(f.stream->proc());
    ASSERT_NE(proc->decoder, nullptr);
    ASSERT_EQ(proc->decoder->commentCount, 3u);
    const std::vector<uint32_t> got(proc->decoder->commentPositions,
                                    proc->decoder->commentPositions + 3);
    EXPECT_EQ(got, want);
}

// ---- Huffman tables ---------------------------------------------------------------------------

class HuffmanRedefined : public ::testing::TestWithParam<uint8_t> {};

// A later definition of a table replaces an earlier one: a table of two
// codes put in front of the file's own tables is not the one decoded with,
// as libjpeg decodes the file.
TEST_P(HuffmanRedefined, TheLaterDefinitionWins) {
    const Bytes garbage = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22};
    const Bytes file = Before(kDht, Dht(GetParam(), garbage));
    const tjjpeg::Decoded peer = tjjpeg::Decode(file);
    ASSERT_TRUE(peer.ok) << peer.error;
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    ASSERT_EQ(o.lines.size(), peer.image.height);
    for (uint32_t y = 0; y < peer.image.height; ++y)
        ASSERT_EQ(o.lines[y], Bytes(peer.image.row(y), peer.image.row(y) + 3 * peer.image.width))
            << "line " << y;
    EXPECT_EQ(o.lines, BaseLines());
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, HuffmanRedefined, ::testing::Values(0x00, 0x10, 0x01, 0x11),
                         [](const ::testing::TestParamInfo<uint8_t>& i) {
                             return (i.param & 0x10 ? "Ac" : "Dc") + std::to_string(i.param & 15);
                         });

struct TableCase {
    const char* name;
    Bytes (*make)();
    int16_t status;
};

Bytes Replaced(uint8_t index, const Bytes& table) {
    auto tables = HuffmanTables(Base());
    tables[index] = table;
    return WithTables(Base(), tables);
}

// Table 3 of both classes, holding copies of table 0, used for luma.
Bytes LumaThroughTable3(bool defined) {
    const auto tables = HuffmanTables(Base());
    Bytes f = Base();
    if (defined) {
        f = Insert(f, At(f, kSos), Dht(0x03, tables.at(0x00)));
        f = Insert(f, At(f, kSos), Dht(0x13, tables.at(0x10)));
    }
    return Edit(f, kSos, [](Bytes& b) { b[2] = 0x33; });
}

const TableCase kTableCases[] = {
    {"TablesRebuiltUnchanged", [] { return Replaced(0x00, HuffmanTables(Base()).at(0x00)); }, 0},
    {"DcOverSubscribedAtLength1", [] { return Replaced(0x00, Table({3})); }, 9},
    {"AcOverSubscribedAtLength1", [] { return Replaced(0x10, Table({3})); }, 9},
    {"DcOverSubscribedAtLength2",
     [] {
         return Replaced(0x00, Table({0, 5}));
     },
     9},
    {"DcOverSubscribedAcrossLengths",
     [] {
         return Replaced(0x00, Table({1, 3}));
     },
     9},
    {"ClassOneNumberFour",
     [] {
         return Before(kSof0, Dht(0x14, Table({0, 2, 1})));
     },
     9},
    {"ClassZeroNumberFour",
     [] {
         return Before(kSof0, Dht(0x04, Table({0, 2, 1})));
     },
     9},
    {"ClassTwo",
     [] {
         return Before(kSof0, Dht(0x20, Table({0, 2, 1})));
     },
     9},
    {"AcTable3Defined",
     [] {
         return Before(kSof0, Dht(0x13, Table({0, 2, 1})));
     },
     0},
    {"ScanThroughTable3", [] { return LumaThroughTable3(true); }, 0},
    {"ScanThroughUndefinedTable3", [] { return LumaThroughTable3(false); }, 9},
    {"ScanThroughUndefinedDcTable2",
     [] { return Edit(Base(), kSos, [](Bytes& b) { b[2] = 0x20; }); }, 9},
    // Without DHT segments, scans decode with the typical tables, which
    // are the ones libjpeg writes unless it optimises.
    {"NoDhtSegments",
     [] {
         Bytes f = Base();
         while (At(f, kDht) != 0) f = Remove(f, kDht);
         return f;
     },
     0},
    {"OnlyTheLumaTables",
     [] {
         const auto tables = HuffmanTables(Base());
         return WithTables(Base(), {{0x00, tables.at(0x00)}, {0x10, tables.at(0x10)}});
     },
     0},
};

class Huffman : public ::testing::TestWithParam<TableCase> {};

TEST_P(Huffman, OpenStatus) {
    const TableCase& c = GetParam();
    const Outcome o = RunModule(c.make());
    ASSERT_EQ(o.openStatus, c.status);
    if (c.status == 0) {
        EXPECT_EQ(o.lines, BaseLines());
    }
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Huffman, ::testing::ValuesIn(kTableCases), tjtest::CaseName{});

// ---- frames and scans that are refused -------------------------------------------------------

Bytes Frame(const std::function<void(Bytes&)>& edit) {
    return Edit(Base(), kSof0, edit);
}
Bytes Scan(const std::function<void(Bytes&)>& edit) {
    return Edit(Base(), kSos, edit);
}
Bytes Sampling(uint8_t y, uint8_t cb, uint8_t cr) {
    return Frame([=](Bytes& b) { b[7] = y, b[10] = cb, b[13] = cr; });
}

const TableCase kRefusedCases[] = {
    {"DqtTableFour",
     [] {
         return Before(kSof0, Seg(kDqt, [] {
                           Bytes b(65, 1);
                           b[0] = 4;
                           return b;
                       }()));
     },
     9},
    {"DqtSixteenBitTableFour",
     [] {
         return Before(kSof0, Seg(kDqt, [] {
                           Bytes b(129, 1);
                           b[0] = 0x14;
                           return b;
                       }()));
     },
     9},
    {"DriLengthFive",
     [] {
         return Before(kSof0, Seg(kDri, {0, 1, 0}));
     },
     9},
    {"DriLengthThree", [] { return Before(kSof0, Seg(kDri, {0})); }, 9},
    {"ScanNamesAComponentTwice", [] { return Scan([](Bytes& b) { b[3] = b[1]; }); }, 9},
    {"ScanNamesTheLastComponentTwice", [] { return Scan([](Bytes& b) { b[5] = b[3]; }); }, 9},
    {"ScanNamesAComponentNotInTheFrame", [] { return Scan([](Bytes& b) { b[5] = 9; }); }, 9},
    {"TwoComponents",
     [] {
         const Bytes f = Edit(Base(), kSof0, [](Bytes& b) { b[5] = 2, b.resize(12); });
         return Edit(f, kSos, [](Bytes& b) { b[0] = 2, b.erase(b.begin() + 5, b.begin() + 7); });
     },
     14},
    {"FourComponentsWithoutAdobe", [] { return Remove(Jfif(24, 16, 4), kApp14); }, 14},
    {"FourComponentsWithAdobe", [] { return Jfif(24, 16, 4); }, 0},
    // Frames up to 65535 lines and samples per line are read (JpegStreams
    // compares such files with libjpeg); what the data do not reach is filled.
    {"Height32768", [] { return Frame([](Bytes& b) { SetWord(b, 1, 32768); }); }, 0},
    {"Height65535", [] { return Frame([](Bytes& b) { SetWord(b, 1, 65535); }); }, 0},
    {"Width32768", [] { return Frame([](Bytes& b) { SetWord(b, 3, 32768); }); }, 0},
    {"Width65535", [] { return Frame([](Bytes& b) { SetWord(b, 3, 65535); }); }, 0},
    {"Height0", [] { return Frame([](Bytes& b) { SetWord(b, 1, 0); }); }, 14},
    // libjpeg: "Quantization table 0x02 was not defined".
    {"QuantisationTableNeverDefined", [] { return Frame([](Bytes& b) { b[8] = 2; }); }, 9},
    {"ChromaQuantisationTableNeverDefined", [] { return Frame([](Bytes& b) { b[11] = 3; }); }, 9},
    {"Precision12", [] { return Frame([](Bytes& b) { b[0] = 12; }); }, 9},
    {"ExtendedPrecision12",
     [] {
         Bytes f = Frame([](Bytes& b) { b[0] = 12; });
         f[At(f, kSof0) + 1] = 0xC1;
         return f;
     },
     9},
    {"LumaTwiceAcrossChromaThrice", [] { return Sampling(0x22, 0x31, 0x11); }, 14},
    {"LumaTwiceDownChromaThrice", [] { return Sampling(0x22, 0x13, 0x11); }, 14},
    {"LumaThriceAcrossChromaTwice", [] { return Sampling(0x32, 0x22, 0x11); }, 14},
    {"SixteenLumaBlocks", [] { return Sampling(0x44, 0x11, 0x11); }, 14},
    {"TwelveBlocks", [] { return Sampling(0x22, 0x22, 0x22); }, 14},
    {"TenBlocks", [] { return Jfif(40, 24, 3, 4, 2); }, 0},
};

class Refused : public ::testing::TestWithParam<TableCase> {};

TEST_P(Refused, OpenStatus) {
    const TableCase& c = GetParam();
    const Bytes file = c.make();
    ASSERT_FALSE(file.empty());
    StreamFixture f(file);
    EXPECT_EQ(f.Open(TJ_FILE_JFIF), c.status);
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Refused, ::testing::ValuesIn(kRefusedCases),
                         tjtest::CaseName{});

// A progressive or multi-scan frame whose component names a quantisation
// table never defined: its scans are decoded when the lines are read, so the
// read, not the open, says so — as damage, never as success.
TEST(JpegEdgesQuantisation, AWholeFrameWithATableNeverDefinedIsDamaged) {
    for (const bool progressive : {true, false}) {
        SCOPED_TRACE(progressive ? "progressive" : "one scan per component");
        tjjpeg::Encoding e;
        e.h = e.v = 2;
        if (progressive)
            e.progressive = true;
        else
            e.scans = {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63),
                       tjjpeg::Scan({2}, 0, 63)};
        const Bytes good = tjjpeg::Encode(tjjpeg::Photo(37, 21, 3, 5), e);
        const uint8_t sof = progressive ? 0xC2 : kSof0;
        ASSERT_NE(Find(good, sof).at, 0u);
        const Bytes file = Edit(good, sof, [](Bytes& b) { b[8] = 2; });
        StreamFixture f(file);
        ASSERT_EQ(f.Open(TJ_FILE_JFIF), 0);
        ASSERT_EQ(f.stream->Section(), 0);
        int16_t status = 0;
        for (int reads = 0; reads < 100 && f.recorder.lastEndCode == 0; ++reads)
            if (const int16_t s = f.stream->Read(); s != 0) status = s;
        EXPECT_EQ(status, TJ_STATUS_DAMAGED);
    }
}

// Tall frames: every line goes out, from zero bits once the data end.
TEST(JpegEdgesTallest, TallFramesGiveEveryLine) {
    for (const uint16_t height : {uint16_t{32767}, uint16_t{65535}}) {
        SCOPED_TRACE(height);
        const Bytes file = Edit(Jfif(1, 8, 1), kSof0, [&](Bytes& b) { SetWord(b, 1, height); });
        StreamFixture f(file);
        f.recorder.KeepLines(false);
        f.recorder.QuietLines(true);
        const tjhost::RunResult r = f.Run(TJ_FILE_JFIF);
        ASSERT_EQ(r.openStatus, 0);
        EXPECT_FALSE(r.aborted);
        EXPECT_EQ(f.recorder.lastImage().height, height);
        EXPECT_EQ(f.recorder.lineCount, height);
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    }
}

// ---- restart markers --------------------------------------------------------------------------

struct RestartCase {
    const char* name;
    Bytes (*damage)(const Bytes& f, const std::vector<size_t>& rst);
};

// 64 x 64 in 4:2:0 with a restart after every MCU: 4 MCUs a row, 16 in all;
// the damage is at the marker after MCU 5, in MCU row 1.
constexpr size_t kDamagedMarker = 5;

const RestartCase kRestartCases[] = {
    {"OneMarkerRemoved",
     [](const Bytes& f, const std::vector<size_t>& rst) {
         return Erase(f, rst[kDamagedMarker], 2);
     }},
    {"TwoMarkersSwapped",
     [](const Bytes& f, const std::vector<size_t>& rst) {
         Bytes d = f;
         std::swap(d[rst[kDamagedMarker] + 1], d[rst[kDamagedMarker + 1] + 1]);
         return d;
     }},
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

// Every line is delivered; the MCU rows before the damage decode as in the
// intact file, and so do those after the row where the decoder resynchronises.
TEST_P(Restart, EveryLineAndTheRowsAroundTheDamageIntact) {
    const Bytes intact = Jfif(64, 64, 3, 2, 2, 1);
    const std::vector<size_t> rst = RestartMarkers(intact);
    ASSERT_EQ(rst.size(), 15u);
    const Outcome want = RunModule(intact);
    ASSERT_EQ(want.lines.size(), 64u);
    const Outcome o = RunModule(GetParam().damage(intact, rst));
    ASSERT_EQ(o.openStatus, 0);
    EXPECT_FALSE(o.aborted);
    ASSERT_EQ(o.lines.size(), 64u);
    bool differs = false;
    for (size_t y = 0; y < 64; ++y) {
        if (y >= 16 && y < 32) {
            differs = differs || o.lines[y] != want.lines[y];
            continue;
        }
        EXPECT_EQ(o.lines[y], want.lines[y]) << "line " << y;
    }
    EXPECT_TRUE(differs) << "the damaged MCU row decoded as if intact";
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Restart, ::testing::ValuesIn(kRestartCases),
                         tjtest::CaseName{});

// ---- component ids 1, 4, 5 --------------------------------------------------------------------

struct IdsCase {
    const char* name;
    bool keepJfif;
    uint8_t id2, id3;
    bool grey; // described as grey, the lines being the first component
};

const IdsCase kIdsCases[] = {
    {"Ids145WithoutJfif", false, 4, 5, true},
    {"Ids145WithJfif", true, 4, 5, false},
    {"Ids123WithoutJfif", false, 2, 3, false},
};

class Ids : public ::testing::TestWithParam<IdsCase> {};

TEST_P(Ids, Arrangement) {
    const IdsCase& c = GetParam();
    Bytes file = c.keepJfif ? Base() : Remove(Base(), kApp0);
    file = Edit(file, kSof0, [&](Bytes& b) { b[9] = c.id2, b[12] = c.id3; });
    file = Edit(file, kSos, [&](Bytes& b) { b[3] = c.id2, b[5] = c.id3; });
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    ASSERT_FALSE(o.aborted);
    if (c.grey) {
        EXPECT_EQ(o.image.pixelType, uint32_t(TJ_PIX_GREY));
        EXPECT_EQ(o.image.bitsPerPixel, 8u);
        const std::vector<Bytes> luma = Luma(Base());
        ASSERT_EQ(luma.size(), 21u);
        EXPECT_EQ(o.lines, luma);
    } else {
        EXPECT_EQ(o.image.pixelType, uint32_t(TJ_PIX_RGB));
        EXPECT_EQ(o.image.bitsPerPixel, 24u);
        EXPECT_EQ(o.lines, BaseLines());
    }
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Ids, ::testing::ValuesIn(kIdsCases), tjtest::CaseName{});

// ---- the colour arrangement, from the markers and the component ids ---------------------------

// A file of three or four components with its JFIF and Adobe segments
// replaced as a case says and its components renamed; the module must
// deliver libjpeg-turbo's decoding of it: RGB as libjpeg gives it, CMYK and
// YCCK as libjpeg's (inverted) CMYK times K (C * K / 255, truncated).
struct ArrangementCase {
    const char* name;
    int components;
    bool jfif;                 // the JFIF segment kept
    int adobe;                 // the Adobe segment's transform code, -1 for none
    uint8_t ids[3];            // of the first three components (0: as libjpeg wrote them)
    J_COLOR_SPACE libjpegSees; // how libjpeg reads the file, so the case tests what it says
};

const ArrangementCase kArrangementCases[] = {
    {"RgbIds", 3, false, -1, {'R', 'G', 'B'}, JCS_RGB},
    {"RgbIdsWithJfif", 3, true, -1, {'R', 'G', 'B'}, JCS_YCbCr},
    {"RgbIdsWithAdobeYcc", 3, false, 1, {'R', 'G', 'B'}, JCS_YCbCr},
    // A JFIF segment makes three components YCbCr, whatever Adobe says.
    {"JfifAndAdobeNoTransform", 3, true, 0, {0, 0, 0}, JCS_YCbCr},
    {"RgbIdsWithJfifAndAdobeNoTransform", 3, true, 0, {'R', 'G', 'B'}, JCS_YCbCr},
    {"RgbIdsWithAdobeNoTransform", 3, false, 0, {'R', 'G', 'B'}, JCS_RGB},
    {"RgbIdsWithAdobe3", 3, false, 3, {'R', 'G', 'B'}, JCS_YCbCr},
    {"LowerCaseRgbIds", 3, false, -1, {'r', 'g', 'b'}, JCS_YCbCr},
    {"BgrIds", 3, false, -1, {'B', 'G', 'R'}, JCS_YCbCr},
    {"Ids123", 3, false, -1, {0, 0, 0}, JCS_YCbCr},
    {"Ids123WithAdobe255", 3, false, 255, {0, 0, 0}, JCS_YCbCr},
    {"FourWithAdobeNoTransform", 4, false, 0, {0, 0, 0}, JCS_CMYK},
    {"FourWithAdobeYcck", 4, false, 2, {0, 0, 0}, JCS_YCCK},
    {"FourWithAdobe1", 4, false, 1, {0, 0, 0}, JCS_YCCK},
    {"FourWithAdobe3", 4, false, 3, {0, 0, 0}, JCS_YCCK},
    {"FourWithAdobe255", 4, false, 255, {0, 0, 0}, JCS_YCCK},
    {"FourWithAdobe255AndRgbIds", 4, false, 255, {'R', 'G', 'B'}, JCS_YCCK},
};

Bytes ArrangementFile(const ArrangementCase& c) {
    tjjpeg::Encoding e;
    e.jpegSpace = c.components == 4 ? JCS_YCCK : JCS_YCbCr;
    e.h = e.v = 2;
    Bytes f = tjjpeg::Encode(tjjpeg::Photo(37, 21, c.components, 9), e);
    if (!c.jfif) f = Remove(f, kApp0);
    f = Remove(f, kApp14);
    if (c.adobe >= 0)
        f = Insert(f, 2,
                   Seg(kApp14, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, uint8_t(c.adobe)}));
    for (int i = 0; i < 3; ++i) {
        if (c.ids[i] == 0) continue;
        f = Edit(f, kSof0, [&](Bytes& b) { b[6 + 3 * i] = c.ids[i]; });
        f = Edit(f, kSos, [&](Bytes& b) { b[1 + 2 * i] = c.ids[i]; });
    }
    return f;
}

class Arrangement : public ::testing::TestWithParam<ArrangementCase> {};

TEST_P(Arrangement, DecodesAsLibjpeg) {
    const ArrangementCase& c = GetParam();
    const Bytes file = ArrangementFile(c);
    ASSERT_FALSE(file.empty());
    const tjjpeg::Decoded peer = tjjpeg::Decode(file);
    ASSERT_TRUE(peer.ok) << peer.error;
    ASSERT_EQ(peer.jpegSpace, c.libjpegSees);
    const tjjpeg::Image& im = peer.image;
    std::vector<Bytes> want(im.height);
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t* s = im.row(y);
        for (uint32_t x = 0; x < im.width; ++x, s += im.components)
            for (int k = 0; k < 3; ++k)
                want[y].push_back(im.components == 3 ? s[k] : uint8_t(s[k] * s[3] / 255));
    }
    const Outcome o = RunModule(file);
    ASSERT_EQ(o.openStatus, 0);
    ASSERT_FALSE(o.aborted) << o.abortCode;
    EXPECT_EQ(o.image.pixelType, uint32_t(TJ_PIX_RGB));
    EXPECT_EQ(o.image.bitsPerPixel, 24u);
    ASSERT_EQ(o.lines.size(), want.size());
    for (size_t y = 0; y < want.size(); ++y) ASSERT_EQ(o.lines[y], want[y]) << "line " << y;
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Arrangement, ::testing::ValuesIn(kArrangementCases),
                         tjtest::CaseName{});

// ---- compression-7 pages that do not fit their data -------------------------------------------

Bytes GreyTiff() {
    tjjpeg::TiffJpeg t;
    t.photometric = PHOTOMETRIC_MINISBLACK;
    t.rowsPerStrip = 8;
    return TiffJpeg(tjjpeg::Photo(24, 32, 1, 3), t);
}

Bytes YccTiff() {
    tjjpeg::TiffJpeg t;
    t.rowsPerStrip = 16;
    return TiffJpeg(tjjpeg::Photo(32, 32, 3, 3), t);
}

struct PageCase {
    const char* name;
    Bytes (*make)();
    Bytes (*damage)(Bytes t);
    size_t linesKept; // lines delivered, as the intact page's, before the abort
};

const PageCase kPageCases[] = {
    {"YccOverGreyStrips", GreyTiff,
     [](Bytes t) {
         SetTag(t, 262, 6);
         return t;
     },
     0},
    {"GreyWidthWiderThanTheFrame", GreyTiff,
     [](Bytes t) {
         SetTag(t, 256, 32);
         return t;
     },
     0},
    {"YccWidthWiderThanTheFrame", YccTiff,
     [](Bytes t) {
         SetTag(t, 256, 40);
         return t;
     },
     0},
    {"ThirdStripWithoutSoi", GreyTiff,
     [](Bytes t) {
         const std::vector<uint32_t> offsets = TagValues(t, 273);
         if (offsets.size() == 4 && t[offsets[2]] == 0xFF) t[offsets[2] + 1] = 0x00;
         return t;
     },
     16},
};

class Page : public ::testing::TestWithParam<PageCase> {};

TEST_P(Page, AbortsWith9) {
    const PageCase& c = GetParam();
    const Bytes intact = c.make();
    ASSERT_FALSE(intact.empty());
    const Outcome want = RunModule(intact, TJ_FILE_TIFF);
    ASSERT_FALSE(want.aborted);
    ASSERT_EQ(want.lines.size(), 32u);
    const Bytes damaged = c.damage(intact);
    ASSERT_NE(damaged, intact);
    const Outcome o = RunModule(damaged, TJ_FILE_TIFF);
    ASSERT_EQ(o.openStatus, 0);
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.abortCode, 9);
    ASSERT_EQ(o.lines.size(), c.linesKept);
    for (size_t y = 0; y < o.lines.size(); ++y)
        EXPECT_EQ(o.lines[y], want.lines[y]) << "line " << y;
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Page, ::testing::ValuesIn(kPageCases), tjtest::CaseName{});

// ---- save blocks to refuse ---------------------------------------------------------------------

struct SaveCase {
    const char* name;
    size_t offset;
    int bytes;
    uint32_t value;
};

const SaveCase kSaveCases[] = {
    {"DecoderIndex7", 24, 4, 7},
    {"DecoderIndexNegative", 24, 4, 0xFFFFFFFFu},
    {"ReadOffset5000", 52, 4, 5000},
    {"ReadOffset1", 52, 4, 1},
    {"BufferLeftPastTheArea", 50, 2, 4200},
    {"OutputLinesReady200", 38, 2, 200},
    {"OutputLinesSentPastReady", 40, 2, 30},
    {"McuRowsPastTheImage", 32, 4, 1000},
    {"BitsLeft200", 56, 2, 200},
};

class Save : public ::testing::TestWithParam<SaveCase> {};

// A save block the module could not have made is refused (status and abort
// 9) instead of followed; the genuine block then still restores.
TEST_P(Save, RefusedThenTheGenuineBlockRestores) {
    const SaveCase& c = GetParam();
    StreamFixture f(Base());
    ASSERT_EQ(f.Open(TJ_FILE_JFIF), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(5);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.lines().size(), 5u);
    const tjhost::SavedPosition good = f.stream->Save();
    ASSERT_EQ(good.block.size(), size_t(TJ_SAVE_BLOCK_SIZE));
    Bytes bad = good.block;
    for (int i = 0; i < c.bytes; ++i) bad[c.offset + size_t(i)] = uint8_t(c.value >> (8 * i));
    f.stream->SetData(bad);
    EXPECT_NE(f.stream->Seek(), 0);
    ASSERT_EQ(f.recorder.aborts.size(), 1u);
    EXPECT_EQ(f.recorder.aborts[0], 9);
    ASSERT_EQ(f.stream->Restore(good), 0);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.lines().size(), 10u);
    for (size_t y = 5; y < 10; ++y) EXPECT_EQ(f.lines()[y], BaseLines()[y]) << "line " << y;
}

INSTANTIATE_TEST_SUITE_P(JpegEdges, Save, ::testing::ValuesIn(kSaveCases), tjtest::CaseName{});

// ---- compression 6 holding a whole JFIF stream
// ---------------------------------------------------

// A page whose JPEGInterchangeFormat and only strip are the JFIF file `jfif`
// placed right after the header.
void InterchangePage(tjtest::TiffBuilder& b, const Bytes& jfif, uint32_t w, uint32_t h) {
    const uint32_t size = uint32_t(jfif.size());
    b.Image(w, h, 8, 3, 6, 6).Long(278, {h}).Long(273, {8}).Long(279, {size});
    b.Long(513, {8}).Long(514, {size});
}

TEST(JpegEdgesInterchange, DecodesAsTheJfifFile) {
    tjtest::TiffBuilder b;
    b.Prefix(Base());
    InterchangePage(b, Base(), 37, 21);
    const Outcome o = RunModule(b.Build(), TJ_FILE_TIFF);
    ASSERT_EQ(o.openStatus, 0);
    ASSERT_FALSE(o.aborted);
    EXPECT_EQ(o.lines, BaseLines());
}

// The page's own resolution and orientation describe it, not the stream's.
struct InterchangeFieldsCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> resolution; // X and Y, none when empty
    uint16_t unit;                                         // 0: no ResolutionUnit
    uint16_t orientation;                                  // 0: no Orientation
    uint32_t xDpi, yDpi;                                   // 0 and 0: the stream's own
    bool bottomUp;
};
const InterchangeFieldsCase kInterchangeFieldsCases[] = {
    {"StreamsOwn", {}, 0, 0, 0, 0, false},
    {"Inches", {{300, 1}, {200, 1}}, 2, 0, 300, 200, false},
    {"DefaultUnit", {{150, 1}, {150, 1}}, 0, 0, 150, 150, false},
    {"Centimetres", {{100, 1}, {40, 1}}, 3, 0, 254, 101, false},
    {"BottomUp", {}, 0, 4, 0, 0, true},
    {"TopDown", {{72, 1}, {72, 1}}, 2, 1, 72, 72, false},
};
class InterchangeFields : public ::testing::TestWithParam<InterchangeFieldsCase> {};

TEST_P(InterchangeFields, DescribeThePage) {
    const InterchangeFieldsCase& c = GetParam();
    tjtest::TiffBuilder b;
    b.Prefix(Base());
    InterchangePage(b, Base(), 37, 21);
    if (!c.resolution.empty()) {
        b.Rational(282, {c.resolution[0]}).Rational(283, {c.resolution[1]});
        if (c.unit != 0) b.Short(296, {c.unit});
    }
    if (c.orientation != 0) b.Short(274, {c.orientation});
    const Outcome o = RunModule(b.Build(), TJ_FILE_TIFF);
    const Outcome stream = RunModule(Base());
    ASSERT_FALSE(o.aborted);
    EXPECT_EQ(o.lines, BaseLines());
    const bool own = c.xDpi == 0 && c.yDpi == 0;
    EXPECT_EQ(o.image.xDpi, own ? stream.image.xDpi : c.xDpi);
    EXPECT_EQ(o.image.yDpi, own ? stream.image.yDpi : c.yDpi);
    EXPECT_EQ((o.image.pixelType & TJ_PIX_BOTTOM_UP) != 0, c.bottomUp);
}

INSTANTIATE_TEST_SUITE_P(JpegEdgesInterchange, InterchangeFields,
                         ::testing::ValuesIn(kInterchangeFieldsCases), tjtest::CaseName{});

// Page 2 (compression 7) takes a decoder block of its own: a position saved
// on page 1 still restores to page 1's lines after page 2 was read.
TEST(JpegEdgesInterchange, RestoringPage1AfterACompression7Page) {
    const Bytes strip = Jfif(24, 16, 3, 2, 2);
    const std::vector<Bytes> page2 = RunModule(strip).lines;
    ASSERT_EQ(page2.size(), 16u);
    tjtest::TiffBuilder b;
    b.Prefix(Base());
    InterchangePage(b, Base(), 37, 21);
    b.Page().Image(24, 16, 8, 3, 6, 7).Long(278, {16}).Strips({strip});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(TJ_FILE_TIFF), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(5);
    ASSERT_EQ(f.stream->Read(), 0);
    const tjhost::SavedPosition onPage1 = f.stream->Save();
    f.recorder.BreakEvery(0);
    f.ReadSection();
    ASSERT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
    ASSERT_EQ(f.lines().size(), 21u);
    EXPECT_EQ(f.lines(), BaseLines());
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 37u);
    EXPECT_EQ(std::vector<Bytes>(f.lines().begin() + 21, f.lines().end()), page2);
    ASSERT_TRUE(f.recorder.aborts.empty());

    ASSERT_EQ(f.stream->Restore(onPage1), 0);
    f.ReadSection();
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
    ASSERT_EQ(f.lines().size(), 37u + 16u);
    for (size_t y = 5; y < 21; ++y)
        EXPECT_EQ(f.lines()[37 + y - 5], BaseLines()[y]) << "line " << y;
}

} // namespace
