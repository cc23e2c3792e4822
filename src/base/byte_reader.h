// Buffered byte input and positioned reads in the file's byte order.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

constexpr uint16_t kNoByte = 65535;
constexpr uint32_t kMaxHostRead = 65535; // the module never asks the host for more at once
constexpr uint32_t kChunkScratch = 4096;

uint16_t RefillAndTake(ByteReader* reader);

// The next byte of the stream, or kNoByte at the end of the data.
inline uint16_t NextByte(ByteReader* reader) {
    if (--reader->bytesLeft >= 0) return *reader->next++;
    return RefillAndTake(reader);
}

// Reads `count` bytes at `offset` (relative to the TIFF data) into `buffer`.
Status ReadAt(FilterProc* proc, uint32_t offset, uint32_t count, void* buffer);
// ReadAt that also tells how many bytes arrived.
Status ReadAtCounted(FilterProc* proc, uint32_t offset, uint32_t count, uint8_t* buffer,
                     uint32_t* delivered);
// The `count` bytes at `offset` (relative to the TIFF data) straight from the
// host's memory view of the file, when it offers one: *bytes points at them and
// *available tells how many the file holds there, as ReadAtCounted would
// deliver them. False when there is no view; the bytes must then be read.
bool ViewAt(FilterProc* proc, uint32_t offset, uint32_t count, const uint8_t** bytes,
            uint32_t* available);
// Memory the host lends for the next line of `bytes` bytes (its answer to
// HOSTIO_QUERY_LINE), or null when it lends none.
uint8_t* LendLine(FilterProc* proc, uint32_t bytes);
// Element size for ReadValues, or -1 for a type it does not read.
int ValueElementSize(uint16_t type);
Status ReadValues(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint16_t count,
                  uint16_t type, void* buffer);
// ReadValues for any number of elements (a tag's value array).
Status ReadValueArray(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint32_t count,
                      uint16_t type, void* buffer);
Status ReadValuesChunked(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint32_t count,
                         uint16_t type, void* destination, uint8_t* scratch);
void SwapShorts(const void* source, void* destination, uint32_t byteCount);
void SwapLongs(const void* source, void* destination, uint32_t byteCount);

// Host file object helpers.
int32_t HostSeek(HostIO* io, uint16_t origin, uint32_t offset);
int32_t HostTell(HostIO* io, uint32_t* position);

// The file size open found, or 2^32 when it found none.
inline uint64_t KnownFileSize(const FilterProc* proc) {
    const uint32_t size = proc->fileSize;
    return size == 0 || size == 0xFFFFFFFFu ? (1ull << 32) : size;
}

} // namespace tj
