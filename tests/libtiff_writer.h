// Makes TIFF files with libtiff, for tests that need real encoders (LZW,
// Deflate, CCITT) rather than hand-made strips.
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tjtest {

struct LibtiffPage {
    uint32_t width = 16, height = 16;
    uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = 1;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint32_t rowsPerStrip = 4;
    uint32_t t4Options = 0;
    std::vector<uint8_t> pixels; // height rows of (bps*spp*width+7)/8 bytes
};

inline uint32_t RowBytes(const LibtiffPage& p) { return (p.bps * p.spp * p.width + 7) / 8; }

// A page whose bytes follow a simple, compressible pattern.
inline std::vector<uint8_t> PatternPixels(const LibtiffPage& p, uint32_t seed = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(RowBytes(p)) * p.height);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>((i * 7 + (i / RowBytes(p)) * 3 + seed) ^ ((i >> 5) & 0x11));
    return v;
}

// Writes the pages with libtiff and returns the file's bytes (empty on failure).
inline std::vector<uint8_t> WriteWithLibtiff(const std::vector<LibtiffPage>& pages,
                                             bool bigEndian = false) {
    char path[] = "/tmp/tjtestXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path, bigEndian ? "wb" : "wl");
    if (!tif) return {};
    bool ok = true;
    for (const LibtiffPage& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bps);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
        TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
        if (p.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
        if (p.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, p.t4Options);
        const uint32_t rowBytes = RowBytes(p);
        for (uint32_t s = 0; s * p.rowsPerStrip < p.height; ++s) {
            const uint32_t rows = std::min(p.rowsPerStrip, p.height - s * p.rowsPerStrip);
            std::vector<uint8_t> strip(p.pixels.begin() + static_cast<ptrdiff_t>(s) * p.rowsPerStrip * rowBytes,
                                       p.pixels.begin() + (static_cast<ptrdiff_t>(s) * p.rowsPerStrip + rows) * rowBytes);
            if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) ok = false;
        }
        if (!TIFFWriteDirectory(tif)) ok = false;
    }
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return ok ? bytes : std::vector<uint8_t>{};
}

} // namespace tjtest
