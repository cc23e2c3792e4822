// LZW (Compression 5) strip decoding in two passes: the codes of a strip are
// read into a list first, then expanded into bytes.
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "strips/codecs.h"

namespace tj {

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEnd = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
// Code read for an end code written one bit narrower than the reader expects.
constexpr uint32_t kWideEnd = 1028;

// Exchanges the bytes of every 16-bit word; `bytes` is even.
void SwapWords(uint8_t* p, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        x = ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
        std::memcpy(p + i, &x, 8);
    }
    for (; i < bytes; i += 2) {
        const uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// The codes are read from the data as they are, most significant bit first;
// the exchange of bytes is done when reading is over. Word i of the data is
// bytes 2i and 2i + 1, the first high.
inline uint32_t WordAt(const uint8_t* data, size_t i) {
    return static_cast<uint32_t>(data[2 * i]) << 8 | data[2 * i + 1];
}

// Eight data bytes from `at` as one number, the first byte highest.
inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

// Grows the code list by kLzwCodeChunk codes; false, with the list
// unchanged, when that is not possible.
bool Grow(LzwState* state, uint16_t*& codes, uint32_t& capacity) {
    if (capacity > UINT32_MAX - kLzwCodeChunk) return false;
    const uint32_t grown = capacity + kLzwCodeChunk;
    void* p = std::realloc(codes, static_cast<size_t>(grown) * sizeof(uint16_t));
    if (p == nullptr) return false;
    codes = static_cast<uint16_t*>(p);
    capacity = grown;
    state->codes = codes;
    state->codeCapacity = capacity;
    return true;
}

inline bool Append(LzwState* state, uint16_t*& codes, uint32_t& capacity, uint32_t& n,
                   uint32_t code) {
    if (n == capacity && !Grow(state, codes, capacity)) return false;
    codes[n++] = static_cast<uint16_t>(code);
    return true;
}

// The reader's next entry has reached `limit`: widen the codes, unless the
// rest of the current word holds an end code in the old width (returns true
// then). Some encoders write the end code so right before a width change; it
// is accepted when it fills the rest of the word. At 10 and 11 bits a wider
// code whose first bits read as 257 (514, 515) is legal, so there the end
// code is only taken where the data end with that word.
bool WidthChange(const uint8_t* mem, uint64_t totalBits, uint64_t pos, uint32_t& width,
                 uint32_t& limit) {
    const uint32_t left = 16 - static_cast<uint32_t>(pos & 15);
    if (left == width && (width == 9 || width == kMaxWidth || totalBits <= pos + left) &&
        (WordAt(mem, static_cast<size_t>(pos >> 4)) & (limit - 1)) == kEnd)
        return true;
    if (width < kMaxWidth) {
        ++width;
        limit = 1u << width;
    }
    return false;
}

// Bytes 0 to 255, padded so that 16 bytes can be read from any of them.
constexpr struct Literals {
    uint8_t v[256 + 16];
    constexpr Literals() : v() {
        for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    }
} kLiterals;

// Copies 16 bytes; the ranges may overlap (the bytes are read first).
inline void Copy16(uint8_t* dst, const uint8_t* src) {
    uint8_t t[16];
    std::memcpy(t, src, 16);
    std::memcpy(dst, t, 16);
}

// Short strings are copied 16 bytes at a time, which writes up to 15 bytes
// past the decoded data. Those bytes are overwritten by the strings that
// follow, except when decoding stops before the output is full; the decoder
// keeps their original values in a 32-byte window `saved` over the output
// from `base` on, so that they can be put back. The bytes written past the
// data always lie in [produced, end) with base <= produced and end <= base + 32.
// Moves the window before a 16-byte write at `at` (at + 32 <= capacity) that
// would leave it.
void MoveWindow(const uint8_t* out, uint32_t at, uint32_t end, uint32_t& base,
                uint8_t* saved) {
    if (end > at) {
        // Bytes past the data remain: slide by 16, keeping their values.
        std::memcpy(saved, saved + 16, 16);
        base += 16;
        std::memcpy(saved + 16, out + base + 16, 16);
    } else {
        base = at;
        std::memcpy(saved, out + at, 32);
    }
}

// The reading position is a bit offset into the data: word = pos / 16, and
// the current word has 16 - pos % 16 bits left. Only codes that lie wholly
// within the data are read, so an odd last byte is used and nothing past the
// data is.
int16_t ReadCodes(const uint8_t* data, uint32_t codedBytes, uint32_t* listLength,
                  LzwState* state) {
    const uint64_t totalBits = static_cast<uint64_t>(codedBytes) * 8;
    const uint64_t fullWords = codedBytes / 2;
    uint16_t* codes = state->codes;
    uint32_t capacity = state->codes != nullptr ? state->codeCapacity : 0;
    uint32_t n = 0;
    uint32_t width = 9;
    uint32_t limit = 512;
    uint32_t next = kFirstFree;
    uint64_t pos = 0;

    for (;;) {
        // Bulk of the data, four codes at a time: eight bytes can be loaded,
        // no width change falls inside the batch, and the data are too far
        // from their end for the end-code repair below.
        if (pos + 64 + 48 <= totalBits) {
            if (n == capacity && !Grow(state, codes, capacity)) return 2;
            uint64_t batch = (totalBits - 64 - 48 - pos) / (4 * width) + 1;
            if (batch > (capacity - n) / 4) batch = (capacity - n) / 4;
            // Up to the next width change; at 12 bits next may pass limit.
            if (next < limit && batch > (limit - next) / 4) batch = (limit - next) / 4;
            const uint32_t shift = 64 - width;
            const uint32_t w2 = 2 * width, w3 = 3 * width, w4 = 4 * width;
            uint16_t* out = codes + n;
            for (; batch != 0; --batch) {
                const uint64_t v = Load64(data + (pos >> 3)) << (pos & 7);
                const uint32_t c0 = static_cast<uint32_t>(v >> shift);
                const uint32_t c1 = static_cast<uint32_t>((v << width) >> shift);
                const uint32_t c2 = static_cast<uint32_t>((v << w2) >> shift);
                const uint32_t c3 = static_cast<uint32_t>((v << w3) >> shift);
                if ((c0 - kClear <= 1u) | (c1 - kClear <= 1u) | (c2 - kClear <= 1u) |
                    (c3 - kClear <= 1u))
                    break; // taken one by one below
                out[0] = static_cast<uint16_t>(c0);
                out[1] = static_cast<uint16_t>(c1);
                out[2] = static_cast<uint16_t>(c2);
                out[3] = static_cast<uint16_t>(c3);
                out += 4;
                pos += w4;
            }
            const uint32_t taken = static_cast<uint32_t>(out - (codes + n));
            n += taken;
            next += taken;
            if (taken != 0) {
                if (next == limit && WidthChange(data, totalBits, pos, width, limit)) {
                    if (!Append(state, codes, capacity, n, kEnd)) return 2;
                    break;
                }
                if (batch == 0) continue;
            }
        }

        // One code, with every check.
        if (pos + width > totalBits) break;
        const size_t at = static_cast<size_t>(pos >> 3);
        uint32_t bits;
        if (at + 4 <= codedBytes) {
            bits = Load32(data + at);
        } else {
            bits = 0;
            for (size_t k = 0; k < 4; ++k)
                bits = bits << 8 | (at + k < codedBytes ? data[at + k] : 0u);
        }
        const uint32_t code = (bits << (pos & 7)) >> (32 - width);
        pos += width;
        if (!Append(state, codes, capacity, n, code)) return 2;
        if (code == kEnd) break;
        if (code == kClear) {
            width = 9;
            limit = 512;
            next = kFirstFree;
            continue;
        }
        if (++next == limit && WidthChange(data, totalBits, pos, width, limit)) {
            if (!Append(state, codes, capacity, n, kEnd)) return 2;
            break;
        }
        // A last code and end code written one bit too wide read as X, 1028
        // at the end of the data: restore them as X / 2, 257. Not applied
        // while another code still fits in the data.
        if (code == kWideEnd && (pos >> 4) + 1 == fullWords &&
            static_cast<uint16_t>((n + 255u) * 2u) == limit && totalBits - pos < width) {
            if (n >= 2) codes[n - 2] = static_cast<uint16_t>(codes[n - 2] >> 1);
            codes[n - 1] = kEnd;
            break;
        }
    }
    *listLength = n;
    return 0;
}

} // namespace

int16_t LzwReadCodes(uint8_t* coded, uint32_t codedBytes, uint32_t* listLength,
                     LzwState* state) {
    if (state == nullptr || listLength == nullptr || (coded == nullptr && codedBytes != 0))
        return 1002;
    // The padding byte of an odd count is zeroed so that the last half-word,
    // after the exchange, is defined.
    const size_t roundedBytes = static_cast<size_t>(codedBytes) + (codedBytes & 1u);
    if (codedBytes & 1u) coded[codedBytes] = 0;
    const int16_t status = ReadCodes(coded, codedBytes, listLength, state);
    // Leave the data as 16-bit words with their first byte high in memory order.
    SwapWords(coded, roundedBytes);
    return status;
}

int16_t LzwDecodeCodes(LzwState* state, uint32_t listLength, uint8_t* output, uint32_t capacity) {
    if (state == nullptr || state->table == nullptr) return 1002;
    if (listLength == 0 || state->codes == nullptr || state->codes[0] != kClear) return 2002;
    const uint16_t* codes = state->codes;

    // Each table entry is the string of one code followed by the first byte of
    // the string of the code after it, and the two lie next to each other in
    // the output. So every string a code can name is already in the output,
    // in one piece: strings are copied from there (literals from kLiterals),
    // which gives the bytes the link chains of the table spell.
    uint32_t where[kLzwTableEntries]; // output offset; for literals the byte value
    uint16_t span[kLzwTableEntries];  // string length
    for (uint32_t c = 0; c < 256; ++c) {
        where[c] = c;
        span[c] = 1;
    }
    uint8_t saved[32];
    uint32_t base = 0;
    uint32_t end = 0;
    if (capacity >= 32) std::memcpy(saved, output, 32);

    uint32_t produced = 0;
    uint32_t next = kFirstFree;
    uint32_t prevAt = 0;  // where the previous string starts in the output
    uint32_t prevLen = 0; // its length
    int16_t status = 0;
    uint32_t i = 0;
    while (i < listLength) {
        uint32_t code = codes[i++];
        uint8_t* dst = output + produced;
        const uint32_t room = capacity - produced;
        uint32_t len;
        uint32_t written;
        if (code < next && code - kClear > 1u) {
            len = span[code];
            const uint8_t* src = (code < 256 ? kLiterals.v : output) + where[code];
            if (len <= 16 && room >= 32) {
                if (produced + 16 > base + 32) MoveWindow(output, produced, end, base, saved);
                end = produced + 16;
                Copy16(dst, src);
                written = len;
            } else {
                written = len <= room ? len : room;
                std::memcpy(dst, src, written); // src + len <= dst
            }
        } else if (code == next) {
            // The previous string followed by its own first byte.
            len = prevLen + 1;
            const uint8_t* src = output + prevAt; // ends where dst starts
            const uint8_t first = *src;
            if (len <= 16 && room >= 32) {
                if (produced + 16 > base + 32) MoveWindow(output, produced, end, base, saved);
                end = produced + 16;
                Copy16(dst, src);
                dst[prevLen] = first;
                written = len;
            } else {
                written = len <= room ? len : room;
                std::memcpy(dst, src, written < prevLen ? written : prevLen);
                if (written == len) dst[prevLen] = first;
            }
        } else if (code == kClear) {
            next = kFirstFree;
            while (i < listLength && codes[i] == kClear) ++i;
            if (i == listLength) break;
            code = codes[i++];
            if (code == kEnd) break;
            if (code >= kClear) {
                status = 2001;
                break;
            }
            if (produced == capacity) break;
            *dst = static_cast<uint8_t>(code);
            prevAt = produced;
            prevLen = 1;
            ++produced;
            continue;
        } else if (code == kEnd) {
            break;
        } else {
            status = 2001;
            break;
        }

        // The new entry: the previous string plus this string's first byte.
        where[next] = prevAt;
        span[next] = static_cast<uint16_t>(prevLen + 1);
        ++next;
        prevAt = produced;
        prevLen = len;
        produced += written;
        if (produced == capacity) break;
        if (next == kLzwTableEntries) {
            status = 2001;
            break;
        }
    }
    if (end > produced) std::memcpy(output + produced, saved + (produced - base), end - produced);
    return status;
}

int16_t LzwDecodeStrip(ImageDirectory* dir, uint32_t codedBytes, uint32_t capacity,
                       uint8_t* output) {
    if (dir == nullptr || dir->lzwState == nullptr || dir->codedBuffer == nullptr) return 1002;
    // The reader needs one byte past the data.
    if (dir->codedBufferSize != 0 && codedBytes >= dir->codedBufferSize)
        codedBytes = dir->codedBufferSize - 1;
    uint32_t listLength = 0;
    const int16_t status = LzwReadCodes(dir->codedBuffer, codedBytes, &listLength, dir->lzwState);
    if (status != 0) return status;
    return LzwDecodeCodes(dir->lzwState, listLength, output, capacity);
}

} // namespace tj
