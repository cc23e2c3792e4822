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

// Host file object helpers. Those taking the stream count the failures of
// its file object (ByteReader::hostFailures); those taking an object do not.
int32_t HostSeek(HostIO* io, uint16_t origin, uint32_t offset);
int32_t HostTell(HostIO* io, uint32_t* position);
int32_t HostSeek(FilterProc* proc, uint16_t origin, uint32_t offset);
// Reads `count` bytes at the object's position, asking again after a read
// that delivers fewer (the file object may do so at any time), until they
// are all there or a read delivers none (the end of the data): *got tells
// how many arrived. False when a read fails.
bool HostReadAll(HostIO* io, void* buffer, uint32_t count, uint32_t* got);
bool HostReadAll(FilterProc* proc, void* buffer, uint32_t count, uint32_t* got);
// HostReadAll that returns what the failing read returned (0 when none
// failed), with *got counting the bytes it still delivered.
int32_t HostReadFully(HostIO* io, void* buffer, uint32_t count, uint32_t* got);
// Failed calls of the stream's file object so far.
inline uint32_t HostFailures(const FilterProc* proc) {
    return proc->hFile ? proc->hFile->hostFailures : 0;
}
// Counts a failure for the stream that the code meeting it cannot report
// itself: a derived stream that failed or was refused, memory that was short.
inline void NoteHostFailure(FilterProc* proc) {
    if (proc->hFile) ++proc->hFile->hostFailures;
}
// The size of the stream's file: from a seek to its end, or, when the object
// cannot seek there or tell that position, from the first position at which
// a read delivers nothing. kHostFailed when that fails too; the object's
// position is then anywhere.
Status FindFileSize(FilterProc* proc, uint32_t* size);

// The file size open found (0xFFFFFFFF stands for 4 GiB or more); 2^32 for
// a stream that was never opened.
inline uint64_t KnownFileSize(const FilterProc* proc) {
    const uint32_t size = proc->fileSize;
    return size == 0 || size == 0xFFFFFFFFu ? (1ull << 32) : size;
}

} // namespace tj
