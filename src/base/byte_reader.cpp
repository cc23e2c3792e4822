// Buffered byte input over the host's file object, and positioned reads.
#include "base/byte_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/output.h"

namespace tj {

int32_t HostSeek(HostIO* io, uint16_t origin, uint32_t offset) {
    return io->seek(io, origin, offset);
}

int32_t HostTell(HostIO* io, uint32_t* position) {
    return io->tell(io, position);
}

int32_t HostSeek(FilterProc* proc, uint16_t origin, uint32_t offset) {
    HostIO* io = Io(proc);
    const int32_t result = io ? HostSeek(io, origin, offset) : -1;
    if (result != 0) NoteHostFailure(proc);
    return result;
}

namespace {

bool Has64BitPositions(HostIO* io) {
    return io->query(io, HOSTIO_QUERY_64BIT, nullptr) == 0 && io->seek64 && io->tell64;
}

// Whether the file holds a byte at `position`: 1, 0, or -1 when the host
// fails the seek or the read.
int HoldsByteAt(FilterProc* proc, uint32_t position) {
    uint8_t byte = 0;
    uint32_t got = 0;
    if (HostSeek(proc, HOSTIO_SEEK_SET, position) != 0 || !HostReadAll(proc, &byte, 1, &got))
        return -1;
    return got != 0 ? 1 : 0;
}

} // namespace

int32_t HostReadFully(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    auto* out = static_cast<uint8_t*>(buffer);
    *got = 0;
    while (*got < count) {
        uint32_t n = 0;
        const int32_t result = io->read(io, out + *got, count - *got, &n);
        *got += n < count - *got ? n : count - *got;
        if (result != 0) return result;
        if (n == 0) break; // the end of the data
    }
    return 0;
}

bool HostReadAll(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
    return HostReadFully(io, buffer, count, got) == 0;
}

bool HostReadAll(FilterProc* proc, void* buffer, uint32_t count, uint32_t* got) {
    HostIO* io = Io(proc);
    *got = 0;
    const bool read = io && HostReadAll(io, buffer, count, got);
    if (!read) NoteHostFailure(proc);
    return read;
}

Status FindFileSize(FilterProc* proc, uint32_t* size) {
    // The end as the object tells it, without counting a refusal: the
    // measuring below stands in for it.
    HostIO* io = Io(proc);
    uint32_t end = 0;
    if (io == nullptr) return Status::kHostFailed;
    if (HostSeek(io, HOSTIO_SEEK_END, 0) == 0 && HostTell(io, &end) == 0) {
        *size = end;
        return Status::kOk;
    }
    // The object cannot say where its end is: the first position at which a
    // read delivers nothing is found by doubling steps, then by halving
    // them, in at most 64 probes. A file of 4 GiB or more counts as
    // 0xFFFFFFFF bytes, as much as the module's 32-bit positions reach.
    uint64_t held = 0; // bytes 0 to held - 1 are in the file
    uint64_t missing = 0xFFFFFFFFull;
    for (uint64_t step = 1; held + step - 1 < missing; step *= 2) {
        const int holds = HoldsByteAt(proc, static_cast<uint32_t>(held + step - 1));
        if (holds < 0) return Status::kHostFailed;
        if (holds == 0) {
            missing = held + step - 1;
            break;
        }
        held += step;
    }
    while (held < missing) {
        const uint64_t middle = held + (missing - held) / 2;
        const int holds = HoldsByteAt(proc, static_cast<uint32_t>(middle));
        if (holds < 0) return Status::kHostFailed;
        if (holds != 0)
            held = middle + 1;
        else
            missing = middle;
    }
    *size = static_cast<uint32_t>(held);
    return Status::kOk;
}

uint16_t RefillAndTake(ByteReader* reader) {
    reader->bufferPos += reader->bytesInBuffer;
    reader->bytesInBuffer = 0;
    HostIO* io = reader->io;
    // The object is moved to the buffer's position unless it says it is
    // there; a position it cannot tell is sought.
    bool seekFailed = false;
    if (Has64BitPositions(io)) {
        uint64_t pos = 0;
        if (io->tell64(io, &pos) != 0 || pos != reader->bufferPos)
            seekFailed =
                io->seek64(io, HOSTIO_SEEK_SET, static_cast<int64_t>(reader->bufferPos)) != 0;
    } else {
        uint32_t pos = 0;
        if (reader->bufferPos > 0xFFFFFFFFu)
            seekFailed = true;
        else if (io->tell(io, &pos) != 0 || pos != reader->bufferPos)
            seekFailed =
                io->seek(io, HOSTIO_SEEK_SET, static_cast<uint32_t>(reader->bufferPos)) != 0;
    }
    // The host is never asked for more than 65535 bytes at once; a read that
    // delivers less is asked again for the rest.
    const uint32_t ask = reader->capacity < kMaxHostRead ? reader->capacity : kMaxHostRead;
    if (seekFailed || !HostReadAll(io, reader->buffer, ask, &reader->bytesInBuffer))
        ++reader->hostFailures;
    if (seekFailed) reader->bytesInBuffer = 0;
    if (reader->bytesInBuffer == 0) {
        reader->bytesLeft = 0;
        return kNoByte;
    }
    reader->bytesLeft = static_cast<int32_t>(reader->bytesInBuffer) - 1;
    reader->next = reader->buffer + 1;
    return reader->buffer[0];
}

// Seeks to `offset` of the TIFF data and reads `count` bytes in host reads of
// at most 65535 bytes, each asked again until it is whole or the data end;
// *delivered gets the bytes that arrived. kIoFailed when the position lies
// past 32 bits or the last piece delivers nothing, kHostFailed when the host
// fails the seek or a read.
Status ReadAtCounted(FilterProc* proc, uint32_t offset, uint32_t count, uint8_t* out,
                     uint32_t* delivered) {
    *delivered = 0;
    uint32_t position = proc->baseOffset + offset;
    if (position < offset) return Status::kIoFailed; // past the 32-bit range of the file
    if (HostSeek(proc, HOSTIO_SEEK_SET, position) != 0) return Status::kHostFailed;
    uint32_t last = 0; // bytes of the last piece
    while (count > 0) {
        const uint32_t piece = count < kMaxHostRead ? count : kMaxHostRead;
        if (!HostReadAll(proc, out, piece, &last)) {
            *delivered += last;
            return Status::kHostFailed;
        }
        *delivered += last;
        out += piece;
        count -= piece;
        if (last < piece) {
            // The data have ended: a later piece would deliver nothing.
            if (count > 0) last = 0;
            break;
        }
    }
    return last != 0 ? Status::kOk : Status::kIoFailed;
}

bool ViewAt(FilterProc* proc, uint32_t offset, uint32_t count, const uint8_t** bytes,
            uint32_t* available) {
    HostIO* io = Io(proc);
    HostIOView view{};
    if (io == nullptr || io->query(io, HOSTIO_QUERY_VIEW, &view) != 0 || view.bytes == nullptr)
        return false;
    *bytes = static_cast<const uint8_t*>(view.bytes);
    *available = 0;
    const uint32_t position = proc->baseOffset + offset;
    if (position < offset || position >= view.size) return true; // nothing there
    *bytes += position;
    *available = static_cast<uint32_t>(std::min<uint64_t>(count, view.size - position));
    return true;
}

uint8_t* LendLine(FilterProc* proc, uint32_t bytes) {
    HostIO* io = Io(proc);
    HostIOLine line{};
    line.bytes = bytes;
    if (io == nullptr || io->query(io, HOSTIO_QUERY_LINE, &line) != 0) return nullptr;
    return static_cast<uint8_t*>(line.line);
}

Status ReadAt(FilterProc* proc, uint32_t offset, uint32_t count, void* buffer) {
    uint32_t delivered;
    return ReadAtCounted(proc, offset, count, static_cast<uint8_t*>(buffer), &delivered);
}

int ValueElementSize(uint16_t type) {
    switch (type) {
    case kTypeByte:
    case kTypeAscii: return 1;
    case kTypeShort:
    case kTypeShort6: return 2;
    case kTypeLong:
    case kTypeLong32768: return 4;
    case kTypeRational: return 8;
    case kTypeUndefined: return 0;
    default: return -1;
    }
}

namespace {

void SwapInPlace(uint16_t byteOrder, uint16_t type, uint8_t* data, uint32_t bytes) {
    if (byteOrder != kOrderMM) return;
    if (type == kTypeShort || type == kTypeShort6)
        SwapShorts(data, data, bytes);
    else if (type == kTypeLong || type == kTypeRational)
        SwapLongs(data, data, bytes);
}

} // namespace

Status ReadValues(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint16_t count,
                  uint16_t type, void* buffer) {
    return ReadValueArray(proc, byteOrder, offset, count, type, buffer);
}

Status ReadValueArray(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint32_t count,
                      uint16_t type, void* buffer) {
    if (count == 0) return Status::kOk;
    int size = ValueElementSize(type);
    if (size < 0) return Status::kBadEntry;
    // Callers hold count * size bytes, so the product fits in 32 bits.
    uint32_t bytes = count * static_cast<uint32_t>(size);
    // UNDEFINED values have no element size: there is nothing to read, and an
    // empty read would count as a failure.
    if (bytes == 0) return Status::kOk;
    if (Status status = ReadAt(proc, offset, bytes, buffer); !Ok(status)) return status;
    SwapInPlace(byteOrder, type, static_cast<uint8_t*>(buffer), bytes);
    return Status::kOk;
}

Status ReadValuesChunked(FilterProc* proc, uint16_t byteOrder, uint32_t offset, uint32_t count,
                         uint16_t type, void* destination, uint8_t* scratch) {
    int size = ValueElementSize(type);
    if (size <= 0) return Status::kBadEntry;
    const uint32_t perChunk = kChunkScratch / static_cast<uint32_t>(size);
    auto* out = static_cast<uint8_t*>(destination);
    if (size == 1) {
        // Bytes need no swapping, so they are read straight into place in one
        // pass. The outcome is that of reading chunk by chunk: it fails when a
        // chunk would have delivered nothing, and a short last chunk ends in zeros.
        if (count == 0) return Status::kOk;
        uint32_t delivered = 0;
        if (ReadAtCounted(proc, offset, count, out, &delivered) == Status::kHostFailed)
            return Status::kHostFailed;
        if (delivered <= (count - 1) / perChunk * perChunk) return Status::kIoFailed;
        if (delivered < count) std::memset(out + delivered, 0, count - delivered);
        return Status::kOk;
    }
    while (count > 0) {
        uint32_t n = count < perChunk ? count : perChunk;
        uint32_t bytes = n * static_cast<uint32_t>(size);
        // A short read leaves zeros, not the previous chunk's bytes.
        std::memset(scratch, 0, bytes);
        if (Status status = ReadAt(proc, offset, bytes, scratch); !Ok(status)) return status;
        SwapInPlace(byteOrder, type, scratch, bytes);
        std::memcpy(out, scratch, bytes);
        out += bytes;
        offset += bytes;
        count -= n;
    }
    return Status::kOk;
}

// Both swaps go back to front when the destination starts inside the source,
// so that overlapping areas come out as if copied through a separate buffer.
void SwapShorts(const void* source, void* destination, uint32_t byteCount) {
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    const uint32_t n = byteCount / 2;
    if (d > s && d < s + byteCount) {
        for (uint32_t i = n; i-- > 0;) {
            uint8_t a = s[2 * i], b = s[2 * i + 1];
            d[2 * i] = b;
            d[2 * i + 1] = a;
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t a = s[2 * i], b = s[2 * i + 1];
            d[2 * i] = b;
            d[2 * i + 1] = a;
        }
    }
}

void SwapLongs(const void* source, void* destination, uint32_t byteCount) {
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    const uint32_t n = byteCount / 4;
    auto one = [&](uint32_t i) {
        uint8_t a = s[4 * i], b = s[4 * i + 1], c = s[4 * i + 2], e = s[4 * i + 3];
        d[4 * i] = e;
        d[4 * i + 1] = c;
        d[4 * i + 2] = b;
        d[4 * i + 3] = a;
    };
    if (d > s && d < s + byteCount) {
        for (uint32_t i = n; i-- > 0;) one(i);
    } else {
        for (uint32_t i = 0; i < n; ++i) one(i);
    }
}

} // namespace tj

