// Stream control: directory skipping and aborts, breaks and resumption,
// multi-page files, save and restore, embedded TIFF data, pass-through,
// looping directory chains and the strip reader's routes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "libtiff_writer.h"
#include "stream_fixture.h"

using tjtest::LibtiffPage;
using tjtest::StreamFixture;
using tjtest::TiffBuilder;

namespace {

std::vector<uint8_t> GreyRow(uint32_t width, uint8_t seed) {
    std::vector<uint8_t> r(width);
    for (uint32_t i = 0; i < width; ++i) r[i] = static_cast<uint8_t>(seed + 3 * i);
    return r;
}

// A grey image of `height` rows, one row per strip; row y starts with y.
TiffBuilder& GreyPage(TiffBuilder& b, uint32_t width, uint32_t height, uint8_t seed = 0) {
    b.Image(width, height, 8, 1, 1);
    b.Long(278, {1});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < height; ++y)
        strips.push_back(GreyRow(width, static_cast<uint8_t>(seed + y)));
    b.Strips(strips);
    return b;
}

// Row y of a page as written.
std::vector<uint8_t> PageRow(const LibtiffPage& p, uint32_t y) {
    const uint32_t rowBytes = tjtest::RowBytes(p);
    return {p.pixels.begin() + static_cast<ptrdiff_t>(y) * rowBytes,
            p.pixels.begin() + static_cast<ptrdiff_t>(y + 1) * rowBytes};
}

// Every line the stream delivered is the page's row.
void ExpectLinesArePixels(const StreamFixture& f, const LibtiffPage& p, const char* name) {
    ASSERT_EQ(f.lines().size(), p.height) << name;
    for (uint32_t y = 0; y < p.height; ++y)
        ASSERT_EQ(f.lines()[y], PageRow(p, y)) << name << " line " << y;
}

size_t Count(const std::vector<std::string>& trace, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : trace) n += l.rfind(prefix, 0) == 0;
    return n;
}

// ---- directory skipping and the abort codes ----

struct SkipCase {
    const char* name;
    bool firstBroken;  // the first directory fails validation
    int lastStatusTag; // how the last directory fails: 0 good, else which fault
    int32_t abort;     // expected AbortWithError code, 0 for none
    size_t images;
};

// Builds a directory that fails: 1 missing width (status 4), 2 photometric 4
// (status 9), 3 fewer tiles than the layout needs (status 37).
void BrokenPage(TiffBuilder& b, int fault) {
    if (fault == 1) {
        b.Long(257, {1});
        b.Strips({{0}});
    } else if (fault == 2) {
        b.Image(1, 1, 8, 1, 4);
        b.Strips({{0}});
    } else {
        b.Image(4, 4, 8, 1, 1);
        b.Long(322, {2});
        b.Long(323, {4});
        // Two columns of tiles, one tile.
        b.Long(324, {8});
        b.Long(325, {8});
    }
}

class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, SkipsFailedDirectoriesAndAbortsWhenNoneIsGood) {
    const SkipCase& c = GetParam();
    TiffBuilder b;
    if (c.firstBroken) {
        BrokenPage(b, 1);
        b.Page();
    }
    if (c.lastStatusTag == 0)
        GreyPage(b, 2, 2);
    else
        BrokenPage(b, c.lastStatusTag);
    StreamFixture f(b.Build());
    tjhost::RunResult r = f.Run();
    EXPECT_EQ(r.openStatus, 0);
    if (c.abort) {
        ASSERT_FALSE(f.recorder.aborts.empty()) << c.name;
        EXPECT_EQ(f.recorder.aborts[0], c.abort) << c.name;
    } else {
        EXPECT_TRUE(f.recorder.aborts.empty()) << c.name << "\n" << f.recorder.TraceText();
    }
    EXPECT_EQ(Count(f.recorder.trace(), "DescribeImage"), c.images) << c.name;
}

const SkipCase kSkips[] = {
    {"damaged first, good second", true, 0, 0, 1},
    {"only directory lacks width", false, 1, SO_ERR_UNREADABLE, 0},
    {"every directory fails, last with photometric 4", true, 2, SO_ERR_PHOTOMETRIC, 0},
    {"narrow tiles", false, 3, SO_ERR_TILE_LAYOUT, 0},
};

INSTANTIATE_TEST_SUITE_P(Stream, SkipTest, ::testing::ValuesIn(kSkips), tjtest::CaseName());

