// Stream state: calls that do not fit the state, recovery from failed seeks,
// a second open, and what the module does with missing or hostile data:
// short decoding streams and strip reads, empty strips, counts beyond 16
// bits, and images whose declared size their file cannot back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/filter_proc.h"
#include "tiff/directory.h"
#include "host_fixtures.h"
#include "io_internal.h"
#include "stream_fixture.h"

using tjtest::StreamFixture;
using tjtest::TiffBuilder;

namespace {

tj::FilterProc* Proc(StreamFixture& f) {
    return static_cast<tj::FilterProc*>(f.stream->proc());
}

void SetReadsFail(HostIO* io, bool fail) {
    tjhost::detail::ObjectOf(io)->faults.failReadsAfter = fail ? 0 : -1;
}

std::vector<uint8_t> Row(uint32_t width, uint8_t seed) {
    std::vector<uint8_t> r(width);
    for (uint32_t i = 0; i < width; ++i) r[i] = static_cast<uint8_t>(seed + 7 * i + 1);
    return r;
}

// Two grey pages, 6 x 4 and 10 x 3, one row per strip.
std::vector<uint8_t> TwoPages() {
    TiffBuilder b;
    b.Image(6, 4, 8, 1, 1).Long(278, {1});
    b.Strips({Row(6, 0), Row(6, 10), Row(6, 20), Row(6, 30)});
    b.Page();
    b.Image(10, 3, 8, 1, 1).Long(278, {1});
    b.Strips({Row(10, 40), Row(10, 50), Row(10, 60)});
    return b.Build();
}

// ---- calls that do not fit the state ----

TEST(StreamState, CallsOutOfOrderAnswerWithAStatusAndDoNothing) {
    StreamFixture f(TwoPages());
    // Nothing is open yet.
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_EQ(f.stream->Seek(), TJ_STATUS_OUT_OF_ORDER);
    ASSERT_EQ(f.Open(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER); // no image loaded
    EXPECT_TRUE(f.recorder.trace().empty()) << f.recorder.TraceText();

    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
    f.recorder.ClearTrace();
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER); // the image has ended
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    f.recorder.ClearTrace();
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER); // the document has ended
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_TRUE(f.recorder.trace().empty()) << f.recorder.TraceText();
    EXPECT_EQ(f.lines().size(), 7u);

    f.stream->Close();
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
}

TEST(StreamState, AFailedOpenLeavesNothingToRead) {
    StreamFixture f(std::vector<uint8_t>{'X', 'Y', 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.Open(), 9);
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
    EXPECT_TRUE(f.recorder.trace().empty()) << f.recorder.TraceText();
}

TEST(StreamState, AReadAfterAFailedSectionStartReportsTheFailure) {
    TiffBuilder b;
    b.Image(100000, 2, 8, 1, 1, 5).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 4});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    f.stream->Section(); // a row longer than the whole file's LZW data could make
    ASSERT_EQ(f.recorder.aborts, std::vector<int32_t>{SO_ERR_UNREADABLE});
    f.recorder.ClearTrace();
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);
    EXPECT_TRUE(f.recorder.trace().empty()) << f.recorder.TraceText();
}

// ---- seeks that fail, and their retry ----

// Saves after line 2 of page 1, starts page 2, fails the seek back while the
// host's reads fail, then seeks again once they work: the stream must go on
// with line 3 of page 1 and every line after it.
void ExpectSeekRecovers(const std::vector<uint8_t>& file) {
    StreamFixture whole(file);
    const tjhost::RunResult run = whole.Run();
    ASSERT_FALSE(run.aborted);
    ASSERT_GE(run.sections, 2u);

    StreamFixture f(file);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    const ImageInfo page1 = f.recorder.lastImage();
    f.recorder.BreakEvery(2);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.lines().size(), 2u);
    const tjhost::SavedPosition saved = f.stream->Save();
    f.recorder.BreakEvery(0);
    f.ReadSection();
    ASSERT_EQ(f.stream->Section(), 0);

    SetReadsFail(f.io, true);
    f.recorder.aborts.clear();
    EXPECT_EQ(f.stream->Restore(saved), 9);
    EXPECT_EQ(f.recorder.aborts, std::vector<int32_t>{SO_ERR_UNREADABLE});
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);

    SetReadsFail(f.io, false);
    f.recorder.aborts.clear();
    ASSERT_EQ(f.stream->Restore(saved), 0);
    const size_t before = f.lines().size();
    f.ReadSection();
    EXPECT_TRUE(f.recorder.aborts.empty());
    ASSERT_EQ(f.lines().size() - before, page1.height - 2);
    for (uint32_t y = 2; y < page1.height; ++y)
        ASSERT_EQ(f.lines()[before + y - 2], whole.lines()[y]) << "line " << y;
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
}

