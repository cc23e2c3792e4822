// How a tiled or separate-plane directory divides into the segments its
// lines are put together from: validation checks it, the layout reader and
// JPEG tiles follow it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/image.h"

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
inline LayoutGeometry LayoutShape(const ImageDirectory& dir) {
    LayoutGeometry g{};
    const uint32_t width = dir.value(kImageWidth);
    g.planes = std::max<uint32_t>(dir.planes, 1);
    g.across = dir.tileWidth != 0 ? (width - 1) / dir.tileWidth + 1 : 1;
    g.viewWidth = dir.tileWidth != 0 ? dir.tileWidth : width;
    g.samples = dir.planes > 1 ? 1 : dir.shortValue(kSamplesPerPixel);
    g.rows = dir.tileWidth != 0 ? dir.tileLength : dir.value(kRowsPerStrip);
    g.down = g.rows != 0 ? (dir.value(kImageLength) - 1) / g.rows + 1 : 0;
    g.rowBits = static_cast<uint64_t>(g.viewWidth) * g.samples * dir.shortValue(kBitsPerSample);
    return g;
}

} // namespace tj