TEST(StreamFlow, LastDirectoryFailingAfterAnImageEndsTheDocumentQuietly) {
    TiffBuilder b;
    GreyPage(b, 2, 2).Page();
    BrokenPage(b, 2);
    StreamFixture f(b.Build());
    tjhost::RunResult r = f.Run();
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(f.recorder.lineCount, 2u);
    const auto& t = f.recorder.trace();
    EXPECT_EQ(Count(t, "DescribeImage"), 1u);
    ASSERT_FALSE(t.empty());
    // The second section start finds nothing readable and announces the end.
    EXPECT_NE(f.recorder.TraceText().find("NotifyBoundary 3"), std::string::npos);
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

TEST(StreamFlow, LzwRefusedByOptionAborts270) {
    LibtiffPage p;
    p.compression = COMPRESSION_LZW;
    p.pixels = tjtest::PatternPixels(p);
    StreamFixture f(tjtest::WriteWithLibtiff({p}));
    tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
    f.Run();
    tjhost::ClearGlobalOption(TJ_OPT_REFUSE_LZW);
    ASSERT_FALSE(f.recorder.aborts.empty());
    EXPECT_EQ(f.recorder.aborts[0], SO_ERR_LZW_REFUSED);
}

// ---- breaks, resumption, pages ----

TEST(StreamFlow, BreakAfterEveryLineResumesWithTheNextLine) {
    TiffBuilder b;
    GreyPage(b, 3, 4);
    StreamFixture f(b.Build());
    f.recorder.BreakEvery(1);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    ASSERT_EQ(f.stream->Read(), 0);
    EXPECT_EQ(f.lines().size(), 1u);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.lines().size(), 2u);
    EXPECT_EQ(f.lines()[1], GreyRow(3, 1));
    f.stream->Read();
    f.stream->Read();
    EXPECT_EQ(f.lines().size(), 4u);
    // The last line is followed by 8 and 2 whatever the host answers.
    const auto& t = f.recorder.trace();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2].rfind("NotifyBoundary 8", 0), 0u) << t[t.size() - 2];
    EXPECT_EQ(t.back().rfind("NotifyBoundary 2", 0), 0u) << t.back();
    // A read after the end delivers and sends nothing, and says so.
    const size_t before = t.size();
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_EQ(f.recorder.trace().size(), before);
}

TEST(StreamFlow, MultiPageFileAnnouncesEachFurtherSection) {
    TiffBuilder b(true);
    GreyPage(b, 2, 2, 10).Page();
    GreyPage(b, 3, 1, 50).Page();
    GreyPage(b, 1, 3, 90);
    StreamFixture f(b.Build());
    tjhost::RunResult r = f.Run();
    EXPECT_EQ(r.sections, 3u);
    EXPECT_EQ(Count(f.recorder.trace(), "NotifyBoundary 3"), 2u);
    EXPECT_EQ(Count(f.recorder.trace(), "NotifyBoundary 2"), 1u);
    ASSERT_EQ(f.lines().size(), 6u);
    EXPECT_EQ(f.lines()[2], GreyRow(3, 50));
    EXPECT_EQ(f.lines()[5], GreyRow(1, 92));
}

TEST(StreamFlow, LoopingDirectoryChainsEnd) {
    for (int loopTo : {0, 1}) { // last directory points back at the first / at itself
        TiffBuilder b;
        GreyPage(b, 2, 1, 1).Page();
        GreyPage(b, 2, 1, 2);
        std::vector<uint8_t> file = b.Build();
        const uint32_t last = b.ifdOffsets()[1];
        // The next-directory field follows the last directory's entries.
        uint16_t entries = static_cast<uint16_t>(file[last] | (file[last + 1] << 8));
        b.Patch32(file, last + 2 + 12 * entries, b.ifdOffsets()[loopTo]);
        StreamFixture f(file);
        tjhost::RunResult r = f.Run();
        EXPECT_EQ(r.sections, 2u) << "loop to " << loopTo;
        EXPECT_EQ(f.recorder.lineCount, 2u);
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    }
}

TEST(StreamFlow, NoImageDataSendsOnlyBoundaries) {
    TiffBuilder b;
    GreyPage(b, 2, 2).Page();
    GreyPage(b, 2, 2);
    StreamFixture f(b.Build());
    f.options.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    tjhost::RunResult r = f.Run();
    EXPECT_EQ(r.sections, 2u);
    EXPECT_EQ(f.recorder.lineCount, 0u);
    EXPECT_EQ(Count(f.recorder.trace(), "NotifyBoundary 3"), 1u);
    EXPECT_EQ(Count(f.recorder.trace(), "NotifyBoundary 2"), 1u);
}

