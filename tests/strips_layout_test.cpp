// Lines put together from separate planes and from rows of tiles when the
// data of one plane or tile are short or missing: those bytes are zero, the
// rest of the line is intact, and the run reports filled-in data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "host_fixtures.h"
#include "stream_fixture.h"
#include "tiff_builder.h"

namespace {

using hostfix::Zlib;

constexpr uint32_t kWidth = 24, kHeight = 6, kSamples = 3;

// Sample s of pixel (x, y) of the RGB test image; never 0, so that zero
// filling shows.
uint8_t Sample(uint32_t x, uint32_t y, uint32_t s) {
    return uint8_t(1 + (x * 7 + y * 31 + s * 85) % 250);
}

// One plane's rows first..last-1, one byte per pixel.
std::vector<uint8_t> PlaneRows(uint32_t s, uint32_t first, uint32_t last) {
    std::vector<uint8_t> v;
    for (uint32_t y = first; y < last; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) v.push_back(Sample(x, y, s));
    return v;
}

// The tile of tileWidth x tileLength at tile column c, tile row r: the image's
// pixels, zero beyond its edges.
std::vector<uint8_t> Tile(uint32_t tileWidth, uint32_t tileLength, uint32_t c, uint32_t r) {
    std::vector<uint8_t> v;
    for (uint32_t y = r * tileLength; y < (r + 1) * tileLength; ++y)
        for (uint32_t x = c * tileWidth; x < (c + 1) * tileWidth; ++x)
            for (uint32_t s = 0; s < kSamples; ++s)
                v.push_back(x < kWidth && y < kHeight ? Sample(x, y, s) : 0);
    return v;
}

// PackBits: every row one literal run (rows of at most 128 bytes).
std::vector<uint8_t> PackBitsRows(const std::vector<uint8_t>& data, size_t rowBytes) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < data.size(); at += rowBytes) {
        out.push_back(uint8_t(rowBytes - 1));
        out.insert(out.end(), data.begin() + ptrdiff_t(at),
                   data.begin() + ptrdiff_t(at + rowBytes));
    }
    return out;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t keep) {
    v.resize(std::min(keep, v.size()));
    return v;
}

struct LayoutCase {
    std::string name;
    std::function<std::vector<uint8_t>()> make;
    bool damaged;
    // Whether sample s of pixel (x, y) must be zero (filled in), not the image's.
    std::function<bool(uint32_t x, uint32_t y, uint32_t s)> zero;
};

std::vector<uint8_t> SeparateFile(uint16_t compression, uint32_t rows,
                                  std::vector<std::vector<uint8_t>> strips) {
    tjtest::TiffBuilder b;
    b.Image(kWidth, kHeight, 8, kSamples, 2, compression).Short(284, {2}).Long(278, {rows});
    b.Strips(std::move(strips));
    return b.Build();
}

// Tiles of 16 x 4 (two columns, two rows of tiles) whose offsets and byte
// counts are in the strip tags.
std::vector<uint8_t> TiledFile(uint16_t compression, std::vector<std::vector<uint8_t>> tiles) {
    tjtest::TiffBuilder b;
    b.Image(kWidth, kHeight, 8, kSamples, 2, compression).Long(322, {16}).Long(323, {4});
    b.Strips(std::move(tiles));
    return b.Build();
}

std::vector<std::vector<uint8_t>> Tiles16x4() {
    return {Tile(16, 4, 0, 0), Tile(16, 4, 1, 0), Tile(16, 4, 0, 1), Tile(16, 4, 1, 1)};
}

const LayoutCase kCases[] = {
    {"planes_intact_two_strips_each",
     [] {
         return SeparateFile(1, 3,
                             {PlaneRows(0, 0, 3), PlaneRows(0, 3, 6), PlaneRows(1, 0, 3),
                              PlaneRows(1, 3, 6), PlaneRows(2, 0, 3), PlaneRows(2, 3, 6)});
     },
     false, [](uint32_t, uint32_t, uint32_t) { return false; }},
    {"planes_green_strip_short",
     [] {
         return SeparateFile(1, kHeight,
                             {PlaneRows(0, 0, 6), PlaneRows(1, 0, 3), PlaneRows(2, 0, 6)});
     },
     true, [](uint32_t, uint32_t y, uint32_t s) { return s == 1 && y >= 3; }},
    {"planes_packbits_blue_strip_empty",
     [] {
         return SeparateFile(32773, 3,
                             {PackBitsRows(PlaneRows(0, 0, 3), kWidth),
                              PackBitsRows(PlaneRows(0, 3, 6), kWidth),
                              PackBitsRows(PlaneRows(1, 0, 3), kWidth),
                              PackBitsRows(PlaneRows(1, 3, 6), kWidth),
                              PackBitsRows(PlaneRows(2, 0, 3), kWidth),
                              {}});
     },
     true, [](uint32_t, uint32_t y, uint32_t s) { return s == 2 && y >= 3; }},
    {"planes_deflate_red_strip_of_fewer_rows",
     [] {
         return SeparateFile(
             8, kHeight,
             {Zlib(PlaneRows(0, 0, 4)), Zlib(PlaneRows(1, 0, 6)), Zlib(PlaneRows(2, 0, 6))});
     },
     true, [](uint32_t, uint32_t y, uint32_t s) { return s == 0 && y >= 4; }},
    {"tiles_deflate_upper_right_tile_of_fewer_rows",
     [] {
         auto tiles = Tiles16x4();
         for (auto& t : tiles) t = Zlib(t);
         tiles[1] = Zlib(Cut(Tile(16, 4, 1, 0), 16 * kSamples));
         return TiledFile(8, tiles);
     },
     true, [](uint32_t x, uint32_t y, uint32_t) { return x >= 16 && y >= 1 && y < 4; }},
    {"tiles_intact", [] { return TiledFile(1, Tiles16x4()); }, false,
     [](uint32_t, uint32_t, uint32_t) { return false; }},
    {"tiles_right_tile_short",
     [] {
         auto tiles = Tiles16x4();
         tiles[1] = Cut(tiles[1], 2 * 16 * kSamples);
         return TiledFile(1, tiles);
     },
     true, [](uint32_t x, uint32_t y, uint32_t) { return x >= 16 && y >= 2 && y < 4; }},
    {"tiles_packbits_lower_left_tile_empty",
     [] {
         auto tiles = Tiles16x4();
         for (auto& t : tiles) t = PackBitsRows(t, 16 * kSamples);
         tiles[2].clear();
         return TiledFile(32773, tiles);
     },
     true, [](uint32_t x, uint32_t y, uint32_t) { return x < 16 && y >= 4; }},
};

class StripsLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StripsLayout, MissingDataAreZeroAndTheRestIsIntact) {
    const LayoutCase& c = GetParam();
    tjtest::StreamFixture f(c.make());
    f.recorder.BreakEvery(1); // one line a read: every damaged line's status is seen
    const tjhost::RunResult r = f.Run();
    ASSERT_FALSE(r.aborted) << f.recorder.TraceText();
    EXPECT_EQ(r.damaged, c.damaged);
    const auto& lines = f.lines();
    ASSERT_EQ(lines.size(), kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        ASSERT_EQ(lines[y].size(), size_t(kWidth) * kSamples);
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t s = 0; s < kSamples; ++s)
                ASSERT_EQ(lines[y][size_t(x) * kSamples + s], c.zero(x, y, s) ? 0 : Sample(x, y, s))
                    << c.name << " at " << x << "," << y << " sample " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, StripsLayout, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) {
                             return p.param.name;
                         });

} // namespace

namespace {

// A tiled Deflate image keeps the decoding streams of one row of tiles open,
// not those of every tile it has read.
TEST(StripsLayoutStreams, OneRowOfTilesHasStreamsOpen) {
    auto tiles = Tiles16x4();
    for (auto& t : tiles) t = Zlib(t);
    tjtest::StreamFixture f(TiledFile(8, tiles));
    f.recorder.BreakEvery(1);
    const int64_t before = tjhost::LiveDerivedStreams();
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    for (uint32_t y = 0; y + 1 < kHeight; ++y) {
        ASSERT_EQ(f.stream->Read(), 0);
        // Two tile columns, a byte-range and a decoding stream each.
        EXPECT_LE(tjhost::LiveDerivedStreams() - before, 4) << "after line " << y;
    }
}

} // namespace

namespace {

// Layouts whose buffers the file's data could never fill are refused before
// anything is held for them.
struct OversizeCase {
    std::string name;
    std::function<std::vector<uint8_t>()> make;
};

const OversizeCase kOversize[] = {
    // One pixel wide, in tiles of 2^25 pixels: a tile row of 96 MB.
    {"tile_far_wider_than_the_file",
     [] {
         tjtest::TiffBuilder b;
         b.Image(1, 4, 8, 3, 2).Long(322, {1u << 25}).Long(323, {4});
         b.Strips({std::vector<uint8_t>(12, 7)});
         return b.Build();
     }},
    // 256 tile columns whose byte counts all claim the same 2000 bytes of LZW data.
    {"lzw_tiles_sharing_their_bytes",
     [] {
         tjtest::TiffBuilder b;
         b.Image(256 * 16, 1024, 8, 1, 1, 5).Long(322, {16}).Long(323, {1024});
         b.Long(273, std::vector<uint32_t>(256, 8)).Long(279, std::vector<uint32_t>(256, 2000));
         b.Ascii(270, std::string(3000, 'x')); // a file of more than 2000 bytes
         return b.Build();
     }},
};

class StripsLayoutOversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(StripsLayoutOversize, IsRefused) {
    tjtest::StreamFixture f(GetParam().make());
    const tjhost::RunResult r = f.Run();
    EXPECT_TRUE(r.aborted) << f.recorder.TraceText();
    // Refused when the section starts: the image is never described.
    EXPECT_EQ(f.recorder.TraceText().find("DescribeImage"), std::string::npos)
        << f.recorder.TraceText();
}

INSTANTIATE_TEST_SUITE_P(Layouts, StripsLayoutOversize, ::testing::ValuesIn(kOversize),
                         [](const ::testing::TestParamInfo<OversizeCase>& p) {
                             return p.param.name;
                         });

} // namespace
