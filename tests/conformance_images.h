// Test images written with libtiff's API, and the file and module helpers
// shared by the conformance tests.
#pragma once

#include <stdlib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "tiff_writer.h"

namespace tjconf {

// A fresh folder under /tmp named from `prefix`, removed with everything in
// it when the object goes; `path` is empty when it could not be made.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer, and name holds the real path afterwards.
        if (mkdtemp(name.data()) != nullptr) path = name;
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing a filesystem error, which would
        // end the program if it left a destructor.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    // A copy would share the path, and the first of the two to go would delete the folder under
    // the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A file that cannot be opened gives an empty vector, the same result as an empty file.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The module under test, loaded once; the TJ_MODULE environment variable names
// another build of it.
inline const tjhost::LoadedModule& TestModule() {
    // The static is built on the first call, so TJ_MODULE has to be set before then; later changes
    // to it have no effect. Without the variable, the path compiled in as TJ_MODULE_PATH is used.
    static tjhost::LoadedModule module(std::getenv("TJ_MODULE") != nullptr
                                           ? tjhost::DefaultModulePath()
                                           : std::string(TJ_MODULE_PATH));
    return module;
}

// Lets TiffPtr close the handle on every early return of the writers and readers below.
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

    // This and the other modifiers return a changed copy, so calls can be chained, as in
    // M(...).Orient(6).Rows(8), while the description they start from stays as it was.
    Made Extra(std::vector<uint16_t> e) const {
        Made m = *this;
        m.extraSamples = std::move(e);
        return m;
    }
    Made Orient(uint16_t o) const {
        Made m = *this;
        m.orientation = o;
        return m;
    }
    Made YCbCr11() const {
        Made m = *this;
        m.ycbcr11 = true;
        return m;
    }
    Made Map(int kind) const {
        Made m = *this;
        m.mapKind = kind;
        return m;
    }
    Made Rows(uint32_t n) const {
        Made m = *this;
        m.rowsPerStrip = n;
        return m;
    }
};

// Sets the size and sample format only; the other fields keep their defaults, such as 16 rows per
// strip and no extra samples.
inline Made M(std::string name, uint32_t width, uint32_t height, uint16_t bps, uint16_t spp,
              uint16_t photometric) {
    Made m;
    m.name = std::move(name);
    m.width = width, m.height = height, m.bps = bps, m.spp = spp, m.photometric = photometric;
    return m;
}

// Sample s of pixel (x, y): runs, gradients and noise, so that every codec has work.
inline uint32_t SampleValue(uint32_t x, uint32_t y, uint32_t s, uint32_t bps, uint32_t seed) {
    uint32_t v;
    // The image is divided into cells 9 pixels wide and 7 high that cycle through four patterns.
    // For y = 0 and s = 0, x = 0 falls in zeros, x = 9 in ones, x = 18 in the gradient and x = 27
    // in noise. Adding s shifts the cycle, so the samples of one pixel come from different
    // patterns.
    const uint32_t block = (x / 9 + y / 7 + s) % 4;
    if (block == 0)
        v = 0;
    else if (block == 1)
        v = 0xFFFFFFFF;
    else if (block == 2)
        v = (x * 5 + y * 3 + s * 71 + seed) * 0x01010101u;
    else {
        // The noise is a hash of position and seed in wrapping unsigned arithmetic, so the same
        // arguments give the same image on every run.
        uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (s * 83492791u) ^ seed;
        h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
        v = h;
    }
    // Only the top byte of v is used: 0xB7 gives 0xB for 4-bit samples, and a 16-bit image also
    // gets a value of at most 255 here.
    return bps >= 8 ? v >> 24 : (v >> 24) >> (8 - bps); // 16-bit images scale it up
}

