// The strip reader's operations per compression, one row each
// (codec_table.cpp): the buffers a strip image of it needs, loading a strip
// and reading a stored row. What the compression is (who decodes it, its
// largest expansion) is its row in tiff/compression.h. A strip image's row is
// looked up once, when its decoding is set up, and kept in
// FilterProc::stripCodec; the views of a layout share their image's.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// One stored row asked of a codec.
struct StripRow {
    uint32_t line;      // stored row of the image
    uint32_t strip;     // the strip that holds it
    uint32_t row;       // its row within the strip
    uint32_t byteCount; // bytes wanted, at most the row length
    uint8_t* out;       // where the row goes
    // When given, a row that lies whole in one of the codec's buffers is not
    // copied: *borrow points at it instead (it was set to `out`).
    const uint8_t** borrow;
    bool into; // decode the row straight into `out` (StripCodec::decodesIntoLent)
};

struct StripCodec {
    uint16_t compression;
    // Sets up the buffers and state of the codec, after the row buffers every
    // strip image has. Statuses as AllocateDirectoryBuffers.
    Status (*setUp)(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
    // Loads strip `strip` when it is not the loaded one (ImageDecode::loadedStrip
    // from ImageDecode::loadedIo); null for codecs that read rows without it.
    Status (*loadStrip)(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                        uint32_t strip);
    // A stored row, statuses as ReadStripLine.
    Status (*readRow)(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                      const StripRow& at);
    // Rows without the predictor may be decoded into memory the host lends.
    bool decodesIntoLent;
};

// The row of `compression`; compressions the strip reader does not decode
// share one, whose rows are refused with Status::kUnsupported.
const StripCodec& StripCodecFor(uint16_t compression);

// ---- the operations, each codec's in its own file ----
// Uncompressed (uncompressed.cpp): rows read straight from the file, a
// window of them at a time.
Status SetUpUncompressed(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status ReadUncompressedRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                           const StripRow& at);
// CCITT and Deflate (host_streams.cpp): the host's decoding streams, a pair per strip.
Status SetUpHostStreams(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status ReadHostDecodedRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                          const StripRow& at);
// LZW (lzw_strips.cpp): a strip decoded at once into the strip buffer.
Status SetUpLzw(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status LoadLzwStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                    uint32_t strip);
Status ReadLzwRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                  const StripRow& at);
// PackBits (packbits.cpp): a strip's coded bytes kept, its rows decoded one at a time.
Status SetUpPackBits(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode);
Status LoadPackBitsStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                         uint32_t strip);
Status ReadPackBitsRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                       const StripRow& at);

// ---- what the operations share (strip_reader.cpp) ----
bool ReversedBits(const ImageDirectory& d); // FillOrder 2
// Zeroes the bytes of a row from `held` on; Status::kDamaged when there are any.
Status ZeroMissing(uint8_t* out, uint32_t held, uint32_t byteCount);
// Restores a row of Predictor 2 differences from `source` into the predictor's row.
Status UndoRowPredictor(const ImageDirectory* dir, ImageDecode* decode, const uint8_t* source);
// Stored rows held by strip `strip`: those of a strip, fewer in the last one.
uint32_t RowsInStrip(const ImageDirectory& d, uint32_t strip);
// Reads strip `strip`'s coded bytes into decode->coded or, with `viewable`
// and bits in order, finds them in the host's memory view of the file;
// FillOrder 2 bytes are reversed. *coded and *delivered get where they are
// and how many arrived (an empty strip delivers none). The strip is then the
// loaded one, none of its decoded bytes held yet.
Status ReadCodedStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                      uint32_t strip, bool viewable, const uint8_t** coded, uint32_t* delivered);
// The row at byte `start` of the strip buffer, of whose bytes the data
// produced decode->stripHeld; Predictor 2 is undone.
Status ReadDecodedRow(const ImageDirectory* dir, ImageDecode* decode, uint64_t start,
                      const StripRow& at);

} // namespace tj
