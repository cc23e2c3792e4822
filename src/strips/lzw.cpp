// LZW (Compression 5) strip decoding: codes of 9 to 12 bits, most
// significant bit first, Clear 256, end 257, first free entry 258, with the
// width change one code early.
//
// Reading codes (CodeReader) and expanding them (Expander) are separate steps
// that keep their state between calls. LzwReadCodes and LzwDecodeCodes run
// them over a whole strip one after the other. LzwDecodeStrip takes the
// common codes in one loop that reads and expands them straight from the data
// (Expander::FastRun) and hands the rest to the two steps a few codes at a
// time. The output is the same either way.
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
// Codes LzwDecodeStrip reads before expanding them.
constexpr uint32_t kRunCodes = 4096;
// Codes LzwDecodeStrip reads through the code list when its fast loop stops.
constexpr uint32_t kStepCodes = 16;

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

// Word i of the data: bytes 2i and 2i + 1, the first high.
inline uint32_t WordAt(const uint8_t* data, size_t i) {
    return static_cast<uint32_t>(data[2 * i]) << 8 | data[2 * i + 1];
}

// Bytes from p as one number, the first byte highest.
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
bool Grow(LzwState* state) {
    const uint32_t capacity = state->codes != nullptr ? state->codeCapacity : 0;
    if (capacity > UINT32_MAX - kLzwCodeChunk) return false;
    const uint32_t grown = capacity + kLzwCodeChunk;
    void* p = std::realloc(state->codes, static_cast<size_t>(grown) * sizeof(uint16_t));
    if (p == nullptr) return false;
    state->codes = static_cast<uint16_t*>(p);
    state->codeCapacity = grown;
    return true;
}

// Reads the codes of one strip. The reading position is a bit offset into the
// data: word = pos / 16, and the current word has 16 - pos % 16 bits left.
// Only codes that lie wholly within the data are read, so an odd last byte is
// used and nothing past the data is.
class CodeReader {
public:
    CodeReader(const uint8_t* data, uint32_t bytes)
        : data_(data), bytes_(bytes), totalBits_(static_cast<uint64_t>(bytes) * 8),
          fullWords_(bytes / 2) {}

    bool done() const { return done_; }

    // True when the next code cannot be the last one of the data, so the
    // end-code repair cannot rewrite the code before it.
    bool farFromEnd() const { return pos_ + 24 <= totalBits_; }