// ---- save and restore ----

TEST(StreamSeek, RestoredPositionInLzwImageGivesTheFollowingLines) {
    LibtiffPage p;
    p.width = 33;
    p.height = 40;
    p.rowsPerStrip = 8;
    p.compression = COMPRESSION_LZW;
    p.pixels = tjtest::PatternPixels(p);
    StreamFixture f(tjtest::WriteWithLibtiff({p}));
    f.recorder.BreakEvery(10);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.lines().size(), 10u);
    const std::vector<uint8_t> saved = f.stream->GetData();
    f.recorder.BreakEvery(0);
    f.stream->Read();
    ASSERT_EQ(f.lines().size(), 40u);
    f.stream->SetData(saved);
    ASSERT_EQ(f.stream->Seek(), 0);
    f.stream->Read();
    ASSERT_EQ(f.lines().size(), 70u);
    for (uint32_t y = 10; y < 40; ++y) {
        EXPECT_EQ(f.lines()[y], PageRow(p, y)) << "first pass, line " << y;
        EXPECT_EQ(f.lines()[40 + y - 10], PageRow(p, y)) << "after restore, line " << y;
    }
}

TEST(StreamSeek, PositionSavedInFirstImageReloadsItsDirectory) {
    TiffBuilder b;
    b.Image(2, 3, 8, 4, 2);
    b.Short(338, {2});
    b.Long(278, {1});
    b.Strips({{1, 2, 3, 4, 5, 6, 7, 8},
              {11, 12, 13, 14, 15, 16, 17, 18},
              {21, 22, 23, 24, 25, 26, 27, 28}});
    b.Page();
    // Same line length as the first image: the recorder sizes lines by the last
    // DescribeImage, and a restore announces nothing.
    b.Image(2, 2, 8, 3, 2);
    b.Strips({{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}});
    StreamFixture f(b.Build());
    f.recorder.BreakEvery(1);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    ASSERT_EQ(f.stream->Read(), 0);
    const std::vector<uint8_t> saved = f.stream->GetData();
    f.recorder.BreakEvery(0);
    f.ReadSection();
    ASSERT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 5u);
    f.stream->SetData(saved);
    ASSERT_EQ(f.stream->Seek(), 0);
    f.stream->Read();
    ASSERT_EQ(f.lines().size(), 7u);
    EXPECT_EQ(f.lines()[5], (std::vector<uint8_t>{11, 12, 13, 15, 16, 17}));
    EXPECT_EQ(f.lines()[6], (std::vector<uint8_t>{21, 22, 23, 25, 26, 27}));
    // Alpha lines: three from the first pass over image 1, two after the restore.
    ASSERT_EQ(f.recorder.alphaLines().size(), 5u);
    EXPECT_EQ(f.recorder.alphaLines()[3], (std::vector<uint8_t>{14, 18}));
    EXPECT_EQ(f.recorder.alphaLines()[4], (std::vector<uint8_t>{24, 28}));
}

