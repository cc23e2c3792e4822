// Strip reader: uncompressed rows straight from the file, LZW and PackBits
// strips decoded once into the strip buffer, CCITT and Deflate through the
// host's decoding streams. Bytes a line's data do not hold are zero, never
// what an earlier line or strip left behind.
#include "strips/strip_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "strips/codecs.h"
#include "strips/layout.h"

namespace tj {

namespace {

bool ReversedBits(const ImageDirectory& d) {
    return d.present(kFillOrder) && d.shortValue(kFillOrder) == 2;
}

uint32_t CcittFlags(const ImageDirectory& d, uint16_t compression) {
    uint32_t flags = HOSTIO_CCITT_ALWAYS;
    if (compression == 4) flags |= HOSTIO_CCITT_T6;
    if (compression == 2) flags |= HOSTIO_CCITT_MH | HOSTIO_CCITT_BYTE_ALIGNED;
    if (compression == 3 && (d.value(kT4Options) & 4)) flags |= HOSTIO_CCITT_FILL_BITS;
    if (d.shortValue(kPhotometric) == 0) flags |= HOSTIO_CCITT_WHITE_IS_ZERO;
    if (ReversedBits(d)) flags |= HOSTIO_CCITT_LSB_FIRST;
    return flags;
}

// Opens the byte-range stream over a strip's bytes (which are not empty) and
// the decoding stream over it.
Status OpenStripStreams(FilterProc* proc, const ImageDirectory& d, uint32_t offset, uint32_t bytes,
                        StripStreams& s) {
    HostIO* io = Io(proc);
    HostRangeParams range{io, static_cast<uint64_t>(offset) + proc->baseOffset, 0};
    range.last = range.first + bytes - 1;
    if (io->openDerived(&s.range, HOSTIO_KIND_RANGE, &range, 1) != 0 || !s.range) {
        s.range = nullptr;
        return Status::kIoFailed;
    }
    const uint16_t compression = d.shortValue(kCompression);
    HostDecodeParams decode{};
    decode.source = s.range;
    if (compression == 8) {
        decode.method = HOSTIO_METHOD_DEFLATE;
        // FillOrder 2: the writer reversed the bits of every coded byte.
        if (ReversedBits(d)) decode.flags = HOSTIO_DEFLATE_LSB_FIRST;
    } else {
        decode.method = HOSTIO_METHOD_CCITT;
        decode.k = compression == 2   ? 0
                   : compression == 3 ? static_cast<int32_t>(d.value(kT4Options) & 1)
                                      : -1;
        decode.flags = CcittFlags(d, compression);
        // Directory reading refuses CCITT images beyond 16 bits in either direction.
        decode.geometry = (d.value(kImageWidth) & 0xFFFF) | (d.value(kImageLength) << 16);
    }
    if (io->openDerived(&s.decode, HOSTIO_KIND_DECODE, &decode, 1) != 0 || !s.decode) {
        s.decode = nullptr;
        ReleaseStripStreams(s);
        return Status::kIoFailed;
    }
    return Status::kOk;
}

// Zeroes the bytes of a line from `held` on; Status::kDamaged when there are any.
Status ZeroMissing(uint8_t* out, uint32_t held, uint32_t byteCount) {
    if (held >= byteCount) return Status::kOk;
    std::memset(out + held, 0, byteCount - held);
    return Status::kDamaged;
}

// Restores a row of Predictor 2 differences from `source` into the predictor's row.
Status UndoRowPredictor(const ImageDirectory* dir, ImageDecode* decode, const uint8_t* source) {
    return UndoPredictorInto(dir->shortValue(kBitsPerSample), dir->shortValue(kSamplesPerPixel),
                             dir->value(kImageWidth), dir->byteOrder == kOrderMM, source,
                             decode->predictorRow.data);
}

Status ReadHostDecodedLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                           uint32_t strip, uint32_t row, uint32_t byteCount, uint8_t* out) {
    if (strip >= decode->streamCount) return Status::kIoFailed;
    StripStreams& s = decode->streams[strip];
    const uint16_t compression = dir->shortValue(kCompression);
    if (!s.decode) {
        uint32_t offset = 0, bytes = 0;
        GetTagElement(dir, kStripOffsets, strip, &offset);
        GetTagElement(dir, kStripByteCounts, strip, &bytes);
        // An empty strip holds no rows; no stream is opened over nothing.
        if (bytes == 0) return ZeroMissing(out, 0, byteCount);
        if (Status status = OpenStripStreams(proc, *dir, offset, bytes, s); !Ok(status))
            return status;
    }
    const uint64_t position = static_cast<uint64_t>(row) * dir->rowBytes;
    Status status = Status::kOk;
    uint32_t got = 0;
    int32_t result = position > 0xFFFFFFFFu ? -1
                                            : s.decode->seek(s.decode, HOSTIO_SEEK_SET,
                                                             static_cast<uint32_t>(position));
    if (result == 0) result = s.decode->read(s.decode, out, byteCount, &got);
    if (result != 0) {
        // Damaged CCITT rows are delivered as zeros; any other failure ends the image.
        if (result == HOSTIO_DATA_ERROR && compression != 8)
            status = ZeroMissing(out, 0, byteCount);
        else
            status = Status::kIoFailed;
    } else {
        got = std::min(got, byteCount);
        if (compression == 8 && dir->shortValue(kPredictor) == 2 && got > 0) {
            ZeroMissing(out, got, byteCount);
            if (Status p = UndoRowPredictor(dir, decode, out); !Ok(p))
                status = p;
            else
                std::memcpy(out, decode->predictorRow.data, byteCount);
        }
        // Missing bytes are zero, also after the predictor has run over them.
        if (Ok(status)) status = ZeroMissing(out, got, byteCount);
    }
    if (StoredRowsPerStrip(*dir) == 1) ReleaseStripStreams(s);
    return status;
}

// Rows held by a strip: RowsPerStrip, fewer in the last strip.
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

// Gets one LZW or PackBits strip's coded bytes. LZW strips are decoded into
// the strip buffer at once (decode->stripHeld tells how many of its bytes the
// data produced); PackBits rows are decoded one at a time by PackBitsLine,
// from the coded bytes kept at decode->packCoded.
Status LoadStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode, uint32_t strip) {
    const uint16_t compression = dir->shortValue(kCompression);
    if (compression != 5 && compression != 32773) return Status::kUnsupported;
    uint32_t bytes = 0, offset = 0;
    GetTagElement(dir, kStripByteCounts, strip, &bytes);
    GetTagElement(dir, kStripOffsets, strip, &offset);
    // The coded buffer holds the largest strip and 16 bytes more.
    if (!decode->coded.held() || !decode->strip.held() || bytes > decode->coded.size - 16)
        return Status::kIoFailed;
    decode->loadedStrip = kNoStrip;
    // Only the bytes that arrive are decoded: a short read never leaves an
    // earlier strip's bytes to be decoded again. PackBits data is decoded
    // where the host's memory view holds it, unless its bits need reversing;
    // LZW rewrites its coded bytes, so they are always read into the buffer.
    uint32_t delivered = 0; // an empty strip decodes to nothing: its rows are missing
    const uint8_t* coded = decode->coded.data;
    const bool reversed = ReversedBits(*dir);
    if (bytes > 0) {
        if (compression == 32773 && !reversed && ViewAt(proc, offset, bytes, &coded, &delivered)) {
            if (delivered == 0) return Status::kIoFailed;
        } else if (!Ok(ReadAtCounted(proc, offset, bytes, decode->coded.data, &delivered)) &&
                   delivered == 0) {
            return Status::kIoFailed;
        }
    }
    if (reversed) ReverseBits(decode->coded.data, delivered);
    decode->loadedStrip = strip;
    decode->loadedIo = Io(proc);
    decode->stripHeld = 0;
    if (compression == 32773) {
        decode->packCoded = coded;
        decode->packBytes = delivered;
        decode->packRow = 0;
        decode->packUsed = 0;
        return Status::kOk;
    }
    const uint64_t full = static_cast<uint64_t>(RowsInStrip(*dir, strip)) * dir->rowBytes;
    const uint32_t capacity =
        static_cast<uint32_t>(std::min<uint64_t>(full, decode->strip.size - 128));
    uint32_t produced = 0;
    Status status = Status::kOk;
    if (delivered != 0) {
        // Only the decoded bytes are used, and the coded ones are read anew
        // for every strip: neither needs keeping as it was.
        status = LzwDecodeStrip(decode->lzw, decode->coded.data,
                                static_cast<uint32_t>(decode->coded.size), delivered, capacity,
                                decode->strip.data, &produced, false);
    }
    decode->stripHeld = std::min(produced, capacity);
    return status;
}

