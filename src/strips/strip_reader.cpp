// Strip reader: finds the strip and row of a stored row and has the image's
// codec (codec_table.h) load the strip and read the row; tiles and separate
// planes go to the layout reader. Bytes a row's data do not hold are zero,
// never what an earlier row or strip left behind.
#include "strips/strip_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "strips/codec_table.h"
#include "strips/codecs.h"
#include "strips/layout.h"

namespace tj {

bool ReversedBits(const ImageDirectory& d) {
    return d.present(kFillOrder) && d.shortValue(kFillOrder) == 2;
}

Status ZeroMissing(uint8_t* out, uint32_t held, uint32_t byteCount) {
    if (held >= byteCount) return Status::kOk;
    std::memset(out + held, 0, byteCount - held);
    return Status::kDamaged;
}

Status UndoRowPredictor(const ImageDirectory* dir, ImageDecode* decode, const uint8_t* source) {
    return UndoPredictorInto(dir->shortValue(kBitsPerSample), dir->shortValue(kSamplesPerPixel),
                             dir->value(kImageWidth), dir->byteOrder == kOrderMM, source,
                             decode->predictorRow.data);
}

uint32_t RowsInStrip(const ImageDirectory& d, uint32_t strip) {
    const uint32_t rps = StoredRowsPerStrip(d);
    const uint32_t rpsValues = d.slot(kRowsPerStrip).count;
    const uint32_t last = rpsValues == 1 || rpsValues == 0 ? d.stripCount - 1 : rpsValues - 1;
    if (strip != last) return rps;
    const uint64_t before = static_cast<uint64_t>(strip) * rps;
    const uint32_t length = StoredLength(d);
    const uint64_t left = before < length ? length - before : 0;
    return left < rps ? static_cast<uint32_t>(left) : rps;
}

Status ReadCodedStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                      uint32_t strip, bool viewable, const uint8_t** coded, uint32_t* delivered) {
    uint32_t bytes = 0, offset = 0;
    GetTagElement(dir, kStripByteCounts, strip, &bytes);
    GetTagElement(dir, kStripOffsets, strip, &offset);
    // The coded buffer holds the largest strip and 16 bytes more.
    if (!decode->coded.held() || !decode->strip.held() || bytes > decode->coded.size - 16)
        return Status::kIoFailed;
    decode->loadedStrip = kNoStrip;
    // Only the bytes that arrive are decoded: a short read never leaves an
    // earlier strip's bytes to be decoded again.
    *delivered = 0;
    *coded = decode->coded.data;
    const bool reversed = ReversedBits(*dir);
    if (bytes > 0) {
        if (viewable && !reversed && ViewAt(proc, offset, bytes, coded, delivered)) {
            if (*delivered == 0) return Status::kIoFailed;
        } else if (!Ok(ReadAtCounted(proc, offset, bytes, decode->coded.data, delivered)) &&
                   *delivered == 0) {
            return Status::kIoFailed;
        }
    }
    if (reversed) ReverseBits(decode->coded.data, *delivered);
    decode->loadedStrip = strip;
    decode->loadedIo = Io(proc);
    decode->stripHeld = 0;
    return Status::kOk;
}

Status ReadDecodedRow(const ImageDirectory* dir, ImageDecode* decode, uint64_t start,
                      const StripRow& at) {
    const uint32_t byteCount = at.byteCount;
    uint8_t* out = at.out;
    const uint8_t* source = decode->strip.data + (start < decode->stripHeld ? start : 0);
    const uint32_t held =
        decode->stripHeld > start
            ? static_cast<uint32_t>(std::min<uint64_t>(decode->stripHeld - start, byteCount))
            : 0;
    const bool predictor = dir->shortValue(kPredictor) == 2;
    if (held == byteCount) {
        if (predictor) {
            // Restored from the strip straight into the predictor's row.
            if (Status status = UndoRowPredictor(dir, decode, source); !Ok(status)) return status;
            source = decode->predictorRow.data;
        }
        if (at.borrow)
            *at.borrow = source;
        else
            std::memcpy(out, source, byteCount);
        return Status::kOk;
    }
    // Part of the row (or none of it) was decoded: the rest is zero.
    std::memcpy(out, source, held);
    ZeroMissing(out, held, byteCount);
    if (predictor && held > 0) {
        if (Status status = UndoRowPredictor(dir, decode, out); !Ok(status)) return status;
        std::memcpy(out, decode->predictorRow.data, held);
    }
    return Status::kDamaged;
}

namespace {

// ReadStripLine; with `decodeIntoRow` (DecodesIntoLentLine, a whole row),
// the row is decoded straight into `row`.
Status ReadLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode, uint32_t line,
                uint32_t byteCount, uint8_t* row, const uint8_t** borrow, bool decodeIntoRow) {
    if (borrow) *borrow = row;
    if (decode->layout) return ReadLayoutLine(proc, dir, decode, line, byteCount, row);
    const StripCodec* codec = proc->stripCodec;
    const uint32_t rps = StoredRowsPerStrip(*dir);
    if (rps == 0 || !codec) return Status::kIoFailed;
    const uint32_t strip = line / rps, rowInStrip = line % rps;
    if (strip >= dir->stripCount) return Status::kIoFailed;
    if (byteCount > dir->rowBytes) byteCount = dir->rowBytes;
    if (codec->loadStrip && (strip != decode->loadedStrip || decode->loadedIo != Io(proc))) {
        if (Status status = codec->loadStrip(proc, dir, decode, strip); !Ok(status)) return status;
    }
    return codec->readRow(proc, dir, decode,
                          {line, strip, rowInStrip, byteCount, row, borrow, decodeIntoRow});
}

} // namespace

bool DecodesIntoLentLine(const FilterProc* proc, const ImageDirectory& dir,
                         const ImageDecode& decode) {
    return proc->stripCodec && proc->stripCodec->decodesIntoLent &&
           dir.shortValue(kPredictor) != 2 && !decode.layout;
}

Status ReadStripLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                     uint32_t line, uint32_t byteCount, uint8_t* row, const uint8_t** borrow) {
    return ReadLine(proc, dir, decode, line, byteCount, row, borrow, false);
}

Status ReadStripLineInto(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                         uint32_t line, uint8_t* out) {
    return ReadLine(proc, dir, decode, line, dir->rowBytes, out, nullptr,
                    DecodesIntoLentLine(proc, *dir, *decode));
}

} // namespace tj
