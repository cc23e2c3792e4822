// The bit reader of the Huffman decoders (sequential and progressive) and the
// refill the arithmetic decoder shares: one MCU row's reading is held in
// locals, so that the compiler keeps it in registers, and written back to
// the decoder block before anything else reads the input.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "jpeg/decoder.h"

namespace tj {

// A value r of `size` bits as the signed difference it codes.
inline int32_t Extend(int32_t r, int size) {
    return r < (1 << (size - 1)) ? r - (1 << size) + 1 : r;
}

struct Refilled {
    uint8_t* ptr;
    int32_t avail;
    uint8_t byte;
};

// Refills the read area; the reader's copies of its fields come back by value
// so that nothing of the reader escapes to memory.
[[gnu::noinline]] inline Refilled RefillAt(FilterProc* proc, JpegDecoder* d) {
    const uint8_t byte = RefillJpegInput(proc, d);
    return {d->readPtr, d->bufferLeft, byte};
}

// The bit reader of one MCU row, held in locals so that the compiler keeps
// it in registers; it is written back to the decoder before anything else
// reads the input (restarts, the end of the row). Everything the row loop
// calls is forced inline for that.
struct BitReader {
    FilterProc* proc;
    JpegDecoder* d;
    // The valid bits are the top `bits`, the oldest highest, and zeros follow
    // them: a code is read off the top and shifted out. The decoder keeps
    // them as the low `bits` of its bitBuffer.
    uint64_t top;
    int bits;
    uint8_t* ptr;  // next byte of the read area
    int32_t avail; // bytes of the read area not yet taken

    BitReader(FilterProc* p, JpegDecoder* dec) : proc(p), d(dec) { Load(); }
    void Store() const {
        d->bitBuffer = bits > 0 ? top >> (64 - bits) : 0;
        d->bitsLeft = static_cast<int16_t>(bits);
        d->readPtr = ptr;
        d->bufferLeft = static_cast<int16_t>(avail);
    }
    void Load() {
        bits = d->bitsLeft; // at most 64
        top = bits > 0 ? d->bitBuffer << (64 - bits) : 0;
        ptr = d->readPtr;
        avail = d->bufferLeft;
    }
    [[gnu::always_inline]] inline uint8_t NextByte() {
        if (--avail >= 0) return *ptr++;
        const Refilled r = RefillAt(proc, d);
        ptr = r.ptr;
        avail = r.avail;
        return r.byte;
    }

    // Tops up the buffer to more than 56 bits. A marker is given back to the
    // input and, when fewer than `need` bits are left, zeros stand in for the
    // data: a damaged or truncated segment decodes on zero bits.
    [[gnu::always_inline]] inline void Fill(int need) {
        // Whole bytes at once when none of the next eight is 0xFF (a marker
        // or a stuffed byte), which is nearly always.
        if (avail >= 8) {
            uint64_t word;
            std::memcpy(&word, ptr, 8);
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
            constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = kLow << 7;
            const int n = (63 - bits) >> 3; // bytes that fit, at most 7
            // A byte of all ones is a zero byte of ~word.
            if (((~word - kLow) & word & kHigh) == 0 && n > 0) {
                top |= (word & ~0ull << (64 - 8 * n)) >> bits;
                bits += 8 * n;
                ptr += n;
                avail -= n;
                return;
            }
        }
        FillSlow(need);
    }

    [[gnu::always_inline]] inline void FillSlow(int need) {
        while (bits <= 56) {
            uint64_t byte = NextByte();
            if (byte == 0xFF) {
                const uint8_t next = NextByte();
                if (next != 0) {
                    ptr[-1] = next;
                    ptr[-2] = 0xFF;
                    ptr -= 2;
                    avail += 2;
                    if (bits >= need) return;
                    byte = 0;
                    // Damage of the image, kept in the save block so that it
                    // outlasts the strip or tile and follows restores.
                    proc->save.jpegDamaged = 1;
                    d->dataExhausted = true;
                }
            }
            top |= byte << (56 - bits);
            bits += 8;
        }
    }

    [[gnu::always_inline]] inline uint32_t Take(int n) {
        if (bits < n) Fill(n);
        const auto v = static_cast<uint32_t>(top >> (64 - n));
        Skip(n);
        return v;
    }

    // Drops the next n bits, 0 < n < 64, of those the buffer holds.
    [[gnu::always_inline]] inline void Skip(int n) {
        top <<= n;
        bits -= n;
    }

    // The next n bits, 0 < n <= 32, of those the buffer holds.
    [[gnu::always_inline]] inline uint32_t Peek(int n) const {
        return static_cast<uint32_t>(top >> (64 - n));
    }

    [[gnu::always_inline]] inline int DecodeSlow(const HuffmanTable* t, int l) {
        int32_t code = static_cast<int32_t>(Take(l));
        while (l <= 16 && code > t->maxcode[l]) {
            code = code << 1 | static_cast<int32_t>(Take(1));
            ++l;
        }
        if (l > 16) return 0; // no code of any length: damaged data
        const int32_t index = t->valptr[l] + code - t->mincode[l];
        return index >= 0 && index < t->symbols ? t->huffval[index] : 0;
    }

    [[gnu::always_inline]] inline int Decode(const HuffmanTable* t) {
        if (bits < 8) {
            Fill(0);
            if (bits < 8) return DecodeSlow(t, 1);
        }
        const auto peek = static_cast<uint32_t>(top >> 56);
        const int length = t->lookNbits[peek];
        if (length > 0) {
            Skip(length);
            return t->lookSym[peek];
        }
        return DecodeSlow(t, 9);
    }
};

} // namespace tj