// Decodes the loaded PackBits strip's rows up to `row` into the strip buffer,
// which then holds that row alone (decode->stripHeld of its bytes), or with
// `into`, row `row` into that memory instead, each through `decodeRow`.
// Reading rows in order decodes each once; an earlier row starts again from
// the top.
void PackBitsLine(PackBitsRowFn decodeRow, const ImageDirectory* dir, ImageDecode* decode,
                  uint32_t row, uint8_t* into = nullptr) {
    if (row < decode->packRow) {
        decode->packRow = 0;
        decode->packUsed = 0;
    }
    // The buffer holds a row, or less when no strip's data can fill one: the
    // data never write more than they can decode to.
    while (decode->packRow <= row) {
        // Rows after the data ran out hold nothing.
        uint32_t used = 0, held = 0;
        uint8_t* out = into && decode->packRow == row ? into : decode->strip.data;
        if (decode->packUsed < decode->packBytes)
            decodeRow(decode->packCoded + decode->packUsed, decode->packBytes - decode->packUsed,
                      out, dir->rowBytes, &used, &held);
        decode->packUsed += used;
        decode->stripHeld = held;
        ++decode->packRow;
    }
}

// File position (relative to the TIFF data) of a row of an uncompressed strip.
uint64_t RowPosition(const ImageDirectory* dir, uint32_t strip, uint32_t row) {
    uint32_t offset = 0;
    GetTagElement(dir, kStripOffsets, strip, &offset);
    return offset + static_cast<uint64_t>(row) * dir->rowBytes;
}