TEST(StreamSeek, PositionSavedRightAfterOpenStartsTheFirstSection) {
    TiffBuilder b;
    GreyPage(b, 2, 2, 7);
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    const std::vector<uint8_t> saved = f.stream->GetData();
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    f.stream->SetData(saved);
    ASSERT_EQ(f.stream->Seek(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 4u);
    EXPECT_EQ(f.lines()[2], GreyRow(2, 7));
}

// Lines converted in the row buffer (alpha split, CMYK) must leave the decoded
// strip as it was: served again after a restore, they come out the same.
TEST(StreamSeek, RereadingConvertedLinesOfTheLoadedStripGivesTheSameLines) {
    for (uint16_t photometric : {uint16_t{PHOTOMETRIC_RGB}, uint16_t{PHOTOMETRIC_SEPARATED}}) {
        LibtiffPage p;
        p.width = 9;
        p.height = 6;
        p.spp = photometric == PHOTOMETRIC_RGB ? 4 : 5;
        p.photometric = photometric;
        p.rowsPerStrip = 6;
        p.compression = COMPRESSION_LZW;
        p.pixels = tjtest::PatternPixels(p);
        // libtiff writes ExtraSamples for the samples beyond the colour ones.
        std::vector<uint8_t> file = [&] {
            TiffBuilder b;
            b.Image(p.width, p.height, 8, p.spp, photometric, 1);
            b.Short(338, {2});
            b.Strips({p.pixels});
            return b.Build();
        }();
        for (int compressed = 0; compressed < 2; ++compressed) {
            if (compressed) {
                LibtiffPage lzw = p; // the same pixels in a libtiff LZW strip, no FillOrder tag
                lzw.fillOrder = 0;
                lzw.extraSamples = {EXTRASAMPLE_UNASSALPHA};
                file = tjtest::WriteWithLibtiff({lzw});
                ASSERT_FALSE(file.empty());
            }
            StreamFixture f(file);
            f.recorder.BreakEvery(1);
            ASSERT_EQ(f.Open(), 0);
            ASSERT_EQ(f.stream->Section(), 0);
            ASSERT_EQ(f.stream->Read(), 0);
            const std::vector<uint8_t> saved = f.stream->GetData();
            f.recorder.BreakEvery(0);
            f.ReadSection();
            ASSERT_EQ(f.lines().size(), 6u);
            f.stream->SetData(saved);
            ASSERT_EQ(f.stream->Seek(), 0);
            f.ReadSection();
            ASSERT_EQ(f.lines().size(), 11u);
            for (size_t y = 1; y < 6; ++y) {
                EXPECT_EQ(f.lines()[5 + y], f.lines()[y]) << photometric << " line " << y;
                EXPECT_EQ(f.recorder.alphaLines()[5 + y], f.recorder.alphaLines()[y])
                    << photometric;
            }
            for (size_t y = 0; y < 6; ++y) {
                std::vector<uint8_t> colour, alpha;
                for (size_t x = 0; x < p.width; ++x) {
                    const uint8_t* px = &p.pixels[(y * p.width + x) * p.spp];
                    for (int c = 0; c < 3; ++c)
                        colour.push_back(
                            photometric == PHOTOMETRIC_RGB
                                ? px[c]
                                : static_cast<uint8_t>(((255 - px[c]) * (255 - px[3]) + 127) >> 8));
                    alpha.push_back(px[p.spp - 1]);
                }
                EXPECT_EQ(f.lines()[y], colour) << photometric << " line " << y;
                EXPECT_EQ(f.recorder.alphaLines()[y], alpha) << photometric << " line " << y;
            }
        }
    }
}

// ---- embedded TIFF data (file type 1504) ----

// TIFF data within a wrapper of `base` bytes (as in a binary EPS file), at
// the offset held in byte 20.
std::vector<uint8_t> Embedded(const std::vector<uint8_t>& tiff, uint32_t base = 64) {
    std::vector<uint8_t> file = {0xC5, 0xD0, 0xD3, 0xC6};
    file.resize(base, 0xEE);
    std::memcpy(file.data() + 20, &base, 4);
    file.insert(file.end(), tiff.begin(), tiff.end());
    return file;
}

TEST(StreamOpen, TiffDataAtTheOffsetHeldInByte20) {
    TiffBuilder b(true);
    GreyPage(b, 4, 2, 33);
    const std::vector<uint8_t> file = Embedded(b.Build());
    StreamFixture f(file);
    tjhost::RunResult r = f.Run(TJ_FILE_TIFF_AT_OFFSET);
    ASSERT_EQ(r.openStatus, 0);
    ASSERT_EQ(f.lines().size(), 2u);
    EXPECT_EQ(f.lines()[1], GreyRow(4, 34));
    // The same file as plain TIFF is refused.
    StreamFixture plain(file);
    EXPECT_EQ(plain.Open(TJ_FILE_TIFF), 9);
}

// ---- strip bytes taken from the host's memory view ----

// PackBits of `data`: literals of at most 128 bytes, and a run for every
// stretch of four or more equal bytes.
std::vector<uint8_t> PackBits(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 4) {
            out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        size_t n = 0;
        while (i + n < data.size() && n < 128) {
            size_t same = 1;
            while (i + n + same < data.size() && same < 4 && data[i + n + same] == data[i + n])
                ++same;
            if (same >= 4) break;
            ++n;
        }
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + ptrdiff_t(i), data.begin() + ptrdiff_t(i + n));
        i += n;
    }
    return out;
}

