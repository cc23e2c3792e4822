// The row loop of JPEG data: an iMCU row at a time is entropy-decoded,
// transformed, upsampled and converted, and its lines go to the host one by
// one with a break possible after each; compression-7 pages move from strip
// to strip.
#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"
#include "jpeg/jpeg.h"

namespace tj {

namespace {

// Lines of the whole image: ImageLength for a compression-7 page (its strips'
// images follow one another), the frame's height otherwise.
uint32_t ImageLines(const FilterProc* proc, const JpegDecoder* d) {
    if (d->kind == kJpegStrips) return proc->directory.value(kImageLength);
    return static_cast<uint32_t>(d->imageHeight);
}

// The line after the current image's last: a compression-7 strip holds the
// RowsPerStrip lines of the page from its first, whatever its frame's
// height; otherwise the image's lines.
uint32_t StripEndLine(const FilterProc* proc, const JpegDecoder* d) {
    const uint32_t lines = ImageLines(proc, d);
    if (d->kind != kJpegStrips || JpegTiled(proc)) return lines;
    const uint64_t end = uint64_t{d->stripFirstLine} + proc->directory.value(kRowsPerStrip);
    return end < lines ? static_cast<uint32_t>(end) : lines;
}

} // namespace

uint32_t JpegImageLines(const FilterProc* proc) {
    if (JpegTiled(proc)) return proc->directory.value(kImageLength);
    const JpegDecoder* d = CurrentDecoder(proc);
    return d ? ImageLines(proc, d) : 0;
}

bool DeliversAlpha(const FilterProc* proc, const JpegDecoder* d) {
    // An RGB page's alpha sample is its fourth component, at full size. Every
    // strip's frame has the page's components, so this holds for all of them.
    return proc->directory.alphaKind != 0 && d->kind == kJpegStrips && d->componentCount == 4 &&
           proc->directory.alphaSample == 0 && d->colorTransform == kTransformNone;
}

namespace {

// Bytes of one line as the decoder converts it.
uint32_t JpegLineBytes(const JpegDecoder* d) {
    return static_cast<uint32_t>(d->imageWidth) * static_cast<uint32_t>(d->outputComponents);
}

} // namespace

LineShape JpegLineShape(const FilterProc* proc) {
    const JpegDecoder* d = CurrentDecoder(proc);
    if (!d) return {0, false};
    // Tiles are put together into lines of the page's width.
    const uint64_t width =
        JpegTiled(proc) ? proc->directory.value(kImageWidth) : static_cast<uint64_t>(d->imageWidth);
    return {width * static_cast<uint64_t>(d->outputComponents), DeliversAlpha(proc, d)};
}

// Compression 6 data coded strip by strip: the entropy decoder starts afresh
// at each strip's first byte, as at a restart.
Status EnterStrip(FilterProc* proc, JpegDecoder* d, uint32_t line) {
    const ImageDirectory& dir = proc->directory;
    const uint32_t rps = dir.value(kRowsPerStrip);
    if (rps == 0 || line % rps != 0) return Status::kOk;
    const uint32_t strip = line / rps;
    uint32_t offset = 0;
    if (strip >= dir.stripCount || !Ok(GetTagElement(&dir, kStripOffsets, strip, &offset)))
        return Status::kOk;
    return EnterSegment(proc, d, offset);
}

Status EnterSegment(FilterProc* proc, JpegDecoder* d, uint32_t offset) {
    if (!SeekJpegInput(proc, d, offset)) return Status::kUnreadable;
    // A strip may open with its own scan header, which is passed over.
    if (NextJpegByte(proc, d) != marker::kPrefix)
        GiveBackByte(d);
    else if (const uint8_t code = NextJpegByte(proc, d); code != marker::kSos)
        PushBackMarker(d, code);
    else
        SkipSegment(proc, d);
    // Before its frame has begun a decoder has no entropy decoder, and decodes nothing.
    if (d->entropy) d->entropy->restart(d);
    return Status::kOk;
}

namespace {

// Decodes iMCU row mcuRowsDone / G into the sample rows, and moves mcuRowsDone
// past it; rowStart is where the row began.
Status DecodeSampleRows(FilterProc* proc, JpegDecoder* d) {
    const int g = d->mcuRowsPerImcuRow;
    const int32_t imcuRow = d->mcuRowsDone / g;
    if (d->stripwise) {
        const uint32_t line =
            static_cast<uint32_t>(imcuRow) * static_cast<uint32_t>(d->rowsPerImcuRow);
        if (const Status status = EnterStrip(proc, d, line); !Ok(status)) return status;
    }
    // A whole-image frame decodes all its scans before its first line; its
    // rows then come from the stage alone.
    const bool stored = d->coef.span == CoefficientSpan::kWholeImage;
    if (stored && !d->scansDecoded) DecodeWholeImageScans(proc, d);
    d->rowStart = TakeEntropyPosition(proc, d);
    for (int j = 0; j < g; ++j) {
        if (const int32_t mcuRow = d->mcuRowsDone + j; mcuRow < d->mcuRows) {
            if (stored) {
                TransformStoredRow(d, mcuRow, 8u * static_cast<uint32_t>(j));
                continue;
            }
            BeginCoefficientRow(d, mcuRow);
            d->entropy->decodeMcuRow(proc, d, mcuRow);
            IdctMcuRow(d, mcuRow, 8u * static_cast<uint32_t>(j));
        } else {
            // The short last iMCU row of a single-component scan repeats its last row.
            const ComponentInfo& c = *d->scanComponents[0];
            uint8_t** rows = d->sampleRows[0];
            for (int y = 0; y < 8; ++y)
                std::memcpy(rows[8 * j + y], rows[8 * j - 1], static_cast<size_t>(c.paddedWidth));
        }
    }
    d->mcuRowsDone += g;
    if (d->mcuRowsDone > d->mcuRows) d->mcuRowsDone = d->mcuRows;
    return Status::kOk;
}

// With context rows (one MCU row per iMCU row): decodes up to the iMCU row
// after contextRow, each into its set, and points the sample rows at
// contextRow's.
Status DecodeContextRows(FilterProc* proc, JpegDecoder* d) {
    const int32_t k = d->contextRow;
    const int32_t through = std::min(k + 2, d->mcuRows);
    while (d->mcuRowsDone < through) {
        const int32_t r = d->mcuRowsDone;
        for (int i = 0; i < d->scanComponentCount; ++i) d->sampleRows[i] = d->contextSets[r % 3][i];
        if (const Status status = DecodeSampleRows(proc, d); !Ok(status)) return status;
        d->contextStarts[r % 3] = d->rowStart;
    }
    for (int i = 0; i < d->scanComponentCount; ++i) d->sampleRows[i] = d->contextSets[k % 3][i];
    d->contextRow = k + 1;
    return Status::kOk;
}

// The sample rows of component i for iMCU row k, with a context row on each
// side: the last row of iMCU row k - 1 above (the first row itself at the
// top), the first of row k + 1 below; in the last iMCU row the component's
// last real row stands for every row past it, and for the row below.
void PointContextRows(const JpegDecoder* d, int i, int32_t k, uint8_t** rows) {
    const ComponentInfo& c = *d->scanComponents[i];
    const int n = 8 * c.vSamp;
    uint8_t** const current = d->contextSets[k % 3][i];
    const int64_t real = c.heightInSamples - static_cast<int64_t>(k) * n;
    const int last = static_cast<int>(std::clamp<int64_t>(real, 1, n)) - 1;
    rows[0] = k > 0 ? d->contextSets[(k - 1) % 3][i][n - 1] : current[0];
    for (int y = 0; y < n; ++y) rows[1 + y] = current[std::min(y, last)];
    rows[n + 1] =
        k + 1 < d->mcuRows && real > n ? d->contextSets[(k + 1) % 3][i][0] : current[last];
}

} // namespace

Status DecodeImcuRow(FilterProc* proc, JpegDecoder* d) {
    const int32_t imcuRow = d->contextRows ? d->contextRow : d->mcuRowsDone / d->mcuRowsPerImcuRow;
    if (const Status status =
            d->contextRows ? DecodeContextRows(proc, d) : DecodeSampleRows(proc, d);
        !Ok(status))
        return status;
    // Rows decoded where the host failed to deliver the data are not the
    // file's: the read fails (and a whole frame's scans are decoded again
    // once the input is moved back).
    if (d->failed) {
        if (d->coef.span == CoefficientSpan::kWholeImage) ForgetWholeImageScans(d);
        return Status::kUnreadable;
    }
    // Rows of each component by line, for a conversion straight from the sample rows.
    uint8_t* direct[3][32];
    uint8_t* const* directRows[3] = {direct[0], direct[1], direct[2]};
    if (d->directYcc) {
        for (int i = 0; i < 3; ++i) {
            const int fv = d->maxVSamp / d->components[i].vSamp;
            for (int y = 0; y < d->rowsPerImcuRow; ++y) direct[i][y] = d->sampleRows[i][y / fv];
        }
    } else if (d->contextRows) {
        uint8_t* context[8 * 4 + 2];
        for (int i = 0; i < d->scanComponentCount; ++i) {
            const ComponentInfo& c = *d->scanComponents[i];
            PointContextRows(d, i, imcuRow, context);
            d->upsample[i](*d, c, context + 1, proc->upsampledRows[c.componentIndex]);
        }
    } else if (!d->samplesAreLines) {
        for (int i = 0; i < d->scanComponentCount; ++i) {
            const ComponentInfo& c = *d->scanComponents[i];
            d->upsample[i](*d, c, d->sampleRows[i], proc->upsampledRows[c.componentIndex]);
        }
    }
    // Lines of this iMCU row within the frame, and within the page.
    const int64_t rowFirst = static_cast<int64_t>(imcuRow) * d->rowsPerImcuRow;
    int64_t lines = d->imageHeight - rowFirst;
    if (lines > d->rowsPerImcuRow) lines = d->rowsPerImcuRow;
    // A compression-7 strip's lines follow the lines of the strips before
    // it, and end where the next strip's begin.
    const int64_t pageFirst = (d->kind == kJpegStrips ? d->stripFirstLine : 0) + rowFirst;
    const int64_t pageLeft = static_cast<int64_t>(StripEndLine(proc, d)) - pageFirst;
    if (lines > pageLeft) lines = pageLeft;
    if (lines < 0) lines = 0;
    if (!d->samplesAreLines)
        d->colorConvert(static_cast<uint32_t>(lines), static_cast<uint32_t>(d->imageWidth),
                        d->directYcc ? directRows : proc->upsampledRows, proc->outputRows, 0, proc);
    proc->save.outputLinesReady = static_cast<int16_t>(lines);
    proc->save.outputLinesSent = 0;
    return Status::kOk;
}

Status StartStrip(FilterProc* proc, uint32_t strip) {
    JpegDecoder* d = CurrentDecoder(proc);
    const ImageDirectory& dir = proc->directory;
    if (!d || strip >= dir.stripCount) return Status::kUnreadable;
    ResetJpegDecoder(d);
    d->stripIndex = strip;
    uint32_t offset = 0;
    if (!Ok(GetTagElement(&dir, kStripOffsets, strip, &offset)) || !SeekJpegInput(proc, d, offset))
        return Status::kUnreadable;
    if (NextMarker(proc, d) != marker::kSoi) return Status::kUnreadable;
    if (dir.present(kJpegTables) && !Ok(ReadJpegTables(proc, d))) return Status::kUnreadable;
    proc->save.outputLinesReady = proc->save.outputLinesSent = 0;
    const Status status = BeginImage(proc, d);
    if (!Ok(status)) return status;
    // Strips follow one another: strip k begins at line k x RowsPerStrip.
    d->stripFirstLine = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(strip) * dir.value(kRowsPerStrip), 0xFFFFFFFFu));
    return PreparePipelineBuffers(proc) ? Status::kOk : Status::kUnreadable;
}

