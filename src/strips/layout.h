// Lines of tiled images and of images whose samples lie in separate planes.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"
#include "strips/decode_setup.h"
#include "tiff/layout_shape.h"

namespace tj {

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
