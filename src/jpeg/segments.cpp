// Table and application segments of a JPEG stream, and the tables of a
// JPEG-compressed TIFF image kept in its JPEGTables tag.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"
#include "jpeg/standard_tables.h"

namespace tj {

namespace {

// Segment length minus its own two bytes (negative for a broken length).
int32_t SegmentBody(FilterProc* proc, JpegDecoder* d) {
    return static_cast<int32_t>(ReadWord(proc, d)) - 2;
}

} // namespace

HuffmanTable* HuffmanSlot(JpegDecoder* d, bool ac, int number) {
    HuffmanTable*& slot = ac ? d->acTables[number] : d->dcTables[number];
    if (!slot) slot = static_cast<HuffmanTable*>(AllocListed(&d->allocList, sizeof(HuffmanTable)));
    if (!slot) d->failed = true; // a table missing for want of memory is no damage of the file's
    return slot;
}

bool ReadyHuffmanTable(JpegDecoder* d, bool ac, int number) {
    if (number < 0 || number > 3) return false;
    if (ac ? d->acTables[number] : d->dcTables[number]) return true;
    const StandardHuffmanTable* typical = StandardTable(ac ? 1 : 0, number);
    if (!typical) return false;
    HuffmanTable* t = HuffmanSlot(d, ac, number);
    if (!t) return false;
    std::memcpy(t->bits + 1, typical->counts, sizeof typical->counts);
    t->bits[0] = 0;
    std::memcpy(t->huffval, typical->symbols, typical->symbolCount);
    t->symbols = typical->symbolCount;
    return true;
}

Status ReadHuffmanSegment(FilterProc* proc, JpegDecoder* d) {
    int32_t left = SegmentBody(proc, d);
    while (left > 0) {
        const uint8_t index = NextJpegByte(proc, d);
        uint8_t bits[17] = {};
        uint32_t symbols = 0;
        for (int l = 1; l <= 16; ++l) {
            bits[l] = NextJpegByte(proc, d);
            symbols += bits[l];
        }
        left -= 17;
        if (symbols > 256 || static_cast<int32_t>(symbols) > left) return Status::kIoFailed;
        uint8_t huffval[256] = {};
        for (uint32_t i = 0; i < symbols; ++i) huffval[i] = NextJpegByte(proc, d);
        left -= static_cast<int32_t>(symbols);
        const bool ac = (index & 0x10) != 0;
        const int number = ac ? index - 16 : index;
        if (number < 0 || number > 3) return Status::kIoFailed;
        // A later definition replaces an earlier one: the image stream's
        // own tables replace those of JPEGTables. Scans derive their tables
        // when they start.
        HuffmanTable* slot = HuffmanSlot(d, ac, number);
        if (!slot) return Status::kIoFailed;
        std::memcpy(slot->bits, bits, sizeof bits);
        std::memcpy(slot->huffval, huffval, sizeof huffval);
        slot->symbols = static_cast<uint16_t>(symbols);
    }
    return Status::kOk;
}

Status ReadConditioningSegment(FilterProc* proc, JpegDecoder* d) {
    int32_t left = SegmentBody(proc, d);
    while (left > 0) {
        const uint8_t table = NextJpegByte(proc, d);
        const uint8_t value = NextJpegByte(proc, d);
        if (table > 31) return Status::kUnsupported;
        left -= 2;
        // A DC table's L and U (L <= U), an AC table's Kx (1 to 63). Tables
        // past 3, which no scan can name, are checked and passed over.
        const int number = table & 15;
        const bool ac = table >= 16;
        if (ac ? value < 1 || value > 63 : (value & 15) > (value >> 4)) return Status::kUnsupported;
        if (number > 3) continue;
        (ac ? d->acConditioning : d->dcConditioning)[number] = value;
        d->conditioningSet =
            static_cast<uint8_t>(d->conditioningSet | 1u << (ac ? 4 + number : number));
    }
    return Status::kOk;
}

Status ReadQuantSegment(FilterProc* proc, JpegDecoder* d) {
    int32_t left = SegmentBody(proc, d);
    while (left > 0) {
        const uint8_t pq = NextJpegByte(proc, d);
        const int number = pq & 0x0F;
        const bool wide = (pq >> 4) != 0;
        if (number >= 4) return Status::kUnsupported;
        // A later definition replaces an earlier one, as the Huffman tables do.
        for (int k = 0; k < 64; ++k)
            d->quantTables[number][k] = wide ? ReadWord(proc, d) : NextJpegByte(proc, d);
        d->quantDefined |= 1u << number;
        left -= wide ? 129 : 65;
    }
    return Status::kOk;
}

Status ReadRestartSegment(FilterProc* proc, JpegDecoder* d) {
    if (ReadWord(proc, d) != 4) return Status::kUnsupported;
    d->restartInterval = ReadWord(proc, d);
    return Status::kOk;
}

namespace {

// Reads the segment's 5-byte identifier when the segment holds one (`left`
// bytes are left of it; the identifier's are taken off) and tells whether it
// is `id` (4 letters and a NUL, or 5 letters).
bool ReadIdentifier(FilterProc* proc, JpegDecoder* d, int32_t* left, const char (&id)[6]) {
    if (*left < 5) return false;
    uint8_t read[5];
    for (uint8_t& b : read) b = NextJpegByte(proc, d);
    *left -= 5;
    return std::memcmp(read, id, 5) == 0;
}

} // namespace

Status ReadJfifSegment(FilterProc* proc, JpegDecoder* d) {
    int32_t left = SegmentBody(proc, d);
    if (ReadIdentifier(proc, d, &left, "JFIF\0")) {
        d->jfifSeen = true;
        if (d->colorTransform == kTransformUnknown) d->colorTransform = kTransformYcc;
        if (left >= 7) {
            ReadWord(proc, d); // version
            const uint8_t units = NextJpegByte(proc, d);
            const uint16_t x = ReadWord(proc, d), y = ReadWord(proc, d);
            d->xDensity = DotsPerInchOfUnit(x, units + 1u);
            d->yDensity = DotsPerInchOfUnit(y, units + 1u);
            left -= 7;
        }
    }
    SkipBytes(proc, d, left);
    return Status::kOk;
}

Status ReadAdobeSegment(FilterProc* proc, JpegDecoder* d) {
    int32_t left = SegmentBody(proc, d);
    if (ReadIdentifier(proc, d, &left, "Adobe") && left >= 7) {
        ReadWord(proc, d);
        ReadWord(proc, d);
        ReadWord(proc, d);
        const uint8_t transform = NextJpegByte(proc, d);
        d->colorTransform = transform == 0   ? kTransformNone
                            : transform == 2 ? kTransformYcck
                                             : kTransformAdobeOther;
        left -= 7;
    }
    SkipBytes(proc, d, left);
    return Status::kOk;
}

Status ReadCommentSegment(FilterProc* proc, JpegDecoder* d) {
    const uint32_t position = JpegInputPosition(d);
    // Every comment once: a walk over the same data again records nothing new.
    const bool seen = d->commentCount > 0 && d->commentPositions[d->commentCount - 1] >= position;
    if (!seen) {
        auto* grown = static_cast<uint32_t*>(
            std::realloc(d->commentPositions, (d->commentCount + 1ull) * sizeof(uint32_t)));
        if (grown) {
            d->commentPositions = grown;
            d->commentPositions[d->commentCount++] = position;
        } else {
            NoteHostFailure(proc); // a comment lost for want of memory is reported
        }
    }
    SkipSegment(proc, d);
    return Status::kOk;
}

Status ReadApp1Segment(FilterProc* proc, JpegDecoder* d) {
    const int32_t length = ReadWord(proc, d);
    // A segment too short for an identifier is skipped by its length.
    if (length < 8) {
        SkipBytes(proc, d, length - 2);
        return Status::kOk;
    }
    uint8_t id[29];
    for (int i = 0; i < 6; ++i) id[i] = NextJpegByte(proc, d);
    int32_t rest = length - 8;
    if (std::memcmp(id, "Exif\0\0", 6) == 0) {
        const uint32_t header = JpegInputPosition(d);
        SaveBlock& s = proc->save;
        // The header in its own byte order, through the positioned reads of
        // the TIFF data. Only a valid header is recorded: an earlier segment's
        // byte order and directory stay with the header they belong to.
        const uint32_t at = header - proc->baseOffset;
        uint16_t order = 0, magic = 0;
        uint32_t dir = 0;
        if (header >= proc->baseOffset && Ok(ReadAt(proc, at, 2, &order)) &&
            Ok(ReadValues(proc, order, at + 2, 1, kTypeShort, &magic)) &&
            Ok(ReadValues(proc, order, at + 4, 1, kTypeLong, &dir)) &&
            (order == kOrderII || order == kOrderMM) && magic == 42 && dir != 0) {
            s.exifByteOrder = order;
            s.exifMagic = magic;
            s.exifDirOffset = dir;
            s.exifBase = header;
        }
    } else if (rest > 22) {
        for (int i = 6; i < 29; ++i) id[i] = NextJpegByte(proc, d);
        rest -= 23;
        static constexpr char kXmp[29] = "http://ns.adobe.com/xap/1.0/";
        if (std::memcmp(id, kXmp, 29) == 0) {
            proc->xmpLength = static_cast<uint32_t>(rest);
            proc->xmpOffset = JpegInputPosition(d);
        }
    }
    SkipBytes(proc, d, rest);
    return Status::kOk;
}

Status ReadApp2Segment(FilterProc* proc, JpegDecoder* d) {
    int32_t rest = SegmentBody(proc, d);
    static constexpr char kIcc[12] = "ICC_PROFILE";
    if (rest < 12) {
        SkipBytes(proc, d, rest);
        return Status::kOk;
    }
    char id[12];
    for (char& c : id) c = static_cast<char>(NextJpegByte(proc, d));
    rest -= 12;
    if (std::memcmp(id, kIcc, 12) != 0) {
        SkipBytes(proc, d, rest);
        return Status::kOk;
    }
    // A chunk without its sequence number and count is kept as sequence 0,
    // which no whole set has.
    IccChunk chunk{0, 0, 0, 0};
    if (rest >= 2) {
        chunk.sequence = static_cast<uint8_t>(NextJpegByte(proc, d));
        chunk.count = static_cast<uint8_t>(NextJpegByte(proc, d));
        rest -= 2;
        chunk.bytes = static_cast<uint16_t>(rest);
    }
    chunk.position = JpegInputPosition(d);
    // Every chunk once: a walk over the same data again records nothing new.
    const bool seen =
        d->iccChunkCount > 0 && d->iccChunks[d->iccChunkCount - 1].position >= chunk.position;
    if (!seen && d->iccChunkCount >= kMaxIccChunks) {
        d->iccTooMany = true;
    } else if (!seen) {
        auto* grown = static_cast<IccChunk*>(
            std::realloc(d->iccChunks, (d->iccChunkCount + 1ull) * sizeof(IccChunk)));
        if (grown) {
            d->iccChunks = grown;
            d->iccChunks[d->iccChunkCount++] = chunk;
        } else {
            // A set with a chunk missing is broken, and the want of memory
            // is reported.
            d->iccTooMany = true;
            NoteHostFailure(proc);
        }
    }
    SkipBytes(proc, d, rest);
    return Status::kOk;
}

Status ReadJpegTables(FilterProc* proc, JpegDecoder* d) {
    // The slot keeps the tables' offset (relative to the TIFF data) and length.
    const TagRecord& tables = proc->directory.slot(kJpegTables);
    const uint32_t start = tables.value, length = tables.count;
    if (proc->fileSize == 0 || proc->fileSize == 0xFFFFFFFFu ||
        start + uint64_t(length) > proc->fileSize)
        return Status::kUnsupported;
    const uint32_t savedPos = d->bufferFilePos;
    const int16_t savedLeft = d->bufferLeft, savedFill = d->bufferFill;
    const ptrdiff_t savedAt = d->readPtr ? d->readPtr - proc->jpegInputBuffer : kJpegPushBack;
    // The first refill places the tables' bytes in the read area; its byte is given back.
    d->nextReadAt = proc->baseOffset + start;
    RefillJpegInput(proc, d);
    GiveBackByte(d);
    const uint32_t first = proc->baseOffset + start;
    Status status = Status::kOk;
    // The walk stays within the tag's bytes even when they hold no EOI.
    while (Ok(status) && JpegInputPosition(d) < first + length) {
        const uint8_t code = NextMarker(proc, d);
        if (code == marker::kEoi) break;
        if (code == marker::kSoi) continue;
        if (code == marker::kDht) {
            status = ReadHuffmanSegment(proc, d);
        } else if (code == marker::kDqt) {
            status = ReadQuantSegment(proc, d);
        } else {
            SkipSegment(proc, d);
        }
    }
    // Tables the host failed to deliver whole are not the file's.
    if (d->failed) status = Status::kUnreadable;
    // Back to where the image stream stood: its read area is read again.
    d->nextReadAt = savedPos;
    RefillJpegInput(proc, d);
    d->bufferFill = savedFill;
    d->bufferLeft = savedLeft;
    d->readPtr = proc->jpegInputBuffer + savedAt;
    return status;
}

} // namespace tj
