// One scan line of a strip-organised TIFF image that is not JPEG-compressed.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// Puts stored row `line` of the image into `row` (`byteCount` bytes, the row length).
// When `borrow` is given, a line that already lies in one of the reader's own
// buffers (a decoded strip, the read-ahead window, the predictor's row) is
// not copied: *borrow points at it instead, until the next call; otherwise
// *borrow is `row`.
//
// A stored row is one line, except for subsampled YCbCr (ImageDirectory::lineRows).
//
// Returns 0; -3 when the data did not hold the whole line (the bytes it did
// not hold are zero, and a damaged CCITT row is zero throughout); -1 when a
// strip or host stream failed; 1 for a compression this reader does not
// decode; or a decoder's status.
Status ReadStripLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                     uint32_t line, uint32_t byteCount, uint8_t* row,
                     const uint8_t** borrow = nullptr);

// Whether ReadStripLineInto decodes a line of `dir` straight into the memory
// it is given (a codec that can, without the predictor, in strips).
bool DecodesIntoLentLine(const FilterProc* proc, const ImageDirectory& dir,
                         const ImageDecode& decode);

// ReadStripLine of a whole row into `out`, which may be memory the host lent:
// rows of such codecs are decoded straight into it, other rows copied there.
Status ReadStripLineInto(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                         uint32_t line, uint8_t* out);

} // namespace tj