// Reads rows of an uncompressed strip, from `row` on, into the window; never
// past the strip's byte count.
void FillWindow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode, uint32_t line,
                uint32_t strip, uint32_t row) {
    const uint32_t inStrip = StoredRowsPerStrip(*dir) - row;
    const uint32_t inImage = StoredLength(*dir) - line;
    const uint32_t rows = std::min({decode->windowCapacity, inStrip, inImage});
    uint32_t stripBytes = 0;
    GetTagElement(dir, kStripByteCounts, strip, &stripBytes);
    const uint64_t start = static_cast<uint64_t>(row) * dir->rowBytes;
    const uint64_t inData = stripBytes > start ? stripBytes - start : 0;
    const uint32_t ask = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(rows) * dir->rowBytes, inData));
    const uint64_t at = RowPosition(dir, strip, row);
    decode->windowStrip = strip;
    decode->windowRow = row;
    decode->windowRows = rows;
    decode->windowBytes = 0;
    decode->windowData = decode->window.data;
    decode->windowIo = Io(proc);
    if (ask == 0 || at > 0xFFFFFFFFu) return; // rows the file does not hold
    // FillOrder 2 rows are stored with the bits of every byte reversed, so
    // they are read into the window and reversed there; other rows are used
    // where the host's memory view holds them.
    const bool reversed = ReversedBits(*dir);
    if (!reversed &&
        ViewAt(proc, static_cast<uint32_t>(at), ask, &decode->windowData, &decode->windowBytes))
        return;
    ReadAtCounted(proc, static_cast<uint32_t>(at), ask, decode->window.data, &decode->windowBytes);
    if (reversed) ReverseBits(decode->window.data, decode->windowBytes);
}

