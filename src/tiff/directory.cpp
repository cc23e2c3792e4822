// Reading, validating and releasing one image file directory.
#include "tiff/directory.h"

#include <cstdlib>
#include <cstring>

#include "filter/byte_reader.h"

namespace tj {

namespace {

void FreeAndClear(uint8_t*& p) {
    std::free(p);
    p = nullptr;
}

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
    // and keeps a careless caller from leaking it.
    ReleaseDirectory(dir);
    std::memset(dir, 0, sizeof *dir);
    dir->slots[kBitsPerSample].value = 1;
    dir->slots[kSamplesPerPixel].value = 1;
    dir->slots[kPredictor].value = 1;
    dir->slots[kCompression].value = 1;
    dir->slots[kRowsPerStrip].value = 0;
    dir->slots[kPhotometric].value = 0;
    dir->alphaSample = kNoAlpha;
    dir->loadedStrip = kNoStrip;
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
        dir->stripCount = dir->slots[kStripOffsets].count & 0xFFFF;
    } else if (dir->present(kTileWidth) && dir->present(kTileLength) &&
               dir->present(kTileOffsets) && dir->present(kTileByteCounts)) {
        if (dir->value(kTileWidth) != dir->value(kImageWidth)) return 37;
        // Tiles as wide as the image are strips of TileLength rows.
        MoveSlot(dir, kTileOffsets, kStripOffsets);
        MoveSlot(dir, kTileByteCounts, kStripByteCounts);
        MoveSlot(dir, kTileLength, kRowsPerStrip);
        dir->stripCount = dir->slots[kStripOffsets].count & 0xFFFF;
    } else if (dir->shortValue(kCompression) != 6) {
        return 6;
    }

    const uint16_t bps = dir->shortValue(kBitsPerSample);
    if (bps != 1 && bps != 4 && bps != 6 && bps != 8) return 12;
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
    const uint64_t rowBits = static_cast<uint64_t>(bps) * dir->shortValue(kSamplesPerPixel) *
                             dir->value(kImageWidth);
    if ((rowBits + 7) / 8 > 0x7FFFFFFFu / 8) return 16;
    dir->rowBytes = static_cast<uint32_t>((rowBits + 7) / 8);

    if (!dir->present(kStripByteCounts)) return 24;
    if (dir->present(kExtraSamples) &&
        (dir->slots[kExtraSamples].count >= dir->shortValue(kSamplesPerPixel) || bps != 8))
        return 21;
    return 0;
}

int16_t AllocateLzwState(ImageDirectory* dir) {
    auto* state = static_cast<LzwState*>(std::calloc(1, sizeof(LzwState)));
    if (!state) {
        dir->lzwState = nullptr;
        return 1001;
    }
    state->table = static_cast<LzwEntry*>(std::calloc(kLzwTableEntries, sizeof(LzwEntry)));
    state->codes = static_cast<uint16_t*>(std::malloc(kLzwCodeChunk * sizeof(uint16_t)));
    if (!state->table || !state->codes) {
        std::free(state->table);
        std::free(state->codes);
        std::free(state);
        dir->lzwState = nullptr;
        return 1001;
    }
    state->codeCapacity = kLzwCodeChunk;
    for (uint32_t i = 0; i < 256; ++i) state->table[i] = {static_cast<uint8_t>(i), 0, 1, 65535};
    state->table[256] = {0, 0, 1, 65535};
    dir->lzwState = state;
    return 0;
}

void ReleaseLzwState(ImageDirectory* dir) {
    LzwState* state = dir->lzwState;
    if (!state) return;
    std::free(state->table);
    std::free(state->codes);
    std::free(state);
    dir->lzwState = nullptr;
}

