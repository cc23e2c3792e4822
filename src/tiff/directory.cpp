// Reading, validating and releasing one image file directory.
#include "tiff/directory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "filter/byte_reader.h"

namespace tj {

namespace {

// Moves a record into a slot whose own array (if any) is freed first.
void MoveSlot(ImageDirectory* dir, int from, int to) {
    FreeTagRecord(&dir->slots[to]);
    dir->slots[to] = dir->slots[from];
    std::memset(&dir->slots[from], 0, sizeof(TagRecord));
}

// Writes element 0 of a LONG or SHORT slot, in its array or inline.
void SetElement0(TagRecord& r, uint32_t v) {
    if (r.type == kTypeShort) {
        uint16_t s = static_cast<uint16_t>(v > 65535 ? 65535 : v);
        if (r.ownsValues) std::memcpy(r.values, &s, 2);
        r.value = (r.value & 0xFFFF0000u) | s;
        return;
    }
    if (r.ownsValues) std::memcpy(r.values, &v, 4);
    r.value = v;
}

// Compressions whose strips the strip reader decodes (or has the host decode).
bool IsStripCodec(uint16_t compression) {
    return compression == 1 || compression == 5 || compression == 32773 ||
           IsHostDecoded(compression);
}

// The file size open found, or 2^32 when it found none.
uint64_t KnownFileSize(const FilterProc* proc) {
    const uint32_t size = proc->fileSize;
    return size == 0 || size == 0xFFFFFFFFu ? (1ull << 32) : size;
}

uint32_t FileEnd(HostIO* io) {
    uint32_t saved = 0;
    uint32_t end = 0xFFFFFFFFu;
    const bool haveSaved = HostTell(io, &saved) == 0;
    if (HostSeek(io, HOSTIO_SEEK_END, 0) != 0 || HostTell(io, &end) != 0) end = 0xFFFFFFFFu;
    if (haveSaved) HostSeek(io, HOSTIO_SEEK_SET, saved);
    return end;
}

} // namespace

int16_t ReadDirectory(FilterProc* proc, uint32_t offset, uint16_t byteOrder, uint16_t magic,
                      ImageDirectory* dir) {
    proc->save.nextDirOffset = 0;
    // Callers release the previous directory first; releasing again is harmless
    // and keeps a careless caller from leaking its tag arrays.
    ReleaseDirectory(dir);
    std::memset(dir, 0, sizeof *dir);
    dir->slots[kBitsPerSample].value = 1;
    dir->slots[kSamplesPerPixel].value = 1;
    dir->slots[kPredictor].value = 1;
    dir->slots[kCompression].value = 1;
    dir->slots[kRowsPerStrip].value = 0;
    dir->slots[kPhotometric].value = 0;
    dir->alphaSample = kNoAlpha;
    dir->byteOrder = byteOrder;
    dir->magic = magic;
    dir->dirOffset = offset;

    uint16_t count = 0;
    if (ReadAt(proc, offset, 2, &count) != 0) return -1;
    if (byteOrder == kOrderMM) SwapShorts(&count, &count, 2);
    const uint32_t nextField = offset + 2 + 12u * count;

    int16_t status = 0;
    for (uint32_t i = 0; i < count && status == 0; ++i) {
        TagEntry entry;
        status = ReadTagEntry(proc, byteOrder, offset + 2 + 12 * i, &entry);
        if (status != 0) break;
        TagRecord record;
        status = LoadTagRecord(proc, byteOrder, entry, &record);
        if (status == -2) {
            status = 0;
            continue;
        }
        if (status != 0) break;
        status = StoreTag(&record, dir);
        FreeTagRecord(&record); // whatever the store did not take
    }
    if (status == 0) status = ValidateDirectory(proc, dir);

    if (count != 0) {
        uint32_t next = 0;
        if (ReadAt(proc, nextField, 4, &next) == 0) {
            if (byteOrder == kOrderMM) SwapLongs(&next, &next, 4);
            uint16_t probe;
            if (next != 0 && ReadAt(proc, next + 4, 2, &probe) == 0)
                proc->save.nextDirOffset = next;
        }
    }
    return status;
}

int16_t ValidateDirectory(FilterProc* proc, ImageDirectory* dir) {
    if (!dir->present(kImageWidth)) return 4;
    if (!dir->present(kImageLength)) return 5;
    if (dir->value(kImageWidth) == 0) return 16;
    if (dir->value(kImageLength) == 0) return 17;

    if (dir->present(kStripOffsets)) {
        dir->stripCount = dir->slots[kStripOffsets].count;
    } else if (dir->present(kTileWidth) && dir->present(kTileLength) &&
               dir->present(kTileOffsets) && dir->present(kTileByteCounts)) {
        if (dir->value(kTileWidth) != dir->value(kImageWidth)) return 37;
        // Tiles as wide as the image are strips of TileLength rows.
        MoveSlot(dir, kTileOffsets, kStripOffsets);
        MoveSlot(dir, kTileByteCounts, kStripByteCounts);
        MoveSlot(dir, kTileLength, kRowsPerStrip);
        dir->stripCount = dir->slots[kStripOffsets].count;
    } else if (dir->shortValue(kCompression) != 6) {
        return 6;
    }

    const uint16_t bps = dir->shortValue(kBitsPerSample);
    if (bps != 1 && bps != 4 && bps != 6 && bps != 8) return 12;
    if (dir->shortValue(kSamplesPerPixel) == 0) return kDirNoSamples;
    if (dir->present(kPlanarConfig) && dir->shortValue(kSamplesPerPixel) > 1 &&
        dir->shortValue(kPlanarConfig) != 1 && dir->shortValue(kCompression) != 6)
        return 11;

    const uint16_t photometric = dir->shortValue(kPhotometric);
    if (photometric > 6 || photometric == 4) return 9;
    if (photometric == 2 && dir->shortValue(kSamplesPerPixel) == 1) {
        TagRecord& spp = dir->slots[kSamplesPerPixel];
        spp.value = (spp.value & 0xFFFF0000u) | 3;
        if (spp.ownsValues) std::memcpy(spp.values, &spp.value, 2);
    }

    if (!dir->present(kCompression)) {
        TagRecord& c = dir->slots[kCompression];
        c.present = 1;
        c.type = kTypeShort;
        c.count = 1;
        c.value = 1;
    } else if (dir->shortValue(kCompression) == 6) {
        TagRecord& s = dir->slots[kYCbCrSubSampling];
        uint16_t h = static_cast<uint16_t>(s.value), v = static_cast<uint16_t>(s.value >> 16);
        if (h == 0) h = 2;
        if (v == 0) v = 2;
        s.value = h | (static_cast<uint32_t>(v) << 16);
        if (s.ownsValues) std::memcpy(s.values, &s.value, s.count >= 2 ? 4 : 2);
    }

    // The host decodes CCITT data into one bit per pixel, and its decoding
    // stream takes the width and the length in 16 bits each.
    const uint16_t compression = dir->shortValue(kCompression);
    if (IsCcitt(compression)) {
        if (bps != 1 || dir->shortValue(kSamplesPerPixel) != 1) return kDirCcittDepth;
        if (dir->value(kImageWidth) > 0xFFFF || dir->value(kImageLength) > 0xFFFF)
            return kDirCcittGeometry;
    }

    const uint16_t predictor = dir->shortValue(kPredictor);
    if (predictor == 2) {
        if (bps != 8) return 18;
    } else if (predictor != 1) {
        return 10;
    }

    const uint32_t length = dir->value(kImageLength);
    TagRecord& rps = dir->slots[kRowsPerStrip];
    if (rps.value == 0 || rps.value > length || dir->stripCount == 1) {
        rps.value = length;
        if (rps.ownsValues) SetElement0(rps, length);
    }

    if (dir->slots[kStripOffsets].count == 1) {
        const uint32_t fileEnd = FileEnd(Io(proc));
        uint32_t stripOffset = 0;
        if (int16_t status = GetTagElement(dir, kStripOffsets, 0, &stripOffset); status != 0)
            return status;
        // Bytes from the strip to the end of the file (none when it starts past it).
        const uint32_t left = fileEnd > stripOffset ? fileEnd - stripOffset : 0;
        TagRecord& counts = dir->slots[kStripByteCounts];
        if (!counts.present) {
            counts.present = 1;
            counts.type = kTypeLong;
            counts.count = 1;
            counts.value = stripOffset > dir->dirOffset ? left : dir->dirOffset - stripOffset;
        }
        uint32_t byteCount = 0;
        GetTagElement(dir, kStripByteCounts, 0, &byteCount);
        if (byteCount == 0 || byteCount > left) SetElement0(counts, left);
    }

    // Row length in 32 bits; sizes that do not fit are refused rather than wrapped.
    const uint64_t rowBits =
        static_cast<uint64_t>(bps) * dir->shortValue(kSamplesPerPixel) * dir->value(kImageWidth);
    if ((rowBits + 7) / 8 > 0x7FFFFFFFu / 8) return 16;
    dir->rowBytes = static_cast<uint32_t>((rowBits + 7) / 8);
    // A row that the whole file could not produce can never be delivered;
    // refusing it here keeps a tiny file from claiming huge buffers.
    if (IsStripCodec(compression) &&
        dir->rowBytes > LargestExpansion(compression, KnownFileSize(proc), dir->rowBytes))
        return kDirRowBeyondData;

    if (!dir->present(kStripByteCounts)) return 24;
    if (dir->present(kExtraSamples) &&
        (dir->slots[kExtraSamples].count >= dir->shortValue(kSamplesPerPixel) || bps != 8))
        return 21;
    return 0;
}

uint64_t LargestExpansion(uint16_t compression, uint64_t codedBytes, uint32_t rowBytes) {
    switch (compression) {
    case 1: return codedBytes;
    case 32773: return 64 * codedBytes + 64; // two bytes give a run of 128
    case 8: return 1032 * codedBytes + 64;   // deflate's largest ratio
    case 5: {
        // Codes of at least 9 bits; after a Clear the k-th code gives at most
        // k bytes, and no string is longer than the table.
        const uint64_t codes = codedBytes * 8 / 9 + 1;
        return codes * std::min<uint64_t>(codes + 1, kLzwTableEntries);
    }
    case 2:
    case 3:
    case 4: return (8 * codedBytes + 1) * rowBytes; // a 2-D code of one bit may give a row
    default: return codedBytes;
    }
}

int16_t AllocateLzwState(ImageDecode* decode) {
    auto* state = static_cast<LzwState*>(std::calloc(1, sizeof(LzwState)));
    if (!state) {
        decode->lzw = nullptr;
        return 1001;
    }
    state->table = static_cast<LzwEntry*>(std::calloc(kLzwTableEntries, sizeof(LzwEntry)));
    state->codes = static_cast<uint16_t*>(std::malloc(kLzwCodeChunk * sizeof(uint16_t)));
    if (!state->table || !state->codes) {
        std::free(state->table);
        std::free(state->codes);
        std::free(state);
        decode->lzw = nullptr;
        return 1001;
    }
    state->codeCapacity = kLzwCodeChunk;
    for (uint32_t i = 0; i < 256; ++i) state->table[i] = {static_cast<uint8_t>(i), 0, 1, 65535};
    state->table[256] = {0, 0, 1, 65535};
    decode->lzw = state;
    return 0;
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

constexpr uint32_t kWindowBytes = 256 * 1024; // uncompressed rows read at once

int16_t AllocateBuffers(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    const uint16_t compression = dir->shortValue(kCompression);
    const uint32_t width = dir->value(kImageWidth);
    const uint32_t rowBytes = dir->rowBytes;
    decode->damageBudget = LargestExpansion(compression, KnownFileSize(proc), rowBytes);
    // CMYK lines are turned into three bytes per pixel in the row buffer.
    uint64_t rowSize = rowBytes;
    if (dir->shortValue(kPhotometric) == 5 && 3ull * width > rowSize) rowSize = 3ull * width;
    if (rowSize > 0xFFFFFFFFu || !decode->row.Reserve(rowSize)) return 1001;
    if (dir->shortValue(kBitsPerSample) == 1 && dir->shortValue(kSamplesPerPixel) == 3 &&
        !decode->bitRgb.Reserve(8ull * rowBytes))
        return 1001;
    const uint32_t rps = dir->value(kRowsPerStrip);
    if (compression == 1) {
        const uint32_t rows =
            std::min({std::max<uint32_t>(1, kWindowBytes / std::max(rowBytes, 1u)),
                      std::max(rps, 1u), dir->value(kImageLength)});
        if (!decode->window.Reserve(static_cast<size_t>(rows) * rowBytes, false)) return 1001;
        decode->windowCapacity = rows;
        return 0;
    }

    const TagRecord& counts = dir->slots[kStripByteCounts];
    if (counts.type != kTypeLong) return 1;
    if (!counts.present) return 24;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < counts.count; ++i) {
        uint32_t v = 0;
        GetTagElement(dir, kStripByteCounts, i, &v);
        if (v > largest) largest = v;
    }
    if (proc->fileSize != 0 && largest > proc->fileSize) return 36;
    if (largest > 0xFFFFFFFFu - 16) return 1001;

    if (!IsHostDecoded(compression)) {
        // Never more than the largest strip's data can decode to: a tiny file
        // that declares a huge strip gets a buffer its data can fill.
        const uint64_t full = static_cast<uint64_t>(rps) * rowBytes;
        const uint64_t size =
            std::min(full, LargestExpansion(compression, largest, rowBytes)) + 128;
        if (size > 0xFFFFFFFFu || !decode->strip.Reserve(size)) return 1001;
    } else {
        const uint32_t n = dir->stripCount ? dir->stripCount : 1;
        decode->streams = static_cast<StripStreams*>(std::calloc(n, sizeof(StripStreams)));
        if (!decode->streams) return 1001;
        decode->streamCount = dir->stripCount;
    }
    if (!decode->coded.Reserve(largest + 16)) return 1001;
    if (largest + 16 > 65535 && !decode->chunk.Reserve(kChunkScratch)) return 1001;
    if (dir->shortValue(kPredictor) == 2) {
        const uint64_t n = static_cast<uint64_t>(dir->shortValue(kSamplesPerPixel)) * width + 12;
        if (n > 0xFFFFFFFFu || !decode->predictorBuffer.Reserve(n) ||
            !decode->predictorRow.Reserve(rowBytes + 12ull))
            return 1001;
    }
    if (compression == 5) return AllocateLzwState(decode);
    return 0;
}

} // namespace

int16_t AllocateDirectoryBuffers(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    ReleaseImageDecode(decode);
    const int16_t status = AllocateBuffers(proc, dir, decode);
    if (status != 0) ReleaseImageDecode(decode);
    return status;
}

void ReleaseImageDecode(ImageDecode* decode) {
    if (decode->streams) {
        for (uint32_t i = 0; i < decode->streamCount; ++i) {
            StripStreams& s = decode->streams[i];
            if (s.decode) s.decode->release(s.decode);
            if (s.range) s.range->release(s.range);
            s = {};
        }
        std::free(decode->streams);
    }
    ReleaseLzwState(decode);
    for (Buffer* b : {&decode->row, &decode->bitRgb, &decode->strip, &decode->coded, &decode->chunk,
                      &decode->predictorBuffer, &decode->predictorRow, &decode->window})
        b->Release();
    std::memset(decode, 0, sizeof *decode);
    decode->loadedStrip = kNoStrip;
}

void ReleaseDirectory(ImageDirectory* dir) {
    for (TagRecord& r : dir->slots) {
        if (r.ownsValues) {
            FreeTagRecord(&r);
            r.present = 0;
        }
    }
}

} // namespace tj
