// TIFF directory reading: entries, tag records, the tag store, validation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/image.h"
#include "tiff/compression.h"

struct HostIO;

namespace tj {

struct FilterProc;

// ---- entries and records ----
// Element size of a field type, or -1 for an unrecognised code.
int TagTypeSize(uint16_t type);
Status ReadTagEntry(FilterProc* proc, uint16_t byteOrder, uint32_t position, TagEntry* entry);
Status LoadTagRecord(FilterProc* proc, uint16_t byteOrder, const TagEntry& entry,
                     TagRecord* record);
Status ConvertTagRecord(TagRecord* record, uint16_t wantedType);
void FreeTagRecord(TagRecord* record);

// ---- tag store ----
Status StoreTag(TagRecord* record, ImageDirectory* dir);
Status GetTagElement(const ImageDirectory* dir, int slot, uint32_t index, uint32_t* out);
// Slot of a tag, or -1 when the tag is not stored.
int SlotOfTag(uint16_t tag);

// ---- directory ----
Status ReadDirectory(FilterProc* proc, uint32_t offset, uint16_t byteOrder, uint16_t magic,
                     ImageDirectory* dir);
Status ValidateDirectory(FilterProc* proc, ImageDirectory* dir);
// Frees the tag arrays of a directory.
void ReleaseDirectory(ImageDirectory* dir);
} // namespace tj
