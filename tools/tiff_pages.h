// The directory chain of a TIFF file as the command sees it, to name pages by
// their position and to say why the module passed a page over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tjtool {

struct TiffDirectory {
    uint32_t offset = 0; // relative to the TIFF data
    std::string notRead; // why the module does not read it ("" when it should)
    // Its Compression, ImageWidth and ImageLength tags.
    uint32_t compression = 1;
    uint32_t width = 0, height = 0;
    // The ExtraSamples value of its first alpha sample: 1 associated
    // (premultiplied), 2 unassociated; 0 when it has none.
    uint32_t alpha = 0;
    // Its Orientation tag (274); 1 when it has none.
    uint16_t orientation = 1;
};

struct TiffChain {
    bool ok = false;      // a TIFF header was found
    bool bigTiff = false; // a BigTIFF header (64-bit offsets)
    std::vector<TiffDirectory> directories;
    // 1-based position of the directory at `offset`, 0 when it is not in the chain.
    uint32_t Position(uint32_t offset) const;
};

// Walks the directory chain of a TIFF file, or of the TIFF preview of a
// binary EPS file (at the offset in its byte 20), reading only the header and
// the directories; a loop or a directory outside the file ends it.
TiffChain ReadTiffChain(const std::string& path, bool eps);

// The Orientation tag of a JPEG file's EXIF segment (its first directory),
// 1 when it has none; also behind a 128-byte Macintosh header.
uint16_t JpegOrientation(const std::string& path);

// Why the module does not decode the frame of a JPEG file, from its frame
// header: lossless or hierarchical coding, samples of other than 8 bits, a
// size of 0, more than 4 components; "" when the frame is of a kind it
// decodes (or there is none).
std::string JpegFrameNotRead(const std::string& path);

} // namespace tjtool
