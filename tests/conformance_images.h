// Test images written with libtiff's API, and the file and module helpers
// shared by the conformance tests.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "tiff_writer.h"

namespace tjconf {

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The module under test, loaded once; the TJ_MODULE environment variable names
// another build of it.
inline const tjhost::LoadedModule& TestModule() {
    static tjhost::LoadedModule module(std::getenv("TJ_MODULE") != nullptr ? tjhost::DefaultModulePath()
                                                                           : std::string(TJ_MODULE_PATH));
    return module;
}

struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t != nullptr) TIFFClose(t);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// A TIFF written with libtiff's API, uncompressed; tiffcp makes the variants.
struct Made {
    std::string name;
    uint32_t width = 64, height = 48;
    uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    std::vector<uint16_t> extraSamples;
    uint16_t orientation = 0;
    bool ycbcr11 = false;
    int mapKind = 0; // palette: 0 values v*257, 1 values at most 255, 2 odd 16-bit values
    uint32_t rowsPerStrip = 16;

    Made Extra(std::vector<uint16_t> e) const { Made m = *this; m.extraSamples = std::move(e); return m; }
    Made Orient(uint16_t o) const { Made m = *this; m.orientation = o; return m; }
    Made YCbCr11() const { Made m = *this; m.ycbcr11 = true; return m; }
    Made Map(int kind) const { Made m = *this; m.mapKind = kind; return m; }
    Made Rows(uint32_t n) const { Made m = *this; m.rowsPerStrip = n; return m; }
};

inline Made M(std::string name, uint32_t width, uint32_t height, uint16_t bps, uint16_t spp, uint16_t photometric) {
    Made m;
    m.name = std::move(name);
    m.width = width, m.height = height, m.bps = bps, m.spp = spp, m.photometric = photometric;
    return m;
}

// Sample s of pixel (x, y): runs, gradients and noise, so that every codec has work.
inline uint32_t SampleValue(uint32_t x, uint32_t y, uint32_t s, uint32_t bps, uint32_t seed) {
    uint32_t v;
    const uint32_t block = (x / 9 + y / 7 + s) % 4;
    if (block == 0) v = 0;
    else if (block == 1) v = 0xFFFFFFFF;
    else if (block == 2) v = (x * 5 + y * 3 + s * 71 + seed) * 0x01010101u;
    else {
        uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (s * 83492791u) ^ seed;
        h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
        v = h;
    }
    return bps >= 8 ? v >> 24 : (v >> 24) >> (8 - bps); // 16-bit images scale it up
}

inline bool WriteMade(const std::string& path, const Made& m, uint32_t seed) {
    tjhost::TiffPage p;
    p.width = m.width, p.height = m.height, p.bps = m.bps, p.spp = m.spp, p.photometric = m.photometric;
    p.rowsPerStrip = m.rowsPerStrip;
    p.extraSamples = m.extraSamples;
    p.orientation = m.orientation;
    if (m.ycbcr11) p.ycbcrSubsampling = {1, 1};
    if (m.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t(1) << m.bps;
        p.colourMap.resize(3 * n);
        for (size_t i = 0; i < 3 * n; ++i) {
            const uint32_t v8 = uint32_t((i * 97 + i / n * 41) & 255);
            p.colourMap[i] = m.mapKind == 0 ? uint16_t(v8 * 257) : m.mapKind == 1 ? uint16_t(v8) : uint16_t((i * 40503u) & 0xFFFF);
        }
    }
    const size_t rowBytes = tjhost::TiffRowBytes(p);
    std::vector<uint8_t>& image = p.pixels;
    image.assign(rowBytes * m.height, 0);
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x)
            for (uint32_t s = 0; s < m.spp; ++s) {
                uint32_t v = SampleValue(x, y, s, m.bps, seed);
                if (m.bps == 16) {
                    uint8_t* at = &image[size_t(y) * rowBytes + (size_t(x) * m.spp + s) * 2];
                    const uint16_t wide = uint16_t(v * 257);
                    std::memcpy(at, &wide, 2);
                    continue;
                }
                const uint64_t bit = (uint64_t(x) * m.spp + s) * m.bps;
                uint8_t* at = &image[size_t(y) * rowBytes + size_t(bit >> 3)];
                const uint32_t shift = 16 - uint32_t(bit & 7) - m.bps;
                const uint32_t two = (v << shift);
                at[0] |= uint8_t(two >> 8);
                if (shift < 8) at[1] |= uint8_t(two);
            }
    return tjhost::WriteTiff(path, {p});
}

} // namespace tjconf
