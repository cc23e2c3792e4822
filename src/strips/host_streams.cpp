// CCITT and Deflate strips: the host decodes them, through a byte-range
// stream over each strip's bytes and a decoding stream over that, opened
// when the strip is first read.
#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"
#include "strips/codec_table.h"
#include "strips/codecs.h"
#include "strips/decode_setup.h"
#include "tiff/compression.h"

namespace tj {

namespace {

uint32_t CcittFlags(const ImageDirectory& d, uint16_t code) {
    uint32_t flags = HOSTIO_CCITT_ALWAYS;
    if (code == compression::kCcittGroup4) flags |= HOSTIO_CCITT_T6;
    if (code == compression::kCcittRle) flags |= HOSTIO_CCITT_MH | HOSTIO_CCITT_BYTE_ALIGNED;
    if (code == compression::kCcittGroup3 && (d.value(kT4Options) & 4))
        flags |= HOSTIO_CCITT_FILL_BITS;
    if (d.shortValue(kPhotometric) == photometric::kWhiteIsZero)
        flags |= HOSTIO_CCITT_WHITE_IS_ZERO;
    if (ReversedBits(d)) flags |= HOSTIO_CCITT_LSB_FIRST;
    return flags;
}

// Opens the byte-range stream over a strip's bytes (which are not empty) and
// the decoding stream over it.
Status OpenStripStreams(FilterProc* proc, const ImageDirectory& d, uint32_t offset, uint32_t bytes,
                        StripStreams& s) {
    HostIO* io = Io(proc);
    HostRangeParams range{io, static_cast<uint64_t>(offset) + proc->baseOffset, 0};
    range.last = range.first + bytes - 1;
    if (io->openDerived(&s.range, HOSTIO_KIND_RANGE, &range, 1) != 0 || !s.range) {
        s.range = nullptr;
        return Status::kIoFailed;
    }
    const uint16_t code = d.shortValue(kCompression);
    HostDecodeParams decode{};
    decode.source = s.range;
    if (code == compression::kDeflate) {
        decode.method = HOSTIO_METHOD_DEFLATE;
        // FillOrder 2: the writer reversed the bits of every coded byte.
        if (ReversedBits(d)) decode.flags = HOSTIO_DEFLATE_LSB_FIRST;
    } else {
        decode.method = HOSTIO_METHOD_CCITT;
        decode.k = code == compression::kCcittRle ? 0
                   : code == compression::kCcittGroup3
                       ? static_cast<int32_t>(d.value(kT4Options) & 1)
                       : -1;
        decode.flags = CcittFlags(d, code);
        // Directory reading refuses CCITT images beyond 16 bits in either direction.
        decode.geometry = (d.value(kImageWidth) & 0xFFFF) | (d.value(kImageLength) << 16);
    }
    if (io->openDerived(&s.decode, HOSTIO_KIND_DECODE, &decode, 1) != 0 || !s.decode) {
        s.decode = nullptr;
        ReleaseStripStreams(s);
        return Status::kIoFailed;
    }
    return Status::kOk;
}

} // namespace

Status SetUpHostStreams(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    return ReserveStripStreams(proc, dir, decode);
}

Status ReadHostDecodedRow(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                          const StripRow& at) {
    if (at.strip >= decode->streamCount) return Status::kIoFailed;
    StripStreams& s = decode->streams[at.strip];
    const bool deflate = dir->shortValue(kCompression) == compression::kDeflate;
    const uint32_t byteCount = at.byteCount;
    uint8_t* out = at.out;
    if (!s.decode) {
        uint32_t offset = 0, bytes = 0;
        GetTagElement(dir, kStripOffsets, at.strip, &offset);
        GetTagElement(dir, kStripByteCounts, at.strip, &bytes);
        // An empty strip holds no rows; no stream is opened over nothing.
        if (bytes == 0) return ZeroMissing(out, 0, byteCount);
        if (Status status = OpenStripStreams(proc, *dir, offset, bytes, s); !Ok(status))
            return status;
    }
    const uint64_t position = static_cast<uint64_t>(at.row) * dir->rowBytes;
    Status status = Status::kOk;
    uint32_t got = 0;
    int32_t result = position > 0xFFFFFFFFu ? -1
                                            : s.decode->seek(s.decode, HOSTIO_SEEK_SET,
                                                             static_cast<uint32_t>(position));
    // The row as far as the stream delivers it, however it splits its reads.
    if (result == 0) result = HostReadFully(s.decode, out, byteCount, &got);
    if (result != 0 && result != HOSTIO_DATA_ERROR) {
        NoteHostFailure(proc); // the stream failed: the image fails, and is set up again
        status = Status::kIoFailed;
    } else {
        // Data that do not decode are damage, as data that end early are: a
        // CCITT row is zero throughout, a Deflate row keeps the bytes decoded
        // before the damage, and the rest of the row is zero.
        const bool damaged = result == HOSTIO_DATA_ERROR;
        got = damaged && !deflate ? 0 : std::min(got, byteCount);
        if (deflate && dir->shortValue(kPredictor) == 2 && got > 0) {
            ZeroMissing(out, got, byteCount);
            if (Status p = UndoRowPredictor(dir, decode, out); !Ok(p))
                status = p;
            else
                std::memcpy(out, decode->predictorRow.data, byteCount);
        }
        // Missing bytes are zero, also after the predictor has run over them.
        if (Ok(status)) status = ZeroMissing(out, got, byteCount);
        if (Ok(status) && damaged) status = Status::kDamaged;
    }
    if (StoredRowsPerStrip(*dir) == 1) ReleaseStripStreams(s);
    return status;
}

} // namespace tj
