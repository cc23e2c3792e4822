// JPEG-compressed TIFF images (compression 6 and 7) and JFIF files.
#pragma once

#include <cstdint>

#include "filter/stream.h"

namespace tj {

// Opens a JFIF stream (the file object stands at the start of the file).
Status JfifOpen(FilterProc* proc);
// Describes the current decoder's image to the host.
Status JfifSection(FilterProc* proc);
// The description of a JPEG stream's own image (a JFIF file, a compression-6
// interchange stream), from the current decoder's frame.
void DescribeJpegStream(const FilterProc* proc, ImageInfo* info);
// Lines of the loaded JPEG image: the page's for compression-7 strips and
// tiles, the frame's otherwise.
uint32_t JpegImageLines(const FilterProc* proc);
// The line the current decoder delivers for the loaded image.
LineShape JpegLineShape(const FilterProc* proc);
// Prepares decoding of a TIFF image with compression 6 or 7; 0 when the
// section start may go on describing the image.
Status PrepareJpegSection(FilterProc* proc);
// Delivers lines of JPEG data until the image ends or the host asks for a break.
Status JpegReadStep(FilterProc* proc);
// Brings the decoder back to the position held in the save block.
Status RestoreJpegPosition(FilterProc* proc);
// Frees every decoder block and the stream-wide JPEG tables and buffers.
void ReleaseJpegStream(FilterProc* proc);

} // namespace tj
