// Saved positions in images whose lines are converted on the way out:
// subsampled YCbCr (several lines per stored row), 16-bit and 2-bit samples,
// FillOrder 2; and lines put together from separate planes or from rows of
// tiles. A position saved after any line and restored must give the
// line that followed it in a straight read, also when the lines are decoded
// into memory the host lends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "jpeg_peer.h"
#include "libtiff_writer.h"
#include "stream_fixture.h"
#include "tiff_builder.h"

namespace {

using tjtest::StreamFixture;

// The tests call the makers themselves, so a file is built when its test runs and again for each
// test. `name` ends up in the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct RestoreCase {
    std::string name;
    // Returns the bytes of a whole TIFF file. An empty vector means that the file could not be
    // made, and both tests stop on it.
    std::function<std::vector<uint8_t>()> make;
    // When given, the same image in plain strips: both must give the same lines.
    std::function<std::vector<uint8_t>()> plain = {};
};

// Sizes are chosen so that blocks do not fit: at 4x4, 29 columns make 7 blocks and one column
// over, and 23 lines make 5 stored rows and 3 lines of a sixth. `rows` should be a multiple of
// `v`, since a strip holds whole stored rows; 24 rows put all 23 lines into one strip.
std::vector<uint8_t> YCbCrFile(uint16_t h, uint16_t v, uint16_t compression, uint32_t rows) {
    char path[] = "/tmp/tjyccXXXXXX";
    // mkstemp writes the chosen name into `path`, which is why that is an array and not a literal.
    // The descriptor is closed because the writer is given the name.
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    tjconf::MadeYCbCr m;
    m.width = 29, m.height = 23, m.h = h, m.v = v, m.compression = compression,
    m.rowsPerStrip = rows;
    // The handler is global to libtiff, so it stays off for whatever runs later in this process.
    TIFFSetWarningHandler(nullptr);
    const bool ok = tjconf::WriteYCbCr(path, m, 7);
    // Read and removed before `ok` is looked at, so that a failed write leaves no file behind
    // either.
    std::vector<uint8_t> bytes = tjconf::ReadBytes(path);
    std::remove(path);
    return ok ? bytes : std::vector<uint8_t>{};
}

// 19 rows in strips of 5 make three full strips and one of 4 rows. 27 samples of 2 bits take 54
// bits, so such a row ends with 2 unused bits in its seventh byte.
std::vector<uint8_t> PageFile(uint16_t bps, uint16_t spp, uint16_t photometric,
                              uint16_t compression, uint16_t predictor, uint16_t fillOrder,
                              bool bigEndian) {
    tjtest::LibtiffPage p;
    p.width = 27, p.height = 19, p.rowsPerStrip = 5;
    p.bps = bps, p.spp = spp, p.photometric = photometric;
    p.compression = compression, p.predictor = predictor, p.fillOrder = fillOrder;
    if (spp == 2 || spp == 4) p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    // Comes after the fields are set, since the pattern is made from `p`. Cases with a `plain`
    // file rely on equal pixels for equal bps, spp and photometric, whatever the compression,
    // predictor or fill order.
    p.pixels = tjtest::PatternPixels(p, 3);
    return tjtest::WriteWithLibtiff({p}, bigEndian);
}