inline bool WriteMade(const std::string& path, const Made& m, uint32_t seed) {
    tjhost::TiffPage p;
    p.width = m.width, p.height = m.height, p.bps = m.bps, p.spp = m.spp,
    p.photometric = m.photometric;
    p.rowsPerStrip = m.rowsPerStrip;
    p.extraSamples = m.extraSamples;
    p.orientation = m.orientation;
    // Pixels are laid out below with every sample at full resolution, while TIFF takes 2 x 2
    // subsampling when the tag is absent, so 1 x 1 has to be stated.
    if (m.ycbcr11) p.ycbcrSubsampling = {1, 1};
    if (m.photometric == PHOTOMETRIC_PALETTE) {
        // The map holds n reds, then n greens, then n blues, with n = 16 for 4-bit indices.
        const size_t n = size_t(1) << m.bps;
        p.colourMap.resize(3 * n);
        for (size_t i = 0; i < 3 * n; ++i) {
            // i / n is the channel number, which shifts each channel by a further 41. With n = 16,
            // entry 16 (the first green) gives (1552 + 41) & 255 = 57, stored as 14649 for kind 0,
            // 57 for kind 1 and 58224 for kind 2.
            const uint32_t v8 = uint32_t((i * 97 + i / n * 41) & 255);
            p.colourMap[i] = m.mapKind == 0   ? uint16_t(v8 * 257)
                             : m.mapKind == 1 ? uint16_t(v8)
                                              : uint16_t((i * 40503u) & 0xFFFF);
        }
    }
    const size_t rowBytes = tjhost::TiffRowBytes(p);
    std::vector<uint8_t>& image = p.pixels;
    // The bytes must start at zero, because samples narrower than 16 bits are ORed into them.
    image.assign(rowBytes * m.height, 0);
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x)
            for (uint32_t s = 0; s < m.spp; ++s) {
                uint32_t v = SampleValue(x, y, s, m.bps, seed);
                if (m.bps == 16) {
                    uint8_t* at = &image[size_t(y) * rowBytes + (size_t(x) * m.spp + s) * 2];
                    // A low byte unlike the high one, so that a reader taking
                    // the wrong byte of a sample is caught.
                    const uint16_t wide =
                        uint16_t(v << 8 | ((x * 29 + y * 11 + s * 3 + seed) & 255));
                    // Wide samples are stored in the host's byte order and skip the bit packing
                    // below.
                    std::memcpy(at, &wide, 2);
                    continue;
                }
                const uint64_t bit = (uint64_t(x) * m.spp + s) * m.bps;
                uint8_t* at = &image[size_t(y) * rowBytes + size_t(bit >> 3)];
                // The sample is placed in a 16-bit window that starts at its first byte, high bits
                // first. A 4-bit sample at bit 4 gets shift 16 - 4 - 4 = 8, which puts it in the
                // low half of at[0].
                const uint32_t shift = 16 - uint32_t(bit & 7) - m.bps;
                const uint32_t two = (v << shift);
                at[0] |= uint8_t(two >> 8);
                // A shift below 8 means the sample runs into the next byte. Otherwise at[1] must
                // stay untouched, since after the last sample of the image it would lie outside
                // the buffer.
                if (shift < 8) at[1] |= uint8_t(two);
            }
    return tjhost::WriteTiff(path, {p});
}

// A YCbCr TIFF of 8-bit samples written with libtiff: blocks of h x v luma
// samples followed by Cb and Cr, as TIFF stores subsampled YCbCr.
struct MadeYCbCr {
    std::string name;
    // The odd default size leaves blocks at the right and bottom edges that the image only partly
    // covers.
    uint32_t width = 61, height = 37;
    uint16_t h = 2, v = 2;
    uint16_t compression = COMPRESSION_NONE;
    // Keep this a multiple of v, so that no block row straddles two strips: 8 rows with v = 2 make
    // four block rows.
    uint32_t rowsPerStrip = 8;
    bool ownReference = false; // ReferenceBlackWhite 16 235 128 240 128 240, Rec. 709 weights
};