// ---- entry points of the byte input ----
using namespace tj;

extern "C" void VwLocalUp(HostIO* io, VwHandle* handle, void* block) {
    FilterProc* proc = AsProc(block);
    uint32_t kb = 0;
    uint32_t size = 16;
    uint32_t capacity = 2048;
    if (UTGetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, &kb, &size) == 0 && kb != 0 && kb <= 0x3FFFFF)
        capacity = kb * 1024;
    auto* reader = static_cast<ByteReader*>(std::calloc(1, sizeof(ByteReader)));
    if (reader) {
        reader->self = reader;
        reader->buffer = static_cast<uint8_t*>(std::malloc(capacity));
        if (!reader->buffer) {
            std::free(reader);
            reader = nullptr;
        } else {
            reader->io = io;
            reader->capacity = capacity;
            reader->next = reader->buffer;
        }
    }
    if (handle) *handle = reader;
    if (proc) {
        for (void*& slot : proc->routines.slot) slot = reinterpret_cast<void*>(&SODummy);
    }
}

extern "C" void VwLocalDown(VwHandle handle, HostIO** io) {
    auto* reader = static_cast<ByteReader*>(handle);
    if (!reader) return;
    if (io) *io = reader->io;
    std::free(reader->buffer);
    std::free(reader->self);
}