    // Appends up to `room` codes at `out` and returns their number; room >= 2.
    // out[-1] must hold the previous code when there is one: the end-code
    // repair may rewrite it. One function on purpose: it is the hot loop of
    // code reading, and the batches of four and the single codes between
    // them run on the same position and counts without calls in between.
    uint32_t Read(uint16_t* out, uint32_t room) {
        uint32_t j = 0;
        while (!done_ && j + 2 <= room) {
            // Bulk of the data, four codes at a time: eight bytes can be
            // loaded, no width change falls inside the batch, and the data are
            // too far from their end for the end-code repair.
            if (pos_ + 64 + 48 <= totalBits_ && room - j >= 5) {
                uint64_t groups = (totalBits_ - 64 - 48 - pos_) / (4 * width_) + 1;
                if (groups > (room - j - 1) / 4) groups = (room - j - 1) / 4;
                // Up to the next width change; at 12 bits next may pass limit.
                if (next_ < limit_ && groups > (limit_ - next_) / 4) groups = (limit_ - next_) / 4;
                const uint32_t width = width_, shift = 64 - width;
                const uint32_t w2 = 2 * width, w3 = 3 * width, w4 = 4 * width;
                uint64_t pos = pos_;
                uint16_t* o = out + j;
                for (; groups != 0; --groups) {
                    const uint64_t v = Load64(data_ + (pos >> 3)) << (pos & 7);
                    const uint32_t c0 = static_cast<uint32_t>(v >> shift);
                    const uint32_t c1 = static_cast<uint32_t>((v << width) >> shift);
                    const uint32_t c2 = static_cast<uint32_t>((v << w2) >> shift);
                    const uint32_t c3 = static_cast<uint32_t>((v << w3) >> shift);
                    if ((c0 - kClear <= 1u) | (c1 - kClear <= 1u) | (c2 - kClear <= 1u) |
                        (c3 - kClear <= 1u))
                        break; // taken one by one below
                    o[0] = static_cast<uint16_t>(c0);
                    o[1] = static_cast<uint16_t>(c1);
                    o[2] = static_cast<uint16_t>(c2);
                    o[3] = static_cast<uint16_t>(c3);
                    o += 4;
                    pos += w4;
                }
                const uint32_t taken = static_cast<uint32_t>(o - (out + j));
                pos_ = pos;
                j += taken;
                next_ += taken;
                count_ += taken;
                if (taken != 0) {
                    if (next_ == limit_ && WidthChange()) {
                        out[j++] = kEnd;
                        ++count_;
                        done_ = true;
                        break;
                    }
                    if (groups == 0) continue;
                }
            }

            // One code, with every check.
            if (pos_ + width_ > totalBits_) {
                done_ = true;
                break;
            }
            const size_t at = static_cast<size_t>(pos_ >> 3);
            uint32_t bits;
            if (at + 4 <= bytes_) {
                bits = Load32(data_ + at);
            } else {
                bits = 0;
                for (size_t k = 0; k < 4; ++k)
                    bits = bits << 8 | (at + k < bytes_ ? data_[at + k] : 0u);
            }
            const uint32_t code = (bits << (pos_ & 7)) >> (32 - width_);
            pos_ += width_;
            out[j++] = static_cast<uint16_t>(code);
            ++count_;
            if (code == kEnd) {
                done_ = true;
                break;
            }
            if (code == kClear) {
                width_ = 9;
                limit_ = 512;
                next_ = kFirstFree;
                continue;
            }
            if (++next_ == limit_ && WidthChange()) {
                out[j++] = kEnd;
                ++count_;
                done_ = true;
                break;
            }
            // A last code and end code written one bit too wide read as X,
            // 1028 at the end of the data: restore them as X / 2, 257. Not
            // applied while another code still fits in the data.
            if (code == kWideEnd && (pos_ >> 4) + 1 == fullWords_ &&
                static_cast<uint16_t>((count_ + 255u) * 2u) == limit_ &&
                totalBits_ - pos_ < width_) {
                if (count_ >= 2) {
                    uint16_t& before = out[static_cast<ptrdiff_t>(j) - 2];
                    before = static_cast<uint16_t>(before >> 1);
                }
                out[j - 1] = kEnd;
                done_ = true;
                break;
            }
        }
        return j;
    }

private:
    friend class Expander;

    // The next entry has reached the limit: widen the codes, unless the rest
    // of the current word holds an end code in the old width (true then).
    // Some encoders write the end code so right before a width change; it is
    // accepted when it fills the rest of the word. At 10 and 11 bits a wider
    // code whose first bits read as 257 (514, 515) is legal, so there the end
    // code is only taken where the data end with that word.
    bool WidthChange() {
        const uint32_t left = 16 - static_cast<uint32_t>(pos_ & 15);
        if (left == width_ && (width_ == 9 || width_ == kMaxWidth || totalBits_ <= pos_ + left) &&
            (WordAt(data_, static_cast<size_t>(pos_ >> 4)) & (limit_ - 1)) == kEnd)
            return true;
        if (width_ < kMaxWidth) {
            ++width_;
            limit_ = 1u << width_;
        }
        return false;
    }

    const uint8_t* data_;
    uint32_t bytes_;
    uint64_t totalBits_;
    uint64_t fullWords_;
    uint64_t pos_ = 0;
    uint32_t width_ = 9;
    uint32_t limit_ = 512;
    uint32_t next_ = kFirstFree; // one ahead of the expander's: counts the code after Clear
    uint64_t count_ = 0;         // codes read so far
    bool done_ = false;
};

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