// A grey image of 3 strips of 5 rows; `lastAt` moves the last strip's offset
// (relative to the end of the file when negative), `lastCount` its byte count.
std::vector<uint8_t> ViewCaseFile(uint32_t width, uint16_t compression, bool lsbFirst,
                                  int64_t lastAt = 0, uint32_t lastCount = 0) {
    std::vector<std::vector<uint8_t>> strips;
    for (uint8_t s = 0; s < 3; ++s) {
        std::vector<uint8_t> rows;
        for (uint32_t y = 0; y < 5; ++y) {
            std::vector<uint8_t> r = GreyRow(width, static_cast<uint8_t>(40 * s + y));
            if (y == 2) std::fill(r.begin() + 3, r.begin() + 40, uint8_t(7)); // a run
            rows.insert(rows.end(), r.begin(), r.end());
        }
        strips.push_back(compression == 32773 ? PackBits(rows) : rows);
    }
    auto build = [&](uint32_t lastOffset) {
        TiffBuilder b;
        b.Image(width, 15, 8, 1, 1, compression);
        b.Long(278, {5});
        if (lsbFirst) b.Short(266, {2});
        std::vector<uint8_t> data;
        std::vector<uint32_t> offsets, counts;
        for (const auto& strip : strips) {
            offsets.push_back(8 + static_cast<uint32_t>(data.size()));
            counts.push_back(static_cast<uint32_t>(strip.size()));
            data.insert(data.end(), strip.begin(), strip.end());
        }
        if (lastAt != 0) offsets[2] = lastOffset;
        if (lastCount != 0) counts[2] = lastCount;
        b.Prefix(data);
        b.Long(273, offsets);
        b.Long(279, counts);
        return b.Build();
    };
    std::vector<uint8_t> file = build(0);
    if (lastAt != 0)
        file = build(static_cast<uint32_t>(lastAt < 0 ? int64_t(file.size()) + lastAt : lastAt));
    return file;
}

// Whether the strip bytes come from the host's memory view or from reads, the
// module delivers the same lines with the same damage; with the view, the
// strip bytes it can use in place are not read. Lines decoded into memory the
// host lends are the same lines again; PackBits rows are decoded there.
TEST(StreamRead, MemoryViewGivesTheLinesThatReadingGives) {
    const uint32_t w = 300;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint16_t type;
        bool stripsInPlace; // strip bytes are used where the view holds them
        size_t lines = 15;  // a strip with no bytes in the file gives zero lines
    };
    const Case cases[] = {
        {"uncompressed", ViewCaseFile(w, 1, false), TJ_FILE_TIFF, true},
        {"uncompressed FillOrder 2", ViewCaseFile(w, 1, true), TJ_FILE_TIFF, false},
        {"uncompressed strip cut by the end", ViewCaseFile(w, 1, false, -700, 5 * w), TJ_FILE_TIFF,
         true},
        {"uncompressed strip past the end", ViewCaseFile(w, 1, false, 1 << 20, 5 * w), TJ_FILE_TIFF,
         true},
        {"uncompressed embedded", Embedded(ViewCaseFile(w, 1, false), 48), TJ_FILE_TIFF_AT_OFFSET,
         true},
        {"PackBits", ViewCaseFile(w, 32773, false), TJ_FILE_TIFF, true},
        {"PackBits FillOrder 2", ViewCaseFile(w, 32773, true), TJ_FILE_TIFF, false},
        {"PackBits strip cut by the end", ViewCaseFile(w, 32773, false, -500, 5 * w), TJ_FILE_TIFF,
         true},
        {"PackBits strip past the end", ViewCaseFile(w, 32773, false, 1 << 20, 100), TJ_FILE_TIFF,
         true},
        {"PackBits embedded", Embedded(ViewCaseFile(w, 32773, false), 48), TJ_FILE_TIFF_AT_OFFSET,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tjhost::IoFaults readAll;
        readAll.noView = true;
        StreamFixture viewed(c.file), read(c.file, readAll), lent(c.file);
        tjtest::LineLender lender;
        lender.Install(lent.io);
        const tjhost::RunResult a = viewed.Run(c.type), b = read.Run(c.type), l = lent.Run(c.type);
        ASSERT_EQ(a.openStatus, 0);
        ASSERT_EQ(b.openStatus, 0);
        EXPECT_EQ(a.damaged, b.damaged);
        EXPECT_EQ(a.damagedReads, b.damagedReads);
        EXPECT_EQ(a.aborted, b.aborted);
        EXPECT_EQ(a.readStatus, b.readStatus);
        EXPECT_EQ(viewed.lines(), read.lines());
        EXPECT_EQ(read.lines().size(), c.lines);
        EXPECT_EQ(l.damaged, b.damaged);
        EXPECT_EQ(l.readStatus, b.readStatus);
        EXPECT_EQ(lent.lines(), read.lines());
        const bool packBits = std::string(c.name).find("PackBits") != std::string::npos;
        // A line may be lent and not delivered: the one the damage ends the image at.
        EXPECT_GE(lender.lent, packBits ? c.lines : 0u);
        EXPECT_LE(lender.lent, packBits ? c.lines + 1 : 0u);
        const uint64_t viewedBytes = tjhost::Stats(viewed.io).bytesDelivered;
        const uint64_t readBytes = tjhost::Stats(read.io).bytesDelivered;
        if (c.stripsInPlace)
            EXPECT_LT(viewedBytes + 2 * w, readBytes);
        else
            EXPECT_EQ(viewedBytes, readBytes);
    }
}

