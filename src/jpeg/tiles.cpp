// JPEG pages stored in tiles: a row of tiles is decoded at a time, tile by
// tile, into lines as wide as the page, and the lines go to the host from
// there. A compression-7 tile is a JPEG image of its own; a compression-6
// tile without an interchange stream is an entropy-coded segment of a frame
// the size of one tile.
#include <algorithm>
#include <cstring>

#include "base/output.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "strips/layout.h"

namespace tj {

namespace {

// Begins tile `index` in `d`: 0, or a status.
Status StartTile(FilterProc* proc, JpegDecoder* d, uint32_t index) {
    if (d->kind == kJpegStrips) return StartStrip(proc, index);
    uint32_t offset = 0;
    if (!Ok(GetTagElement(&proc->directory, kStripOffsets, index, &offset)))
        return Status::kUnreadable;
    if (const Status status = EnterSegment(proc, d, offset); !Ok(status)) return status;
    d->mcuRowsDone = 0;
    return Status::kOk;
}

// Decodes row `tileRow` of tiles into decode.jpegTiles (and the alpha
// samples into decode.jpegTileAlpha): 0, or a status that fails the stream.
// Lines a tile's data do not reach are zero and count as damage.
Status LoadTileRow(FilterProc* proc, JpegDecoder* d, uint32_t tileRow) {
    const ImageDirectory& dir = proc->directory;
    ImageDecode& decode = proc->decode;
    const LayoutGeometry g = LayoutShape(dir);
    const uint32_t width = dir.value(kImageWidth);
    const uint32_t first = tileRow * dir.tileLength; // below ImageLength: tileRow < g.down
    const uint32_t rows = std::min(dir.tileLength, dir.value(kImageLength) - first);
    const uint32_t pixelBytes = static_cast<uint32_t>(d->outputComponents);
    const bool withAlpha = DeliversAlpha(proc, d);
    decode.jpegTileRow = kNoStrip;
    // The lines of a row of tiles; a tiny file cannot make it larger than
    // its data could fill.
    const uint64_t pixels = static_cast<uint64_t>(rows) * width;
    const uint64_t bytes = pixels * pixelBytes;
    if (bytes > 1024 * KnownFileSize(proc) || bytes > SIZE_MAX) return Status::kNoMemory;
    if (!decode.jpegTiles.Reserve(bytes, false)) return Status::kNoMemory;
    if (withAlpha && !decode.jpegTileAlpha.Reserve(pixels, false)) return Status::kNoMemory;
    for (uint32_t c = 0; c < g.across; ++c) {
        if (const Status status = StartTile(proc, d, tileRow * g.across + c); !Ok(status))
            return status;
        // Every tile must give the pixel size the section announced.
        if (static_cast<uint32_t>(d->outputComponents) != pixelBytes ||
            DeliversAlpha(proc, d) != withAlpha || !d->begun)
            return Status::kUnreadable;
        // A compression-7 tile's lines are clipped to the page from here.
        d->stripFirstLine = first;
        const uint32_t x = c * dir.tileWidth;
        const size_t count = std::min(dir.tileWidth, width - x);
        uint32_t y = 0;
        while (y < rows && ImcuRowsLeft(d)) {
            if (const Status status = DecodeImcuRow(proc, d); !Ok(status)) return status;
            const int16_t ready = proc->save.outputLinesReady;
            for (int16_t k = 0; k < ready && y < rows; ++k, ++y) {
                const size_t at = static_cast<size_t>(y) * width + x;
                const uint8_t* line =
                    d->samplesAreLines ? d->sampleRows[0][k] : proc->outputRows[k];
                std::memcpy(decode.jpegTiles.data + at * pixelBytes, line, count * pixelBytes);
                if (withAlpha)
                    std::memcpy(decode.jpegTileAlpha.data + at, proc->upsampledRows[3][k], count);
            }
        }
        // Rows the tile's data did not reach are zero, and damage.
        if (y < rows) proc->save.jpegDamaged = 1;
        for (; y < rows; ++y) {
            const size_t at = static_cast<size_t>(y) * width + x;
            std::memset(decode.jpegTiles.data + at * pixelBytes, 0, count * pixelBytes);
            if (withAlpha) std::memset(decode.jpegTileAlpha.data + at, 0, count);
        }
    }
    proc->save.outputLinesReady = proc->save.outputLinesSent = 0;
    decode.jpegTileRow = tileRow;
    return Status::kOk;
}

} // namespace

LineStep JpegTileLines::Start(Status* failure) {
    const JpegDecoder* d = CurrentDecoder(proc_);
    const ImageDirectory& dir = proc_->directory;
    if (d && d->begun && proc_->outputRows && dir.tileLength != 0 &&
        proc_->save.linesDone < Lines())
        return LineStep::kLine;
    *failure = Status::kUnreadable;
    return LineStep::kFailed;
}

LineStep JpegTileLines::Next(SourceLine* line, Status* failure) {
    JpegDecoder* d = CurrentDecoder(proc_);
    const ImageDirectory& dir = proc_->directory;
    const ImageDecode& decode = proc_->decode;
    const uint32_t at = proc_->save.linesDone;
    const uint32_t tileRow = at / dir.tileLength;
    if (decode.jpegTileRow != tileRow) {
        if (const Status status = LoadTileRow(proc_, d, tileRow); !Ok(status)) {
            *failure = status;
            return LineStep::kFailed;
        }
    }
    const uint32_t width = dir.value(kImageWidth);
    const size_t first = static_cast<size_t>(at - tileRow * dir.tileLength) * width;
    line->colour = decode.jpegTiles.data + first * static_cast<size_t>(d->outputComponents);
    line->bytes = width * static_cast<uint32_t>(d->outputComponents);
    if (decode.jpegTileAlpha.held()) {
        line->alpha = decode.jpegTileAlpha.data + first;
        line->alphaKind = dir.alphaKind;
    }
    return LineStep::kLine;
}

Status RestoreJpegTiles(FilterProc* proc, JpegDecoder* d) {
    // The tile row of the saved line is decoded again by the next read.
    proc->decode.jpegTileRow = kNoStrip;
    proc->save.outputLinesReady = proc->save.outputLinesSent = 0;
    return d->begun && PreparePipelineBuffers(proc) ? Status::kOk : Status::kUnreadable;
}

} // namespace tj