TEST(StreamSeek, AFailedSeekCanBeRetried) {
    ExpectSeekRecovers(TwoPages());
}

TEST(StreamSeek, AFailedSeekCanBeRetriedOnACorpusFile) {
    std::ifstream in(std::string(TJ_CORPUS_DIR) + "/libtiff-net/multipage.tif", std::ios::binary);
    if (!in) GTEST_SKIP() << "corpus not present";
    ExpectSeekRecovers({std::istreambuf_iterator<char>(in), {}});
}

TEST(StreamSeek, APositionAfterAnImageEndWaitsForTheNextSection) {
    StreamFixture f(TwoPages());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    const tjhost::SavedPosition ended = f.stream->Save();
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(1);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_EQ(f.stream->Restore(ended), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastImage().width, 10u);
    f.recorder.BreakEvery(0);
    const size_t before = f.lines().size();
    f.ReadSection();
    EXPECT_EQ(f.lines().size() - before, 3u);
    EXPECT_EQ(f.lines().back(), Row(10, 60));
}

// ---- failed images ----

// Three grey pages of 6, 8 and 10 x 3 pixels, one row per strip; page 2 is
// PackBits-coded (a literal run a row, so that its rows are read from the
// file when the view is refused) with `compression` in its directory.
std::vector<uint8_t> ThreePages(uint16_t compression, TiffBuilder* b) {
    b->Image(6, 3, 8, 1, 1).Long(278, {1});
    b->Strips({Row(6, 0), Row(6, 10), Row(6, 20)});
    b->Page();
    b->Image(8, 3, 8, 1, 1, compression).Long(278, {1});
    std::vector<std::vector<uint8_t>> rows;
    for (uint8_t y = 0; y < 3; ++y) {
        std::vector<uint8_t> run = Row(8, uint8_t(30 + 10 * y));
        run.insert(run.begin(), 7);
        rows.push_back(run);
    }
    b->Strips(rows);
    b->Page();
    b->Image(10, 3, 8, 1, 1).Long(278, {1});
    b->Strips({Row(10, 60), Row(10, 70), Row(10, 80)});
    return b->Build();
}

