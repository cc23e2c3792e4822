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

#include "tiff_writer.h"

namespace tjtest {

// A page for tests: 16 x 16, 4 rows per strip, FillOrder written.
struct LibtiffPage : tjhost::TiffPage {
    LibtiffPage() {
        width = 16, height = 16;
        rowsPerStrip = 4;
        fillOrder = FILLORDER_MSB2LSB;
    }
};

inline uint32_t RowBytes(const LibtiffPage& p) {
    return tjhost::TiffRowBytes(p);
}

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
    const std::vector<tjhost::TiffPage> all(pages.begin(), pages.end());
    const bool ok = tjhost::WriteTiff(path, all, bigEndian ? "wb" : "wl");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::remove(path);
    return ok ? bytes : std::vector<uint8_t>{};
}

} // namespace tjtest
