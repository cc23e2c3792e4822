// Lines of tiled images and of images whose samples lie in separate planes.
#pragma once

#include <cstdint>

#include "filter/filter_proc.h"
#include "strips/decode_setup.h"

namespace tj {

// Most segment readers (planes times tile columns) one image may have; each
// holds its own buffers for one strip or tile.
constexpr uint64_t kMaxLayoutReaders = 4096;

// How a tiled or separate-plane image divides into segment readers: one per
// plane and tile column, each over `down` segments of `rows` rows of
// `viewWidth` pixels of `samples` samples.
struct LayoutGeometry {
    uint32_t planes; // sample planes (1 when the samples are contiguous)
    uint32_t across; // tile columns (1 for strips)
    uint32_t down;   // segments of one reader (0 when `rows` is 0)
    uint32_t viewWidth;
    uint32_t samples;
    uint32_t rows;    // TileLength, or RowsPerStrip for planes in strips
    uint64_t rowBits; // bits of one row of a segment
};
LayoutGeometry LayoutShape(const ImageDirectory& dir);

// Sets up one segment reader per plane and tile column of `dir` (tiles or
// separate planes) in decode->layout, each a strip reader over that column's
// segments. Returns 0, 1001 when memory is short, or an allocation status of
// the strip reader's buffers. On failure decode->layout holds what was made,
// for ReleaseLayout.
Status AllocateLayout(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);

// Frees decode->layout and everything it holds; nothing when there is none.
void ReleaseLayout(ImageDecode* decode);

// Puts line `line` together from every plane and tile column into `row`
// (`byteCount` bytes at most, the row length). Statuses as ReadStripLine:
// -3 when any segment's data were short (those bytes are zero).
Status ReadLayoutLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                      uint32_t line, uint32_t byteCount, uint8_t* row);

} // namespace tj
