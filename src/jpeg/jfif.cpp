// JFIF files and the JPEG set-up of TIFF sections: open reads a JFIF file up
// to its first scan; the section start describes the image, or prepares a
// compression-6 or compression-7 page.
#include <cstdlib>
#include <cstring>

#include "filter/byte_reader.h"
#include "filter/output.h"
#include "filter/stream.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "props/props.h"

namespace tj {

namespace {

// The JPEG stream at the file object's position begins an image in `d`.
int16_t BeginStreamAtPosition(FilterProc* proc, JpegDecoder* d) {
    if (NextMarker(proc, d) != 0xD8) return 9;
    const int16_t status = BeginImage(proc, d);
    if (status != 0) return status;
    return PreparePipelineBuffers(proc) ? 0 : 13;
}

} // namespace

bool StripsFitImcuRows(const FilterProc* proc, const JpegDecoder* d) {
    const uint32_t rps = proc->directory.value(kRowsPerStrip);
    return d->rowsPerImcuRow > 0 && rps % static_cast<uint32_t>(d->rowsPerImcuRow) == 0;
}

int16_t JfifOpen(FilterProc* proc) {
    proc->save.linesDone = 0;
    int16_t status = AddJpegDecoder(proc, kJpegJfif);
    if (status != 0) return status;
    JpegDecoder* d = proc->decoder;
    EmptyJpegInput(proc, d);
    const uint8_t first = NextJpegByte(proc, d);
    if (first == 0xFF) {
        GiveBackByte(d);
        status = 0;
    } else {
        status = FindWrappedJpeg(proc, d) ? 0 : 9;
    }
    if (status == 0) status = BeginStreamAtPosition(proc, d);
    if (status != 0) ReleaseJpegStream(proc);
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

int16_t JfifSection(FilterProc* proc) {
    JpegDecoder* d = CurrentDecoder(proc);
    if (!d || !d->begun) return 9;
    ImageInfo info{};
    if (!DescribeLoadedImage(proc, &info))
        return FailStream(proc, SO_ERR_UNREADABLE, TJ_STATUS_UNREADABLE, false);
    so::DeclareSectionKind(proc);
    const SaveBlock& s = proc->save;
    if (proc->fileType == TJ_FILE_JFIF) {
        if (s.exifBase != 0) {
            EmitDirectoryProperties(proc, s.exifBase, s.exifDirOffset, s.exifByteOrder);
            if (d->xDensity == 0 && d->yDensity == 0)
                ReadApp1Resolution(proc, s.exifBase, s.exifDirOffset, s.exifByteOrder);
        }
    } else {
        EmitDirectoryProperties(proc, proc->baseOffset, proc->loadedDirOffset, proc->byteOrder);
    }
    EmitComments(proc);
    // The APP1 resolution read above may have set the densities.
    info.xDpi = d->xDensity;
    info.yDpi = d->yDensity;
    so::DescribeImage(proc, &info);
    proc->passThrough = 0; // JPEG streams are always decoded here
    SaveJpegPosition(proc);
    if (proc->xmpOffset != 0) HandOverXmp(proc, proc->xmpOffset, proc->xmpLength);
    return 0;
}

int16_t PrepareJpegSection(FilterProc* proc) {
    const ImageDirectory& dir = proc->directory;
    proc->save.outputLinesReady = proc->save.outputLinesSent = 0;
    if (dir.shortValue(kCompression) == 7) {
        // One block serves every strip of compression-7 pages; a block made
        // for another kind of image keeps its own tables.
        JpegDecoder* d = CurrentDecoder(proc);
        if (!d || d->kind != kJpegStrips) {
            if (AddJpegDecoder(proc, kJpegStrips) != 0) return 13;
        }
        return StartStrip(proc, 0);
    }
    if (!dir.present(kJpegInterchangeFormat)) return SetUpRawOldJpeg(proc);
    if (AddJpegDecoder(proc, kJpegInterchange) != 0) return 13;
    JpegDecoder* d = proc->decoder;
    // The XMP packet handed over is this page's, never an earlier page's.
    proc->xmpOffset = proc->xmpLength = 0;
    if (!SeekJpegInput(proc, d, dir.value(kJpegInterchangeFormat))) return 9;
    const int16_t status = BeginStreamAtPosition(proc, d);
    if (status != 0) return status;
    // A stream that holds only the headers, ahead of the strips, leaves the
    // coded data to the strips, each coded on its own.
    uint32_t first = 0;
    const uint64_t end = static_cast<uint64_t>(dir.value(kJpegInterchangeFormat)) +
                         dir.value(kJpegInterchangeFormatLength);
    if (dir.present(kJpegInterchangeFormatLength) && dir.stripCount >= 1 &&
        GetTagElement(&dir, kStripOffsets, 0, &first) == 0 && end <= first &&
        StripsFitImcuRows(proc, d))
        d->stripwise = true;
    return 0;
}

} // namespace tj
