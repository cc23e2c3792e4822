// Reading, validating and releasing one image file directory.
#include "tiff/directory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "tiff/layout_shape.h"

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

// Tiles and separate planes: the codecs, sample sizes and segment counts
// the layout reader takes. Tile layouts it does not take are refused with 37,
// separate planes with 11, as before they were read.
Status ValidateLayout(ImageDirectory* dir) {
    if (dir->tileWidth == 0 && dir->planes <= 1) return Status::kOk;
    const Status refusal = dir->tileWidth != 0 ? Status::kBadTileLayout : Status::kBadPlanes;
    const uint16_t compression = dir->shortValue(kCompression);
    const Compression& codec = CompressionOf(compression);
    const LayoutGeometry g = LayoutShape(*dir);
    if (codec.decoder == Decoder::kJpeg && dir->planes <= 1) {
        // JPEG tiles are decoded a row of tiles at a time, each tile its own
        // JPEG image or (old-style JPEG from the table tags) its own coded
        // segment; the decoder's frame sizes are 16-bit.
        if (compression == compression::kOldJpeg && dir->present(kJpegInterchangeFormat))
            return refusal;
        if (dir->tileWidth > 32767 || dir->tileLength > 32767) return refusal;
    } else {
        if (!codec.segments) return refusal;
        if (dir->lineRows > 1 ||
            (dir->planes > 1 && dir->shortValue(kPhotometric) == photometric::kYCbCr))
            return refusal;
        // Tile columns must start on byte boundaries of the line.
        if (dir->tileWidth != 0 && g.rowBits % 8 != 0) return refusal;
        // Each plane and tile column has its own segment reader: their number is bounded.
        if (static_cast<uint64_t>(g.across) * g.planes > kMaxLayoutReaders) return refusal;
    }
    if (g.rows == 0) return refusal;
    // Every plane's every row of segments must have its offsets and byte counts.
    const uint64_t needed = static_cast<uint64_t>(g.down) * g.across * g.planes;
    if (dir->stripCount < needed || dir->slot(kStripByteCounts).count < needed) return refusal;
    return Status::kOk;
}

} // namespace

Status ReadDirectory(FilterProc* proc, uint32_t offset, uint16_t byteOrder, uint16_t magic,
                     ImageDirectory* dir) {
    proc->save.nextDirOffset = 0;
    // Callers release the previous directory first; releasing again is harmless
    // and keeps a careless caller from leaking its tag arrays.
    ReleaseDirectory(dir);
    std::memset(dir, 0, sizeof *dir);
    dir->slots[kBitsPerSample].value = 1;
    dir->slots[kSamplesPerPixel].value = 1;
    dir->slots[kPredictor].value = 1;
    dir->slots[kCompression].value = compression::kNone;
    dir->slots[kRowsPerStrip].value = 0;
    dir->slots[kPhotometric].value = photometric::kWhiteIsZero;
    dir->alphaSample = kNoAlpha;
    dir->byteOrder = byteOrder;
    dir->magic = magic;
    dir->dirOffset = offset;

    uint16_t count = 0;
    if (const Status read = ReadAt(proc, offset, 2, &count); !Ok(read))
        return read == Status::kHostFailed ? read : Status::kIoFailed;
    if (byteOrder == kOrderMM) SwapShorts(&count, &count, 2);
    const uint32_t nextField = offset + 2 + 12u * count;

    Status status = Status::kOk;
    for (uint32_t i = 0; i < count && Ok(status); ++i) {
        TagEntry entry;
        status = ReadTagEntry(proc, byteOrder, offset + 2 + 12 * i, &entry);
        if (!Ok(status)) break;
        TagRecord record;
        status = LoadTagRecord(proc, byteOrder, entry, &record);
        if (status == Status::kBadEntry) {
            status = Status::kOk;
            continue;
        }
        if (!Ok(status)) break;
        status = StoreTag(&record, dir);
        FreeTagRecord(&record); // whatever the store did not take
    }
    if (Ok(status)) status = ValidateDirectory(proc, dir);

    // A directory whose entries the host failed to deliver has no next
    // offset to go on with: the failure is reported, not passed over.
    if (count != 0 && status != Status::kHostFailed) {
        uint32_t next = 0;
        Status read = ReadAt(proc, nextField, 4, &next);
        if (Ok(read)) {
            if (byteOrder == kOrderMM) SwapLongs(&next, &next, 4);
            uint16_t probe;
            if (next != 0) read = ReadAt(proc, next + 4, 2, &probe);
            if (next != 0 && Ok(read)) proc->save.nextDirOffset = next;
        }
        if (read == Status::kHostFailed) status = read;
    }
    return status;
}

