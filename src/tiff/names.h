// Names of the numbers a directory's Compression and PhotometricInterpretation
// tags hold; code compares tag values with these, never with bare numbers.
#pragma once

#include <cstdint>

namespace tj {

namespace compression {
constexpr uint16_t kNone = 1;
constexpr uint16_t kCcittRle = 2;    // modified Huffman rows, each byte-aligned
constexpr uint16_t kCcittGroup3 = 3; // T4Options bit 0: two-dimensional coding
constexpr uint16_t kCcittGroup4 = 4;
constexpr uint16_t kLzw = 5;
constexpr uint16_t kOldJpeg = 6; // a JPEG interchange stream, or JPEG data with table tags
constexpr uint16_t kJpeg = 7;    // a JPEG image per strip or tile
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kPackBits = 32773;
constexpr uint16_t kDeflateOldCode = 32946; // read as kDeflate
} // namespace compression

namespace photometric {
constexpr uint16_t kWhiteIsZero = 0;
constexpr uint16_t kBlackIsZero = 1;
constexpr uint16_t kRgb = 2;
constexpr uint16_t kPalette = 3;
constexpr uint16_t kMask = 4;
constexpr uint16_t kSeparated = 5; // inks, read as CMYK
constexpr uint16_t kYCbCr = 6;
constexpr uint16_t kCieLab = 8;
} // namespace photometric

} // namespace tj
