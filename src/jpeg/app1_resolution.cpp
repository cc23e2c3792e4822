// Resolution of a JFIF file from the TIFF structure of its EXIF segment, when
// its APP0 segment gives none.
#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "tiff/directory.h"

namespace tj {

namespace {

// A record's value converted to `type`; false when it cannot be had.
bool RecordValue(FilterProc* proc, uint16_t order, const TagEntry& entry, uint16_t type,
                 uint32_t* value) {
    TagRecord record;
    Status status = LoadTagRecord(proc, order, entry, &record);
    if (Ok(status)) status = ConvertTagRecord(&record, type);
    if (Ok(status)) *value = type == kTypeShort ? (record.value & 0xFFFF) : record.value;
    FreeTagRecord(&record);
    // A resolution lost for want of memory is reported, not taken for none.
    if (status == Status::kNoTagMemory) NoteHostFailure(proc);
    return Ok(status);
}

} // namespace

void ReadApp1Resolution(FilterProc* proc, uint32_t header, uint32_t dirOffset, uint16_t order) {
    JpegDecoder* d = CurrentDecoder(proc);
    if (!d || header == 0) return;
    const uint32_t at = header + dirOffset;
    uint16_t count = 0;
    uint32_t unit = 2;
    uint32_t x = 0, y = 0;
    if (at >= header && Ok(ReadValues(proc, order, at, 1, kTypeShort, &count))) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t position = at + 2ull + 12ull * i;
            if (position + 12 > proc->fileSize || position > 0xFFFFFFFFu) break;
            TagEntry entry;
            if (!Ok(ReadTagEntry(proc, order, static_cast<uint32_t>(position), &entry))) break;
            // An entry without values says nothing; the walk goes on past it.
            if (entry.count == 0 || entry.valueOrOffset == 0) continue;
            uint32_t v = 0;
            if (entry.tag == 282 || entry.tag == 283) {
                if (entry.type == kTypeRational) entry.valueOrOffset += header;
                if (!RecordValue(proc, order, entry, kTypeLong, &v)) break;
                if (static_cast<int32_t>(v) >= 1) (entry.tag == 282 ? x : y) = v & 0xFFFF;
            } else if (entry.tag == 296) {
                if (!RecordValue(proc, order, entry, kTypeShort, &v)) break;
                unit = v;
            }
        }
    }
    uint16_t dx = DotsPerInchOfUnit(x, unit), dy = DotsPerInchOfUnit(y, unit);
    if (dx == 0 || dy == 0) dx = dy = 0; // both directions or neither
    d->xDensity = dx;
    d->yDensity = dy;
}

} // namespace tj
