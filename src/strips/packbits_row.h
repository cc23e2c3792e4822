// The PackBits row decoder, compiled into each variant of the row stage with
// that variant's 128-byte copy and fill.
#pragma once

#include <cstdint>
#include <cstring>

namespace tj {

// The fixed 128-byte moves of the plain stage.
struct PlainMoves {
    [[gnu::always_inline]] static void Copy128(uint8_t* to, const uint8_t* from) {
        std::memcpy(to, from, 128);
    }
    [[gnu::always_inline]] static void Fill128(uint8_t* to, uint8_t value) {
        std::memset(to, value, 128);
    }
};

// How far ahead of the op being decoded the fast loop asks for the data. The
// data are read once, from memory: a mapped file's pages lie anywhere, and
// the processor's own prefetch stops at each page's end. A prefetch never
// faults, so it may point past the data; the address is formed as a number.
constexpr uintptr_t kPackBitsPrefetch = 3072;

[[gnu::always_inline]] inline void PrefetchAhead(const uint8_t* at) {
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + kPackBitsPrefetch));
}

// `Moves` gives the 128-byte copy and fill of the fast loop.
template <typename Moves>
[[gnu::always_inline]] inline bool DecodePackBitsRow(const uint8_t* in, uint32_t left, uint8_t* out,
                                                     uint32_t rowBytes, uint32_t* used,
                                                     uint32_t* held) {
    uint8_t* const rowStart = out;
    uint8_t* written = out; // end of the bytes the data wrote
    uint64_t produced = 0;  // may pass rowBytes by the part of a run that is cut
    uint32_t at = 0;
    // While a whole op fits in the row and in the data, each op is copied or
    // set as a fixed 128 bytes: the bytes past its count lie inside the row
    // and are written again by the ops that follow.
    while (rowBytes - produced >= 128 && left - at >= 130) {
        const int n = static_cast<int8_t>(in[at]);
        PrefetchAhead(in + at);
        if (n >= 0) {
            Moves::Copy128(out, in + at + 1);
            at += static_cast<uint32_t>(n) + 2;
            out += n + 1;
            produced += static_cast<uint32_t>(n) + 1;
            written = out;
        } else if (n != -128) {
            Moves::Fill128(out, in[at + 1]);
            at += 2;
            out += 1 - n;
            produced += static_cast<uint32_t>(1 - n);
            written = out;
        } else {
            at += 1;
        }
    }
    while (produced < rowBytes && at < left) {
        const int n = static_cast<int8_t>(in[at++]);
        if (n == -128) continue;
        const uint32_t room = static_cast<uint32_t>(rowBytes - produced);
        if (n < 0) {
            uint32_t count = static_cast<uint32_t>(1 - n);
            produced += count;
            if (count > room) count = room;
            // A run whose byte is missing writes nothing but still moves on.
            if (at < left) {
                std::memset(out, in[at++], count);
                written = out + count;
            }
            out += count;
        } else {
            uint32_t count = static_cast<uint32_t>(n) + 1;
            produced += count;
            if (count > room) count = room;
            if (count > left - at) count = left - at;
            std::memcpy(out, in + at, count);
            at += count;
            out += count;
            written = out;
        }
    }
    *used = at;
    *held = static_cast<uint32_t>(written - rowStart);
    return at < left;
}

} // namespace tj
