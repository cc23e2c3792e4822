// CCITT fax fixtures made with libtiff: a 1-bit image is written into a TIFF
// file with the chosen compression and fill order, and the raw strip bytes are
// taken back out. The decoding-stream parameters that such a strip needs are
// built the way the module builds them from the directory.
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiffjfif/hostio.h"

namespace hostfix {

using Rows = std::vector<std::vector<uint8_t>>;

struct FaxSetup {
    uint16_t compression = COMPRESSION_CCITTFAX4; // 2, 3 or 4
    uint32_t t4Options = 0;                       // compression 3: bit 0 2-D, bit 2 fill bits
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
};

inline std::string Describe(const FaxSetup& s) {
    return "compression " + std::to_string(s.compression) + " t4 " + std::to_string(s.t4Options) +
           " fill " + std::to_string(s.fillOrder) + " photometric " + std::to_string(s.photometric);
}

// Rows of alternating runs of random length (1 to 150, so make-up codes occur),
// with an all-white and an all-black row; pad bits after `width` are 0.
inline Rows FaxRows(uint32_t width, uint32_t height, uint32_t seed = 7) {
    const uint32_t rowBytes = (width + 7) / 8;
    Rows rows(height, std::vector<uint8_t>(rowBytes, 0));
    uint32_t x = seed;
    for (uint32_t r = 0; r < height; ++r) {
        if (r == 1) continue; // all white (0 bits)
        bool bit = (r % 2) == 0;
        for (uint32_t c = 0; c < width;) {
            x = x * 1103515245u + 12345u;
            uint32_t run = 1 + (x >> 16) % 150;
            if (r == 2) run = width, bit = true; // all black
            for (uint32_t i = 0; i < run && c < width; ++i, ++c)
                if (bit) rows[r][c / 8] |= uint8_t(0x80 >> (c % 8));
            bit = !bit;
        }
    }
    return rows;
}

inline int QuietTiffHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

inline TIFF* OpenQuietTiff(const std::string& path, const char* mode) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, &QuietTiffHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, &QuietTiffHandler, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

// The raw bytes of the single strip that holds `rows`, encoded by libtiff.
inline std::vector<uint8_t> EncodeFax(const Rows& rows, uint32_t width, const FaxSetup& setup) {
    char name[] = "/tmp/host_fax_fixtureXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    const std::string path = name;
    std::vector<uint8_t> raw;
    if (TIFF* tif = OpenQuietTiff(path, "w")) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(rows.size()));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, setup.compression);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, setup.photometric);
        TIFFSetField(tif, TIFFTAG_FILLORDER, setup.fillOrder);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(rows.size()));
        if (setup.compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, setup.t4Options);
        std::vector<uint8_t> image;
        for (const auto& row : rows) image.insert(image.end(), row.begin(), row.end());
        const bool ok = TIFFWriteEncodedStrip(tif, 0, image.data(), tmsize_t(image.size())) >= 0;
        TIFFClose(tif);
        if (ok) {
            if (TIFF* in = OpenQuietTiff(path, "r")) {
                uint64_t* counts = nullptr;
                if (TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts != nullptr) {
                    raw.resize(size_t(counts[0]));
                    if (TIFFReadRawStrip(in, 0, raw.data(), tmsize_t(raw.size())) !=
                        tmsize_t(raw.size()))
                        raw.clear();
                }
                TIFFClose(in);
            }
        }
    }
    std::remove(path.c_str());
    return raw;
}

// The decoding-stream parameter block for a fax strip of an image `width` by
// `height` (the image's height, also when the strip holds fewer rows).
inline HostDecodeParams FaxParams(HostIO* source, const FaxSetup& setup, uint32_t width,
                                  uint32_t height) {
    HostDecodeParams p{};
    p.source = source;
    p.method = HOSTIO_METHOD_CCITT;
    p.flags = HOSTIO_CCITT_ALWAYS;
    if (setup.compression == COMPRESSION_CCITTRLE) {
        p.k = 0;
        p.flags |= HOSTIO_CCITT_MH | HOSTIO_CCITT_BYTE_ALIGNED;
    } else if (setup.compression == COMPRESSION_CCITTFAX3) {
        p.k = int32_t(setup.t4Options & 1);
        if (setup.t4Options & 4) p.flags |= HOSTIO_CCITT_FILL_BITS;
    } else {
        p.k = -1;
        p.flags |= HOSTIO_CCITT_T6;
    }
    if (setup.photometric == PHOTOMETRIC_MINISWHITE) p.flags |= HOSTIO_CCITT_WHITE_IS_ZERO;
    if (setup.fillOrder == FILLORDER_LSB2MSB) p.flags |= HOSTIO_CCITT_LSB_FIRST;
    p.geometry = (width & 0xffff) | ((height & 0xffff) << 16);
    return p;
}

} // namespace hostfix