namespace {

// A line of a compression-7 strip that its frame lacks: zeros, the alpha
// sample too, and damage.
LineStep MissingStripLine(FilterProc* proc, const JpegDecoder* d, SourceLine* line) {
    SaveBlock& s = proc->save;
    ++s.damagedLines;
    s.jpegDamaged = 1;
    line->bytes = JpegLineBytes(d);
    std::memset(proc->outputRows[0], 0, line->bytes);
    line->colour = proc->outputRows[0];
    if (DeliversAlpha(proc, d)) {
        std::memset(proc->upsampledRows[3][0], 0, static_cast<size_t>(d->imageWidth));
        line->alpha = proc->upsampledRows[3][0];
        line->alphaKind = proc->directory.alphaKind;
    }
    return LineStep::kDamagedLine;
}

} // namespace

LineStep JpegRowLines::Start(Status* failure) {
    const JpegDecoder* d = CurrentDecoder(proc_);
    if (d && d->begun && proc_->outputRows) return LineStep::kLine;
    *failure = Status::kUnreadable;
    return LineStep::kFailed;
}

LineStep JpegRowLines::Next(SourceLine* line, Status* failure) {
    JpegDecoder* d = CurrentDecoder(proc_);
    SaveBlock& s = proc_->save;
    *failure = Status::kUnreadable;
    for (;;) {
        // The lines made ready lie in the rows of the current iMCU row.
        if (s.outputLinesSent < 0 || s.outputLinesReady > d->rowsPerImcuRow ||
            static_cast<uint32_t>(s.outputLinesReady) > proc_->outputLines)
            return LineStep::kFailed;
        if (s.outputLinesSent < s.outputLinesReady) {
            const int16_t k = s.outputLinesSent++;
            line->bytes = JpegLineBytes(d);
            if (DeliversAlpha(proc_, d)) {
                line->colour = proc_->outputRows[k];
                line->alpha = proc_->upsampledRows[3][k];
                line->alphaKind = proc_->directory.alphaKind;
            } else {
                line->colour = d->samplesAreLines ? d->sampleRows[0][k] : proc_->outputRows[k];
            }
            return LineStep::kLine;
        }
        // A compression-7 strip is done when its frame is, or when its lines
        // are (a frame taller than the strip).
        const bool strips = d->kind == kJpegStrips;
        const uint32_t end = StripEndLine(proc_, d);
        if (!ImcuRowsLeft(d) || (strips && s.linesDone >= end)) {
            // Each strip's lines stay in their place: those its frame lacks are filled.
            if (strips && s.linesDone < end) return MissingStripLine(proc_, d, line);
            // This JPEG image is done; a compression-7 page goes on with its next strip.
            const bool more = strips && d->stripIndex + 1 < proc_->directory.stripCount;
            if (!more) return LineStep::kImageCut; // the data ended before the page's last line
            if (!Ok(StartStrip(proc_, d->stripIndex + 1))) return LineStep::kFailed;
            d = CurrentDecoder(proc_);
            continue;
        }
        if (const Status status = DecodeImcuRow(proc_, d); !Ok(status)) {
            *failure = status;
            return LineStep::kFailed;
        }
    }
}

void JpegRowLines::Pause() {
    SaveJpegPosition(proc_);
}

void JpegRowLines::Finish() {
    proc_->save.outputLinesReady = proc_->save.outputLinesSent = 0;
    SaveJpegPosition(proc_);
}

} // namespace tj
