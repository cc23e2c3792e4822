// Directory entries, field types and the in-memory tag record.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "tiff/directory.h"

namespace tj {

int TagTypeSize(uint16_t type) {
    return ValueElementSize(type);
}

void FreeTagRecord(TagRecord* record) {
    if (record->ownsValues) std::free(record->values);
    record->values = nullptr;
    record->ownsValues = 0;
}

Status ReadTagEntry(FilterProc* proc, uint16_t byteOrder, uint32_t position, TagEntry* entry) {
    std::memset(entry, 0, sizeof *entry);
    // A read that stops at the end of the file delivers only part of the entry;
    // the missing bytes read as zero.
    uint8_t head[4] = {0, 0, 0, 0};
    uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (const Status read = ReadAt(proc, position, 4, head); !Ok(read))
        return read == Status::kHostFailed ? read : Status::kIoFailed;
    if (byteOrder == kOrderMM) SwapShorts(head, head, 4);
    std::memcpy(&entry->tag, head, 2);
    std::memcpy(&entry->type, head + 2, 2);
    if (const Status read = ReadAt(proc, position + 4, 8, tail); !Ok(read))
        return read == Status::kHostFailed ? read : Status::kIoFailed;
    if (byteOrder != kOrderMM) {
        std::memcpy(&entry->count, tail, 4);
        std::memcpy(&entry->valueOrOffset, tail + 4, 4);
        return Status::kOk;
    }
    SwapLongs(tail, tail, 8);
    std::memcpy(&entry->count, tail, 4);
    std::memcpy(&entry->valueOrOffset, tail + 4, 4);
    const int size = TagTypeSize(entry->type);
    if (size < 0) return Status::kOk;
    if (static_cast<uint64_t>(size) * entry->count <= 4) {
        // Values inside the entry: undo the 32-bit swap so that they stand in
        // packing order (element 0 first).
        uint8_t v[4];
        std::memcpy(v, &entry->valueOrOffset, 4);
        if (size == 2) {
            uint8_t s[4] = {v[2], v[3], v[0], v[1]};
            std::memcpy(&entry->valueOrOffset, s, 4);
        } else if (size == 1) {
            uint8_t s[4] = {v[3], v[2], v[1], v[0]};
            std::memcpy(&entry->valueOrOffset, s, 4);
        }
    }
    return Status::kOk;
}

Status LoadTagRecord(FilterProc* proc, uint16_t byteOrder, const TagEntry& entry,
                     TagRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->present = 1;
    record->tag = entry.tag;
    record->type = entry.type;
    record->count = entry.count;
    const int size = TagTypeSize(entry.type);
    if (size < 0) return Status::kBadEntry;
    const uint32_t bytes = static_cast<uint32_t>(size) * entry.count;
    // An UNDEFINED size, or a byte length beyond 32 bits, leaves no usable array
    // (JPEGTables keeps its offset and count: its tables are parsed later).
    const bool wrapped = static_cast<uint64_t>(size) * entry.count > 0xFFFFFFFFu;
    if ((bytes < entry.count || wrapped) && entry.tag != 347) {
        record->present = 0;
        return Status::kBadEntry;
    }
    if (bytes <= 4) {
        record->value = entry.valueOrOffset;
        return Status::kOk;
    }
    const uint32_t offset = entry.valueOrOffset;
    if (offset == 0) {
        record->present = 0;
        return Status::kBadEntry;
    }
    const uint32_t fileSize = proc->fileSize;
    if (fileSize != 0 && (offset > fileSize || entry.count > fileSize ||
                          static_cast<uint32_t>(offset + entry.count) > fileSize)) {
        record->present = 0;
        return Status::kBadEntry;
    }
    auto* values = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (!values) return Status::kNoTagMemory;
    // The whole array in one positioned read, whatever its count (the read
    // goes to the host in pieces of at most 65535 bytes), in host order.
    // Values the file does not hold are passed over; values the host failed
    // to deliver fail the directory.
    if (const Status read =
            ReadValueArray(proc, byteOrder, offset, entry.count, entry.type, values);
        !Ok(read)) {
        std::free(values);
        record->present = 0;
        return read == Status::kHostFailed ? read : Status::kBadEntry;
    }
    record->values = values;
    record->ownsValues = 1;
    std::memcpy(&record->value, values, 4);
    return Status::kOk;
}

namespace {

// Element i of an array of the given type, widened; RATIONAL gives numerator
// and denominator.
struct Element {
    uint32_t num;
    uint32_t den;
};

Element LoadElement(const uint8_t* src, uint16_t type, uint32_t i) {
    switch (type) {
    case kTypeByte: return {src[i], 1};
    case kTypeShort: {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        return {v, 1};
    }
    case kTypeLong: {
        uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        return {v, 1};
    }
    case kTypeRational: {
        uint32_t v[2];
        std::memcpy(v, src + 8 * static_cast<size_t>(i), 8);
        return {v[0], v[1]};
    }
    default: return {0, 1};
    }
}

void StoreElement(uint8_t* dst, uint16_t type, uint32_t i, uint32_t v) {
    if (type == kTypeShort) {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(dst + 2 * i, &s, 2);
    } else {
        std::memcpy(dst + 4 * i, &v, 4);
    }
}

bool ConversionAllowed(uint16_t from, uint16_t to) {
    switch (from) {
    case kTypeRational: return to == kTypeLong || to == kTypeShort;
    case kTypeByte: return to == kTypeShort || to == kTypeLong;
    case kTypeShort: return to == kTypeLong;
    case kTypeLong: return to == kTypeShort;
    default: return false;
    }
}

uint32_t ConvertValue(Element e, uint16_t from, uint16_t to) {
    if (from == kTypeRational) {
        if (e.den == 0) return 65535;
        uint32_t q = e.num / e.den;
        return q > 65535 ? 65535 : q;
    }
    if (to == kTypeShort) return e.num > 65535 ? 65535 : e.num;
    return e.num;
}

} // namespace

Status ConvertTagRecord(TagRecord* record, uint16_t wantedType) {
    if (record->type == wantedType) return Status::kOk;
    const int fromSize = TagTypeSize(record->type);
    if (fromSize < 0) return Status::kBadEntry;
    const uint64_t fromBytes = static_cast<uint64_t>(fromSize) * record->count;
    const uint8_t* source;
    uint8_t inlineValue[4];
    if (fromBytes <= 4) {
        if (record->ownsValues) return Status::kUnsupported;
        std::memcpy(inlineValue, &record->value, 4);
        source = inlineValue;
    } else {
        if (!record->ownsValues || !record->values) return Status::kUnsupported;
        source = static_cast<const uint8_t*>(record->values);
    }
    const int toSize = TagTypeSize(wantedType);
    if (toSize < 0) return Status::kBadEntry;
    if (!ConversionAllowed(record->type, wantedType)) return Status::kUnsupported;
    // A product beyond 32 bits cannot be held; refuse it rather than wrap.
    const uint64_t toBytes = static_cast<uint64_t>(toSize) * record->count;
    if (toBytes > 0xFFFFFFFFu) return Status::kNoTagMemory;
    uint8_t scratch[4] = {0, 0, 0, 0};
    uint8_t* dest = scratch;
    uint8_t* array = nullptr;
    if (toBytes > 4) {
        array = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(toBytes)));
        if (!array) return Status::kNoTagMemory;
        dest = array;
    }
    for (uint32_t i = 0; i < record->count; ++i)
        StoreElement(dest, wantedType, i,
                     ConvertValue(LoadElement(source, record->type, i), record->type, wantedType));
    record->type = wantedType;
    FreeTagRecord(record); // the old array, if any
    if (array) {
        record->values = array;
        record->ownsValues = 1;
    }
    std::memcpy(&record->value, dest, 4);
    return Status::kOk;
}

} // namespace tj
