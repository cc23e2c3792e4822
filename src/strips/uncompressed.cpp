// Uncompressed strips: rows read straight from the file into a window of
// rows read ahead, or used where the host's memory view of the file holds
// them.
#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"
#include "strips/codec_table.h"
#include "strips/codecs.h"

namespace tj {

namespace {

constexpr uint32_t kWindowBytes = 256 * 1024; // uncompressed rows read at once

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

} // namespace

Status SetUpUncompressed(FilterProc*, const ImageDirectory* dir, ImageDecode* decode) {
    const uint32_t rowBytes = dir->rowBytes;
    const uint32_t rows = std::min({std::max<uint32_t>(1, kWindowBytes / std::max(rowBytes, 1u)),
                                    std::max(StoredRowsPerStrip(*dir), 1u), StoredLength(*dir)});
    if (!decode->window.Reserve(static_cast<size_t>(rows) * rowBytes, false))
        return Status::kNoBufferMemory;
    decode->windowCapacity = rows;
    return Status::kOk;
}

Status ReadUncompressedRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                           const StripRow& at) {
    if (!decode->window.held() || decode->windowCapacity == 0) return Status::kIoFailed;
    const uint32_t row = at.row;
    const bool inWindow = decode->windowRows > 0 && decode->windowStrip == at.strip &&
                          decode->windowIo == Io(proc) && row >= decode->windowRow &&
                          row - decode->windowRow < decode->windowRows;
    if (!inWindow) FillWindow(proc, dir, decode, at.line, at.strip, row);
    const uint64_t start = static_cast<uint64_t>(row - decode->windowRow) * dir->rowBytes;
    const uint8_t* source = decode->windowData + start;
    const uint32_t held =
        decode->windowBytes > start
            ? static_cast<uint32_t>(std::min<uint64_t>(decode->windowBytes - start, at.byteCount))
            : 0;
    if (held == at.byteCount && at.borrow) {
        *at.borrow = source;
        return Status::kOk;
    }
    std::memcpy(at.out, source, held);
    return ZeroMissing(at.out, held, at.byteCount);
}

} // namespace tj
