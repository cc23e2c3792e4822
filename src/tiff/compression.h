// The compressions the module knows, one row each (compression.cpp): who
// decodes it, how far its data can expand, whether its tiles and separate
// planes are read, and how the section start reports it. Directory
// validation bounds rows and buffers by it; the strip reader's operations
// for each row are in strips/codec_table.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "base/image.h"
#include "tiff/names.h"

namespace tj {

enum class Decoder : uint8_t {
    kNone,        // not read: the image is described, its lines are refused
    kStripReader, // the strip reader's own codecs
    kHostCcitt,   // the host's CCITT decoding streams
    kHostDeflate, // the host's Deflate decoding streams
    kJpeg,        // the JPEG decoder
};

// Lines per unit of the image description.
enum class LinesPerUnit : uint8_t {
    kOne,
    kStrip,   // RowsPerStrip
    kMcuRows, // eight per vertical sampling factor of the JPEG frame
};

// The pages whose strips go to the host as they are when it asks for them.
enum class PassThrough : uint8_t {
    kNever,
    kFillOrder1, // FillOrder present and 1
    kRgb,        // PhotometricInterpretation RGB
};

struct Compression {
    uint16_t code; // 0 for the row of compressions that are not read
    const char* name;
    Decoder decoder;
    bool segments; // tiles of any width and separate planes are read
    // The largest output `codedBytes` bytes of data can decode to; rowBytes
    // for codecs whose shortest code may give a whole row.
    uint64_t (*largestExpansion)(uint64_t codedBytes, uint32_t rowBytes);
    uint8_t passThroughCode;   // its code in the pass-through record, 0 for none
    uint8_t passThroughCode2d; // the code instead with T4Options bit 0, 0 for none
    PassThrough passThrough;
    LinesPerUnit linesPerUnit;

    // Decoded through the strip reader, by itself or by the host's streams.
    bool StripDecoded() const { return decoder == Decoder::kStripReader || HostDecoded(); }
    bool HostDecoded() const {
        return decoder == Decoder::kHostCcitt || decoder == Decoder::kHostDeflate;
    }
};

// The row of `code`; compressions that are not read share one row.
const Compression& CompressionOf(uint16_t code);
// Every row of a compression that is read.
std::span<const Compression> KnownCompressions();

// The code a Compression tag value is read as: Deflate's old code as Deflate.
constexpr uint16_t ReadAs(uint16_t code) {
    return code == compression::kDeflateOldCode ? compression::kDeflate : code;
}

inline bool IsJpeg(uint16_t code) {
    return CompressionOf(code).decoder == Decoder::kJpeg;
}

// Largest output that `codedBytes` bytes of `compression` data decode to.
inline uint64_t LargestExpansion(uint16_t compression, uint64_t codedBytes, uint32_t rowBytes) {
    return CompressionOf(compression).largestExpansion(codedBytes, rowBytes);
}

// YCbCr data that the strip reader decodes and the read loop converts to RGB.
inline bool ConvertsYCbCr(const ImageDirectory& d) {
    return d.shortValue(kPhotometric) == photometric::kYCbCr && !IsJpeg(d.shortValue(kCompression));
}

} // namespace tj
