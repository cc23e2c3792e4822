// The records of one loaded image that the instance block holds: the parsed
// directory (tag slots and what is derived from them) and the state of
// decoding it (buffers, host streams, codec state). Directories are read into
// them by tiff/, decoding is set up in them by strips/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"

struct HostIO;

namespace tj {

struct LayoutReader;

// TIFF field types the module knows.
enum FieldType : uint16_t {
    kTypeByte = 1,
    kTypeAscii = 2,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeShort6 = 6,
    kTypeUndefined = 7,
    kTypeLong32768 = 32768,
};

constexpr uint16_t kOrderII = 0x4949;
constexpr uint16_t kOrderMM = 0x4D4D;

// One 12-byte directory entry in host order.
struct TagEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t valueOrOffset;
};
static_assert(sizeof(TagEntry) == 12);

// In-memory form of one stored tag.
struct TagRecord {
    uint32_t present;
    uint32_t ownsValues;
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    void* values;   // count elements of type, or null when they fit in `value`
    uint32_t value; // inline values, or the array's first four bytes
};

// Slot indexes of the tag store.
enum Slot : int {
    kNewSubfileType = 0,
    kImageWidth = 1,
    kImageLength = 2,
    kBitsPerSample = 3,
    kCompression = 4,
    kPhotometric = 5,
    kFillOrder = 6,
    kStripOffsets = 7,
    kSamplesPerPixel = 8,
    kRowsPerStrip = 9,
    kStripByteCounts = 10,
    kXResolution = 11,
    kYResolution = 12,
    kPlanarConfig = 13,
    kGrayResponseUnit = 14,
    kGrayResponseCurve = 15,
    kResolutionUnit = 16,
    kUnusedSlot17 = 17,
    kPredictor = 18,
    kSubIFDs = 19,
    kColorMap = 20,
    kT4Options = 21,
    kJpegProc = 22,
    kJpegInterchangeFormat = 23,
    kJpegInterchangeFormatLength = 24,
    kJpegRestartInterval = 25,
    kJpegQTables = 26,
    kJpegDCTables = 27,
    kJpegACTables = 28,
    kYCbCrCoefficients = 29,
    kYCbCrSubSampling = 30,
    kYCbCrPositioning = 31,
    kReferenceBlackWhite = 32,
    kTileWidth = 33,
    kTileLength = 34,
    kTileOffsets = 35,
    kTileByteCounts = 36,
    kOrientation = 37,
    kJpegTables = 38,
    kExtraSamples = 39,
    kSlotCount = 40,
};

// LZW decoder state, one per LZW directory.
struct LzwEntry {
    uint8_t suffix;
    uint8_t pad;
    uint16_t length;
    uint16_t link;
};
static_assert(sizeof(LzwEntry) == 6);

constexpr uint32_t kLzwTableEntries = 4097;
constexpr uint32_t kLzwCodeChunk = 8092;

struct LzwState {
    LzwEntry* table;       // kLzwTableEntries entries
    uint16_t* codes;       // the code list of one strip
    uint32_t codeCapacity; // codes the list can hold
};

// Host streams of one CCITT or Deflate strip.
struct StripStreams {
    HostIO* range;  // the strip's bytes
    HostIO* decode; // the decoding stream over `range`
};
static_assert(sizeof(StripStreams) == 16);

constexpr uint32_t kNoStrip = 0xFFFFFFFFu; // strip counts are 32-bit: no index reaches it
constexpr uint32_t kNoAlpha = 0xFFFFFFFFu;

// One parsed image file directory: the stored tags and what is derived from
// them. The buffers of decoding live in ImageDecode.
struct ImageDirectory {
    uint16_t byteOrder;
    uint16_t magic;
    uint32_t dirOffset;
    TagRecord slots[kSlotCount];
    uint32_t rowBytes;
    uint32_t alphaSample;
    uint32_t stripCount; // StripOffsets (or TileOffsets) count, 32-bit
    uint32_t alphaKind;  // 0, 1 (colour lines with alpha) or 32 (grey lines with alpha)
    // YCbCr data that the strip reader decodes come in blocks of subH x subV
    // luma samples followed by Cb and Cr: one stored row (rowBytes) then holds
    // `lineRows` (= subV) lines. Every other image has one line per stored row.
    uint16_t subH;
    uint16_t subV;
    uint32_t lineRows;
    // Tiles narrower or wider than the image (tileWidth, tileLength; 0 for
    // strips and for tiles as wide as the image, which are read as strips) and
    // samples stored in separate planes (planes = SamplesPerPixel, else 1):
    // lines are then put together by the layout reader (strips/layout.h).
    uint32_t tileWidth;
    uint32_t tileLength;
    uint32_t planes;
    // The byte count of a single strip ran past the end of the file and was
    // cut to what the file holds: the image is damaged.
    bool countCut;

    const TagRecord& slot(int k) const { return slots[k]; }
    TagRecord& slot(int k) { return slots[k]; }
    // Inline value of a slot (its default when the tag is absent).
    uint32_t value(int k) const { return slots[k].value; }
    uint16_t shortValue(int k) const { return static_cast<uint16_t>(slots[k].value); }
    bool present(int k) const { return slots[k].present != 0; }
};

