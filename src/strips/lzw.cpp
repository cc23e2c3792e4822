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

// After SwapWords, word i holds the data's byte 2i at mem[2i + 1] and byte
// 2i + 1 at mem[2i]. These return word i, first data byte high.
inline uint32_t WordAt(const uint8_t* mem, size_t i) {
    return static_cast<uint32_t>(mem[2 * i + 1]) << 8 | mem[2 * i];
}

// Words i and i + 1 as one 32-bit value; mem[2i .. 2i + 3] must exist.
inline uint32_t TwoWordsAt(const uint8_t* mem, size_t i) {
    uint32_t v;
    std::memcpy(&v, mem + 2 * i, 4);
    if constexpr (std::endian::native == std::endian::little)
        return v << 16 | v >> 16;
    else
        return ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
}

// Appends one code, growing the list by kLzwCodeChunk codes when it is full.
inline bool Append(LzwState* state, uint16_t*& codes, uint32_t& capacity, uint32_t& n,
                   uint32_t code) {
    if (n == capacity) {
        if (capacity > UINT32_MAX - kLzwCodeChunk) return false;
        const uint32_t grown = capacity + kLzwCodeChunk;
        void* p = std::realloc(codes, static_cast<size_t>(grown) * sizeof(uint16_t));
        if (p == nullptr) return false;
        codes = static_cast<uint16_t*>(p);
        capacity = grown;
        state->codes = codes;
        state->codeCapacity = capacity;
    }
    codes[n++] = static_cast<uint16_t>(code);
    return true;
}

} // namespace

int16_t LzwReadCodes(uint8_t* coded, uint32_t codedBytes, uint32_t* listLength,
                     LzwState* state) {
    if (state == nullptr || listLength == nullptr || (coded == nullptr && codedBytes != 0))
        return 1002;

    // Take the data as 16-bit words with the first byte high. The padding byte
    // of an odd count is zeroed first so that the last half-word is defined.
    const size_t roundedBytes = static_cast<size_t>(codedBytes) + (codedBytes & 1u);
    if (codedBytes & 1u) coded[codedBytes] = 0;
    SwapWords(coded, roundedBytes);

    // The reading position is a bit offset: word = pos / 16, and the current
    // word has 16 - pos % 16 bits left. Only codes that lie wholly within the
    // data are read, so an odd last byte is used and nothing past the data is.
    const uint64_t totalBits = static_cast<uint64_t>(codedBytes) * 8;
    const uint64_t fullWords = codedBytes / 2;
    const uint8_t* mem = coded;

    uint16_t* codes = state->codes;
    uint32_t capacity = state->codes != nullptr ? state->codeCapacity : 0;
    uint32_t n = 0;
    uint32_t width = 9;
    uint32_t limit = 512;
    uint32_t next = kFirstFree;
    uint64_t pos = 0;

    while (pos + width <= totalBits) {
        const size_t word = static_cast<size_t>(pos >> 4);
        uint32_t bits;
        if (pos + 32 <= totalBits) {
            bits = TwoWordsAt(mem, word);
        } else {
            // Near the end: the second word may lie outside the buffer.
            bits = WordAt(mem, word) << 16;
            if (2 * word + 3 < roundedBytes) bits |= WordAt(mem, word + 1);
        }
        const uint32_t code = (bits << (pos & 15)) >> (32 - width);
        pos += width;
        if (!Append(state, codes, capacity, n, code)) return 2;

        if (code == kClear) {
            width = 9;
            limit = 512;
            next = kFirstFree;
            continue;
        }
        if (code == kEnd) break;

        if (++next == limit) {
            // Some encoders write the end code in the old width right before
            // a width change; accept it when it fills the rest of the word. At
            // 10 and 11 bits a wider code starting with those bits (514, 515)
            // is legal, so there the end code is only taken where the data end.
            const uint32_t left = 16 - static_cast<uint32_t>(pos & 15);
            if (left == width && (width == 9 || width == kMaxWidth || totalBits <= pos + left)) {
                const uint32_t tail = WordAt(mem, static_cast<size_t>(pos >> 4)) & (limit - 1);
                if (tail == kEnd) {
                    if (!Append(state, codes, capacity, n, kEnd)) return 2;
                    break;
                }
            }
            if (width < kMaxWidth) {
                ++width;
                limit = 1u << width;
            }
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

int16_t LzwDecodeCodes(LzwState* state, uint32_t listLength, uint8_t* output, uint32_t capacity) {
    if (state == nullptr || state->table == nullptr) return 1002;
    if (listLength == 0 || state->codes == nullptr || state->codes[0] != kClear) return 2002;
    const uint16_t* codes = state->codes;
    LzwEntry* table = state->table;

    uint32_t produced = 0;
    uint32_t next = kFirstFree;
    uint32_t prev = 0;    // previous code
    uint32_t prevLen = 0; // length of its string
    uint8_t first = 0;    // first byte of its string
    uint32_t i = 0;
    while (i < listLength) {
        uint32_t code = codes[i++];
        if (code == kClear) {
            next = kFirstFree;
            while (i < listLength && codes[i] == kClear) ++i;
            if (i == listLength) return 0;
            code = codes[i++];
            if (code == kEnd) return 0;
            if (code >= kClear) return 2001;
            if (produced == capacity) return 0;
            output[produced++] = static_cast<uint8_t>(code);
            prev = code;
            prevLen = 1;
            first = static_cast<uint8_t>(code);
            continue;
        }
        if (code == kEnd) return 0;

        const uint32_t room = capacity - produced;
        uint8_t* out = output + produced;
        uint32_t len;
        uint32_t written;
        if (code < 256) {
            len = 1;
            written = room != 0 ? 1 : 0;
            if (written) out[0] = static_cast<uint8_t>(code);
            first = static_cast<uint8_t>(code);
        } else if (code < next) {
            // Walk the string from its last byte to its first, skipping the
            // bytes that do not fit.
            len = table[code].length;
            uint32_t e = code;
            if (len <= room) {
                written = len;
                for (uint8_t* p = out + len; p != out;) {
                    *--p = table[e].suffix;
                    e = table[e].link;
                }
                first = out[0];
            } else {
                written = room;
                // Walk to the last byte that fits; with no room at all, on to
                // the first entry of the string, a literal.
                for (uint32_t skip = len - (room != 0 ? room : 1); skip != 0; --skip)
                    e = table[e].link;
                if (room == 0) {
                    first = static_cast<uint8_t>(e);
                } else {
                    for (uint8_t* p = out + room; p != out;) {
                        *--p = table[e].suffix;
                        e = table[e].link;
                    }
                    first = out[0];
                }
            }
        } else if (code == next) {
            // The previous string followed by its own first byte.
            len = prevLen + 1;
            written = len <= room ? len : room;
            uint32_t fromPrev = written;
            if (written == len) {
                out[len - 1] = first;
                fromPrev = len - 1;
            }
            uint32_t e = prev;
            for (uint32_t skip = prevLen - fromPrev; skip != 0; --skip) e = table[e].link;
            for (uint8_t* p = out + fromPrev; p != out;) {
                *--p = table[e].suffix;
                e = table[e].link;
            }
            // `first` stays: the string begins with the previous one.
        } else {
            return 2001;
        }

        LzwEntry& entry = table[next];
        entry.suffix = first;
        entry.link = static_cast<uint16_t>(prev);
        entry.length = static_cast<uint16_t>(prevLen + 1);
        ++next;
        prev = code;
        prevLen = len;
        produced += written;
        if (produced == capacity) return 0;
        if (next == kLzwTableEntries) return 2001;
    }
    return 0;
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