// Whatever makes an image fail (its section start, its first read, a read
// partway), the stream stays failed until the next section start, which goes
// on with the directory after it.
TEST(StreamFailedImage, TheNextSectionStartGoesOnAfterIt) {
    enum How { kRefusedAtItsStart, kLinesNotRead, kHostReadsFail };
    struct Case {
        const char* name;
        How how;
        uint16_t compression;
        int32_t abort;
        size_t linesBefore; // of page 2, before it failed
    };
    const Case cases[] = {
        {"LZW refused by option", kRefusedAtItsStart, 5, SO_ERR_LZW_REFUSED, 0},
        {"a compression that is not read", kLinesNotRead, 34712, SO_ERR_UNREADABLE, 0},
        {"the host's reads fail after a line", kHostReadsFail, 32773, SO_ERR_UNREADABLE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        const std::vector<uint8_t> file = ThreePages(c.compression, &b);
        tjhost::IoFaults faults;
        faults.noView = true;
        StreamFixture f(file, faults);
        if (c.how == kRefusedAtItsStart) tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
        ASSERT_EQ(f.Open(), 0);
        ASSERT_EQ(f.stream->Section(), 0);
        f.ReadSection();
        ASSERT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_NEXT_SECTION);
        const size_t before = f.lines().size();
        const int16_t started = f.stream->Section();
        if (c.how == kRefusedAtItsStart) {
            EXPECT_EQ(started, SO_ERR_LZW_REFUSED);
        } else {
            ASSERT_EQ(started, 0);
            EXPECT_EQ(f.recorder.lastImage().width, 8u);
            if (c.how == kHostReadsFail) {
                f.recorder.BreakEvery(1);
                ASSERT_EQ(f.stream->Read(), 0);
                SetReadsFail(f.io, true);
            }
            const int16_t failed = f.stream->Read();
            EXPECT_TRUE(failed != 0 && failed != TJ_STATUS_DAMAGED) << failed;
            SetReadsFail(f.io, false);
            f.recorder.BreakEvery(0);
        }
        tjhost::ClearGlobalOption(TJ_OPT_REFUSE_LZW);
        EXPECT_EQ(f.recorder.aborts, std::vector<int32_t>{c.abort});
        EXPECT_EQ(f.lines().size() - before, c.linesBefore);
        // The position still names the failed directory, and reads fail.
        EXPECT_EQ(Proc(f)->save.sectionDirOffset, b.ifdOffsets()[1]);
        EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);

        f.recorder.aborts.clear();
        ASSERT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.recorder.lastImage().width, 10u);
        const size_t page3 = f.lines().size();
        f.ReadSection();
        EXPECT_TRUE(f.recorder.aborts.empty());
        ASSERT_EQ(f.lines().size() - page3, 3u);
        EXPECT_EQ(f.lines()[page3 + 2], Row(10, 80));
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    }
}

// After the last image failed, the next section start ends the document; a
// position given back after a failure is followed instead.
TEST(StreamFailedImage, TheLastOneEndsTheDocumentAndARestoreIsFollowed) {
    TiffBuilder b;
    b.Image(6, 2, 8, 1, 1).Strips({Row(12, 0)});
    b.Page();
    b.Image(8, 2, 8, 1, 1, 34712).Strips({Row(16, 1)});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    const tjhost::SavedPosition afterPage1 = f.stream->Save();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "read on" : "restored");
        f.recorder.aborts.clear();
        ASSERT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.recorder.lastImage().width, 8u);
        EXPECT_GT(f.stream->Read(), 0);
        EXPECT_EQ(f.recorder.aborts, std::vector<int32_t>{SO_ERR_UNREADABLE});
        if (pass == 0) {
            ASSERT_EQ(f.stream->Restore(afterPage1), 0);
        }
    }
    f.recorder.ClearTrace();
    f.recorder.lastEndCode = 0;
    EXPECT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    EXPECT_EQ(std::count_if(f.recorder.trace().begin(), f.recorder.trace().end(),
                            [](const std::string& t) { return t.rfind("DescribeImage", 0) == 0; }),
              0);
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OUT_OF_ORDER);
}

// ---- a second open ----

TEST(StreamOpen, OpeningAgainReleasesWhatTheStreamHeld) {
    // CCITT lines keep two host streams open per strip.
    std::vector<uint8_t> fax;
    {
        std::ifstream in(std::string(TJ_CORPUS_DIR) + "/libtiff-net/multipage.tif",
                         std::ios::binary);
        if (!in) GTEST_SKIP() << "corpus not present";
        fax.assign(std::istreambuf_iterator<char>(in), {});
    }
    const int64_t live = tjhost::LiveDerivedStreams();
    StreamFixture f(fax);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(1);
    ASSERT_EQ(f.stream->Read(), 0);
    ASSERT_GT(tjhost::LiveDerivedStreams(), live);
    ASSERT_EQ(f.Open(), 0); // no close in between
    EXPECT_EQ(tjhost::LiveDerivedStreams(), live);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(0);
    f.ReadSection();
    EXPECT_TRUE(f.recorder.aborts.empty());
}

// ---- missing data ----