// Stored rows per strip: RowsPerStrip lines make whole stored rows, the last
// one of a strip possibly short of lines.
inline uint32_t StoredRowsPerStrip(const ImageDirectory& d) {
    const uint32_t rps = d.value(kRowsPerStrip);
    const uint32_t n = d.lineRows > 1 ? d.lineRows : 1;
    return rps / n + (rps % n != 0 ? 1 : 0);
}
// Stored rows of the whole image: full strips, then the rest of the last one.
inline uint32_t StoredLength(const ImageDirectory& d) {
    const uint32_t rps = d.value(kRowsPerStrip);
    const uint32_t length = d.value(kImageLength);
    const uint32_t n = d.lineRows > 1 ? d.lineRows : 1;
    if (n == 1 || rps == 0) return length;
    const uint32_t rest = length % rps;
    const uint64_t rows = static_cast<uint64_t>(length / rps) * StoredRowsPerStrip(d) + rest / n +
                          (rest % n != 0 ? 1 : 0);
    return rows > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rows);
}
// The stored row that holds image line `line`.
inline uint32_t StoredRowOfLine(const ImageDirectory& d, uint32_t line) {
    const uint32_t rps = d.value(kRowsPerStrip);
    const uint32_t n = d.lineRows > 1 ? d.lineRows : 1;
    if (n == 1 || rps == 0) return line;
    const uint64_t row =
        static_cast<uint64_t>(line / rps) * StoredRowsPerStrip(d) + (line % rps) / n;
    return row > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(row);
}
// Bits per sample of the delivered lines: 16-bit samples go out as their
// high bytes, 2-bit samples as bytes.
inline uint32_t DeliveredBitsPerSample(const ImageDirectory& d) {
    const uint16_t bps = d.shortValue(kBitsPerSample);
    return bps == 16 || bps == 2 ? 8 : bps;
}
// Per-image decode state: every buffer is a Buffer, the host streams and the
// LZW state are freed by ReleaseImageDecode, so that a reset cannot miss one.
struct ImageDecode {
    Buffer row;          // one unpacked row (CMYK: at least 3 bytes per pixel)
    Buffer bitRgb;       // rowBytes * 8, 1-bit RGB widened to bytes
    Buffer strip;        // the decoded strip (LZW, PackBits)
    Buffer coded;        // coded bytes of one strip, + 16
    Buffer chunk;        // 4096-byte scratch for chunked reads
    Buffer predictorRow; // rowBytes + 12
    Buffer window;       // uncompressed rows read ahead
    Buffer ycc;          // lineRows RGB lines converted from one stored YCbCr row
    // JPEG tiles: the lines of row jpegTileRow of tiles (kNoStrip for none)
    // across the whole image, and their alpha samples.
    Buffer jpegTiles;
    Buffer jpegTileAlpha;
    uint32_t jpegTileRow;
    LzwState* lzw;
    LayoutReader* layout;  // tiles or separate planes: the segment readers
    StripStreams* streams; // one pair per strip (CCITT, Deflate)
    uint32_t streamCount;
    uint32_t loadedStrip;   // strip decoded into `strip`, kNoStrip for none
    uint32_t stripHeld;     // bytes of the loaded strip (PackBits: of its row) the data produced
    const HostIO* loadedIo; // the file object the loaded strip came from
    // PackBits: the loaded strip's packBytes coded bytes (in `coded`, or in
    // the host's memory view), of which the rows before packRow took
    // packUsed.
    const uint8_t* packCoded;
    uint32_t packBytes;
    uint32_t packUsed;
    uint32_t packRow;
    // PackBits: the row stage chosen at set-up for the stream's processor.
    bool (*packRowStage)(const uint8_t* in, uint32_t left, uint8_t* out, uint32_t rowBytes,
                         uint32_t* used, uint32_t* held);
    // Uncompressed rows windowRow .. windowRow + windowRows - 1 of strip
    // windowStrip are at windowData, of which windowBytes bytes arrived:
    // in `window`, or in the host's memory view of the file of windowIo.
    // windowCapacity is in rows.
    const uint8_t* windowData;
    const HostIO* windowIo;
    uint32_t windowCapacity;
    uint32_t windowStrip;
    uint32_t windowRow;
    uint32_t windowRows;
    uint32_t windowBytes;
    uint32_t yccRow; // stored row converted into `ycc`, kNoStrip for none
    // YCbCr to RGB: luma scaled to 0..255 and each chroma code's part of red,
    // green and blue (fixed point, 16 fraction bits), for codes 0..255.
    int32_t yccLuma[256];
    int32_t yccCrRed[256];
    int32_t yccCbBlue[256];
    int32_t yccCrGreen[256];
    int32_t yccCbGreen[256];
    // Some strip's byte count ran past the end of the file and was cut to
    // what the file holds: the image is damaged, whatever its rows decode to.
    bool bytesPastFile;
};

} // namespace tj
