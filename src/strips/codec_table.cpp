// The strip reader's codecs, one row per compression it decodes.
#include "strips/codec_table.h"

#include <array>

#include "strips/decode_setup.h"
#include "tiff/compression.h"

namespace tj {

namespace {

// A compression that is not read keeps the buffers a decoded strip would
// need, so that its image is set up as any other; every row is refused.
Status SetUpUnread(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    return ReserveStripBuffer(proc, dir, decode, StoredRowsPerStrip(*dir));
}

Status RefuseRow(FilterProc*, const ImageDirectory*, ImageDecode*, const StripRow&) {
    return Status::kUnsupported;
}

constexpr std::array kStripCodecs = {
    // compression, set-up, load a strip, read a row, decodes into lent memory
    StripCodec{compression::kNone, SetUpUncompressed, nullptr, ReadUncompressedRow, false},
    StripCodec{compression::kCcittRle, SetUpHostStreams, nullptr, ReadHostDecodedRow, false},
    StripCodec{compression::kCcittGroup3, SetUpHostStreams, nullptr, ReadHostDecodedRow, false},
    StripCodec{compression::kCcittGroup4, SetUpHostStreams, nullptr, ReadHostDecodedRow, false},
    StripCodec{compression::kLzw, SetUpLzw, LoadLzwStrip, ReadLzwRow, false},
    StripCodec{compression::kDeflate, SetUpHostStreams, nullptr, ReadHostDecodedRow, false},
    StripCodec{compression::kPackBits, SetUpPackBits, LoadPackBitsStrip, ReadPackBitsRow, true},
};

constexpr StripCodec kUnreadStrips{0, SetUpUnread, nullptr, RefuseRow, false};

} // namespace

const StripCodec& StripCodecFor(uint16_t compression) {
    for (const StripCodec& c : kStripCodecs)
        if (c.compression == compression) return c;
    return kUnreadStrips;
}

} // namespace tj