// Expands codes into the output.
//
// Each table entry is the string of one code followed by the first byte of
// the string of the code after it, and the two lie next to each other in the
// output. So every string a code can name is already in the output, in one
// piece: it is copied from there (literals from kLiterals), which gives the
// bytes that following the entries' links back from the code would give.
//
// Short strings are copied 16 bytes at a time, which writes up to 15 bytes
// past the decoded data. Those are overwritten by the strings that follow,
// except when decoding stops before the output is full: the original values
// are kept in a 32-byte window `saved_` over the output from `base_` on and
// put back by Finish(). The bytes written past the data always lie in
// [produced_, end_), with base_ <= produced_ and end_ <= base_ + 32.
class Expander {
public:
    Expander(uint8_t* output, uint32_t capacity) : out_(output), capacity_(capacity) {
        for (uint32_t c = 0; c < 256; ++c) {
            place_[c] = {c, 1};
        }
        // Clear and End never name a string: their length fails every
        // short-string test, so the fast loop needs no check of its own.
        place_[kClear] = {0, UINT32_MAX};
        place_[kEnd] = {0, UINT32_MAX};
        if (capacity >= 32) std::memcpy(saved_, output, 32);
    }

    // True once decoding has ended (end code, full output or an error).
    bool finished() const { return finished_; }

    // Decodes `count` codes. One function on purpose: it is the hot loop of
    // LZW reading, and its state lives in locals (registers) across the
    // fast path, the Clear and end codes and the table updates.
    void Expand(const uint16_t* codes, uint32_t count) {
        if (finished_ || count == 0) return;
        uint32_t i = 0;
        if (!started_) {
            started_ = true;
            if (codes[0] != kClear) return Stop(Status::kLzwNoCodes);
        }
        uint8_t* const out = out_;
        const uint32_t capacity = capacity_;
        uint32_t produced = produced_, next = next_, prevAt = prevAt_, prevLen = prevLen_;
        uint32_t end = end_;
        bool afterClear = afterClear_;
        uint32_t base = base_;
        // Below this, a short string can be copied 16 bytes wide and cannot
        // fill the output.
        const uint32_t wideLimit = capacity >= 32 ? capacity - 32 : 0;
        while (i < count) {
            if (!afterClear && produced <= wideLimit && capacity >= 32) {
                // The common case in a tight loop: codes of strings up to 16
                // bytes that lie in the table, until the table is full.
                const uint32_t stop =
                    i + (count - i < kLzwTableEntries - next ? count - i : kLzwTableEntries - next);
                while (i < stop && produced <= wideLimit) {
                    const uint32_t code = codes[i];
                    if (code >= next || code - kClear <= 1u) break;
                    const Place pl = place_[code];
                    const uint32_t len = pl.span;
                    if (len > 16) break;
                    const uint8_t* src = (code < 256 ? kLiterals.v : out) + pl.where;
                    ++i;
                    if (produced + 16 > base + 32) MoveWindow(produced, end, base);
                    end = produced + 16;
                    Copy16(out + produced, src);
                    AddEntry(next, prevAt, prevLen, produced, len);
                    produced += len;
                }
                if (next == kLzwTableEntries) {
                    Stop(Status::kLzwBadCode);
                    break;
                }
                if (i == count) break;
            }
            const uint32_t code = codes[i++];
            uint8_t* dst = out + produced;
            const uint32_t room = capacity - produced;
            uint32_t len;
            uint32_t written;
            if (code < next && code - kClear > 1u && !afterClear) {
                len = place_[code].span;
                const uint8_t* src = (code < 256 ? kLiterals.v : out) + place_[code].where;
                if (len <= 16 && room >= 32) {
                    if (produced + 16 > base + 32) MoveWindow(produced, end, base);
                    end = produced + 16;
                    Copy16(dst, src);
                    written = len;
                } else {
                    written = len <= room ? len : room;
                    std::memcpy(dst, src, written); // src + len <= dst
                }
            } else if (code == kClear) {
                next = kFirstFree;
                afterClear = true;
                continue;
            } else if (afterClear) {
                // The code after Clear: a literal, or the end.
                if (code == kEnd) {
                    Stop(Status::kOk);
                    break;
                }
                if (code > 255) {
                    Stop(Status::kLzwBadCode);
                    break;
                }
                if (produced == capacity) {
                    Stop(Status::kOk);
                    break;
                }
                *dst = static_cast<uint8_t>(code);
                afterClear = false;
                prevAt = produced;
                prevLen = 1;
                ++produced;
                continue;
            } else if (code == next) {
                // The previous string followed by its own first byte.
                len = prevLen + 1;
                const uint8_t* src = out + prevAt; // ends where dst starts
                const uint8_t first = *src;
                if (len <= 16 && room >= 32) {
                    if (produced + 16 > base + 32) MoveWindow(produced, end, base);
                    end = produced + 16;
                    Copy16(dst, src);
                    dst[prevLen] = first;
                    written = len;
                } else {
                    written = len <= room ? len : room;
                    std::memcpy(dst, src, written < prevLen ? written : prevLen);
                    if (written == len) dst[prevLen] = first;
                }
            } else if (code == kEnd) {
                Stop(Status::kOk);
                break;
            } else {
                Stop(Status::kLzwBadCode);
                break;
            }

            AddEntry(next, prevAt, prevLen, produced, len);
            produced += written;
            if (produced == capacity) {
                Stop(Status::kOk);
                break;
            }
            if (next == kLzwTableEntries) {
                Stop(Status::kLzwBadCode);
                break;
            }
        }
        produced_ = produced;
        next_ = next;
        prevAt_ = prevAt;
        prevLen_ = prevLen;
        end_ = end;
        base_ = base;
        afterClear_ = afterClear;
    }

