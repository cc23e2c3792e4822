// Stream state: calls that do not fit the state, recovery from failed seeks,
// a second open, and what the module does with missing or hostile data:
// short decoding streams and strip reads, empty strips, counts beyond 16
// bits, and images whose declared size their file cannot back.
#include <gtest/gtest.h>
#include <zlib.h>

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
    b.Image(6, 2, 8, 1, 1, 5).Long(278, {1}).Long(273, {8, 12}).Long(279, {4, 900000});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    f.stream->Section(); // the largest strip is longer than the file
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

TEST(StreamBound, AnImageWhoseDataRanOutEndsAfterWhatItsFileCouldHold) {
    // 2^31 - 1 lines of 4 bytes declared, 8 bytes present.
    TiffBuilder b;
    b.Image(4, 0x7FFFFFFF, 8, 1, 1).Strips({{1, 2, 3, 4, 5, 6, 7, 8}});
    const std::vector<uint8_t> file = b.Build();
    StreamFixture f(file);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
    ASSERT_GE(f.lines().size(), 2u);
    EXPECT_LE(f.lines().size() * 4, file.size() + 8);
    EXPECT_EQ(f.lines()[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.lines()[1], (std::vector<uint8_t>{5, 6, 7, 8}));
    for (size_t y = 2; y < f.lines().size(); ++y)
        ASSERT_EQ(f.lines()[y], std::vector<uint8_t>(4, 0));
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_OUT_OF_ORDER);
}

TEST(StreamBound, AHugeLzwStripGetsOnlyTheBufferItsDataCanFill) {
    // One LZW strip of 4096 x 1,048,576 bytes declared; its codes (Clear,
    // 'A', 'B', end) give two bytes.
    const std::vector<uint8_t> coded = {0x80, 0x10, 0x48, 0x50, 0x10};
    TiffBuilder b;
    b.Image(4096, 1u << 20, 8, 1, 1, 5).Strips({coded});
    StreamFixture f(b.Build());
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    EXPECT_LT(Proc(f)->decode.strip.capacity, 4096u);
    f.recorder.QuietLines(true);
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_DAMAGED);
    ASSERT_GE(f.lines().size(), 1u);
    EXPECT_LE(f.lines().size(), 8u);
    EXPECT_EQ(f.lines()[0][0], 'A');
    EXPECT_EQ(f.lines()[0][1], 'B');
    EXPECT_EQ(f.lines()[0][2], 0);
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

} // namespace
