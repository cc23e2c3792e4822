// Save blocks the stream did not make: a host gives back a block with one
// field out of line. The block is refused before anything uses it, leaves
// nothing of itself behind, and the stream recovers with a section start
// from its own position.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/filter_proc.h"
#include "jpeg_peer.h"
#include "stream_fixture.h"

#ifndef TJ_CRASHERS_DIR
#define TJ_CRASHERS_DIR "tests/crashers"
#endif

namespace {

using tj::SaveBlock;

enum Kind : uint32_t {
    kJfif = 1,       // the regression file: JFIF, 2x2 sampling, a restart every MCU row
    kJpegStrips = 2, // compression-7 strips, each its own JPEG image with restarts
    kStrips = 4,     // uncompressed strips
    kAll = 7,
};

constexpr uint32_t kWidth = 64, kHeight = 96;

std::vector<uint8_t> JpegWithRestarts(uint32_t height, uint32_t seed) {
    tjjpeg::Encoding e;
    e.h = e.v = 2;
    e.restartRows = 1;
    return tjjpeg::Encode(tjjpeg::Photo(kWidth, height, 3, seed), e);
}

std::vector<uint8_t> FileOf(Kind kind) {
    if (kind == kJfif) {
        std::ifstream in(TJ_CRASHERS_DIR "/restored-block-negative-lines-sent.jpg",
                         std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    }
    tjtest::TiffBuilder b;
    if (kind == kJpegStrips) {
        b.Image(kWidth, kHeight, 8, 3, 6, 7).Short(530, {2, 2}).Long(278, {32});
        b.Strips({JpegWithRestarts(32, 1), JpegWithRestarts(32, 2), JpegWithRestarts(32, 3)});
    } else {
        b.Image(kWidth, kHeight, 8, 3, 2).Long(278, {40});
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / 191);
        const size_t strip = size_t(kWidth) * 3 * 40;
        b.Strips({{pixels.begin(), pixels.begin() + strip},
                  {pixels.begin() + strip, pixels.begin() + 2 * strip},
                  {pixels.begin() + 2 * strip, pixels.end()}});
    }
    return b.Build();
}

uint16_t TypeOf(Kind kind) {
    return kind == kJfif ? TJ_FILE_JFIF : TJ_FILE_TIFF;
}

struct Corruption {
    const char* name;
    uint32_t kinds; // the files on which the block must be refused
    std::function<void(SaveBlock&)> apply;
};

const std::vector<Corruption>& Corruptions() {
    static const std::vector<Corruption> list = {
        {"negative_lines_sent", kAll, [](SaveBlock& s) { s.outputLinesSent = -5; }},
        {"lines_ready_past_the_row", kAll, [](SaveBlock& s) { s.outputLinesReady = 30000; }},
        {"lines_sent_past_the_ready", kAll,
         [](SaveBlock& s) { s.outputLinesSent = int16_t(s.outputLinesReady + 1); }},
        {"lines_past_the_image", kAll, [](SaveBlock& s) { s.linesDone = 1000000; }},
        {"damaged_lines_past_the_lines", kAll,
         [](SaveBlock& s) { s.damagedLines = s.linesDone + 1; }},
        {"unknown_end_code", kAll, [](SaveBlock& s) { s.endCode = 9; }},
        {"unknown_decoder", kAll, [](SaveBlock& s) { s.decoderIndex = 7; }},
        {"decoder_below_none", kAll, [](SaveBlock& s) { s.decoderIndex = -2; }},
        {"context_set", kAll, [](SaveBlock& s) { s.contextSet = 1; }},
        {"exif_header_moved", kAll, [](SaveBlock& s) { s.exifBase += 2; }},
        {"directory_elsewhere", kAll, [](SaveBlock& s) { s.sectionDirOffset += 6; }},
        {"read_offset_past_the_buffer", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.readOffset = 1u << 20; }},
        {"buffer_left_past_the_buffer", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.bufferLeft = 0xFFFF; }},
        {"buffer_fill_past_the_buffer", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.bufferFill = 0xFFFF; }},
        {"bits_left_past_the_buffer", kJfif | kJpegStrips, [](SaveBlock& s) { s.bitsLeft = 200; }},
        {"mcu_rows_past_the_image", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.mcuRowsDone = 0x7FFFFFFF; }},
        {"mcu_rows_negative", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.mcuRowsDone = 0xFFFFFFF0u; }},
        {"restarts_past_the_interval", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.restartsToGo = 60000; }},
        {"restart_number_past_7", kJfif | kJpegStrips,
         [](SaveBlock& s) { s.nextRestartNumber = 8; }},
        {"strip_past_the_page", kJpegStrips, [](SaveBlock& s) { s.stripIndex = 1000; }},
    };
    return list;
}

struct RefusalCase {
    Kind kind;
    size_t corruption;
    bool seek; // false: the block is given back and read from without a seek
};

std::string NameOf(const ::testing::TestParamInfo<RefusalCase>& info) {
    const char* kind = info.param.kind == kJfif         ? "jfif"
                       : info.param.kind == kJpegStrips ? "jpeg_strips"
                                                        : "strips";
    return std::string(kind) + "_" + Corruptions()[info.param.corruption].name +
           (info.param.seek ? "" : "_read_without_seek");
}