    uint32_t produced() const { return produced_; }

    // Reads codes straight from the reader's data and expands them, for as
    // long as nothing but the common case can happen: no Clear or End, no
    // width change, the table not about to fill, the data far from their end
    // (so the end-code repair cannot concern these codes) and the output far
    // from full; every string up to 16 bytes and in the table or the one
    // being made. Stops before the first code that needs more; that code and
    // the rest are left to Read and Expand, with the same result as if they
    // had taken every code.
    //
    // With kKeep false the bytes after the decoded ones need not be kept: up
    // to 16 past them are overwritten, never past the capacity.
    template <bool kKeep>
    void FastRun(CodeReader& r) {
        if (!started_ || afterClear_ || finished_ || capacity_ < 32 || r.done_) return;
        // One loop per code width, so that the shifts are constants.
        switch (r.width_) {
        case 9: return FastRunOfWidth<kKeep, 9>(r);
        case 10: return FastRunOfWidth<kKeep, 10>(r);
        case 11: return FastRunOfWidth<kKeep, 11>(r);
        default: return FastRunOfWidth<kKeep, 12>(r);
        }
    }

    // One function on purpose, as Expand: it is the hot loop of LZW
    // decoding, and the reader's and the expander's state stay in locals
    // (registers) for the whole run, one code taken per step of the inner loop.
    template <bool kKeep, uint32_t kWidth>
    void FastRunOfWidth(CodeReader& r) {
        const uint32_t wideLimit = capacity_ - 32;
        uint8_t* const out = out_;
        const uint8_t* const data = r.data_;
        constexpr uint32_t width = kWidth, shift = 64 - width;
        uint64_t pos = r.pos_;
        uint32_t produced = produced_, next = next_, prevAt = prevAt_, prevLen = prevLen_;
        uint32_t end = end_, base = base_;
        const uint32_t firstNext = next;
        for (;;) {
            // Codes allowed before a check is due: each group of four starts
            // with 112 bits of data left, the reader's entry count stays
            // below its width limit, the table keeps a free entry, and the
            // output keeps 64 bytes below the wide-copy limit.
            if (pos + 112 > r.totalBits_ || produced + 64 > wideLimit) break;
            uint64_t groups = (r.totalBits_ - 112 - pos) / (4 * width) + 1;
            const uint32_t readerNext = r.next_ + (next - firstNext);
            if (readerNext < r.limit_) {
                const uint64_t g = (r.limit_ - readerNext - 1) / 4;
                if (g < groups) groups = g;
            }
            const uint64_t t = (kLzwTableEntries - 1 - next) / 4;
            if (t < groups) groups = t;
            const uint64_t o = (wideLimit - produced - 64) / 64 + 1;
            if (o < groups) groups = o;
            if (groups == 0) break;
            // One code: false, with nothing changed, when it needs more
            // than the fast loop does.
            auto step = [&](uint32_t code) __attribute__((always_inline)) {
                uint32_t len;
                if constexpr (kKeep) {
                    if (produced + 16 > base + 32) MoveWindow(produced, end, base);
                    end = produced + 16;
                }
                if (code < next) {
                    const Place pl = place_[code];
                    len = pl.span;
                    if (len > 16) return false;
                    Copy16(out + produced, (code < 256 ? kLiterals.v : out) + pl.where);
                } else if (code == next && prevLen < 16) {
                    // The previous string followed by its own first byte.
                    const uint8_t* src = out + prevAt;
                    const uint8_t first = *src;
                    Copy16(out + produced, src);
                    out[produced + prevLen] = first;
                    len = prevLen + 1;
                } else {
                    return false;
                }
                AddEntry(next, prevAt, prevLen, produced, len);
                produced += len;
                return true;
            };
            bool stopped = false;
            for (; groups != 0 && !stopped; --groups) {
                // The four codes of one 64-bit load; a code the loop cannot
                // take stops it there.
                const uint64_t v = Load64(data + (pos >> 3)) << (pos & 7);
                uint32_t k = 0;
#pragma GCC unroll 4
                for (; k < 4; ++k)
                    if (!step(static_cast<uint32_t>((v << (k * width)) >> shift))) break;
                pos += k * width;
                stopped = k < 4;
            }
            if (stopped) break;
        }
        const uint32_t taken = next - firstNext;
        r.pos_ = pos;
        r.next_ += taken;
        r.count_ += taken;
        produced_ = produced;
        next_ = next;
        prevAt_ = prevAt;
        prevLen_ = prevLen;
        end_ = end;
        base_ = base;
    }