// ---- pass-through ----

TEST(StreamPassThrough, CcittStripsWithFillOrderOneAreHandedOver) {
    for (bool withFillOrder : {true, false}) {
        TiffBuilder b;
        b.Image(100, 40, 1, 1, 0, 4);
        b.Long(278, {16});
        if (withFillOrder) b.Short(266, {1});
        b.Strips({{1, 2, 3}, {4, 5}, {6}});
        StreamFixture f(b.Build());
        f.options.Set(TJ_OPT_PASS_THROUGH, 1);
        tjhost::RunResult r = f.Run();
        EXPECT_FALSE(r.aborted);
        if (!withFillOrder) {
            EXPECT_TRUE(f.recorder.stripsBegun.empty());
            continue;
        }
        ASSERT_EQ(f.recorder.stripsBegun.size(), 1u);
        const StripsRecord& s = f.recorder.stripsBegun[0];
        EXPECT_EQ(s.size, 20u);
        EXPECT_EQ(s.colourCode, 1u);
        EXPECT_EQ(s.compressionCode, 5u);
        EXPECT_EQ(s.fillOrderFlag, 0u);
        EXPECT_EQ(s.stripCount, 3u);
        ASSERT_EQ(f.recorder.strips.size(), 3u);
        EXPECT_EQ(f.recorder.strips[0].lines, 16u);
        EXPECT_EQ(f.recorder.strips[2].lines, 8u);
        EXPECT_EQ(f.recorder.strips[2].width, 100u);
        EXPECT_NE(f.recorder.strips[0].dataId, f.recorder.strips[1].dataId);
        EXPECT_EQ(f.recorder.lineCount, 0u);
    }
}

// Which strip pages the host gets as they are, under which compression code,
// and the lines per unit each compression announces.
TEST(StreamPassThrough, EachCompressionHasItsCodeAndLinesPerUnit) {
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t t4Options;
        bool handedOver;
        uint32_t code, linesPerUnit;
    };
    const Case cases[] = {
        {"uncompressed", 1, 0, false, 0, 1}, {"modified Huffman", 2, 0, false, 0, 1},
        {"group 3, 1-D", 3, 0, true, 3, 1},  {"group 3, 2-D", 3, 1, true, 4, 1},
        {"group 4", 4, 0, true, 5, 1},       {"LZW", 5, 0, false, 0, 1},
        {"Deflate", 8, 0, false, 0, 16},     {"Deflate, old code", 32946, 0, false, 0, 16},
        {"PackBits", 32773, 0, false, 0, 1}, {"not read", 99, 0, false, 0, 16},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        b.Image(8, 40, 1, 1, 0, c.compression);
        b.Long(278, {16});
        b.Short(266, {1});
        if (c.t4Options != 0) b.Long(292, {c.t4Options});
        b.Strips({{1, 2, 3, 4, 5}, {4, 5, 6, 7, 8}, {6, 7, 8}});
        StreamFixture f(b.Build());
        f.options.Set(TJ_OPT_PASS_THROUGH, 1);
        ASSERT_EQ(f.Open(), 0) << c.name;
        ASSERT_EQ(f.stream->Section(), 0) << c.name;
        ASSERT_TRUE(f.recorder.aborts.empty()) << c.name;
        EXPECT_EQ(f.recorder.lastImage().linesPerUnit, c.linesPerUnit) << c.name;
        ASSERT_EQ(f.recorder.stripsBegun.size(), c.handedOver ? 1u : 0u) << c.name;
        if (c.handedOver) {
            EXPECT_EQ(f.recorder.stripsBegun[0].compressionCode, c.code) << c.name;
        }
    }
}

// ---- strip reader routes ----

