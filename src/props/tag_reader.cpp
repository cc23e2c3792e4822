/*
 * Decodes directory entries from a buffered reader in either byte order, and tells or moves the
 * reader's file position. NextTagEntry takes its fields in file order through GetShort and
 * GetLong, so successive calls walk a directory. ReaderTell and ReaderSeek rely on bufferPos,
 * bytesInBuffer, bytesLeft and next agreeing with each other.
 */
#include "props/tag_reader.h"

#include <cstring>

#include "base/byte_reader.h"

namespace tj {

// An unknown type gives 0, which makes NextTagEntry keep the value field as raw bytes.
int PropertyTypeSize(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4; // 13: a directory offset (IFD)
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
    }
}

uint16_t GetShort(ByteReader* reader, bool bigEndian) {
    // Read in separate statements, because the order of two calls within one expression is not
    // fixed.
    const uint8_t a = static_cast<uint8_t>(NextByte(reader));
    const uint8_t b = static_cast<uint8_t>(NextByte(reader));
    return bigEndian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
}

uint32_t GetLong(ByteReader* reader, bool bigEndian) {
    const uint32_t first = GetShort(reader, bigEndian);
    const uint32_t second = GetShort(reader, bigEndian);
    return bigEndian ? first << 16 | second : second << 16 | first;
}

void NextTagEntry(ByteReader* reader, TagEntry* entry, bool bigEndian) {
    entry->tag = GetShort(reader, bigEndian);
    entry->type = GetShort(reader, bigEndian);
    entry->count = GetLong(reader, bigEndian);
    const int size = PropertyTypeSize(entry->type);
    // Three shorts take 6 bytes, so the field is an offset; two take 4 and fit. The product is
    // 64-bit, as a huge count could wrap to a small one.
    const bool inside = size == 0 || static_cast<uint64_t>(entry->count) * size < 5;
    if (!inside || size == 4 || size == 8) {
        entry->valueOrOffset = GetLong(reader, bigEndian);
    } else if (size == 2) {
        // The first short goes to the low half in either byte order: big-endian 00 05 00 00 gives
        // 5, where GetLong would give 0x00050000.
        const uint32_t low = GetShort(reader, bigEndian);
        entry->valueOrOffset = low | static_cast<uint32_t>(GetShort(reader, bigEndian)) << 16;
    } else {
        uint8_t bytes[4];
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(NextByte(reader));
        std::memcpy(&entry->valueOrOffset, bytes, 4);
    }
}

uint64_t ReaderTell(const ByteReader* reader) {
    const int64_t left = reader->bytesLeft > 0 ? reader->bytesLeft : 0;
    // With bufferPos 4096, 512 bytes in the buffer and 500 left, the position is 4108.
    return reader->bufferPos + reader->bytesInBuffer - static_cast<uint64_t>(left);
}

int32_t ReaderSeek(ByteReader* reader, uint64_t position) {
    if (position >= reader->bufferPos && position < reader->bufferPos + reader->bytesInBuffer) {
        const uint64_t into = position - reader->bufferPos;
        reader->bytesLeft = static_cast<int32_t>(reader->bytesInBuffer - into);
        reader->next = reader->buffer + into;
        return 0;
    }
    // Emptied before the host's seek, so that a failed seek cannot leave old bytes to be served
    // for the new position.
    reader->bytesInBuffer = 0;
    reader->bytesLeft = 0;
    reader->next = reader->buffer;
    reader->bufferPos = position;
    if (position > 0xFFFFFFFFu) return -1;
    const int32_t result = HostSeek(reader->io, HOSTIO_SEEK_SET, static_cast<uint32_t>(position));
    if (result != 0) ++reader->hostFailures;
    return result;
}

} // namespace tj