    // Puts back the bytes past the decoded data and returns the status.
    Status Finish() {
        if (!started_) return Status::kLzwNoCodes;
        if (end_ > produced_)
            std::memcpy(out_ + produced_, saved_ + (produced_ - base_), end_ - produced_);
        end_ = 0;
        return status_;
    }

private:
    // A code ended the strip, or a fault did.
    void Stop(Status status) {
        status_ = status;
        finished_ = true;
    }

    // The table's new entry: the previous string plus the first byte of the
    // string of `len` bytes just written at `at`, which becomes the previous
    // string. It updates the caller's locals, which stay in registers once
    // it is inlined.
    [[gnu::always_inline]] void AddEntry(uint32_t& next, uint32_t& prevAt, uint32_t& prevLen,
                                         uint32_t at, uint32_t len) {
        place_[next++] = {prevAt, prevLen + 1};
        prevAt = at;
        prevLen = len;
    }

    // Before a 16-byte write at `at` (at + 32 <= capacity) that would leave
    // the window.
    void MoveWindow(uint32_t at, uint32_t end, uint32_t& base) {
        if (end > at) {
            // Bytes past the data remain: slide by 16, keeping their values.
            std::memcpy(saved_, saved_ + 16, 16);
            base += 16;
            std::memcpy(saved_ + 16, out_ + base + 16, 16);
        } else {
            base = at;
            std::memcpy(saved_, out_ + at, 32);
        }
    }

