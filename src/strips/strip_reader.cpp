// Strip reader: uncompressed rows straight from the file, LZW and PackBits
// strips decoded once into the strip buffer, CCITT and Deflate through the
// host's decoding streams.
#include "strips/strip_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "filter/byte_reader.h"
#include "strips/codecs.h"

namespace tj {

namespace {

void ReleaseStreams(StripStreams& s) {
    if (s.decode) s.decode->release(s.decode);
    if (s.range) s.range->release(s.range);
    s = {};
}

uint32_t CcittFlags(const ImageDirectory& d, uint16_t compression) {
    uint32_t flags = HOSTIO_CCITT_ALWAYS;
    if (compression == 4) flags |= HOSTIO_CCITT_T6;
    if (compression == 2) flags |= HOSTIO_CCITT_MH | HOSTIO_CCITT_BYTE_ALIGNED;
    if (compression == 3 && (d.value(kT4Options) & 4)) flags |= HOSTIO_CCITT_FILL_BITS;
    if (d.shortValue(kPhotometric) == 0) flags |= HOSTIO_CCITT_WHITE_IS_ZERO;
    if (d.present(kFillOrder) && d.shortValue(kFillOrder) == 2) flags |= HOSTIO_CCITT_LSB_FIRST;
    return flags;
}

int16_t OpenStripStreams(FilterProc* proc, const ImageDirectory& d, uint32_t strip,
                         StripStreams& s) {
    HostIO* io = Io(proc);
    uint32_t offset = 0, bytes = 0;
    GetTagElement(&d, kStripOffsets, strip, &offset);
    GetTagElement(&d, kStripByteCounts, strip, &bytes);
    HostRangeParams range{io, static_cast<uint64_t>(offset) + proc->baseOffset, 0};
    range.last = range.first + bytes - 1; // an empty strip gives last < first
    if (io->openDerived(&s.range, HOSTIO_KIND_RANGE, &range, 1) != 0 || !s.range) {
        s.range = nullptr;
        return -1;
    }
    const uint16_t compression = d.shortValue(kCompression);
    HostDecodeParams decode{};
    decode.source = s.range;
    if (compression == 8) {
        decode.method = HOSTIO_METHOD_DEFLATE;
    } else {
        decode.method = HOSTIO_METHOD_CCITT;
        decode.k = compression == 2   ? 0
                   : compression == 3 ? static_cast<int32_t>(d.value(kT4Options) & 1)
                                      : -1;
        decode.flags = CcittFlags(d, compression);
        decode.geometry = (d.value(kImageWidth) & 0xFFFF) | (d.value(kImageLength) << 16);
    }
    if (io->openDerived(&s.decode, HOSTIO_KIND_DECODE, &decode, 1) != 0 || !s.decode) {
        s.decode = nullptr;
        ReleaseStreams(s);
        return -1;
    }
    return 0;
}

int16_t ReadHostDecodedLine(FilterProc* proc, ImageDirectory* dir, uint32_t strip, uint32_t row,
                            uint32_t byteCount, uint8_t* out) {
    StripStreams& s = dir->stripStreams[strip];
    if (!s.decode) {
        if (int16_t status = OpenStripStreams(proc, *dir, strip, s); status != 0) return status;
    }
    const uint16_t compression = dir->shortValue(kCompression);
    const uint64_t position = static_cast<uint64_t>(row) * dir->rowBytes;
    int16_t status = 0;
    int32_t result = position > 0xFFFFFFFFu ? -1
                                            : s.decode->seek(s.decode, HOSTIO_SEEK_SET,
                                                             static_cast<uint32_t>(position));
    if (result == 0) {
        uint32_t got = 0;
        result = s.decode->read(s.decode, out, byteCount, &got);
    }
    if (result != 0) {
        status = (result == HOSTIO_DATA_ERROR && compression != 8) ? -3 : -1;
    } else if (compression == 8 && dir->shortValue(kPredictor) == 2) {
        status =
            UndoPredictor(dir->shortValue(kBitsPerSample), dir->shortValue(kSamplesPerPixel),
                          dir->value(kImageWidth), out, dir->predictorBuffer, dir->predictorRow);
        if (status == 0) std::memcpy(out, dir->predictorRow, byteCount);
    }
    if (dir->value(kRowsPerStrip) == 1) ReleaseStreams(s);
    return status;
}

// Rows held by a strip: RowsPerStrip, fewer in the last strip.
uint32_t RowsInStrip(const ImageDirectory& d, uint32_t strip) {
    const uint32_t rps = d.value(kRowsPerStrip);
    const uint32_t rpsValues = d.slot(kRowsPerStrip).count;
    const uint32_t last = rpsValues == 1 || rpsValues == 0 ? d.stripCount - 1 : rpsValues - 1;
    if (strip != last) return rps;
    const uint64_t before = static_cast<uint64_t>(strip) * rps;
    const uint32_t length = d.value(kImageLength);
    const uint64_t left = before < length ? length - before : 0;
    return left < rps ? static_cast<uint32_t>(left) : rps;
}

int16_t LoadStrip(FilterProc* proc, ImageDirectory* dir, uint32_t strip) {
    uint32_t bytes = 0, offset = 0;
    GetTagElement(dir, kStripByteCounts, strip, &bytes);
    GetTagElement(dir, kStripOffsets, strip, &offset);
    // The coded buffer holds the largest strip; a count that the buffer cannot
    // hold would only come from a directory changed after allocation.
    if (!dir->codedBuffer || !dir->stripBuffer || bytes > dir->codedBufferSize - 16) return -1;
    dir->stripBytes = bytes;
    const int16_t read = bytes < 65536
                             ? ReadValues(proc, dir->byteOrder, offset,
                                          static_cast<uint16_t>(bytes), kTypeByte, dir->codedBuffer)
                             : ReadValuesChunked(proc, dir->byteOrder, offset, bytes, kTypeByte,
                                                 dir->codedBuffer, dir->codedChunk);
    if (read != 0) return read;
    if (dir->present(kFillOrder) && dir->shortValue(kFillOrder) == 2)
        ReverseBits(dir->codedBuffer, bytes);
    const uint32_t rows = RowsInStrip(*dir, strip);
    const uint64_t capacity = static_cast<uint64_t>(rows) * dir->rowBytes;
    int16_t status;
    switch (dir->shortValue(kCompression)) {
    case 5:
        status = LzwDecodeStrip(dir, bytes, static_cast<uint32_t>(capacity), dir->stripBuffer);
        break;
    case 32773:
        status = PackBitsDecode(dir->codedBuffer, dir->stripBuffer, dir->rowBytes, rows, bytes);
        break;
    default: return 1;
    }
    dir->loadedStrip = strip;
    return status;
}

constexpr uint32_t kWindowBytes = 256 * 1024; // uncompressed rows read at once

// File position (relative to the TIFF data) of a row of an uncompressed strip.
uint64_t RowPosition(const ImageDirectory* dir, uint32_t strip, uint32_t row) {
    uint32_t offset = 0;
    GetTagElement(dir, kStripOffsets, strip, &offset);
    return offset + static_cast<uint64_t>(row) * dir->rowBytes;
}

// Reads rows of an uncompressed strip, from `row` on, into the window.
void FillWindow(FilterProc* proc, ImageDirectory* dir, uint32_t line, uint32_t strip,
                uint32_t row) {
    if (!dir->window) {
        const uint32_t rows =
            std::max<uint32_t>(1, kWindowBytes / std::max<uint32_t>(dir->rowBytes, 1));
        dir->windowCapacity = std::min(rows, dir->value(kRowsPerStrip));
        dir->window = static_cast<uint8_t*>(
            std::malloc(static_cast<size_t>(dir->windowCapacity) * dir->rowBytes));
        if (!dir->window) {
            dir->windowCapacity = 0;
            return;
        }
    }
    const uint32_t inStrip = dir->value(kRowsPerStrip) - row;
    const uint32_t inImage = dir->value(kImageLength) - line;
    const uint32_t rows = std::min({dir->windowCapacity, inStrip, inImage});
    const uint64_t at = RowPosition(dir, strip, row);
    dir->windowStrip = strip;
    dir->windowRow = row;
    dir->windowRows = rows;
    dir->windowBytes = 0;
    // The outcome is not examined: rows the file does not hold are those short of windowBytes.
    if (at <= 0xFFFFFFFFu)
        ReadAtCounted(proc, static_cast<uint32_t>(at), rows * dir->rowBytes, dir->window,
                      &dir->windowBytes);
}

// An uncompressed line, read straight from the file a window of rows at a
// time. A line the file holds only in part (or not at all) keeps the rest of
// the row buffer as the previous line left it.
int16_t ReadUncompressedLine(FilterProc* proc, ImageDirectory* dir, uint32_t line, uint32_t strip,
                             uint32_t row, uint32_t byteCount, uint8_t* out,
                             const uint8_t** borrow) {
    const bool inWindow = dir->window && dir->windowStrip == strip && row >= dir->windowRow &&
                          row - dir->windowRow < dir->windowRows;
    if (!inWindow) {
        // The window is about to be overwritten: a line still handed out from
        // it moves into the row buffer, where later short lines expect it.
        if (dir->lastBorrowed) std::memcpy(out, dir->lastBorrowed, byteCount);
        dir->lastBorrowed = nullptr;
        FillWindow(proc, dir, line, strip, row);
        if (!dir->window) { // no memory for a window: one read per line
            const uint64_t at = RowPosition(dir, strip, row);
            if (at <= 0xFFFFFFFFu) ReadAt(proc, static_cast<uint32_t>(at), byteCount, out);
            return 0;
        }
    }
    const uint64_t start = static_cast<uint64_t>(row - dir->windowRow) * dir->rowBytes;
    const uint8_t* source = dir->window + start;
    const uint32_t held =
        dir->windowBytes > start
            ? static_cast<uint32_t>(std::min<uint64_t>(dir->windowBytes - start, byteCount))
            : 0;
    if (held == byteCount && borrow) {
        *borrow = source;
        dir->lastBorrowed = source;
        return 0;
    }
    if (dir->lastBorrowed) std::memcpy(out, dir->lastBorrowed, byteCount);
    dir->lastBorrowed = nullptr;
    std::memcpy(out, source, held);
    return 0;
}

} // namespace

int16_t ReadStripLine(FilterProc* proc, ImageDirectory* dir, uint32_t line, uint32_t byteCount,
                      uint8_t* row, const uint8_t** borrow) {
    if (borrow) *borrow = row;
    const uint32_t rps = dir->value(kRowsPerStrip);
    if (rps == 0) return -1;
    const uint32_t strip = line / rps, rowInStrip = line % rps;
    if (strip >= dir->stripCount) return -1;
    if (byteCount > dir->rowBytes) byteCount = dir->rowBytes;
    const uint16_t compression = dir->shortValue(kCompression);

    if (compression == 1)
        return ReadUncompressedLine(proc, dir, line, strip, rowInStrip, byteCount, row, borrow);
    if (compression == 2 || compression == 3 || compression == 4 || compression == 8)
        return ReadHostDecodedLine(proc, dir, strip, rowInStrip, byteCount, row);

    if (strip != dir->loadedStrip) {
        if (int16_t status = LoadStrip(proc, dir, strip); status != 0) return status;
    }
    const uint8_t* source = dir->stripBuffer + static_cast<size_t>(rowInStrip) * dir->rowBytes;
    if (dir->shortValue(kPredictor) == 2) {
        if (int16_t status = UndoPredictor(
                dir->shortValue(kBitsPerSample), dir->shortValue(kSamplesPerPixel),
                dir->value(kImageWidth), source, dir->predictorBuffer, dir->predictorRow);
            status != 0)
            return status;
        source = dir->predictorRow;
    }
    if (borrow)
        *borrow = source;
    else
        std::memcpy(row, source, byteCount);
    return 0;
}

} // namespace tj