inline bool WriteYCbCr(const std::string& path, const MadeYCbCr& m, uint32_t seed) {
    TiffPtr tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) return false;
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, m.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, m.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, m.rowsPerStrip);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, m.h, m.v);
    if (m.ownReference) {
        float reference[6] = {16, 235, 128, 240, 128, 240};
        float weights[3] = {0.2126f, 0.7152f, 0.0722f};
        TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, reference);
        TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, weights);
    }
    // Rounded up, so a partly covered last block is stored whole: width 61 with h = 2 gives 31
    // blocks.
    const uint32_t blocks = (m.width + m.h - 1) / m.h;
    // One Cb and one Cr byte follow the luma samples, so a 2 x 2 block takes 6 bytes.
    const size_t blockBytes = size_t(m.h) * m.v + 2;
    for (uint32_t s = 0; s * m.rowsPerStrip < m.height; ++s) {
        // The last strip may be shorter: 37 lines in strips of 8 leave 5 for strip 4, stored as 3
        // block rows when v = 2.
        const uint32_t lines = std::min(m.rowsPerStrip, m.height - s * m.rowsPerStrip);
        const uint32_t storedRows = (lines + m.v - 1) / m.v;
        std::vector<uint8_t> strip(storedRows * blocks * blockBytes);
        for (uint32_t r = 0; r < storedRows; ++r)
            for (uint32_t b = 0; b < blocks; ++b) {
                uint8_t* block = &strip[(size_t(r) * blocks + b) * blockBytes];
                const uint32_t y0 = s * m.rowsPerStrip + r * m.v, x0 = b * m.h;
                // Luma positions past the image edge are filled from the same pattern, so the
                // padding is not zero and a reader that shows it will differ.
                for (uint32_t j = 0; j < m.v; ++j)
                    for (uint32_t i = 0; i < m.h; ++i)
                        block[j * m.h + i] = uint8_t(SampleValue(x0 + i, y0 + j, 0, 8, seed));
                // Chroma is taken at the block's top-left pixel, not averaged over the block.
                block[m.h * m.v] = uint8_t(SampleValue(x0, y0, 1, 8, seed));
                block[m.h * m.v + 1] = uint8_t(SampleValue(x0, y0, 2, 8, seed));
            }
        if (TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0) return false;
    }
    // Writing the directory here lets a failure reach the caller; TIFFClose, which runs
    // afterwards, returns nothing.
    return TIFFWriteDirectory(t) != 0;
}

// An uncompressed contiguous TIFF of whole-byte samples (as WriteMade writes
// it), read whole for the copies below.
struct ContiguousImage {
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0;
    std::vector<uint16_t> extras;
    // Both are in bytes: 64 pixels of three 16-bit samples give sample = 2 and rowBytes = 384.
    size_t sample = 0, rowBytes = 0;
    std::vector<uint8_t> pixels;
};

// The source must be contiguous, because each scanline is read as plane 0 and taken to hold all
// samples of its row. On failure *m may be partly filled.
inline bool ReadContiguous(const std::string& from, ContiguousImage* m) {
    TiffPtr in(TIFFOpen(from.c_str(), "r"));
    if (!in) return false;
    uint16_t extraCount = 0;
    uint16_t* extras = nullptr;
    TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &m->w);
    TIFFGetField(in.get(), TIFFTAG_IMAGELENGTH, &m->h);
    TIFFGetField(in.get(), TIFFTAG_BITSPERSAMPLE, &m->bps);
    TIFFGetField(in.get(), TIFFTAG_SAMPLESPERPIXEL, &m->spp);
    TIFFGetField(in.get(), TIFFTAG_PHOTOMETRIC, &m->photometric);
    // The array libtiff returns belongs to the handle, which closes when this function returns, so
    // the values are copied.
    if (TIFFGetField(in.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extras) == 1)
        m->extras.assign(extras, extras + extraCount);
    // The copies below move samples with memcpy, which cannot handle samples packed several to a
    // byte.
    if (m->bps % 8 != 0) return false;
    m->sample = m->bps / 8;
    m->rowBytes = size_t(m->w) * m->spp * m->sample;
    m->pixels.resize(m->rowBytes * m->h);
    // libtiff delivers 16-bit samples in host order and swaps them again on writing when needed,
    // so the copies can change byte order without swapping anything themselves.
    for (uint32_t y = 0; y < m->h; ++y)
        if (TIFFReadScanline(in.get(), &m->pixels[y * m->rowBytes], y, 0) < 0) return false;
    return true;
}

// A new TIFF with the image's tags and the given layout and codec.
inline TiffPtr OpenCopy(const std::string& to, const ContiguousImage& m, uint16_t planar,
                        uint16_t compression, uint16_t predictor, bool bigEndian) {
    // In libtiff's modes the letter after w picks the byte order, b for big-endian and l for
    // little-endian; b does not mean binary.
    TiffPtr out(TIFFOpen(to.c_str(), bigEndian ? "wb" : "wl"));
    if (!out) return out;
    TIFF* t = out.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, m.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, m.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, m.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, m.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // libtiff knows the Predictor tag only once a codec that supports it is chosen, so this has to
    // follow the Compression tag.
    if (predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    // SamplesPerPixel must already be set, because libtiff checks the number of extra samples
    // against it.
    if (!m.extras.empty())
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(m.extras.size()), m.extras.data());
    // The strip or tile size is still unset; the caller adds it before writing any data.
    return out;
}

