// The decoder's read position in the save block, and its restore: the
// entropy decoder's state at the start of the iMCU row whose lines are the
// next to go out, so that a restore decodes that row again.
#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"

namespace tj {

EntropyPosition TakeEntropyPosition(const FilterProc* proc, const JpegDecoder* d) {
    EntropyPosition p{};
    p.mcuRow = d->mcuRowsDone;
    p.bufferFilePos = d->bufferFilePos;
    p.bufferFill = d->bufferFill;
    p.bufferLeft = d->bufferLeft;
    p.readOffset =
        d->readPtr ? static_cast<uint32_t>(d->readPtr - proc->jpegInputBuffer) : kJpegPushBack;
    // The entropy decoder's own state; none before a frame has begun.
    if (d->entropy) d->entropy->takePosition(d, &p);
    return p;
}

bool PutEntropyPosition(FilterProc* proc, JpegDecoder* d, const EntropyPosition& p) {
    constexpr uint32_t kEnd = kJpegPushBack + kJpegReadArea;
    // A position the decoder could not have had is refused, never followed.
    if (!d->entropy || p.bufferFilePos == 0xFFFFFFFFu || p.readOffset < 2 || p.readOffset > kEnd ||
        p.bufferLeft < 0 || p.readOffset + static_cast<uint32_t>(p.bufferLeft) > kEnd ||
        p.mcuRow < 0 || p.mcuRow > d->mcuRows || p.bufferFill < 0 ||
        static_cast<uint32_t>(p.bufferFill) > kJpegReadArea || !d->entropy->fits(d, p))
        return false;
    // The input starts again at the position: its end and a failure met
    // before are behind it.
    d->nextReadAt = p.bufferFilePos;
    d->failed = d->inputEnded = false;
    RefillJpegInput(proc, d);
    if (d->failed) return false;
    // Bytes before the read area can only be the 0xFF of a pushed-back marker.
    for (uint32_t i = p.readOffset; i < kJpegPushBack; ++i) proc->jpegInputBuffer[i] = 0xFF;
    d->bufferFill = p.bufferFill;
    d->bufferLeft = p.bufferLeft;
    d->readPtr = proc->jpegInputBuffer + p.readOffset;
    d->entropy->putPosition(d, p);
    d->mcuRowsDone = p.mcuRow;
    return true;
}

namespace {

// With context rows: the start of the iMCU row before the next one whose
// lines go out (contextSet 1), or of the first row (contextSet 0); a
// whole-image frame's position is the row itself.
EntropyPosition ContextPosition(const FilterProc* proc, const JpegDecoder* d, bool pending,
                                uint16_t* contextSet) {
    const int32_t row = pending ? d->contextRow - 1 : d->contextRow;
    *contextSet = 0;
    if (d->coef.span == CoefficientSpan::kWholeImage || row <= 0) {
        EntropyPosition p =
            d->mcuRowsDone == 0 ? TakeEntropyPosition(proc, d) : d->contextStarts[0];
        p.mcuRow = row < 0 ? 0 : row;
        return p;
    }
    *contextSet = 1;
    return d->contextStarts[(row - 1) % 3];
}

} // namespace

void SaveJpegPosition(FilterProc* proc) {
    JpegDecoder* d = CurrentDecoder(proc);
    SaveBlock& s = proc->save;
    if (!d) return;
    const bool pending = s.outputLinesSent < s.outputLinesReady;
    uint16_t contextSet = 0;
    EntropyPosition p = d->contextRows ? ContextPosition(proc, d, pending, &contextSet)
                        : pending      ? d->rowStart
                                       : TakeEntropyPosition(proc, d);
    if (!pending) s.outputLinesReady = s.outputLinesSent = 0;
    // A whole-image frame's position is a line of its output alone.
    const bool whole = d->coef.span == CoefficientSpan::kWholeImage;
    if (whole) {
        const int32_t row = p.mcuRow;
        p = EntropyPosition{};
        p.mcuRow = row;
    }
    s.decoderIndex = proc->currentDecoder;
    s.stripIndex = d->stripIndex;
    s.mcuRowsDone = static_cast<uint32_t>(p.mcuRow);
    s.contextSet = contextSet;
    s.bufferFilePos = p.bufferFilePos;
    s.bufferFill = static_cast<uint16_t>(p.bufferFill);
    s.bufferLeft = static_cast<uint16_t>(p.bufferLeft);
    s.readOffset = p.readOffset;
    s.bitsLeft = p.bitsLeft;
    s.bitBuffer = static_cast<uint32_t>(p.bitBuffer);
    s.bitBufferHigh = static_cast<uint32_t>(p.bitBuffer >> 32);
    for (int i = 0; i < 4; ++i) s.dcPredictors[i] = static_cast<uint16_t>(p.lastDc[i]);
    s.restartsToGo = p.restartsToGo;
    s.nextRestartNumber = p.nextRestartNumber;
    s.entropyFlags = whole ? kWholeImagePosition : p.dataExhausted ? 1 : 0;
}

EntropyPosition SavedEntropyPosition(const FilterProc* proc) {
    const SaveBlock& s = proc->save;
    EntropyPosition p{};
    p.mcuRow = static_cast<int32_t>(s.mcuRowsDone);
    p.bufferFilePos = s.bufferFilePos;
    p.bufferFill = static_cast<int16_t>(s.bufferFill);
    p.bufferLeft = static_cast<int16_t>(s.bufferLeft);
    p.readOffset = s.readOffset;
    p.bitsLeft = s.bitsLeft;
    p.bitBuffer = uint64_t{s.bitBufferHigh} << 32 | s.bitBuffer;
    for (int i = 0; i < 4; ++i) p.lastDc[i] = static_cast<int16_t>(s.dcPredictors[i]);
    p.restartsToGo = s.restartsToGo;
    p.nextRestartNumber = s.nextRestartNumber;
    p.dataExhausted = (s.entropyFlags & 1) != 0;
    return p;
}

Status RestoreJpegPosition(FilterProc* proc) {
    SaveBlock& s = proc->save;
    if (s.decoderIndex < 0 || static_cast<uint32_t>(s.decoderIndex) >= proc->decoderCount)
        return Status::kUnreadable;
    // The saved block must be one made for the image being restored.
    JpegDecoder* d = proc->decoders[s.decoderIndex];
    uint16_t kind = kJpegJfif;
    if (proc->fileType != TJ_FILE_JFIF) {
        const ImageDirectory& dir = proc->directory;
        kind = dir.shortValue(kCompression) == 7     ? kJpegStrips
               : dir.present(kJpegInterchangeFormat) ? kJpegInterchange
                                                     : kJpegRaw;
    }
    if (d->kind != kind) return Status::kUnreadable;
    proc->currentDecoder = s.decoderIndex;
    proc->decoder = d;
    // The directory's tables go with the image, which may have been read again.
    if (d->kind == kJpegRaw && d->colorTransform == kTransformYcc) UseTiffYcc(proc, d);
    if (JpegTiled(proc)) return RestoreJpegTiles(proc, d);
    const SaveBlock saved = s;
    // A whole-image strip of this page whose scans are decoded is kept.
    const bool kept = d->kind == kJpegStrips && d->begun && d->scansDecoded &&
                      d->coef.span == CoefficientSpan::kWholeImage &&
                      d->stripIndex == saved.stripIndex &&
                      d->frameDirOffset == saved.sectionDirOffset;
    if (d->kind == kJpegStrips && !kept) {
        // The saved strip's image is begun again; its start overwrites the
        // position, which is put back before it is followed.
        if (const Status status = StartStrip(proc, saved.stripIndex); !Ok(status)) return status;
        s = saved;
    }
    if (!d->begun || !PreparePipelineBuffers(proc)) return Status::kUnreadable;
    if (saved.outputLinesSent > saved.outputLinesReady ||
        saved.outputLinesReady > d->rowsPerImcuRow || saved.outputLinesSent < 0)
        return Status::kUnreadable;
    const bool whole = d->coef.span == CoefficientSpan::kWholeImage;
    if (whole != (saved.entropyFlags == kWholeImagePosition)) return Status::kUnreadable;
    // A context position is one of the decoder's mode, and past the first row.
    if (saved.contextSet > (d->contextRows && !whole ? 1 : 0) ||
        (d->contextRows && !whole && saved.contextSet == 0 && saved.mcuRowsDone != 0))
        return Status::kUnreadable;
    if (whole ? !PutWholeImagePosition(proc, d)
              : !PutEntropyPosition(proc, d, SavedEntropyPosition(proc)))
        return Status::kUnreadable;
    if (d->contextRows) {
        // The row before the next one out is decoded again for its last rows.
        d->contextRow = d->mcuRowsDone + (saved.contextSet != 0 ? 1 : 0);
        if (whole && d->mcuRowsDone > 0) --d->mcuRowsDone;
        if (d->contextRow > d->mcuRows) return Status::kUnreadable;
    }
    if (saved.outputLinesSent < saved.outputLinesReady) {
        // The lines of the saved iMCU row are made again; those already sent are skipped.
        if (!ImcuRowsLeft(d)) return Status::kUnreadable;
        if (const Status status = DecodeImcuRow(proc, d); !Ok(status)) return status;
        if (s.outputLinesReady != saved.outputLinesReady) return Status::kUnreadable;
        s.outputLinesSent = saved.outputLinesSent;
    } else {
        s.outputLinesReady = s.outputLinesSent = 0;
    }
    return Status::kOk;
}

} // namespace tj
