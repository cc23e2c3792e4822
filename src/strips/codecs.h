// Strip codecs: PackBits, LZW, the horizontal predictor and bit-order reversal.
#pragma once

#include <cstdint>

#include "base/cpu.h"
#include "tiff/directory.h"

namespace tj {

// One row of a PackBits strip: decodes from `in` (`left` coded bytes) into the
// `rowBytes` bytes at `out`. *used gets the coded bytes the row took, *held
// the leading bytes of the row the data wrote (the rest of the row may be
// overwritten). Returns false when the coded data ran out within the row or
// right at its end: no later row has data.
using PackBitsRowFn = bool (*)(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                               uint32_t* used, uint32_t* held);
// The row stage, plain and with AVX2 moves (the same bytes).
bool PackBitsRowScalar(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                       uint32_t* used, uint32_t* held);
bool PackBitsRowAvx2(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                     uint32_t* used, uint32_t* held);
// The fastest row stage this build has and a processor with `cpu` runs.
PackBitsRowFn ChoosePackBitsRow(const CpuFeatures& cpu);
struct PackBitsRowVariant {
    const char* name;
    PackBitsRowFn fn;
};
// The row stages this build may choose for `cpu`, scalar first; at most 2.
int PackBitsRowVariants(const CpuFeatures& cpu, PackBitsRowVariant* list);

// Decodes a PackBits strip row by row, with the row stage `decodeRow`, into
// `rows` rows of `rowBytes` bytes at `destination`. Every row starts with a
// fresh control byte: a run or literal that would cross the end of a row is
// cut there, and a literal never reads past `codedBytes`. *produced (when
// given) gets the number of leading destination bytes the data wrote; when
// the coded data end early, the bytes after those are unspecified up to the
// end of that row, and later rows are untouched. Always returns 0.
Status PackBitsDecode(PackBitsRowFn decodeRow, const uint8_t* coded, uint8_t* destination,
                      uint32_t rowBytes, uint32_t rows, uint32_t codedBytes,
                      uint32_t* produced = nullptr);

// First LZW pass: reads the 9- to 12-bit codes of one strip into state->codes
// (growing the list by kLzwCodeChunk codes when it is full) and stores their
// number in *listLength.
//
// The coded data are rewritten in place: the bytes of every 16-bit word are
// exchanged, over the byte count rounded up to even. For an odd byte count the
// byte at coded[codedBytes] is first set to 0 and takes part in the exchange,
// so the buffer must hold at least codedBytes + 1 bytes. No byte past that is
// read or written.
//
// Only codes that lie entirely within the codedBytes bytes are taken.
// Returns 0; 2 when the list cannot grow (list and capacity unchanged,
// *listLength not written); 1002 without a state.
Status LzwReadCodes(uint8_t* coded, uint32_t codedBytes, uint32_t* listLength, LzwState* state);

// Second LZW pass: expands the first `listLength` codes of state->codes into
// `output`, writing at most `capacity` bytes. Returns 0 (end code, end of the
// list or full output), 2001 for a code above the next free entry, a code
// after Clear that is not a literal or a table that fills without Clear,
// 2002 when the list does not begin with Clear, 1002 without a state.
// Bytes after the decoded ones are left as they were. Every string is copied
// from where it already lies in the output, so state->table is not read or
// written (it must still be set). Uses about 33 KB of stack.
Status LzwDecodeCodes(LzwState* state, uint32_t listLength, uint8_t* output, uint32_t capacity);

// Decodes the LZW strip of `codedBytes` bytes held in `coded` (a buffer of
// `codedSize` bytes) into `output` (at most `capacity` bytes), with the same
// result as LzwReadCodes followed by LzwDecodeCodes; *produced (when given)
// gets the number of bytes decoded. The codes are read and expanded a run of
// 4096 at a time, in state->codes, which is grown once if it holds fewer than
// 4097 codes (2 when that fails); it does not grow with the strip. The coded
// buffer ends up word-swapped as after LzwReadCodes and needs codedBytes + 1
// bytes; a byte count that does not leave that room is cut to fit. Returns
// 1002 without a state or coded buffer, otherwise 0, 2, 2001 or 2002 as above.
// With `keep` false the caller wants the decoded bytes only: output bytes
// after them (within the capacity) may be overwritten, and the coded data are
// left as they came apart from the padding byte, which saves keeping the one
// and exchanging the other. The decoded bytes and the result are the same.
Status LzwDecodeStrip(LzwState* state, uint8_t* coded, uint32_t codedSize, uint32_t codedBytes,
                      uint32_t capacity, uint8_t* output, uint32_t* produced = nullptr,
                      bool keep = true);

// The restored row (Predictor 2) of 8-bit samples, or of 16-bit samples in
// big-endian order when `bigEndian`, else little-endian, written only to
// `row` in one pass over sourceRow; the two must not overlap. Returns 1,
// writing nothing, for other sample sizes.
Status UndoPredictorInto(uint16_t bitsPerSample, uint16_t samplesPerPixel, uint32_t imageWidth,
                         bool bigEndian, const uint8_t* sourceRow, uint8_t* row);

// Reverses the bit order of every byte in place (FillOrder 2 data). Returns 0.
Status ReverseBits(uint8_t* buffer, uint32_t byteCount);

} // namespace tj
