// JFIF files and the JPEG set-up of TIFF sections: open reads a JFIF file up
// to its first scan; a compression-6 or compression-7 page is prepared for
// its section start.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"
#include "jpeg/jpeg.h"

namespace tj {

namespace {

// The JPEG stream at the file object's position begins an image in `d`.
Status BeginStreamAtPosition(FilterProc* proc, JpegDecoder* d) {
    if (NextMarker(proc, d) != marker::kSoi) return Status::kUnreadable;
    const Status status = BeginImage(proc, d);
    if (!Ok(status)) return status;
    return PreparePipelineBuffers(proc) ? Status::kOk : Status::kNoMemory;
}

} // namespace

bool StripsFitImcuRows(const FilterProc* proc, const JpegDecoder* d) {
    const uint32_t rps = proc->directory.value(kRowsPerStrip);
    return d->rowsPerImcuRow > 0 && rps % static_cast<uint32_t>(d->rowsPerImcuRow) == 0;
}

Status JfifOpen(FilterProc* proc) {
    proc->save.linesDone = 0;
    Status status = AddJpegDecoder(proc, kJpegJfif);
    if (!Ok(status)) return status;
    JpegDecoder* d = proc->decoder;
    EmptyJpegInput(proc, d, 0);
    const uint8_t first = NextJpegByte(proc, d);
    if (first == marker::kPrefix) {
        GiveBackByte(d);
        status = Status::kOk;
    } else {
        status = FindWrappedJpeg(proc, d) ? Status::kOk : Status::kUnreadable;
    }
    if (Ok(status)) status = BeginStreamAtPosition(proc, d);
    if (!Ok(status)) ReleaseJpegStream(proc);
    return status;
}

void DescribeJpegStream(const FilterProc* proc, ImageInfo* info) {
    const JpegDecoder* d = CurrentDecoder(proc);
    *info = ImageInfo{};
    info->size = sizeof *info;
    if (!d) return;
    info->pixelType = d->outputComponents == 1 ? TJ_PIX_GREY : TJ_PIX_RGB;
    info->width = info->width2 = static_cast<uint32_t>(d->imageWidth);
    info->height = static_cast<uint32_t>(d->imageHeight);
    const int32_t unit = 8 * d->maxVSamp;
    info->linesPerUnit = static_cast<uint32_t>(d->imageHeight < unit ? d->imageHeight : unit);
    info->bitsPerPixel = 8u * static_cast<uint32_t>(d->outputComponents);
    info->one = 1;
    info->xDpi = d->xDensity;
    info->yDpi = d->yDensity;
}

uint16_t JpegKindOfPage(const ImageDirectory& dir) {
    if (dir.shortValue(kCompression) == compression::kJpeg) return kJpegStrips;
    return dir.present(kJpegInterchangeFormat) ? kJpegInterchange : kJpegRaw;
}

Status PrepareJpegSection(FilterProc* proc) {
    const ImageDirectory& dir = proc->directory;
    proc->save.outputLinesReady = proc->save.outputLinesSent = 0;
    if (dir.shortValue(kCompression) == 7) {
        // One block serves every strip of compression-7 pages; a block made
        // for another kind of image keeps its own tables.
        JpegDecoder* d = CurrentDecoder(proc);
        if (!d || d->kind != kJpegStrips) {
            if (!Ok(AddJpegDecoder(proc, kJpegStrips))) return Status::kNoMemory;
        }
        return StartStrip(proc, 0);
    }
    if (!dir.present(kJpegInterchangeFormat)) return SetUpRawOldJpeg(proc);
    if (!Ok(AddJpegDecoder(proc, kJpegInterchange))) return Status::kNoMemory;
    JpegDecoder* d = proc->decoder;
    // The XMP packet handed over is this page's, never an earlier page's.
    proc->xmpOffset = proc->xmpLength = 0;
    if (!SeekJpegInput(proc, d, dir.value(kJpegInterchangeFormat))) return Status::kUnreadable;
    const Status status = BeginStreamAtPosition(proc, d);
    if (!Ok(status)) return status;
    // A stream that holds only the headers, ahead of the strips, leaves the
    // coded data to the strips, each coded on its own.
    uint32_t first = 0;
    const uint64_t end = static_cast<uint64_t>(dir.value(kJpegInterchangeFormat)) +
                         dir.value(kJpegInterchangeFormatLength);
    if (dir.present(kJpegInterchangeFormatLength) && dir.stripCount >= 1 &&
        Ok(GetTagElement(&dir, kStripOffsets, 0, &first)) && end <= first &&
        StripsFitImcuRows(proc, d))
        d->stripwise = true;
    return Status::kOk;
}

} // namespace tj