// A single strip of three rows whose start lies `fromEnd` bytes before the end
// of the file: rows the file holds only in part keep the rest of the previous
// line's bytes. Rows of 100000 bytes put the cut into a later read-ahead window.
TEST(StripReader, TruncatedUncompressedStripEndsInZeros) {
    struct Cut {
        uint32_t width, fromEnd;
    };
    for (Cut c : {Cut{4, 8}, Cut{4, 6}, Cut{4, 3}, Cut{100000, 250000}, Cut{100000, 200000}}) {
        // The strip is the last fromEnd bytes of the file, after the directory.
        auto make = [&](uint32_t stripOffset) {
            TiffBuilder b;
            b.Image(c.width, 3, 8, 1, 1);
            b.Field(273, 4, 1, stripOffset);
            b.Long(279, {3 * c.width});
            return b.Build();
        };
        const uint32_t head = static_cast<uint32_t>(make(0).size());
        std::vector<uint8_t> file = make(head);
        for (uint32_t i = 0; i < c.fromEnd; ++i) file.push_back(static_cast<uint8_t>(1 + i % 251));
        const uint32_t size = static_cast<uint32_t>(file.size());
        std::vector<std::vector<uint8_t>> want;
        for (uint32_t y = 0; y < 3; ++y) {
            std::vector<uint8_t> row(c.width, 0);
            for (uint32_t i = 0; i < c.width; ++i) {
                const uint64_t at = uint64_t(size) - c.fromEnd + uint64_t(c.width) * y + i;
                if (at < size) row[i] = file[at];
            }
            want.push_back(row);
        }
        StreamFixture f(file);
        tjhost::RunResult r = f.Run();
        ASSERT_FALSE(r.aborted);
        ASSERT_EQ(f.lines().size(), 3u);
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(f.lines()[y], want[y]) << c.width << "/" << c.fromEnd << " line " << y;
    }
}

// Uncompressed rows are read ahead in windows; a restored position inside a
// long strip, and lines read after it, come from the right rows.
TEST(StripReader, UncompressedRestoreAcrossReadAheadWindows) {
    const uint32_t width = 1000, height = 700;
    std::vector<uint8_t> strip(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = static_cast<uint8_t>(i / width * 7 + i % 13);
    TiffBuilder b;
    b.Image(width, height, 8, 1, 1);
    b.Strips({strip});
    StreamFixture f(b.Build());
    f.recorder.QuietLines(true);
    f.recorder.BreakEvery(300);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    ASSERT_EQ(f.stream->Read(), 0);
    const std::vector<uint8_t> saved = f.stream->GetData();
    f.recorder.BreakEvery(0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), height);
    f.stream->SetData(saved);
    ASSERT_EQ(f.stream->Seek(), 0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 2 * height - 300);
    for (uint32_t y = 0; y < height; ++y) {
        const std::vector<uint8_t> want(strip.begin() + static_cast<size_t>(y) * width,
                                        strip.begin() + static_cast<size_t>(y + 1) * width);
        ASSERT_EQ(f.lines()[y], want) << "line " << y;
        if (y >= 300) {
            ASSERT_EQ(f.lines()[height + y - 300], want) << "after restore, line " << y;
        }
    }
}

TEST(StripReader, LinesBeyond65536UseTheFullLineIndex) {
    const uint32_t height = 70000;
    TiffBuilder b;
    b.Image(1, height, 8, 1, 1);
    b.Long(278, {2});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t s = 0; s < height / 2; ++s)
        strips.push_back({static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)});
    b.Strips(strips);
    StreamFixture f(b.Build());
    f.recorder.QuietLines(true);
    tjhost::RunResult r = f.Run();
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(f.lines().size(), height);
    for (uint32_t y : {0u, 65535u, 65536u, 65537u, 69999u}) {
        const uint32_t s = y / 2;
        const uint8_t want = (y % 2) ? static_cast<uint8_t>(s >> 8) : static_cast<uint8_t>(s);
        EXPECT_EQ(f.lines()[y][0], want) << "line " << y;
    }
}

// PackBits and LZW (with FillOrder 2 and the predictor) decoded once per strip.
struct CodecCase {
    const char* name;
    uint16_t compression, predictor, fillOrder, spp;
    bool bigEndian;
};

class CodecStreamTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecStreamTest, DeliversTheEncodedPixels) {
    const CodecCase& c = GetParam();
    LibtiffPage p;
    p.width = 37;
    p.height = 23;
    p.spp = c.spp;
    p.photometric = c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    p.rowsPerStrip = 5;
    p.compression = c.compression;
    p.predictor = c.predictor;
    p.fillOrder = c.fillOrder;
    p.pixels = tjtest::PatternPixels(p, c.compression);
    std::vector<uint8_t> file = tjtest::WriteWithLibtiff({p}, c.bigEndian);
    ASSERT_FALSE(file.empty());
    StreamFixture f(file);
    tjhost::RunResult r = f.Run();
    ASSERT_FALSE(r.aborted) << c.name << "\n" << f.recorder.TraceText();
    ExpectLinesArePixels(f, p, c.name);
}

