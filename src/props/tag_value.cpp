// Values of directory entries as property values.
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "props/tag_reader.h"
#include "props/walk.h"

namespace tj {

namespace {

constexpr uint16_t kUserComment = 37510;

// Runs `body` with the reader at `position`, then puts the reader back.
// A failed seek runs nothing.
template <class Body>
void AtPosition(ByteReader* reader, uint64_t position, Body body) {
    // The position is noted before the seek and restored on both paths, so a caller that reads
    // entry after entry can go on with the next one whatever the body read.
    const uint64_t saved = ReaderTell(reader);
    if (ReaderSeek(reader, position) == 0) body();
    ReaderSeek(reader, saved);
}

bool SignedType(uint16_t type) {
    return type == 6 || type == 8 || type == 9;
}

// The first element of a 1-, 2- or 4-byte integer entry, extended to 32 bits.
uint32_t FirstInteger(ByteReader* reader, const TagEntry& e, bool bigEndian, uint64_t at) {
    const int size = PropertyTypeSize(e.type);
    uint32_t raw = e.valueOrOffset;
    // Three shorts make 6 bytes and lie at the offset; two make 4 and stand in the entry. The
    // product is formed in 64 bits, so a huge count cannot wrap round to a small one.
    if (static_cast<uint64_t>(e.count) * size > 4) {
        // Values at an offset: the first one is read there.
        raw = 0xFFFFFFFFu;
        // If the seek fails, the body never runs and raw keeps all its bits set, which a signed
        // type then reports as -1.
        AtPosition(reader, at, [&] {
            raw = size == 1   ? NextByte(reader) & 0xFF
                  : size == 2 ? GetShort(reader, bigEndian)
                              : GetLong(reader, bigEndian);
        });
    } else if (size == 1) {
        uint8_t first;
        std::memcpy(&first, &e.valueOrOffset, 1);
        raw = first;
    } else if (size == 2) {
        raw &= 0xFFFF;
    }
    if (!SignedType(e.type)) return raw;
    // Narrowing before widening copies the sign bit upwards: 0xFE becomes -2 and is returned as
    // 0xFFFFFFFE, where an unsigned byte stays 254.
    if (size == 1) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(raw)));
    if (size == 2) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(raw)));
    return raw;
}

void EmitText(PropertyWalk& w, const TagEntry& e, uint64_t at) {
    FilterProc* proc = w.proc;
    if (e.count < 5) {
        uint8_t bytes[4];
        std::memcpy(bytes, &e.valueOrOffset, 4);
        for (uint32_t i = 0; i < e.count; ++i)
            if (!PutCharBudgeted(proc, &w.budget, bytes[i])) return;
        return;
    }
    ByteReader* reader = w.reader;
    AtPosition(reader, at, [&] {
        uint32_t count = e.count;
        bool unicode = false;
        if (e.tag == kUserComment && count > 8) {
            uint8_t code[8];
            for (uint8_t& c : code) c = static_cast<uint8_t>(NextByte(reader));
            // The eight code bytes are part of the entry's count, so a count of 20 leaves 12 bytes
            // of text. They are dropped for an unrecognized code too, which selects no character
            // set here.
            count -= 8;
            if (std::memcmp(code, "UNICODE\0", 8) == 0) {
                so::SetCharSet(proc, SO_CHARSET_UNICODE);
                unicode = true;
            } else if (std::memcmp(code, "JIS\0\0\0\0\0", 8) == 0) {
                so::SetCharSet(proc, SO_CHARSET_JIS);
            }
        }
        UnitPairer pairs{w.bigEndian};
        for (uint32_t i = 0; i < count; ++i) {
            // Kept wider than a byte so that kNoByte can be told from data; the cast to uint8_t
            // must come after that test.
            const uint16_t byte = NextByte(reader);
            if (byte == kNoByte) break;
            const bool more = unicode ? pairs.Feed(proc, &w.budget, static_cast<uint8_t>(byte))
                                      : PutCharBudgeted(proc, &w.budget, byte);
            if (!more) break;
        }
    });
}

} // namespace

void EmitTagValue(PropertyWalk& w, const TagEntry& e) {
    if (e.count == 0) return;
    FilterProc* proc = w.proc;
    ByteReader* reader = w.reader;
    // Added in 64 bits, since base and offset together can exceed 32. It is a position only for
    // values too large for the entry.
    const uint64_t at = static_cast<uint64_t>(w.base) + e.valueOrOffset;
    switch (e.type) {
    case 1:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 13: {
        DefineWholeFormat(proc, kFormatWhole, SignedType(e.type));
        const uint32_t value = FirstInteger(reader, e, w.bigEndian, at);
        so::SelectFormat(proc, kFormatWhole);
        so::PutNumber(proc, SignedType(e.type) ? 0 : 1, &value);
        return;
    }
    case 5:
    case 10: {
        DefineWholeFormat(proc, kFormatWhole, true);
        const uint16_t kind = e.type == 10 ? 0 : 1;
        // A rational takes 8 bytes, so it never fits the entry and is always read at the offset. A
        // failed seek sends nothing, not even the slash.
        AtPosition(reader, at, [&] {
            const uint32_t numerator = GetLong(reader, w.bigEndian);
            so::SelectFormat(proc, kFormatWhole);
            so::PutNumber(proc, kind, &numerator);
            so::PutChar(proc, '/');
            const uint32_t denominator = GetLong(reader, w.bigEndian);
            so::SelectFormat(proc, kFormatWhole);
            so::PutNumber(proc, kind, &denominator);
        });
        return;
    }
    case 11: {
        DefineFloatFormats(proc, false);
        so::SelectFormat(proc, kFormatFloat);
        so::PutNumber(proc, 2, &e.valueOrOffset);
        return;
    }
    case 12: {
        DefineFloatFormats(proc, true);
        so::SelectFormat(proc, kFormatFloat);
        AtPosition(reader, at, [&] {
            uint8_t bytes[8];
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(NextByte(reader));
            // The bytes go out as they stand in the file; the kind, 5 for big-endian and 4 for
            // little-endian, tells PutNumber their order.
            so::PutNumber(proc, w.bigEndian ? 5 : 4, bytes);
        });
        return;
    }
    default: EmitText(w, e, at); return;
    }
}

} // namespace tj