// A PageFile image rewritten with libtiff in another layout: separate planes
// in strips of `rows` rows (tileWidth 0), or tiles, contiguous or separate.
std::vector<uint8_t> LayoutFile(uint16_t bps, uint16_t spp, uint16_t photometric,
                                uint16_t compression, uint16_t predictor, uint32_t tileWidth,
                                uint32_t tileLength, bool separate, uint32_t rows = 4) {
    // Built with the same bps, spp and photometric as the case's `plain` file, so both start from
    // the same pixels and their lines can be compared.
    const std::vector<uint8_t> plain =
        PageFile(bps, spp, photometric, COMPRESSION_NONE, 1, 0, false);
    char from[] = "/tmp/tjlayXXXXXX", to[] = "/tmp/tjlayXXXXXX";
    const int a = mkstemp(from), b = mkstemp(to);
    if (a < 0 || b < 0) return {};
    close(a);
    close(b);
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before libtiff opens it below.
    std::ofstream(from, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    TIFFSetWarningHandler(nullptr);
    // For separate strips `tileLength` and `separate` are not used; for tiles `rows` is not. Tiles
    // of 16x16 over 27x19 pixels make two across and two down: the right ones hold 11 columns of
    // the image, the lower ones 3 rows.
    const bool ok = tileWidth == 0
                        ? tjconf::WriteSeparateCopy(from, to, compression, predictor, true, rows)
                        : tjconf::WriteTiledCopy(from, to, tileWidth, tileLength, compression,
                                                 predictor, separate);
    std::vector<uint8_t> bytes = tjconf::ReadBytes(to);
    std::remove(from);
    std::remove(to);
    return ok ? bytes : std::vector<uint8_t>{};
}

// A JPEG-compressed TIFF page (compression 7) written by libtiff: strips of
// 16 rows, or tiles when tileWidth is given.
std::vector<uint8_t> JpegPageFile(int components, uint32_t tileWidth = 0) {
    char path[] = "/tmp/tjjpgXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    tjjpeg::TiffJpeg t;
    t.photometric = components == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR;
    // Zero in both leaves the page in strips.
    t.tileWidth = t.tileLength = tileWidth;
    TIFFSetWarningHandler(nullptr);
    // 45 rows make strips of 16, 16 and 13. With tiles of 16 there are three across, the last with
    // 5 columns of the image, and three down.
    const bool ok = tjjpeg::WriteTiffJpeg(path, tjjpeg::Photo(37, 45, components, 5), t);
    std::vector<uint8_t> bytes = tjconf::ReadBytes(path);
    std::remove(path);
    return ok ? bytes : std::vector<uint8_t>{};
}

// A compression-6 page whose JPEGInterchangeFormat and only strip are one
// JFIF stream, placed right after the header.
std::vector<uint8_t> InterchangePageFile() {
    // 2x2 sampling gives MCUs of 16x16 pixels, so 37x45 pixels take three by three of them, cut at
    // the right and at the bottom.
    tjjpeg::Encoding e;
    e.h = e.v = 2;
    const std::vector<uint8_t> jfif = tjjpeg::Encode(tjjpeg::Photo(37, 45, 3, 9), e);
    const uint32_t size = uint32_t(jfif.size());
    tjtest::TiffBuilder b;
    b.Prefix(jfif);
    // The TIFF header is 8 bytes long, so the prefixed stream starts at offset 8. StripOffsets
    // (273) and JPEGInterchangeFormat (513) both point there, with the same length in 279 and 514;
    // RowsPerStrip (278) of 45 makes it the only strip.
    b.Image(37, 45, 8, 3, 6, 6).Long(278, {45}).Long(273, {8}).Long(279, {size});
    b.Long(513, {8}).Long(514, {size});
    return b.Build();
}

class StreamRestoreFormats : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(StreamRestoreFormats, RestoredPositionsGiveTheFollowingLine) {
    const std::vector<uint8_t> file = GetParam().make();
    ASSERT_FALSE(file.empty());

    StreamFixture straight(file);
    ASSERT_FALSE(straight.Run().aborted) << straight.recorder.TraceText();
    const std::vector<std::vector<uint8_t>> want = straight.lines();
    const std::vector<std::vector<uint8_t>> wantAlpha = straight.recorder.alphaLines();
    ASSERT_GT(want.size(), 1u);
    // The restores below are compared with this stream's own straight read, which would not show a
    // decoder that is wrong in the same way both times. The plain strips check the pixels
    // themselves.
    if (GetParam().plain) {
        StreamFixture reference(GetParam().plain());
        ASSERT_FALSE(reference.Run().aborted);
        ASSERT_EQ(reference.lines(), want)
            << GetParam().name << ": not the lines of the plain strips";
        ASSERT_EQ(reference.recorder.alphaLines(), wantAlpha) << GetParam().name;
    }

    // The restored reads decode into memory the host lends where they can.
    StreamFixture f(file);
    tjtest::LineLender lender;
    lender.Install(f.io);
    // Each Read now returns after one line. The second loop needs this as well: one Read after a
    // restore must deliver just the line that follows.
    f.recorder.BreakEvery(1);
    ASSERT_EQ(f.Open(), 0);
    ASSERT_EQ(f.stream->Section(), 0);
    std::vector<std::vector<uint8_t>> saved; // saved[k]: after line k
    for (size_t k = 0; k + 1 < want.size(); ++k) {
        ASSERT_EQ(f.stream->Read(), 0);
        saved.push_back(f.stream->GetData());
    }
    // Back to every position, latest first, so that each restore goes backwards.
    for (size_t k = saved.size(); k-- > 0;) {
        // SetData hands the block over and Seek moves the stream to it. The read for position k +
        // 1 ended after line k + 2, so going to position k takes the stream back two lines, at
        // times into an earlier strip or row of tiles.
        f.stream->SetData(saved[k]);
        ASSERT_EQ(f.stream->Seek(), 0);
        ASSERT_EQ(f.stream->Read(), 0);
        // lines() keeps growing over all the reads, so the line just delivered is its last.
        ASSERT_EQ(f.lines().back(), want[k + 1]) << GetParam().name << " line " << k + 1;
        // Empty for images without alpha. Otherwise there must be one alpha line per image line,
        // as both are indexed alike.
        if (!wantAlpha.empty()) {
            ASSERT_EQ(f.recorder.alphaLines().back(), wantAlpha[k + 1]) << GetParam().name;
        }
    }
}

// A host that opens the document again and gives a block back: the stream
// has read no section, yet the block's position must give the following
// lines, whatever decodes the image.
TEST_P(StreamRestoreFormats, RestoredIntoAStreamOnlyOpened) {
    const std::vector<uint8_t> file = GetParam().make();
    ASSERT_FALSE(file.empty());
    StreamFixture straight(file);
    ASSERT_FALSE(straight.Run().aborted) << straight.recorder.TraceText();
    const std::vector<std::vector<uint8_t>> want = straight.lines();
    ASSERT_GT(want.size(), 2u);

    StreamFixture first(file);
    first.recorder.BreakEvery(1);
    ASSERT_EQ(first.Open(), 0);
    ASSERT_EQ(first.stream->Section(), 0);
    std::vector<tjhost::SavedPosition> saved; // saved[k]: after line k
    for (size_t k = 0; k + 1 < want.size(); ++k) {
        ASSERT_EQ(first.stream->Read(), 0);
        saved.push_back(first.stream->Save());
    }
    // Each pass opens a new stream and reads the rest of the image, so only every fifth position
    // is tried: 0, 5, 10 and 15 for 19 lines.
    for (size_t k = 0; k < saved.size(); k += 5) {
        StreamFixture again(file);
        ASSERT_EQ(again.Open(), 0);
        // No Section call comes first: Restore alone must load the directory and set up the
        // decoder from what the block holds.
        ASSERT_EQ(again.stream->Restore(saved[k]), 0) << GetParam().name << " after line " << k;
        // BreakEvery is not set on this stream, so one Read runs to the end of the image.
        ASSERT_EQ(again.stream->Read(), 0);
        ASSERT_EQ(again.lines().size(), want.size() - k - 1) << GetParam().name;
        for (size_t y = k + 1; y < want.size(); ++y)
            ASSERT_EQ(again.lines()[y - k - 1], want[y]) << GetParam().name << " line " << y;
        EXPECT_TRUE(again.recorder.aborts.empty()) << GetParam().name;
    }
}

// Cases without a second maker are checked only against their own straight read.
const RestoreCase kCases[] = {
    {"ycbcr_4x4_lzw", [] { return YCbCrFile(4, 4, COMPRESSION_LZW, 8); }},
    {"ycbcr_2x2_none", [] { return YCbCrFile(2, 2, COMPRESSION_NONE, 4); }},
    {"ycbcr_4x2_deflate_one_strip", [] { return YCbCrFile(4, 2, COMPRESSION_ADOBE_DEFLATE, 24); }},
    {"grey16_lzw_predictor_big_endian",
     [] { return PageFile(16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 2, 0, true); }},
    {"rgba16_deflate_predictor",
     [] { return PageFile(16, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, 0, false); }},
    {"cmyk16_none_big_endian",
     [] { return PageFile(16, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 1, 0, true); }},
    {"grey2_packbits",
     [] { return PageFile(2, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, 0, false); }},
    {"rgb8_packbits",
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 0, false); },
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"rgb8_packbits_predictor",
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 2, 0, false); },
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"grey8_fillorder2_packbits",
     [] {
         // FillOrder 2 applies to the coded bytes, so their bits must be turned round before
         // PackBits takes its run lengths from them.
         return PageFile(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, FILLORDER_LSB2MSB,
                         false);
     },
     [] { return PageFile(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 0, false); }},
    {"rgb8_fillorder2_none",
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, FILLORDER_LSB2MSB, false); }},
    {"grey8_fillorder2_deflate",
     [] {
         return PageFile(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1,
                         FILLORDER_LSB2MSB, false);
     }},
    {"rgb8_separate_none",
     [] { return LayoutFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, 0, true); },
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"grey8_alpha_separate_packbits",
     [] { return LayoutFile(8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, 0, 0, true); },
     [] { return PageFile(8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 0, false); }},
    {"rgba8_separate_lzw_predictor",
     [] { return LayoutFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, 0, 0, true); },
     [] { return PageFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"cmyk8_separate_deflate_one_row_strips",
     [] {
         // With one row per strip each of the four planes has 19 strips, so every line is put
         // together from four strips and every restored position is at the start of new ones.
         return LayoutFile(8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_ADOBE_DEFLATE, 1, 0, 0, true,
                           1);
     },
     [] { return PageFile(8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 1, 0, false); }},
    {"rgb16_separate_deflate_predictor",
     [] { return LayoutFile(16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, 0, 0, true, 7); },
     [] { return PageFile(16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"grey8_tiles_16_none",
     [] { return LayoutFile(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 16, 16, false); },
     [] { return PageFile(8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 0, false); }},
    {"rgb8_tiles_16x16_lzw",
     [] { return LayoutFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 16, 16, false); },
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"rgba8_tiles_16x32_packbits",
     [] { return LayoutFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 16, 32, false); },
     [] { return PageFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"cmyk8_tiles_32_deflate_predictor",
     [] {
         // One tile of 32 columns covers the 27 of the image, so 5 columns of padding must be
         // dropped from each row; two tiles lie one below the other.
         return LayoutFile(8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_ADOBE_DEFLATE, 2, 32, 16,
                           false);
     },
     [] { return PageFile(8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 1, 0, false); }},
    {"rgb8_tiles_wider_than_the_image_deflate",
     [] { return LayoutFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 1, 48, 16, false); },
     [] { return PageFile(8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"rgba8_tiles_separate_lzw",
     [] { return LayoutFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 16, 16, true); },
     [] { return PageFile(8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 0, false); }},
    {"jpeg7_ycbcr_strips", [] { return JpegPageFile(3); }},
    {"jpeg7_grey_strips", [] { return JpegPageFile(1); }},
    {"jpeg7_ycbcr_tiles_16", [] { return JpegPageFile(3, 16); }},
    {"jpeg6_interchange_stream", [] { return InterchangePageFile(); }},
};

INSTANTIATE_TEST_SUITE_P(Formats, StreamRestoreFormats, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RestoreCase>& param) {
                             // Replaces the index that gtest would otherwise use, so a failure or
                             // a filter names the format.
                             return param.param.name;
                         });

} // namespace