const CodecCase kCodecs[] = {
    {"packbits", COMPRESSION_PACKBITS, 1, FILLORDER_MSB2LSB, 1, false},
    {"packbits fill order 2", COMPRESSION_PACKBITS, 1, FILLORDER_LSB2MSB, 1, true},
    {"lzw", COMPRESSION_LZW, 1, FILLORDER_MSB2LSB, 1, false},
    {"lzw rgb predictor", COMPRESSION_LZW, 2, FILLORDER_MSB2LSB, 3, true},
    {"lzw fill order 2", COMPRESSION_LZW, 1, FILLORDER_LSB2MSB, 3, false},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, FILLORDER_MSB2LSB, 1, false},
    {"deflate rgb predictor", COMPRESSION_ADOBE_DEFLATE, 2, FILLORDER_MSB2LSB, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Stream, CodecStreamTest, ::testing::ValuesIn(kCodecs), tjtest::CaseName());

// 1-bit fax pages through the host's CCITT decoding streams.
struct FaxCase {
    const char* name;
    uint16_t compression;
    uint32_t t4Options;
    uint16_t fillOrder;
    uint32_t rowsPerStrip;
};

class FaxStreamTest : public ::testing::TestWithParam<FaxCase> {};

TEST_P(FaxStreamTest, DecodesThroughHostStreamsAndReleasesThem) {
    const FaxCase& c = GetParam();
    LibtiffPage p;
    p.width = 64;
    p.height = 12;
    p.bps = 1;
    p.photometric = PHOTOMETRIC_MINISWHITE;
    p.compression = c.compression;
    p.t4Options = c.t4Options;
    p.fillOrder = c.fillOrder;
    p.rowsPerStrip = c.rowsPerStrip;
    p.pixels.resize(8 * 12);
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            p.pixels[y * 8 + x] = static_cast<uint8_t>(x == y % 8 ? 0xF0 : 0x00);
    std::vector<uint8_t> file = tjtest::WriteWithLibtiff({p});
    ASSERT_FALSE(file.empty());
    const int64_t liveBefore = tjhost::LiveDerivedStreams();
    {
        StreamFixture f(file);
        tjhost::RunResult r = f.Run();
        ASSERT_FALSE(r.aborted) << c.name << "\n" << f.recorder.TraceText();
        ExpectLinesArePixels(f, p, c.name);
        // One byte-range stream over the file per line (each with its decoding
        // stream on top); all of them are released again (checked below).
        if (c.rowsPerStrip == 1) {
            EXPECT_EQ(tjhost::Stats(f.io).derivedOpened, 12u) << c.name;
        }
    }
    EXPECT_EQ(tjhost::LiveDerivedStreams(), liveBefore) << c.name;
}

const FaxCase kFaxes[] = {
    {"modified huffman", COMPRESSION_CCITTRLE, 0, FILLORDER_MSB2LSB, 12},
    {"g3 1-d", COMPRESSION_CCITTFAX3, 0, FILLORDER_MSB2LSB, 5},
    {"g3 2-d fill order 2", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_LSB2MSB, 12},
    {"g3 1-d fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB, 12},
    {"g4", COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, 12},
    {"g4 one row per strip", COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, 1},
};

INSTANTIATE_TEST_SUITE_P(Stream, FaxStreamTest, ::testing::ValuesIn(kFaxes), tjtest::CaseName());

TEST(StripReader, DamagedFaxDataGivesZeroLinesAndGoesOn) {
    TiffBuilder b;
    b.Image(64, 4, 1, 1, 0, 4);
    b.Strips({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}});
    StreamFixture f(b.Build());
    tjhost::RunResult r = f.Run();
    EXPECT_FALSE(r.aborted) << f.recorder.TraceText();
    ASSERT_EQ(f.lines().size(), 4u);
    for (const auto& line : f.lines()) EXPECT_EQ(line, std::vector<uint8_t>(8, 0));
}

TEST(StripReader, MissingStripAbortsTheRead) {
    TiffBuilder b;
    b.Image(2, 4, 8, 1, 1);
    b.Long(278, {1});
    b.Strips({{1, 2}, {3, 4}}); // two of the four strips
    StreamFixture f(b.Build());
    tjhost::RunResult r = f.Run();
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.abortCode, SO_ERR_UNREADABLE);
    EXPECT_EQ(f.lines().size(), 2u);
}

} // namespace