// An uncompressed line, read straight from the file a window of rows at a time.
Status ReadUncompressedLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                            uint32_t line, uint32_t strip, uint32_t row, uint32_t byteCount,
                            uint8_t* out, const uint8_t** borrow) {
    if (!decode->window.held() || decode->windowCapacity == 0) return Status::kIoFailed;
    const bool inWindow = decode->windowRows > 0 && decode->windowStrip == strip &&
                          decode->windowIo == Io(proc) && row >= decode->windowRow &&
                          row - decode->windowRow < decode->windowRows;
    if (!inWindow) FillWindow(proc, dir, decode, line, strip, row);
    const uint64_t start = static_cast<uint64_t>(row - decode->windowRow) * dir->rowBytes;
    const uint8_t* source = decode->windowData + start;
    const uint32_t held =
        decode->windowBytes > start
            ? static_cast<uint32_t>(std::min<uint64_t>(decode->windowBytes - start, byteCount))
            : 0;
    if (held == byteCount && borrow) {
        *borrow = source;
        return Status::kOk;
    }
    std::memcpy(out, source, held);
    return ZeroMissing(out, held, byteCount);
}

// A line of a decoded LZW strip, or the PackBits row in the strip buffer,
// starting at byte `start` of the buffer.
Status ReadDecodedLine(const ImageDirectory* dir, ImageDecode* decode, uint64_t start,
                       uint32_t byteCount, uint8_t* out, const uint8_t** borrow) {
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
        if (borrow)
            *borrow = source;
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

// ReadStripLine; with `decodeIntoRow` (DecodesIntoLentLine, a whole row),
// a PackBits row is decoded straight into `row`.
Status ReadLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode, uint32_t line,
                uint32_t byteCount, uint8_t* row, const uint8_t** borrow, bool decodeIntoRow) {
    if (borrow) *borrow = row;
    if (decode->layout) return ReadLayoutLine(proc, dir, decode, line, byteCount, row);
    const uint32_t rps = StoredRowsPerStrip(*dir);
    if (rps == 0) return Status::kIoFailed;
    const uint32_t strip = line / rps, rowInStrip = line % rps;
    if (strip >= dir->stripCount) return Status::kIoFailed;
    if (byteCount > dir->rowBytes) byteCount = dir->rowBytes;
    const uint16_t compression = dir->shortValue(kCompression);

    if (compression == 1)
        return ReadUncompressedLine(proc, dir, decode, line, strip, rowInStrip, byteCount, row,
                                    borrow);
    if (IsHostDecoded(compression))
        return ReadHostDecodedLine(proc, dir, decode, strip, rowInStrip, byteCount, row);

    if (strip != decode->loadedStrip || decode->loadedIo != Io(proc)) {
        if (Status status = LoadStrip(proc, dir, decode, strip); !Ok(status)) return status;
    }
    if (compression == 32773) {
        const PackBitsRowFn decodeRow = decode->packRowStage;
        if (decodeIntoRow) {
            PackBitsLine(decodeRow, dir, decode, rowInStrip, row);
            return ZeroMissing(row, decode->stripHeld, byteCount);
        }
        PackBitsLine(decodeRow, dir, decode, rowInStrip);
        return ReadDecodedLine(dir, decode, 0, byteCount, row, borrow);
    }
    return ReadDecodedLine(dir, decode, static_cast<uint64_t>(rowInStrip) * dir->rowBytes,
                           byteCount, row, borrow);
}

} // namespace

bool DecodesIntoLentLine(const ImageDirectory& dir, const ImageDecode& decode) {
    return dir.shortValue(kCompression) == 32773 && dir.shortValue(kPredictor) != 2 &&
           !decode.layout;
}

Status ReadStripLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                     uint32_t line, uint32_t byteCount, uint8_t* row, const uint8_t** borrow) {
    return ReadLine(proc, dir, decode, line, byteCount, row, borrow, false);
}

Status ReadStripLineInto(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                         uint32_t line, uint8_t* out) {
    return ReadLine(proc, dir, decode, line, dir->rowBytes, out, nullptr,
                    DecodesIntoLentLine(*dir, *decode));
}

} // namespace tj
