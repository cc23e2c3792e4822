// LZW strips: each decoded at once into the strip buffer (lzw.cpp), its
// rows then read from there.
#include <algorithm>

#include "strips/codec_table.h"
#include "strips/codecs.h"
#include "strips/decode_setup.h"

namespace tj {

Status SetUpLzw(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    if (Status status = ReserveStripBuffer(proc, dir, decode, StoredRowsPerStrip(*dir));
        !Ok(status))
        return status;
    return AllocateLzwState(decode);
}

// decode->stripHeld tells how many of the strip buffer's bytes the data produced.
Status LoadLzwStrip(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                    uint32_t strip) {
    // LZW rewrites its coded bytes, so they are always read into the buffer.
    const uint8_t* coded = nullptr;
    uint32_t delivered = 0;
    if (Status status = ReadCodedStrip(proc, dir, decode, strip, false, &coded, &delivered);
        !Ok(status))
        return status;
    const uint64_t full = static_cast<uint64_t>(RowsInStrip(*dir, strip)) * dir->rowBytes;
    const uint32_t capacity =
        static_cast<uint32_t>(std::min<uint64_t>(full, decode->strip.size - 128));
    uint32_t produced = 0;
    Status status = Status::kOk;
    if (delivered != 0) {
        // Only the decoded bytes are used, and the coded ones are read anew
        // for every strip: neither needs keeping as it was.
        status = LzwDecodeStrip(decode->lzw, decode->coded.data,
                                static_cast<uint32_t>(decode->coded.size), delivered, capacity,
                                decode->strip.data, &produced, false);
    }
    decode->stripHeld = std::min(produced, capacity);
    // Codes that do not decode are damage: the bytes decoded before them are
    // kept, the rows they do not reach are zeros, and later strips are read.
    if (status == Status::kLzwBadCode) {
        proc->save.stripDamaged = 1;
        return Status::kOk;
    }
    return status;
}

Status ReadLzwRow(FilterProc*, const ImageDirectory* dir, ImageDecode* decode, const StripRow& at) {
    return ReadDecodedRow(dir, decode, static_cast<uint64_t>(at.row) * dir->rowBytes, at);
}

} // namespace tj
