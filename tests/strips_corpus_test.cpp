// LZW strips and tiles of the real files in the shared corpus, decoded by the
// strip codecs and by libtiff.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "strips/codecs.h"
#include "strips_test_util.h"

#ifndef TJ_CORPUS_DIR
// Used only when the build defines no path of its own. It is relative, so it resolves against the
// working directory the test is run from.
#define TJ_CORPUS_DIR "../shared/corpus"
#endif

namespace tj {
namespace {

using testing_strips::Bytes;
using testing_strips::LzwHarness;

// Totals over all files and directories. The test sets lower bounds on both, so a run that skips
// everything cannot pass.
struct Counts {
    uint32_t compared = 0;
    uint32_t oldStyle = 0;
};

// Decodes every LZW strip (or tile) of the current directory both ways.
void CompareDirectory(TIFF* tif, const std::string& name, Counts* counts) {
    uint16_t compression = 0, bps = 1, spp = 1, predictor = 1, planar = 1, fill = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_LZW) return;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    // The only predictor undone below is horizontal differencing of 8-bit samples, so directories
    // with another one are left out.
    if (predictor != 1 && (predictor != 2 || bps != 8)) return;
    const bool tiled = TIFFIsTiled(tif) != 0;
    uint32_t width = 0, rowsPer = 0;
    // A tile is stored at its full width even where it overhangs the image's right edge, so its
    // rows are measured by the tile, not the image.
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &rowsPer);
    } else {
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    }
    // With separate planes a strip or tile holds a single sample per pixel.
    const uint16_t pixelSamples = planar == PLANARCONFIG_CONTIG ? spp : 1;
    // Rows are padded to whole bytes: 10 pixels of one 1-bit sample give (10 + 7) / 8 = 2.
    const uint32_t rowBytes = (width * pixelSamples * bps + 7) / 8;
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    LzwHarness lzw;
    Bytes predictorRow(rowBytes + 12);
    for (uint32_t p = 0; p < pieces; ++p) {
        SCOPED_TRACE(name + (tiled ? " tile " : " strip ") + std::to_string(p));
        const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        Bytes expected(static_cast<size_t>(size));
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, p, expected.data(), size)
                                   : TIFFReadEncodedStrip(tif, p, expected.data(), size);
        if (got <= 0) continue; // libtiff cannot decode it either
        // The last strip may hold fewer rows than the others, so the length libtiff reports
        // replaces the nominal size.
        expected.resize(static_cast<size_t>(got));
        // The array belongs to libtiff and must not be freed here.
        const uint64_t* rawCounts = nullptr;
        TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &rawCounts);
        Bytes raw(static_cast<size_t>(rawCounts[p]));
        const tmsize_t rawGot =
            tiled ? TIFFReadRawTile(tif, p, raw.data(), static_cast<tmsize_t>(raw.size()))
                  : TIFFReadRawStrip(tif, p, raw.data(), static_cast<tmsize_t>(raw.size()));
        ASSERT_EQ(rawGot, static_cast<tmsize_t>(raw.size()));
        // Raw reads return the bytes as stored, whereas libtiff's decoding read has already
        // allowed for the fill order.
        if (fill == FILLORDER_LSB2MSB)
            tj::ToInt(ReverseBits(raw.data(), static_cast<uint32_t>(raw.size())));

        Bytes out;
        const int16_t status = lzw.Decode(raw, static_cast<uint32_t>(expected.size()), &out);
        // Both kinds open with the 9-bit clear code 256. Packed from the high bit it gives 80 hex
        // first; packed from the low bit it gives 00 and then a byte with bit 0 set.
        if (raw.size() >= 2 && raw[0] == 0 && (raw[1] & 1)) {
            // Old-style LZW, least significant bit first: not this format.
            EXPECT_EQ(status, 2002);
            ++counts->oldStyle;
            continue;
        }
        ASSERT_EQ(status, 0);
        // The harness output is still differenced, while libtiff's has the predictor undone. Each
        // row starts afresh, so rows are undone one by one through a scratch row.
        if (predictor == 2) {
            for (size_t r = 0; r + rowBytes <= out.size(); r += rowBytes) {
                ASSERT_EQ(tj::ToInt(UndoPredictorInto(8, pixelSamples, width, false, out.data() + r,
                                                      predictorRow.data())),
                          0);
                std::copy(predictorRow.begin(), predictorRow.begin() + rowBytes, out.begin() + r);
            }
        }
        ASSERT_EQ(out, expected);
        ++counts->compared;
    }
}

TEST(StripsCorpus, DecodesLzwStripsAsLibtiffDoes) {
    namespace fs = std::filesystem;
    const fs::path root = TJ_CORPUS_DIR;
    if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
    // These handlers are global to the process. A failed ASSERT in CompareDirectory returns only
    // to the loop below, so they are still restored.
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
    const TIFFErrorHandler errors = TIFFSetErrorHandler(nullptr);
    Counts counts;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".tif" && ext != ".tiff" && ext != ".TIF"))
            continue;
        TIFF* tif = TIFFOpen(entry.path().c_str(), "r");
        if (tif == nullptr) continue;
        // TIFFOpen has already loaded the first directory, so it is compared before moving on to
        // the next.
        do {
            CompareDirectory(tif, entry.path().lexically_relative(root).string(), &counts);
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
    }
    TIFFSetWarningHandler(warnings);
    TIFFSetErrorHandler(errors);
    EXPECT_GT(counts.compared, 10u);
    EXPECT_GT(counts.oldStyle, 0u);
}

} // namespace
} // namespace tj
