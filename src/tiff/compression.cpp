// The compressions the module knows and the bounds of their data.
#include "tiff/compression.h"

#include <algorithm>
#include <array>

namespace tj {

namespace {

uint64_t AsCoded(uint64_t codedBytes, uint32_t) {
    return codedBytes;
}

// Two bytes give a run of 128.
uint64_t PackBitsRuns(uint64_t codedBytes, uint32_t) {
    return 64 * codedBytes + 64;
}

// Deflate's largest ratio.
uint64_t DeflateRatio(uint64_t codedBytes, uint32_t) {
    return 1032 * codedBytes + 64;
}

// Codes of at least 9 bits; after a Clear the k-th code gives at most k
// bytes, and no string is longer than the table.
uint64_t LzwStrings(uint64_t codedBytes, uint32_t) {
    const uint64_t codes = codedBytes * 8 / 9 + 1;
    return codes * std::min<uint64_t>(codes + 1, kLzwTableEntries);
}

// A two-dimensional code of one bit may give a row.
uint64_t RowPerBit(uint64_t codedBytes, uint32_t rowBytes) {
    return (8 * codedBytes + 1) * rowBytes;
}

using enum Decoder;
using LinesPerUnit::kMcuRows;
using LinesPerUnit::kOne;
using LinesPerUnit::kStrip;
using PassThrough::kFillOrder1;
using PassThrough::kNever;
using PassThrough::kRgb;

constexpr std::array kCompressions = {
    // code, name, decoder, segments, largest expansion,
    // pass-through codes (plain, two-dimensional), pass-through pages, lines per unit
    Compression{compression::kNone, "none", kStripReader, true, AsCoded, 1, 0, kNever, kOne},
    Compression{compression::kCcittRle, "CCITT modified Huffman", kHostCcitt, false, RowPerBit, 2,
                0, kNever, kOne},
    Compression{compression::kCcittGroup3, "CCITT Group 3 fax", kHostCcitt, false, RowPerBit, 3, 4,
                kFillOrder1, kOne},
    Compression{compression::kCcittGroup4, "CCITT Group 4 fax", kHostCcitt, false, RowPerBit, 5, 0,
                kFillOrder1, kOne},
    Compression{compression::kLzw, "LZW", kStripReader, true, LzwStrings, 6, 0, kNever, kOne},
    Compression{compression::kOldJpeg, "old-style JPEG", kJpeg, false, AsCoded, 7, 0, kRgb,
                kMcuRows},
    Compression{compression::kJpeg, "JPEG", kJpeg, false, AsCoded, 8, 0, kRgb, kOne},
    Compression{compression::kDeflate, "Deflate", kHostDeflate, true, DeflateRatio, 9, 0, kNever,
                kStrip},
    Compression{compression::kPackBits, "PackBits", kStripReader, true, PackBitsRuns, 10, 0, kNever,
                kOne},
};

// Any other code: described from its directory, never decoded.
constexpr Compression kUnread{0, "not read", kNone, false, AsCoded, 0, 0, kNever, kStrip};

constexpr bool CodesDiffer() {
    for (size_t i = 0; i < kCompressions.size(); ++i) {
        if (kCompressions[i].code == 0 || ReadAs(kCompressions[i].code) != kCompressions[i].code)
            return false;
        for (size_t j = 0; j < i; ++j)
            if (kCompressions[j].code == kCompressions[i].code) return false;
    }
    return true;
}
static_assert(CodesDiffer(), "every compression has one row, under the code it is read as");

} // namespace

const Compression& CompressionOf(uint16_t code) {
    for (const Compression& c : kCompressions)
        if (c.code == code) return c;
    return kUnread;
}

std::span<const Compression> KnownCompressions() {
    return kCompressions;
}

} // namespace tj