TEST(StreamMissingData, ShortDeflateDataGiveZeroRowsAndTheDamageStatus) {
    const std::vector<uint8_t> row = Row(16, 3);
    TiffBuilder b;
    b.Image(16, 4, 8, 1, 1, 8).Strips({hostfix::Zlib(row)}); // four rows declared, one held
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    ASSERT_EQ(f.lines().size(), 4u);
    EXPECT_EQ(f.lines()[0], row);
    for (int y = 1; y < 4; ++y) EXPECT_EQ(f.lines()[y], std::vector<uint8_t>(16, 0)) << y;
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

// A file whose strip 1 claims `claimed` bytes at the file's last 3 bytes
// (the next-directory field's zeros); strip 0 comes right after the header.
std::vector<uint8_t> LastStripAtFileEnd(uint16_t compression, const std::vector<uint8_t>& strip0,
                                        uint32_t claimed) {
    auto build = [&](uint32_t lastAt) {
        TiffBuilder b;
        b.Prefix(strip0);
        b.Image(8, 2, 8, 1, 1, compression).Long(278, {1}).Long(273, {8, lastAt});
        b.Long(279, {static_cast<uint32_t>(strip0.size()), claimed});
        return b.Build();
    };
    const size_t size = build(0).size();
    return build(static_cast<uint32_t>(size - 3));
}

TEST(StreamMissingData, AShortStripReadDecodesOnlyTheBytesThatArrived) {
    // The coded buffer still holds strip 0's bytes after the 3 that arrive.
    const std::vector<uint8_t> strip0 = {7, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    StreamFixture f(LastStripAtFileEnd(32773, strip0, 9));
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    ASSERT_EQ(f.lines().size(), 2u);
    EXPECT_EQ(f.lines()[0], std::vector<uint8_t>(strip0.begin() + 1, strip0.end()));
    EXPECT_EQ(f.lines()[1], std::vector<uint8_t>(8, 0));
}

TEST(StreamMissingData, UncompressedRowsPastTheFileEndAreZero) {
    // Row 1 has 3 bytes (zeros) in the file; the rest is past its end and
    // must be zero, not row 0's bytes.
    const std::vector<uint8_t> row0 = Row(8, 5);
    StreamFixture f(LastStripAtFileEnd(1, row0, 8));
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    ASSERT_EQ(f.lines().size(), 2u);
    EXPECT_EQ(f.lines()[0], row0);
    EXPECT_EQ(f.lines()[1], std::vector<uint8_t>(8, 0));
}

TEST(StreamMissingData, AnEmptyStripAtOffsetZeroHoldsNoRows) {
    const std::vector<uint8_t> row = Row(8, 9);
    const std::vector<uint8_t> coded = hostfix::Zlib(row);
    TiffBuilder b;
    b.Prefix(coded);
    b.Image(8, 2, 8, 1, 1, 8)
        .Long(278, {1})
        .Long(273, {0, 8})
        .Long(279, {0, static_cast<uint32_t>(coded.size())});
    StreamFixture f(b.Build());
    const int64_t live = tjhost::LiveDerivedStreams();
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    const uint64_t opened = tjhost::Stats(f.io).derivedOpened;
    f.ReadSection();
    EXPECT_TRUE(f.recorder.aborts.empty());
    ASSERT_EQ(f.lines().size(), 2u);
    EXPECT_EQ(f.lines()[0], std::vector<uint8_t>(8, 0));
    EXPECT_EQ(f.lines()[1], row);
    EXPECT_EQ(tjhost::Stats(f.io).derivedOpened - opened, 1u); // only strip 1's byte range
    EXPECT_EQ(tjhost::LiveDerivedStreams(), live);
}

// An image within the pixel limit delivers every line however early its file
// ends; one past it is refused at its section start, with its properties and
// the limit's status. 400 x 300 RGB, uncompressed in strips of 8 rows, cut
// to 30 %.
TEST(StreamMissingData, ImagesWithinThePixelLimitDeliverEveryLine) {
    constexpr uint32_t kWidth = 400, kHeight = 300, kRow = 3 * kWidth;
    std::vector<uint8_t> file = tjtest::DirectoryFirstImage(
        kWidth, kHeight, 3, 8, [&](uint32_t y) { return Row(kRow, uint8_t(y)); });
    const size_t dataAt = file.size() - size_t(kHeight) * kRow;
    file.resize(file.size() * 3 / 10);
    struct Case {
        const char* name;
        uint32_t global, document; // TJ_OPT_MAX_IMAGE_PIXELS, 0 for none
        bool within;
    };
    const Case cases[] = {
        {"the default limit", 0, 0, true},
        {"a document limit below the image", 0, kWidth * kHeight - 1, false},
        {"a global limit below the image", kWidth * kHeight - 1, 0, false},
        {"the document's limit first", kWidth * kHeight - 1, kWidth * kHeight, true},
        {"any size", 0xFFFFFFFFu, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.global != 0) tjhost::SetGlobalOption(TJ_OPT_MAX_IMAGE_PIXELS, c.global);
        StreamFixture f(file);
        if (c.document != 0) f.options.Set(TJ_OPT_MAX_IMAGE_PIXELS, c.document);
        ASSERT_EQ(f.Open(), 0);
        tjhost::ClearGlobalOption(TJ_OPT_MAX_IMAGE_PIXELS);
        if (!c.within) {
            EXPECT_EQ(f.stream->Section(), TJ_STATUS_OVER_PIXEL_LIMIT);
            ASSERT_EQ(f.recorder.aborts.size(), 1u);
            EXPECT_EQ(f.recorder.aborts[0], SO_ERR_UNREADABLE);
            EXPECT_FALSE(f.recorder.haveImage());
            EXPECT_FALSE(f.recorder.properties().empty()); // ImageWidth and the rest
            EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);
            EXPECT_TRUE(f.lines().empty());
            // The next section start goes on after it: here the document ends.
            EXPECT_EQ(f.stream->Section(), 0);
            EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
            continue;
        }
        ASSERT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
        EXPECT_TRUE(f.recorder.aborts.empty());
        // The rows the file holds, then zeros.
        const size_t held = (file.size() - dataAt) / kRow;
        ASSERT_EQ(f.lines().size(), kHeight);
        for (size_t y = 0; y < held; ++y) ASSERT_EQ(f.lines()[y], Row(kRow, uint8_t(y))) << y;
        for (size_t y = held + 1; y < f.lines().size(); ++y)
            ASSERT_EQ(f.lines()[y], std::vector<uint8_t>(kRow, 0)) << y;
    }
}

// Every short strip and every decoding error is damage: the lines before it
// are delivered as they are, the missing bytes as zeros, the strips after it
// are read, and the read that ends the image reports it, also when the
// damaged lines are not its last.
TEST(StreamMissingData, ShortAndUndecodableStripsAreDamageWhereverTheyLie) {
    constexpr uint32_t kWidth = 8;
    const std::vector<uint8_t> r0 = Row(kWidth, 0), r1 = Row(kWidth, 1), r2 = Row(kWidth, 2),
                               r3 = Row(kWidth, 3), r4 = Row(kWidth, 4), r5 = Row(kWidth, 5);
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint8_t> zeros(kWidth, 0);
    std::vector<uint8_t> half = r3;
    std::fill(half.begin() + kWidth / 2, half.end(), 0);
    // LZW codes, 9 bits each: Clear, the literals, end; a code above the
    // next free entry stops the strip after the bytes before it.
    auto lzwRows = [&](const std::vector<uint8_t>& bytes, size_t badAfter) {
        std::vector<uint16_t> codes{256};
        for (size_t i = 0; i < bytes.size() && i < badAfter; ++i) codes.push_back(bytes[i]);
        codes.push_back(badAfter < bytes.size() ? 500 : 257);
        return hostfix::LzwCodes(codes);
    };
    // Strip 1 holds row 2 and half of row 3, in each coding.
    const std::vector<uint8_t> strip0 = join(r0, r1), strip2 = join(r4, r5);
    const std::vector<uint8_t> strip1 =
        join(r2, std::vector<uint8_t>(r3.begin(), r3.begin() + kWidth / 2));
    struct Case {
        const char* name;
        uint16_t compression;
        std::vector<std::vector<uint8_t>> strips; // two rows each
    };
    const Case cases[] = {
        {"uncompressed strip of half its bytes", 1, {strip0, strip1, strip2}},
        {"Deflate strip that stops decoding",
         8,
         {hostfix::Zlib(strip0), hostfix::ZlibThenUndecodable(strip1), hostfix::Zlib(strip2)}},
        {"LZW strip with a code past the table",
         5,
         {lzwRows(strip0, 99), lzwRows(join(r2, r3), kWidth + kWidth / 2), lzwRows(strip2, 99)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        b.Image(kWidth, 6, 8, 1, 1, c.compression).Long(278, {2}).Strips(c.strips);
        StreamFixture f(b.Build());
        ASSERT_EQ(f.Open(), 0);
        ASSERT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
        EXPECT_TRUE(f.recorder.aborts.empty());
        EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
        const std::vector<std::vector<uint8_t>> want = {r0, r1, r2, half, r4, r5};
        EXPECT_EQ(f.lines(), want);
    }
}

// A byte count that runs past the end of the file is damage, also when the
// rows the image needs lie within the file.
TEST(StreamMissingData, ByteCountsPastTheFileAreDamage) {
    const std::vector<uint8_t> row = Row(8, 5);
    TiffBuilder b;
    b.Image(8, 1, 8, 1, 1).Strips({row}, false).Long(279, {100000});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    EXPECT_TRUE(f.recorder.aborts.empty());
    ASSERT_EQ(f.lines().size(), 1u);
    EXPECT_EQ(f.lines()[0], row);
}

// ---- counts beyond 16 bits ----

TEST(StreamCounts, EveryOneOfMoreThan65535StripsIsRead) {
    constexpr uint32_t kRows = 65537;
    TiffBuilder b;
    b.Image(2, kRows, 8, 1, 1).Long(278, {1});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < kRows; ++y)
        strips.push_back({static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8)});
    b.Strips(strips);
    StreamFixture f(b.Build());
    f.recorder.QuietLines(true);
    const tjhost::RunResult run = f.Run();
    EXPECT_FALSE(run.aborted);
    ASSERT_EQ(f.lines().size(), kRows);
    for (uint32_t y = 0; y < kRows; ++y)
        ASSERT_EQ(f.lines()[y],
                  (std::vector<uint8_t>{static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8)}))
            << y;
}

