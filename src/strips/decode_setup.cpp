// Decoding set-up of a strip image: the buffers, host streams and LZW state
// that reading a validated directory's strips needs, sized by what the file
// can hold, and their release.
#include "strips/decode_setup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "pixels/samples.h"
#include "strips/codec_table.h"
#include "strips/layout.h"
#include "tiff/directory.h"

namespace tj {

Status AllocateLzwState(ImageDecode* decode) {
    auto* state = static_cast<LzwState*>(std::calloc(1, sizeof(LzwState)));
    if (!state) {
        decode->lzw = nullptr;
        return Status::kNoBufferMemory;
    }
    state->table = static_cast<LzwEntry*>(std::calloc(kLzwTableEntries, sizeof(LzwEntry)));
    state->codes = static_cast<uint16_t*>(std::malloc(kLzwCodeChunk * sizeof(uint16_t)));
    if (!state->table || !state->codes) {
        std::free(state->table);
        std::free(state->codes);
        std::free(state);
        decode->lzw = nullptr;
        return Status::kNoBufferMemory;
    }
    state->codeCapacity = kLzwCodeChunk;
    for (uint32_t i = 0; i < 256; ++i) state->table[i] = {static_cast<uint8_t>(i), 0, 1, 65535};
    state->table[256] = {0, 0, 1, 65535};
    decode->lzw = state;
    return Status::kOk;
}

void ReleaseLzwState(ImageDecode* decode) {
    LzwState* state = decode->lzw;
    if (!state) return;
    std::free(state->table);
    std::free(state->codes);
    std::free(state);
    decode->lzw = nullptr;
}

namespace {

// The largest strip's byte count, which the file must hold.
Status LargestStrip(const FilterProc* proc, const ImageDirectory* dir, uint32_t* largest) {
    const TagRecord& counts = dir->slots[kStripByteCounts];
    if (counts.type != kTypeLong) return Status::kUnsupported;
    if (!counts.present) return Status::kNoStripByteCounts;
    *largest = 0;
    for (uint32_t i = 0; i < counts.count; ++i) {
        uint32_t v = 0;
        GetTagElement(dir, kStripByteCounts, i, &v);
        if (v > *largest) *largest = v;
    }
    if (proc->fileSize != 0 && *largest > proc->fileSize) return Status::kByteCountsPastFile;
    if (*largest > 0xFFFFFFFFu - 16) return Status::kNoBufferMemory;
    return Status::kOk;
}

Status ReserveCoded(const ImageDirectory* dir, ImageDecode* decode, uint32_t largest) {
    if (!decode->coded.Reserve(largest + 16)) return Status::kNoBufferMemory;
    if (largest + 16 > 65535 && !decode->chunk.Reserve(kChunkScratch))
        return Status::kNoBufferMemory;
    if (dir->shortValue(kPredictor) == 2) {
        // The restored row: one sample per byte, or two bytes per 16-bit sample.
        if (!decode->predictorRow.Reserve(dir->rowBytes + 12ull)) return Status::kNoBufferMemory;
    }
    return Status::kOk;
}

Status AllocateBuffers(FilterProc* proc, const StripCodec& codec, const ImageDirectory* dir,
                       ImageDecode* decode) {
    const uint32_t width = dir->value(kImageWidth);
    const uint32_t rowBytes = dir->rowBytes;
    // CMYK lines are turned into three bytes per pixel in the row buffer.
    uint64_t rowSize = rowBytes;
    if (dir->shortValue(kPhotometric) == photometric::kSeparated && 3ull * width > rowSize)
        rowSize = 3ull * width;
    // 2-bit samples are widened to a byte each in the row buffer.
    if (dir->shortValue(kBitsPerSample) == 2 && width > rowSize) rowSize = width;
    if (rowSize > 0xFFFFFFFFu || !decode->row.Reserve(rowSize)) return Status::kNoBufferMemory;
    decode->yccRow = kNoStrip;
    if (ConvertsYCbCr(*dir)) {
        // The RGB lines of one stored row: at most three times the row's bytes,
        // since a block of subH x subV pixels stores at least subH x subV bytes.
        const uint64_t lines = static_cast<uint64_t>(dir->lineRows) * width * 3;
        if (lines > 0xFFFFFFFFu || !decode->ycc.Reserve(lines)) return Status::kNoBufferMemory;
        SetUpYCbCrTables(dir, decode);
    }
    if (dir->shortValue(kBitsPerSample) == 1 && dir->shortValue(kSamplesPerPixel) == 3 &&
        !decode->bitRgb.Reserve(8ull * rowBytes))
        return Status::kNoBufferMemory;
    if (dir->tileWidth != 0 || dir->planes > 1) return AllocateLayout(proc, dir, decode);
    return codec.setUp(proc, dir, decode);
}

// Cuts byte counts that run past the end of the file to what the file holds
// from their offsets on: such strips are short, the rows they lack are zeros,
// and the image counts as damaged (bytesPastFile).
void CutCountsToFile(const FilterProc* proc, ImageDirectory* dir, ImageDecode* decode) {
    decode->bytesPastFile = dir->countCut; // a single strip's, cut when it was read
    const uint32_t size = proc->fileSize;
    TagRecord& counts = dir->slots[kStripByteCounts];
    if (size == 0 || size == 0xFFFFFFFFu || !counts.present || counts.type != kTypeLong) return;
    for (uint32_t i = 0; i < counts.count; ++i) {
        uint32_t offset = 0, bytes = 0;
        GetTagElement(dir, kStripOffsets, i, &offset);
        GetTagElement(dir, kStripByteCounts, i, &bytes);
        const uint64_t start = static_cast<uint64_t>(proc->baseOffset) + offset;
        const uint32_t held = start < size ? static_cast<uint32_t>(size - start) : 0;
        if (bytes <= held) continue;
        if (counts.ownsValues)
            std::memcpy(static_cast<uint8_t*>(counts.values) + 4 * static_cast<size_t>(i), &held,
                        4);
        if (i == 0) counts.value = held; // the inline value, or the array's first element
        decode->bytesPastFile = true;
    }
}

} // namespace

Status ReserveStripBuffer(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                          uint32_t rows) {
    uint32_t largest = 0;
    if (Status status = LargestStrip(proc, dir, &largest); !Ok(status)) return status;
    // Never more than the largest strip's data can decode to: a tiny file
    // that declares a huge strip gets a buffer its data can fill.
    const uint64_t full = static_cast<uint64_t>(rows) * dir->rowBytes;
    const uint64_t size =
        std::min(full, LargestExpansion(dir->shortValue(kCompression), largest, dir->rowBytes)) +
        128;
    if (size > 0xFFFFFFFFu || !decode->strip.Reserve(size)) return Status::kNoBufferMemory;
    return ReserveCoded(dir, decode, largest);
}

Status ReserveStripStreams(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    uint32_t largest = 0;
    if (Status status = LargestStrip(proc, dir, &largest); !Ok(status)) return status;
    const uint32_t n = dir->stripCount ? dir->stripCount : 1;
    decode->streams = static_cast<StripStreams*>(std::calloc(n, sizeof(StripStreams)));
    if (!decode->streams) return Status::kNoBufferMemory;
    decode->streamCount = dir->stripCount;
    return ReserveCoded(dir, decode, largest);
}

Status AllocateDirectoryBuffers(FilterProc* proc, ImageDirectory* dir, ImageDecode* decode) {
    ReleaseImageDecode(decode);
    // Looked up once here: the strip reader calls the row's operations.
    const StripCodec& codec = StripCodecFor(dir->shortValue(kCompression));
    proc->stripCodec = &codec;
    CutCountsToFile(proc, dir, decode);
    const Status status = AllocateBuffers(proc, codec, dir, decode);
    if (!Ok(status)) ReleaseImageDecode(decode);
    return status;
}

void ReleaseStripStreams(StripStreams& s) {
    if (s.decode) s.decode->release(s.decode);
    if (s.range) s.range->release(s.range);
    s = {};
}

void ReleaseImageDecode(ImageDecode* decode) {
    ReleaseLayout(decode);
    if (decode->streams) {
        for (uint32_t i = 0; i < decode->streamCount; ++i) ReleaseStripStreams(decode->streams[i]);
        std::free(decode->streams);
    }
    ReleaseLzwState(decode);
    for (Buffer* b : {&decode->row, &decode->bitRgb, &decode->strip, &decode->coded, &decode->chunk,
                      &decode->predictorRow, &decode->window, &decode->ycc, &decode->jpegTiles,
                      &decode->jpegTileAlpha})
        b->Release();
    std::memset(decode, 0, sizeof *decode);
    decode->loadedStrip = kNoStrip;
    decode->jpegTileRow = kNoStrip;
    decode->yccRow = kNoStrip;
}

} // namespace tj
