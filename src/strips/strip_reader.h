// One scan line of a strip-organised TIFF image that is not JPEG-compressed.
#pragma once

#include <cstdint>

#include "filter/filter_proc.h"

namespace tj {

// Puts line `line` of the image into `row` (`byteCount` bytes, the row length).
// 0, -1 (a strip or host stream failed), -3 (damaged CCITT data), 1 (a
// compression this reader does not decode) or a decoder's status.
int16_t ReadStripLine(FilterProc* proc, ImageDirectory* dir, uint32_t line, uint32_t byteCount,
                      uint8_t* row);

} // namespace tj
