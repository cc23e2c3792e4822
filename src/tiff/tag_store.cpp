// The tag store: which tags a directory keeps, in which slot and type.
#include <array>
#include <cstdlib>
#include <cstring>

#include "tiff/directory.h"

namespace tj {

namespace {

// Maps TIFF tag numbers to the fixed slots of an ImageDirectory and hands stored values out one
// element at a time. StoreTag finds the table row through SlotOfTag, has ConvertTagRecord bring
// the record to the row's type, and moves it into the slot. GetTagElement then only has to tell
// values packed inside the record from values in an owned array. Two compile-time checks keep row
// numbers equal to slot numbers and tags distinct, because the lookups depend on both.
struct SlotDef {
    Slot slot;
    uint16_t tag;
    uint16_t type; // the type the tag's values are converted to
};

// The tags a directory keeps, each with its slot and stored type.
constexpr std::array<SlotDef, kSlotCount> kSlotTable = {{
    {kNewSubfileType, 254, kTypeLong},
    {kImageWidth, 256, kTypeLong},
    {kImageLength, 257, kTypeLong},
    {kBitsPerSample, 258, kTypeShort},
    {kCompression, 259, kTypeShort},
    {kPhotometric, 262, kTypeShort},
    {kFillOrder, 266, kTypeShort},
    {kStripOffsets, 273, kTypeLong},
    {kSamplesPerPixel, 277, kTypeShort},
    {kRowsPerStrip, 278, kTypeLong},
    {kStripByteCounts, 279, kTypeLong},
    {kXResolution, 282, kTypeLong},
    {kYResolution, 283, kTypeLong},
    {kPlanarConfig, 284, kTypeShort},
    {kGrayResponseUnit, 290, kTypeShort},
    {kGrayResponseCurve, 291, kTypeShort},
    {kResolutionUnit, 296, kTypeShort},
    {kUnusedSlot17, 0, 0},
    {kPredictor, 317, kTypeShort},
    {kSubIFDs, 330, kTypeLong},
    {kColorMap, 320, kTypeShort},
    {kT4Options, 292, kTypeLong},
    {kJpegProc, 512, kTypeShort},
    {kJpegInterchangeFormat, 513, kTypeLong},
    {kJpegInterchangeFormatLength, 514, kTypeLong},
    {kJpegRestartInterval, 515, kTypeShort},
    {kJpegQTables, 519, kTypeLong},
    {kJpegDCTables, 520, kTypeLong},
    {kJpegACTables, 521, kTypeLong},
    {kYCbCrCoefficients, 529, kTypeRational},
    {kYCbCrSubSampling, 530, kTypeShort},
    {kYCbCrPositioning, 531, kTypeShort},
    {kReferenceBlackWhite, 532, kTypeLong},
    {kTileWidth, 322, kTypeLong},
    {kTileLength, 323, kTypeLong},
    {kTileOffsets, 324, kTypeLong},
    {kTileByteCounts, 325, kTypeLong},
    {kOrientation, 274, kTypeShort},
    {kJpegTables, 347, kTypeUndefined},
    {kExtraSamples, 338, kTypeShort},
}};

// Row k of the table is slot k: lookups index it by slot.
constexpr bool SlotsInOrder() {
    for (int k = 0; k < kSlotCount; ++k)
        if (kSlotTable[static_cast<size_t>(k)].slot != k) return false;
    return true;
}
static_assert(SlotsInOrder(), "the slot table lists the slots in order");

// A tag in two rows would leave the later slot empty: SlotOfTag finds the first.
constexpr bool TagsDiffer() {
    for (size_t k = 0; k < kSlotTable.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (kSlotTable[k].tag != 0 && kSlotTable[j].tag == kSlotTable[k].tag) return false;
    return true;
}
static_assert(TagsDiffer(), "every tag has one slot");

constexpr uint16_t kTagJpegTagsMarker = 32934;

} // namespace

int SlotOfTag(uint16_t tag) {
    // The kUnusedSlot17 row has tag 0, so without this test a tag of 0 would match it.
    if (tag == 0) return -1;
    for (int k = 0; k < kSlotCount; ++k)
        if (kSlotTable[k].tag == tag) return k;
    return -1;
}

Status StoreTag(TagRecord* record, ImageDirectory* dir) {
    const int k = SlotOfTag(record->tag);
    if (k >= 0) {
        // Conversion comes before the slot is touched: on failure the slot keeps its earlier value
        // and the record still owns its array.
        if (Status status = ConvertTagRecord(record, kSlotTable[k].type); !Ok(status))
            return status;
        record->present = 1;
        TagRecord& slot = dir->slots[k];
        // A repeated tag replaces the earlier one, whose array would leak if the struct copy below
        // overwrote its only pointer.
        if (slot.ownsValues) std::free(slot.values);
        slot = *record;
        // The array now belongs to the slot.
        record->values = nullptr;
        // With ownership given up, a later FreeTagRecord on the caller's record cannot free the
        // array the slot now uses.
        record->ownsValues = 0;
        return Status::kOk;
    }
    if (record->tag == kTagJpegTagsMarker) {
        // The check sees only the tags stored so far, so its result depends on Compression and
        // SamplesPerPixel arriving before this tag.
        const uint16_t compression = dir->shortValue(kCompression);
        const uint16_t samples = dir->shortValue(kSamplesPerPixel);
        if (IsJpeg(compression) && samples != 1 && samples != 3) return Status::kIoFailed;
    }
    FreeTagRecord(record);
    record->present = 0;
    return Status::kOk;
}

Status GetTagElement(const ImageDirectory* dir, int slot, uint32_t index, uint32_t* out) {
    // A bad slot, an absent tag and an index past the count all return kOk and leave *out
    // untouched, so the caller must set its default there first.
    if (slot < 0 || slot >= kSlotCount || !out) return Status::kOk;
    const TagRecord& r = dir->slots[slot];
    if (!r.present || index >= r.count) return Status::kOk;
    // Packed values have element 0 in the low bits: a SHORT pair held as 0x00020001 gives 1 for
    // index 0 and 2 for index 1.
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
        case kTypeLong: *out = r.value; return Status::kOk;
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
    // RATIONAL and UNDEFINED arrays end here, so YCbCrCoefficients and JPEGTables cannot be read
    // through this function.
    default: return Status::kIoFailed;
    }
}

} // namespace tj