// Copies the image with its samples in separate planes, one plane after the
// other, with `compression` and `predictor`, in big- or little-endian order:
// tiffcp does this only for 8-bit samples.
inline bool WriteSeparateCopy(const std::string& from, const std::string& to, uint16_t compression,
                              uint16_t predictor, bool bigEndian, uint32_t rowsPerStrip = 16) {
    ContiguousImage m;
    // An image with one sample per pixel has nothing to separate, so it is refused.
    if (!ReadContiguous(from, &m) || m.spp < 2) return false;
    TiffPtr out = OpenCopy(to, m, PLANARCONFIG_SEPARATE, compression, predictor, bigEndian);
    if (!out) return false;
    TIFF* t = out.get();
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const size_t sample = m.sample;
    std::vector<uint8_t> plane(size_t(m.w) * sample);
    // Planes form the outer loop so that each strip receives its rows in one run. Alternating
    // planes row by row would make libtiff leave a compressed strip before it is complete.
    for (uint16_t s = 0; s < m.spp; ++s)
        for (uint32_t y = 0; y < m.h; ++y) {
            // Picks sample s out of each pixel of the row. With three 2-byte samples, sample 1 of
            // pixel 2 starts at byte (2 * 3 + 1) * 2 = 14.
            for (uint32_t x = 0; x < m.w; ++x)
                std::memcpy(&plane[x * sample],
                            &m.pixels[y * m.rowBytes + (size_t(x) * m.spp + s) * sample], sample);
            if (TIFFWriteScanline(t, plane.data(), y, s) < 0) return false;
        }
    return TIFFWriteDirectory(t) != 0;
}

// Copies the image into tiles of tileWidth x tileLength, contiguous or with
// the samples in separate planes, with `compression` and `predictor`.
inline bool WriteTiledCopy(const std::string& from, const std::string& to, uint32_t tileWidth,
                           uint32_t tileLength, uint16_t compression, uint16_t predictor,
                           bool separate, bool bigEndian = false) {
    ContiguousImage m;
    if (!ReadContiguous(from, &m)) return false;
    TiffPtr out = OpenCopy(to, m, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG,
                           compression, predictor, bigEndian);
    if (!out) return false;
    TIFF* t = out.get();
    // TIFF requires both tile dimensions to be multiples of 16.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileWidth);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileLength);
    const uint32_t planes = separate ? m.spp : 1, tileSamples = separate ? 1 : m.spp;
    const size_t sample = m.sample, pixelBytes = sample * tileSamples;
    // One buffer serves every tile: 32 x 16 pixels of three 8-bit samples take 1536 bytes
    // contiguous, or 512 for a single plane.
    std::vector<uint8_t> tile(size_t(tileWidth) * tileLength * pixelBytes);
    for (uint16_t s = 0; s < planes; ++s)
        for (uint32_t y0 = 0; y0 < m.h; y0 += tileLength)
            for (uint32_t x0 = 0; x0 < m.w; x0 += tileWidth) {
                // Edge tiles are only partly overwritten, so without this they would carry pixels
                // of the previous tile. In a 64 x 48 image with 32 x 32 tiles, the lower tiles
                // have 16 rows of zeros.
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = y0; y < std::min(m.h, y0 + tileLength); ++y)
                    for (uint32_t x = x0; x < std::min(m.w, x0 + tileWidth); ++x) {
                        // Rows are always a full tileWidth apart, even in a right-hand tile that
                        // the image covers only in part.
                        uint8_t* at = &tile[(size_t(y - y0) * tileWidth + (x - x0)) * pixelBytes];
                        const uint8_t* px = &m.pixels[y * m.rowBytes + size_t(x) * m.spp * sample];
                        if (separate)
                            std::memcpy(at, px + s * sample, sample);
                        else
                            std::memcpy(at, px, pixelBytes);
                    }
                // The tile is named by the pixel position of its corner, not by an index; s
                // selects the plane and stays 0 for contiguous data.
                if (TIFFWriteTile(t, tile.data(), x0, y0, 0, s) < 0) return false;
            }
    return TIFFWriteDirectory(t) != 0;
}

} // namespace tjconf