    uint8_t* out_;
    uint32_t capacity_;
    uint32_t produced_ = 0;
    uint32_t next_ = kFirstFree;
    uint32_t prevAt_ = 0;  // where the previous string starts in the output
    uint32_t prevLen_ = 0; // its length
    bool started_ = false;
    bool afterClear_ = false;
    bool finished_ = false;
    Status status_ = Status::kOk;
    uint32_t base_ = 0;
    uint32_t end_ = 0;
    uint8_t saved_[32] = {};
    // Where each entry's string lies: output offset (for literals the byte
    // value) and length, together so that one load gives both.
    struct Place {
        uint32_t where;
        uint32_t span;
    };
    Place place_[kLzwTableEntries];
};

// Zeroes the padding byte of an odd count, which takes part in the exchange.
inline size_t PrepareData(uint8_t* coded, uint32_t codedBytes) {
    if (codedBytes & 1u) coded[codedBytes] = 0;
    return static_cast<size_t>(codedBytes) + (codedBytes & 1u);
}

} // namespace

Status LzwReadCodes(uint8_t* coded, uint32_t codedBytes, uint32_t* listLength, LzwState* state) {
    if (state == nullptr || listLength == nullptr || (coded == nullptr && codedBytes != 0))
        return Status::kLzwNoState;
    const size_t rounded = PrepareData(coded, codedBytes);
    CodeReader reader(coded, codedBytes);
    uint32_t n = 0;
    Status status = Status::kOk;
    while (!reader.done()) {
        const uint32_t capacity = state->codes != nullptr ? state->codeCapacity : 0;
        if (capacity - n < 2 && !Grow(state)) {
            status = Status::kNoTagMemory;
            break;
        }
        n += reader.Read(state->codes + n, state->codeCapacity - n);
    }
    // Leave the data as 16-bit words with their first byte high.
    SwapWords(coded, rounded);
    if (Ok(status)) *listLength = n;
    return status;
}

Status LzwDecodeCodes(LzwState* state, uint32_t listLength, uint8_t* output, uint32_t capacity) {
    if (state == nullptr || state->table == nullptr) return Status::kLzwNoState;
    if (listLength == 0 || state->codes == nullptr) return Status::kLzwNoCodes;
    Expander expander(output, capacity);
    expander.Expand(state->codes, listLength);
    return expander.Finish();
}

Status LzwDecodeStrip(LzwState* state, uint8_t* coded, uint32_t codedSize, uint32_t codedBytes,
                      uint32_t capacity, uint8_t* output, uint32_t* produced, bool keep) {
    if (produced) *produced = 0;
    if (state == nullptr || coded == nullptr || codedSize == 0) return Status::kLzwNoState;
    if (state->table == nullptr) return Status::kLzwNoState;
    // The reader needs one byte past the data.
    if (codedBytes >= codedSize) codedBytes = codedSize - 1;
    const size_t rounded = PrepareData(coded, codedBytes);

    // Codes are read a run at a time into the code list and expanded. The
    // last code of a run is held back to the next one, where the end-code
    // repair may still rewrite it.
    Status status = Status::kOk;
    if (state->codes == nullptr || state->codeCapacity < kRunCodes + 1) {
        if (!Grow(state)) status = Status::kNoTagMemory;
    }
    if (Ok(status)) {
        CodeReader reader(coded, codedBytes);
        Expander expander(output, capacity);
        uint16_t* codes = state->codes;
        uint32_t held = 0;
        for (;;) {
            // The common codes straight from the data, then a few through
            // the code list until the common case resumes.
            if (held == 0) {
                if (keep)
                    expander.FastRun<true>(reader);
                else
                    expander.FastRun<false>(reader);
            }
            const uint32_t total = held + reader.Read(codes + held, kStepCodes);
            if (reader.done()) {
                expander.Expand(codes, total);
                break;
            }
            if (reader.farFromEnd()) {
                expander.Expand(codes, total);
                held = 0;
            } else {
                expander.Expand(codes, total - 1);
                codes[0] = codes[total - 1];
                held = 1;
            }
            if (expander.finished()) break;
        }
        status = expander.Finish();
        if (produced) *produced = expander.produced();
    }
    if (keep) SwapWords(coded, rounded);
    return status;
}

} // namespace tj
