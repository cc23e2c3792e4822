// Directory entries read byte by byte through the stream's buffered input,
// for the property walks.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"
#include "tiff/directory.h"

namespace tj {

// Bytes per element of a TIFF field type; 0 for a code TIFF does not define.
int PropertyTypeSize(uint16_t type);

uint16_t GetShort(ByteReader* reader, bool bigEndian);
uint32_t GetLong(ByteReader* reader, bool bigEndian);
// The next 12 bytes as an entry: values that fit the entry stand in packing
// order (element 0 in the low half for shorts, file order for bytes).
void NextTagEntry(ByteReader* reader, TagEntry* entry, bool bigEndian);
// File position of the next byte.
uint64_t ReaderTell(const ByteReader* reader);
// Moves the next byte to `position`: within the buffer when it holds it,
// else by a seek of the file object (the next byte refills from there).
int32_t ReaderSeek(ByteReader* reader, uint64_t position);

} // namespace tj
