// The tag store: which tags a directory keeps, in which slot and type.
#include <array>
#include <cstdlib>
#include <cstring>

#include "tiff/directory.h"

namespace tj {

namespace {

struct SlotDef {
    uint16_t tag;
    uint16_t type;
};

// Slot k holds the tag kSlotTable[k].tag, converted to kSlotTable[k].type.
constexpr std::array<SlotDef, kSlotCount> kSlotTable = {{
    {254, kTypeLong},      {256, kTypeLong},      {257, kTypeLong},     {258, kTypeShort},
    {259, kTypeShort},     {262, kTypeShort},     {266, kTypeShort},    {273, kTypeLong},
    {277, kTypeShort},     {278, kTypeLong},      {279, kTypeLong},     {282, kTypeLong},
    {283, kTypeLong},      {284, kTypeShort},     {290, kTypeShort},    {291, kTypeShort},
    {296, kTypeShort},     {0, 0},                {317, kTypeShort},    {330, kTypeLong},
    {320, kTypeShort},     {292, kTypeLong},      {512, kTypeShort},    {513, kTypeLong},
    {514, kTypeLong},      {515, kTypeShort},     {519, kTypeLong},     {520, kTypeLong},
    {521, kTypeLong},      {529, kTypeRational},  {530, kTypeShort},    {531, kTypeShort},
    {532, kTypeLong},      {322, kTypeLong},      {323, kTypeLong},     {324, kTypeLong},
    {325, kTypeLong},      {274, kTypeShort},     {347, kTypeUndefined}, {338, kTypeShort},
}};

constexpr uint16_t kTagJpegTagsMarker = 32934;

} // namespace

int SlotOfTag(uint16_t tag) {
    if (tag == 0) return -1;
    for (int k = 0; k < kSlotCount; ++k)
        if (kSlotTable[k].tag == tag) return k;
    return -1;
}

Status StoreTag(TagRecord* record, ImageDirectory* dir) {
    const int k = SlotOfTag(record->tag);
    if (k >= 0) {
        if (Status status = ConvertTagRecord(record, kSlotTable[k].type); !Ok(status))
            return status;
        record->present = 1;
        TagRecord& slot = dir->slots[k];
        if (slot.ownsValues) std::free(slot.values);
        slot = *record;
        // The array now belongs to the slot.
        record->values = nullptr;
        record->ownsValues = 0;
        return Status::kOk;
    }
    if (record->tag == kTagJpegTagsMarker) {
        const uint16_t compression = dir->shortValue(kCompression);
        const uint16_t samples = dir->shortValue(kSamplesPerPixel);
        if ((compression == 6 || compression == 7) && samples != 1 && samples != 3) return Status::kIoFailed;
    }
    FreeTagRecord(record);
    record->present = 0;
    return Status::kOk;
}

Status GetTagElement(const ImageDirectory* dir, int slot, uint32_t index, uint32_t* out) {
    if (slot < 0 || slot >= kSlotCount || !out) return Status::kOk;
    const TagRecord& r = dir->slots[slot];
    if (!r.present || index >= r.count) return Status::kOk;
    if (!r.ownsValues) {
        switch (r.type) {
        case kTypeByte:
        case kTypeAscii:
            if (index >= 4) return Status::kIoFailed;
            *out = (r.value >> (8 * index)) & 0xFF;
            return Status::kOk;
        case kTypeShort:
        case kTypeShort6:
            if (index >= 2) return Status::kIoFailed;
            *out = (r.value >> (16 * index)) & 0xFFFF;
            return Status::kOk;
        case kTypeLong:
            *out = r.value;
            return Status::kOk;
        default: return Status::kIoFailed;
        }
    }
    const auto* a = static_cast<const uint8_t*>(r.values);
    switch (r.type) {
    case kTypeByte:
    case kTypeAscii: *out = a[index]; return Status::kOk;
    case kTypeShort:
    case kTypeShort6: {
        uint16_t v;
        std::memcpy(&v, a + 2 * static_cast<size_t>(index), 2);
        *out = v;
        return Status::kOk;
    }
    case kTypeLong: {
        uint32_t v;
        std::memcpy(&v, a + 4 * static_cast<size_t>(index), 4);
        *out = v;
        return Status::kOk;
    }
    default: return Status::kIoFailed;
    }
}

} // namespace tj