namespace {

void FreeBuffers(ImageDirectory* dir) {
    ReleaseLzwState(dir);
    FreeAndClear(dir->predictorRow);
    FreeAndClear(dir->predictorBuffer);
    FreeAndClear(dir->codedBuffer);
    FreeAndClear(dir->codedChunk);
    FreeAndClear(dir->stripBuffer);
    FreeAndClear(dir->rowBuffer);
    FreeAndClear(dir->bitRgbBuffer);
    FreeAndClear(dir->window);
    dir->windowCapacity = dir->windowRows = dir->windowBytes = 0; // no window: nothing held
    dir->lastBorrowed = nullptr;
    std::free(dir->stripStreams);
    dir->stripStreams = nullptr;
    dir->rowBufferSize = dir->stripBufferSize = dir->codedBufferSize = 0;
}

bool IsHostDecoded(uint16_t compression) {
    return compression == 2 || compression == 3 || compression == 4 || compression == 8;
}

int16_t AllocateBuffers(FilterProc* proc, ImageDirectory* dir) {
    const uint16_t compression = dir->shortValue(kCompression);
    const uint32_t width = dir->value(kImageWidth);
    // CMYK lines are turned into three bytes per pixel in the row buffer.
    uint64_t rowSize = dir->rowBytes;
    if (dir->shortValue(kPhotometric) == 5 && 3ull * width > rowSize) rowSize = 3ull * width;
    if (rowSize > 0xFFFFFFFFu) return 1001;
    dir->rowBuffer = static_cast<uint8_t*>(std::calloc(rowSize ? rowSize : 1, 1));
    if (!dir->rowBuffer) return 1001;
    dir->rowBufferSize = static_cast<uint32_t>(rowSize);
    if (dir->shortValue(kBitsPerSample) == 1 && dir->shortValue(kSamplesPerPixel) == 3) {
        dir->bitRgbBuffer = static_cast<uint8_t*>(std::calloc(8ull * dir->rowBytes + 1, 1));
        if (!dir->bitRgbBuffer) return 1001;
    }
    if (compression == 1) return 0;
    if (!IsHostDecoded(compression)) {
        const uint64_t size = static_cast<uint64_t>(dir->value(kRowsPerStrip)) * dir->rowBytes + 128;
        if (size > 0xFFFFFFFFu) return 1001;
        // Zeroed, so that rows a damaged strip never reaches hold no stale heap
        // bytes; calloc leaves untouched pages of a large buffer unmapped.
        dir->stripBuffer = static_cast<uint8_t*>(std::calloc(size, 1));
        if (!dir->stripBuffer) return 1001;
        dir->stripBufferSize = static_cast<uint32_t>(size);
    } else {
        dir->stripStreams =
            static_cast<StripStreams*>(std::calloc(dir->stripCount ? dir->stripCount : 1,
                                                   sizeof(StripStreams)));
        if (!dir->stripStreams) return 1001;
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
    dir->codedBuffer = static_cast<uint8_t*>(std::calloc(largest + 16, 1));
    if (!dir->codedBuffer) return 1001;
    dir->codedBufferSize = largest + 16;
    if (largest + 16 > 65535) {
        dir->codedChunk = static_cast<uint8_t*>(std::calloc(kChunkScratch, 1));
        if (!dir->codedChunk) return 1001;
    }
    if (dir->shortValue(kPredictor) == 2) {
        const uint64_t n = static_cast<uint64_t>(dir->shortValue(kSamplesPerPixel)) * width + 12;
        if (n > 0xFFFFFFFFu) return 1001;
        dir->predictorBuffer = static_cast<uint8_t*>(std::calloc(n, 1));
        dir->predictorRow = static_cast<uint8_t*>(std::calloc(dir->rowBytes + 12ull, 1));
        if (!dir->predictorBuffer || !dir->predictorRow) return 1001;
    }
    if (compression == 5) return AllocateLzwState(dir);
    return 0;
}

} // namespace

int16_t AllocateDirectoryBuffers(FilterProc* proc, ImageDirectory* dir) {
    dir->loadedStrip = kNoStrip; // whatever the compression: no strip is decoded yet
    const int16_t status = AllocateBuffers(proc, dir);
    if (status != 0) FreeBuffers(dir);
    return status;
}

void ReleaseDirectory(ImageDirectory* dir) {
    if (dir->stripStreams) {
        for (uint32_t i = 0; i < dir->stripCount; ++i) {
            StripStreams& s = dir->stripStreams[i];
            if (s.decode) s.decode->release(s.decode);
            if (s.range) s.range->release(s.range);
            s = {};
        }
    }
    for (TagRecord& r : dir->slots) {
        if (r.ownsValues) {
            FreeTagRecord(&r);
            r.present = 0;
        }
    }
    FreeBuffers(dir);
}

} // namespace tj