namespace {

// The steps of validating a directory, in the order their refusals are
// given: each checks one group of tags, and sets the defaults and derived
// fields that later steps and the decoders use.

// ImageWidth and ImageLength: present and not 0.
Status CheckGeometry(FilterProc*, ImageDirectory* dir) {
    if (!dir->present(kImageWidth)) return Status::kNoImageWidth;
    if (!dir->present(kImageLength)) return Status::kNoImageLength;
    if (dir->value(kImageWidth) == 0) return Status::kZeroWidth;
    if (dir->value(kImageLength) == 0) return Status::kZeroLength;
    return Status::kOk;
}

// TileWidth and TileLength make the image tiled, whether its offsets and
// byte counts come with the tile tags or (as some writers do) the strip tags.
// Tiles as wide as the image are strips of TileLength rows; other widths go
// to the layout reader, which puts each line together from one row of tiles.
Status TakeTiles(FilterProc*, ImageDirectory* dir) {
    const bool tileTags = dir->present(kTileOffsets) && dir->present(kTileByteCounts);
    if (dir->present(kTileWidth) && dir->present(kTileLength) &&
        (tileTags || dir->present(kStripOffsets))) {
        if (dir->value(kTileWidth) != dir->value(kImageWidth)) {
            if (dir->value(kTileWidth) == 0 || dir->value(kTileLength) == 0)
                return Status::kBadTileLayout;
            dir->tileWidth = dir->value(kTileWidth);
            dir->tileLength = dir->value(kTileLength);
        }
        if (tileTags) {
            MoveSlot(dir, kTileOffsets, kStripOffsets);
            MoveSlot(dir, kTileByteCounts, kStripByteCounts);
        }
        MoveSlot(dir, kTileLength, kRowsPerStrip);
        dir->stripCount = dir->slots[kStripOffsets].count;
    } else if (dir->present(kStripOffsets)) {
        dir->stripCount = dir->slots[kStripOffsets].count;
    } else if (dir->shortValue(kCompression) != compression::kOldJpeg) {
        return Status::kNoStripOffsets;
    }
    return Status::kOk;
}

// BitsPerSample, SamplesPerPixel and PlanarConfiguration. Separate planes
// are read for 8- and 16-bit samples of the compressions whose segments the
// layout reader takes; old-style JPEG data are read as one plane.
Status CheckSamples(FilterProc*, ImageDirectory* dir) {
    const uint16_t bps = dir->shortValue(kBitsPerSample);
    if (bps != 1 && bps != 2 && bps != 4 && bps != 6 && bps != 8 && bps != 16)
        return Status::kBadSampleSize;
    if (dir->shortValue(kSamplesPerPixel) == 0) return Status::kNoSamples;
    dir->planes = 1;
    const uint16_t c = dir->shortValue(kCompression);
    if (dir->present(kPlanarConfig) && dir->shortValue(kSamplesPerPixel) > 1 &&
        dir->shortValue(kPlanarConfig) != 1 && c != compression::kOldJpeg) {
        // Compression is defaulted after this step: the code is taken as it is read.
        const bool segments = CompressionOf(ReadAs(c)).segments;
        if (dir->shortValue(kPlanarConfig) != 2 || !segments || (bps != 8 && bps != 16))
            return Status::kBadPlanes;
        dir->planes = dir->shortValue(kSamplesPerPixel);
    }
    return Status::kOk;
}

// PhotometricInterpretation white-is-zero to YCbCr but mask; RGB has three
// samples at least.
Status CheckPhotometric(FilterProc*, ImageDirectory* dir) {
    const uint16_t p = dir->shortValue(kPhotometric);
    if (p > photometric::kYCbCr || p == photometric::kMask) return Status::kBadPhotometric;
    if (p == photometric::kRgb && dir->shortValue(kSamplesPerPixel) == 1) {
        TagRecord& spp = dir->slots[kSamplesPerPixel];
        spp.value = (spp.value & 0xFFFF0000u) | 3;
        if (spp.ownsValues) std::memcpy(spp.values, &spp.value, 2);
    }
    return Status::kOk;
}

// Compression none when absent, Deflate's old code as Deflate, and the YCbCr
// subsampling of old-style JPEG (2 x 2 where a factor is 0).
Status DefaultCompression(FilterProc*, ImageDirectory* dir) {
    if (!dir->present(kCompression)) {
        TagRecord& c = dir->slots[kCompression];
        c.present = 1;
        c.type = kTypeShort;
        c.count = 1;
        c.value = compression::kNone;
    } else if (const uint16_t code = dir->shortValue(kCompression); ReadAs(code) != code) {
        TagRecord& c = dir->slots[kCompression];
        c.value = (c.value & 0xFFFF0000u) | ReadAs(code);
        if (c.ownsValues) std::memcpy(c.values, &c.value, 2);
    } else if (code == compression::kOldJpeg) {
        TagRecord& s = dir->slots[kYCbCrSubSampling];
        uint16_t h = static_cast<uint16_t>(s.value), v = static_cast<uint16_t>(s.value >> 16);
        if (h == 0) h = 2;
        if (v == 0) v = 2;
        s.value = h | (static_cast<uint32_t>(v) << 16);
        if (s.ownsValues) std::memcpy(s.values, &s.value, s.count >= 2 ? 4 : 2);
    }
    return Status::kOk;
}

// The host decodes CCITT data into one bit per pixel, and its decoding
// stream takes the width and the length in 16 bits each.
Status CheckCcitt(FilterProc*, ImageDirectory* dir) {
    if (CompressionOf(dir->shortValue(kCompression)).decoder != Decoder::kHostCcitt)
        return Status::kOk;
    if (dir->shortValue(kBitsPerSample) != 1 || dir->shortValue(kSamplesPerPixel) != 1)
        return Status::kCcittDepth;
    if (dir->value(kImageWidth) > 0xFFFF || dir->value(kImageLength) > 0xFFFF)
        return Status::kCcittGeometry;
    return Status::kOk;
}

// 2-bit samples are read for grey and palette images, 16-bit samples for
// grey, RGB and CMYK; JPEG data are 8-bit.
Status CheckSampleSizes(FilterProc*, ImageDirectory* dir) {
    const uint16_t bps = dir->shortValue(kBitsPerSample);
    const uint16_t spp = dir->shortValue(kSamplesPerPixel);
    const uint16_t p = dir->shortValue(kPhotometric);
    if (bps == 2 && (spp != 1 || (p != photometric::kWhiteIsZero &&
                                  p != photometric::kBlackIsZero && p != photometric::kPalette)))
        return Status::kBadSampleSize;
    if (bps == 16 && (p == photometric::kPalette || p == photometric::kYCbCr))
        return Status::kBadSampleSize;
    if ((bps == 2 || bps == 16) && IsJpeg(dir->shortValue(kCompression)))
        return Status::kBadSampleSize;
    return Status::kOk;
}

// YCbCr converted to RGB here: three 8-bit samples in blocks of subH x subV
// luma samples (2 x 2 when the tag is absent) with one Cb and one Cr.
Status TakeSubsampling(FilterProc*, ImageDirectory* dir) {
    dir->subH = dir->subV = 1;
    dir->lineRows = 1;
    if (!ConvertsYCbCr(*dir)) return Status::kOk;
    if (dir->shortValue(kBitsPerSample) != 8 || dir->shortValue(kSamplesPerPixel) != 3 ||
        dir->present(kExtraSamples))
        return Status::kBadSampleSize;
    uint16_t h = 2, v = 2;
    if (dir->present(kYCbCrSubSampling)) {
        uint32_t e = 0;
        GetTagElement(dir, kYCbCrSubSampling, 0, &e);
        h = static_cast<uint16_t>(e);
        e = 0;
        GetTagElement(dir, kYCbCrSubSampling, 1, &e);
        v = static_cast<uint16_t>(dir->slot(kYCbCrSubSampling).count >= 2 ? e : h);
    }
    auto factor = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
    if (!factor(h) || !factor(v)) return Status::kBadSubsampling;
    dir->subH = h;
    dir->subV = v;
    dir->lineRows = v;
    return Status::kOk;
}

// Predictor 1, or 2 on 8- and 16-bit samples that are not subsampled.
Status CheckPredictor(FilterProc*, ImageDirectory* dir) {
    const uint16_t predictor = dir->shortValue(kPredictor);
    const uint16_t bps = dir->shortValue(kBitsPerSample);
    if (predictor == 2) {
        if (bps != 8 && bps != 16) return Status::kPredictorSampleSize;
        if (dir->subH * dir->subV > 1) return Status::kPredictorSampleSize;
    } else if (predictor != 1) {
        return Status::kBadPredictor;
    }
    return Status::kOk;
}

// RowsPerStrip: the image's length when absent, 0, too large or one strip.
Status DefaultRowsPerStrip(FilterProc*, ImageDirectory* dir) {
    const uint32_t length = dir->value(kImageLength);
    TagRecord& rps = dir->slots[kRowsPerStrip];
    if (rps.value == 0 || rps.value > length || dir->stripCount == 1) {
        rps.value = length;
        if (rps.ownsValues) SetElement0(rps, length);
    }
    return Status::kOk;
}

// A single strip's byte count: at most what the file holds from the strip
// on; when absent or 0, all of that (or up to the directory before it).
Status DefaultStripByteCount(FilterProc* proc, ImageDirectory* dir) {
    if (dir->slots[kStripOffsets].count != 1) return Status::kOk;
    const uint32_t fileEnd = proc->fileSize;
    uint32_t stripOffset = 0;
    if (Status status = GetTagElement(dir, kStripOffsets, 0, &stripOffset); !Ok(status))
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
    dir->countCut = byteCount > left;
    return Status::kOk;
}

// Row length in 32 bits; sizes that do not fit are refused rather than
// wrapped. A stored row of subsampled YCbCr holds blocks of subH x subV + 2
// samples. A row that the whole file could not produce can never be
// delivered; refusing it here keeps a tiny file from claiming huge buffers.
Status TakeRowBytes(FilterProc* proc, ImageDirectory* dir) {
    uint64_t rowBits = static_cast<uint64_t>(dir->shortValue(kBitsPerSample)) *
                       dir->shortValue(kSamplesPerPixel) * dir->value(kImageWidth);
    if (dir->subH * dir->subV > 1) {
        const uint64_t blocks =
            (static_cast<uint64_t>(dir->value(kImageWidth)) + dir->subH - 1) / dir->subH;
        rowBits = blocks * (static_cast<uint64_t>(dir->subH) * dir->subV + 2) * 8;
    }
    if ((rowBits + 7) / 8 > 0x7FFFFFFFu / 8) return Status::kZeroWidth;
    dir->rowBytes = static_cast<uint32_t>((rowBits + 7) / 8);
    const Compression& codec = CompressionOf(dir->shortValue(kCompression));
    if (codec.StripDecoded() &&
        dir->rowBytes > codec.largestExpansion(KnownFileSize(proc), dir->rowBytes))
        return Status::kRowBeyondData;
    return Status::kOk;
}

// StripByteCounts, the tile or plane layout, and ExtraSamples (fewer than
// the samples, of 8 or 16 bits).
Status CheckLayout(FilterProc*, ImageDirectory* dir) {
    if (!dir->present(kStripByteCounts)) return Status::kNoStripByteCounts;
    if (Status status = ValidateLayout(dir); !Ok(status)) return status;
    const uint16_t bps = dir->shortValue(kBitsPerSample);
    if (dir->present(kExtraSamples) &&
        (dir->slots[kExtraSamples].count >= dir->shortValue(kSamplesPerPixel) ||
         (bps != 8 && bps != 16)))
        return Status::kBadExtraSamples;
    return Status::kOk;
}

using ValidationStep = Status (*)(FilterProc*, ImageDirectory*);
constexpr ValidationStep kValidationSteps[] = {
    CheckGeometry,      TakeTiles,           CheckSamples,          CheckPhotometric,
    DefaultCompression, CheckCcitt,          CheckSampleSizes,      TakeSubsampling,
    CheckPredictor,     DefaultRowsPerStrip, DefaultStripByteCount, TakeRowBytes,
    CheckLayout,
};

} // namespace

Status ValidateDirectory(FilterProc* proc, ImageDirectory* dir) {
    for (const ValidationStep step : kValidationSteps)
        if (const Status status = step(proc, dir); !Ok(status)) return status;
    return Status::kOk;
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
