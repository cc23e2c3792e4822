// JPEG-compressed TIFF images (compression 6 and 7) and JFIF files.
#pragma once

#include <cstdint>

#include "base/line_source.h"

namespace tj {

// The defaults of TJ_OPT_MAX_JPEG_SCANS and TJ_OPT_MAX_JPEG_SCAN_RATIO: the
// scans of a progressive or multi-scan frame, and the blocks they may visit
// per byte of the file from the first scan on. Encoders write at most a few
// dozen scans (the common progressions 10 for colour, 6 for grey); those
// progressions visit each block 4 to 6 times, and a frame has at most 8
// blocks per byte, so real files make at most about 48 visits per byte.
constexpr uint32_t kDefaultMaxJpegScans = 100;
constexpr uint32_t kDefaultMaxJpegScanRatio = 128;

// Opens a JFIF stream (the file object stands at the start of the file).
Status JfifOpen(FilterProc* proc);
// The description of a JPEG stream's own image (a JFIF file, a compression-6
// interchange stream), from the current decoder's frame.
void DescribeJpegStream(const FilterProc* proc, ImageInfo* info);
// Lines of the loaded JPEG image: the page's for compression-7 strips and
// tiles, the frame's otherwise.
uint32_t JpegImageLines(const FilterProc* proc);
// The line the current decoder delivers for the loaded image.
LineShape JpegLineShape(const FilterProc* proc);
// The kind of decoder block (JpegKind) a JPEG-compressed TIFF page is read with.
uint16_t JpegKindOfPage(const ImageDirectory& dir);
// Prepares decoding of a TIFF image with compression 6 or 7; 0 when the
// section start may go on describing the image.
Status PrepareJpegSection(FilterProc* proc);
// A TIFF page of JPEG tiles (read a row of tiles at a time).
inline bool JpegTiled(const FilterProc* proc) {
    return proc->fileType != TJ_FILE_JFIF && proc->directory.tileWidth != 0;
}

// The lines of JPEG data in strips or a JFIF file: an iMCU row is decoded
// at a time and its lines handed out; a compression-7 page moves from strip
// to strip. The position is saved whenever the read stops.
class JpegRowLines {
public:
    explicit JpegRowLines(FilterProc* proc) : proc_(proc) {}
    LineStep Start(Status* failure);
    uint32_t Lines() const { return JpegImageLines(proc_); }
    LineStep Next(SourceLine* line, Status* failure);
    void Pause();
    void Finish();
    Status ReadStatus(Status status) const { return status; }

private:
    FilterProc* proc_;
};
static_assert(LineSource<JpegRowLines>);

// The lines of a page of JPEG tiles: a row of tiles is decoded into lines as
// wide as the page, and the lines are handed out of them.
class JpegTileLines {
public:
    explicit JpegTileLines(FilterProc* proc) : proc_(proc) {}
    LineStep Start(Status* failure);
    uint32_t Lines() const { return proc_->directory.value(kImageLength); }
    LineStep Next(SourceLine* line, Status* failure);
    void Pause() {}
    void Finish() {}
    Status ReadStatus(Status status) const { return status; }

private:
    FilterProc* proc_;
};
static_assert(LineSource<JpegTileLines>);
// Brings the decoder back to the position held in the save block.
Status RestoreJpegPosition(FilterProc* proc);
// Frees every decoder block and the stream-wide JPEG tables and buffers.
void ReleaseJpegStream(FilterProc* proc);

} // namespace tj
