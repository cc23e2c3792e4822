// TIFF files written with libtiff's encoders: sample images for the command,
// test inputs that need real LZW, Deflate or CCITT strips, benchmark inputs.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tjhost {

// One page, stored contiguous (PlanarConfiguration 1) in strips of
// `rowsPerStrip` rows. Optional tags are written only when set.
struct TiffPage {
    uint32_t width = 0, height = 0;
    uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = 1;   // written when not 1
    uint16_t fillOrder = 0;   // written when not 0
    uint16_t orientation = 0; // written when not 0
    uint32_t rowsPerStrip = 16;
    uint32_t t4Options = 0;   // written for CCITT T.4 (Group 3) pages
    uint32_t subfileType = 0; // written when not 0
    std::vector<uint16_t> extraSamples;
    std::array<uint16_t, 2> ycbcrSubsampling = {0, 0}; // written when not 0
    std::vector<uint16_t> colourMap;                   // red, green, blue, 2^bps entries each
    float dpi = 0; // X and Y resolution in dots per inch when > 0
    std::string description;
    std::string software;
    // Rows of TiffRowBytes(page) bytes, top to bottom ...
    std::vector<uint8_t> pixels;
    // ... or, when this is set, made one strip at a time: fills row y.
    std::function<void(uint32_t y, uint8_t* row)> fillRow;
};

// Bytes in one row of the page's pixels.
uint32_t TiffRowBytes(const TiffPage& page);

// Writes the pages, in order, to one file; `mode` is TIFFOpen's ("w", "wl",
// "wb"). False when the file cannot be made or a strip or directory is not written.
bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode = "w");

} // namespace tjhost