// ---- images the module refuses ----

struct RefusedCase {
    const char* name;
    uint32_t width, height;
    uint16_t bps, spp, photometric, compression;
    int16_t status; // of the directory
};

class StreamRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StreamRefused, DirectoryFailsAndTheImageIsNotDelivered) {
    const RefusedCase& c = GetParam();
    TiffBuilder b;
    b.Long(256, {c.width}).Long(257, {c.height}).Short(258, {c.bps}).Short(259, {c.compression});
    b.Short(262, {c.photometric}).Short(277, {c.spp}).Strips({Row(40, 1)});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    tj::FilterProc* proc = Proc(f);
    EXPECT_EQ(tj::ToInt(tj::ReadDirectory(proc, proc->firstDirOffset, proc->byteOrder, 42,
                                          &proc->directory)),
              c.status);
    tj::ReleaseDirectory(&proc->directory);
    const tjhost::RunResult run = f.Run();
    EXPECT_TRUE(run.aborted);
    EXPECT_EQ(run.abortCode, SO_ERR_UNREADABLE);
    EXPECT_TRUE(f.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, StreamRefused,
    ::testing::Values(
        RefusedCase{"NoSamples", 8, 2, 8, 0, 1, 1, tj::ToInt(tj::Status::kNoSamples)},
        RefusedCase{"CcittWithEightBitSamples", 8, 2, 8, 1, 0, 4,
                    tj::ToInt(tj::Status::kCcittDepth)},
        RefusedCase{"CcittWithThreeSamples", 8, 2, 1, 3, 2, 3, tj::ToInt(tj::Status::kCcittDepth)},
        RefusedCase{"CcittWiderThan16Bits", 65544, 2, 1, 1, 0, 4,
                    tj::ToInt(tj::Status::kCcittGeometry)},
        RefusedCase{"CcittLongerThan16Bits", 16, 70000, 1, 1, 0, 4,
                    tj::ToInt(tj::Status::kCcittGeometry)},
        // 1,048,576 pixels a row of uncompressed data in a file of a few hundred bytes.
        RefusedCase{"UncompressedRowLargerThanTheFile", 1u << 20, 0x7FFFFFFF, 8, 1, 1, 1,
                    tj::ToInt(tj::Status::kRowBeyondData)},
        RefusedCase{"CmykRowLargerThanTheFile", 200000, 0x7FFFFFFF, 8, 4, 5, 1,
                    tj::ToInt(tj::Status::kRowBeyondData)},
        RefusedCase{"PackBitsRowLargerThanItsFileCanGive", 1u << 20, 4, 8, 1, 1, 32773,
                    tj::ToInt(tj::Status::kRowBeyondData)}),
    tjtest::CaseName{});

// ---- bounded work on data that ran out ----

// 2^31 - 1 lines of 4 bytes declared, 8 bytes present: past the default
// pixel limit the image is refused; let through, it ends where the document's
// delivery allowance does (here the file's size plus 1 KiB), and so does
// every later image.
TEST(StreamBound, AnImageWhoseDataRanOutEndsWhereTheDocumentsAllowanceDoes) {
    TiffBuilder b;
    b.Image(4, 0x7FFFFFFF, 8, 1, 1).Strips({{1, 2, 3, 4, 5, 6, 7, 8}});
    b.Page();
    b.Image(4, 2, 8, 1, 1).Strips({{1, 2, 3, 4, 5, 6, 7, 8}});
    const std::vector<uint8_t> file = b.Build();
    {
        StreamFixture f(file);
        ASSERT_EQ(f.Open(), 0);
        EXPECT_EQ(f.stream->Section(), TJ_STATUS_OVER_PIXEL_LIMIT);
        EXPECT_TRUE(f.lines().empty());
        // The next page is read.
        ASSERT_EQ(f.stream->Section(), 0);
        EXPECT_EQ(f.stream->Read(), 0);
        EXPECT_EQ(f.lines().size(), 2u);
    }
    StreamFixture f(file);
    f.options.Set(TJ_OPT_MAX_IMAGE_PIXELS, 0xFFFFFFFFu);
    f.options.Set(TJ_OPT_MAX_DELIVERY_RATIO, 1);
    f.options.Set(TJ_OPT_MIN_DELIVERY_KB, 1);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(100);
    int16_t status = TJ_STATUS_DAMAGED; // reads of 100 lines, the first 2 the file's
    for (int read = 0; read < 10 && status == TJ_STATUS_DAMAGED; ++read) status = f.stream->Read();
    EXPECT_EQ(status, TJ_STATUS_OVER_DELIVERY_LIMIT);
    ASSERT_EQ(f.recorder.aborts.size(), 1u);
    EXPECT_EQ(f.lines().size(), (file.size() + 1024) / 4);
    EXPECT_EQ(f.lines()[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.lines()[1], (std::vector<uint8_t>{5, 6, 7, 8}));
    for (size_t y = 2; y < f.lines().size(); ++y)
        ASSERT_EQ(f.lines()[y], std::vector<uint8_t>(4, 0));
    EXPECT_EQ(f.stream->Section(), TJ_STATUS_OVER_DELIVERY_LIMIT);
    EXPECT_EQ(f.recorder.aborts.size(), 2u);
}

TEST(StreamBound, AHugeLzwStripGetsOnlyTheBufferItsDataCanFill) {
    // One LZW strip of 4096 x 1,048,576 bytes declared; its codes (Clear,
    // 'A', 'B', end) give two bytes.
    const std::vector<uint8_t> coded = {0x80, 0x10, 0x48, 0x50, 0x10};
    TiffBuilder b;
    b.Image(4096, 1u << 20, 8, 1, 1, 5).Strips({coded});
    StreamFixture f(b.Build());
    f.options.Set(TJ_OPT_MAX_IMAGE_PIXELS, 0xFFFFFFFFu);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_LT(Proc(f)->decode.strip.capacity, 4096u);
    f.recorder.QuietLines(true);
    f.recorder.BreakEvery(8);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    ASSERT_EQ(f.lines().size(), 8u);
    EXPECT_EQ(f.lines()[0][0], 'A');
    EXPECT_EQ(f.lines()[0][1], 'B');
    EXPECT_EQ(f.lines()[0][2], 0);
}

} // namespace