std::vector<RefusalCase> Cases() {
    std::vector<RefusalCase> cases;
    for (Kind kind : {kJfif, kJpegStrips, kStrips})
        for (size_t i = 0; i < Corruptions().size(); ++i)
            if (Corruptions()[i].kinds & kind) {
                cases.push_back({kind, i, true});
                if (i == 0) cases.push_back({kind, i, false});
            }
    return cases;
}

// Every line of the file read straight through.
std::vector<std::vector<uint8_t>> StraightLines(const std::vector<uint8_t>& file, uint16_t type) {
    tjtest::StreamFixture f(file);
    EXPECT_EQ(f.Open(type), 0);
    f.stream->Section();
    f.ReadSection();
    EXPECT_TRUE(f.recorder.aborts.empty());
    return f.lines();
}

class StreamRestoreRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StreamRestoreRefusal, RefusedBlockLeavesTheStreamItsOwnPosition) {
    const RefusalCase& c = GetParam();
    const std::vector<uint8_t> file = FileOf(c.kind);
    ASSERT_FALSE(file.empty());
    const std::vector<std::vector<uint8_t>> straight = StraightLines(file, TypeOf(c.kind));
    ASSERT_EQ(straight.size(), kHeight);

    tjtest::StreamFixture f(file);
    ASSERT_EQ(f.Open(TypeOf(c.kind)), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    // 41 lines, then a position in the middle of an iMCU row (lines 32 to 47).
    f.recorder.BreakEvery(41);
    f.stream->Read();
    f.recorder.BreakEvery(0);
    ASSERT_EQ(f.lines().size(), 41u);
    const std::vector<uint8_t> own = f.stream->GetData();
    std::vector<uint8_t> bad = own;
    SaveBlock block;
    std::memcpy(&block, bad.data(), sizeof block);
    Corruptions()[c.corruption].apply(block);
    std::memcpy(bad.data(), &block, sizeof block);
    ASSERT_NE(bad, own);

    f.stream->SetData(bad);
    const int16_t status = c.seek ? f.stream->Seek() : f.stream->Read();
    EXPECT_NE(status, 0);
    ASSERT_EQ(f.recorder.aborts.size(), 1u);
    EXPECT_EQ(f.recorder.aborts[0], SO_ERR_UNREADABLE);
    EXPECT_EQ(f.lines().size(), 41u) << "lines delivered from a refused block";
    // Nothing of the refused block is left.
    EXPECT_EQ(f.stream->GetData(), own);
    // Reads fail until a section start, which goes on from the stream's own
    // position: a JFIF file's next line, a TIFF page's first.
    EXPECT_EQ(f.stream->Read(), TJ_STATUS_UNREADABLE);
    f.recorder.aborts.clear();
    ASSERT_EQ(f.stream->Section(), 0);
    f.ReadSection();
    EXPECT_TRUE(f.recorder.aborts.empty());
    const size_t first = c.kind == kJfif ? 41 : 0;
    ASSERT_EQ(f.lines().size(), 41 + kHeight - first);
    for (size_t y = first; y < kHeight; ++y)
        ASSERT_EQ(f.lines()[41 + y - first], straight[y]) << "line " << y;
    EXPECT_EQ(f.recorder.lastEndCode, SO_BOUNDARY_END);
}

INSTANTIATE_TEST_SUITE_P(Blocks, StreamRestoreRefusal, ::testing::ValuesIn(Cases()), NameOf);

// The block the stream gave is taken back, and a good block after a refused
// one restores as ever.
TEST(StreamRestoreRefusal, GoodBlockAfterARefusedOneRestores) {
    const std::vector<uint8_t> file = FileOf(kJfif);
    const std::vector<std::vector<uint8_t>> straight = StraightLines(file, TJ_FILE_JFIF);
    tjtest::StreamFixture f(file);
    ASSERT_EQ(f.Open(TJ_FILE_JFIF), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    f.recorder.BreakEvery(41);
    f.stream->Read();
    const tjhost::SavedPosition at41 = f.stream->Save();
    f.stream->Read(); // lines 41 to 81
    SaveBlock block;
    std::memcpy(&block, at41.block.data(), sizeof block);
    block.outputLinesSent = -1;
    std::vector<uint8_t> bad(at41.block);
    std::memcpy(bad.data(), &block, sizeof block);
    f.stream->SetData(bad);
    EXPECT_NE(f.stream->Seek(), 0);
    EXPECT_EQ(f.recorder.aborts.size(), 1u);
    f.recorder.aborts.clear();
    EXPECT_EQ(f.stream->Restore(at41), 0);
    f.recorder.BreakEvery(0);
    f.ReadSection();
    ASSERT_EQ(f.lines().size(), 82 + kHeight - 41);
    for (size_t y = 41; y < kHeight; ++y)
        ASSERT_EQ(f.lines()[82 + y - 41], straight[y]) << "line " << y;
}

} // namespace
