// The choice between the full and the basic property reader, and the XMP
// and ICC profile hand-overs.
#include "props/props.h"

#include "base/byte_reader.h"
#include "base/output.h"
#include "jpeg/decoder.h"
#include "props/frame.h"
#include "props/walk.h"

namespace tj {

void EmitBasicProperties(FilterProc* proc, uint32_t base, uint32_t dirOffset, uint16_t byteOrder);

void EmitDirectoryProperties(FilterProc* proc, uint32_t base, uint32_t dirOffset,
                             uint16_t byteOrder) {
    if (!proc->xmpProperties) {
        EmitBasicProperties(proc, base, dirOffset, byteOrder);
        return;
    }
    HostIO* io = Io(proc);
    if (io == nullptr) return;
    proc->save.nextPropertyId =
        ReadTiffProperties(proc->hFile, base, dirOffset, proc->fileSize, proc->save.nextPropertyId,
                           byteOrder == kOrderMM, proc);
}

namespace {

// The most bytes the packets of a document whose size is not known may hand
// over in all.
constexpr uint64_t kPacketBytesOfUnknownFile = uint64_t(64) << 20;

// Whether the packet of `length` bytes at `position` goes to the host, and if
// so notes it: a packet is handed over once per document, however many
// entries and pages point at it. A range that overlaps one of the last
// packets is not handed over either, and all packets together take at most
// the file's bytes once, so that entries pointing into one packet cannot
// multiply it.
bool FirstHandOver(FilterProc* proc, uint32_t position, uint32_t length) {
    DocumentProperties& doc = proc->documentProperties;
    constexpr uint32_t kKept = DocumentProperties::kPacketsRemembered;
    const uint64_t end = uint64_t(position) + length;
    const uint32_t kept = doc.packetsHanded < kKept ? doc.packetsHanded : kKept;
    for (uint32_t i = 0; i < kept; ++i)
        if (position < uint64_t(doc.packetFirst[i]) + doc.packetLength[i] &&
            doc.packetFirst[i] < end)
            return false;
    const uint64_t size = KnownFileSize(proc);
    const uint64_t allowed = size == (1ull << 32) ? kPacketBytesOfUnknownFile : size;
    if (doc.packetBytes + length > allowed) return false;
    doc.packetBytes += length;
    doc.packetFirst[doc.packetsHanded % kKept] = position;
    doc.packetLength[doc.packetsHanded % kKept] = length;
    ++doc.packetsHanded;
    return true;
}

} // namespace

void HandOverXmp(FilterProc* proc, uint32_t position, uint32_t length) {
    if (length == 0) return;
    if (!proc->xmpAsData && !proc->xmpToService) return;
    if (!FirstHandOver(proc, position, length)) return;
    if (proc->xmpAsData) {
        uint32_t id = 0;
        so::ObtainDataId(proc, &id);
        so::DescribeData(proc, SO_DATA_FILE_BYTES, 8, position, length);
        so::DescribeData(proc, SO_DATA_END, 0, 0, 0);
        so::AttachData(proc, id);
        return;
    }
    if (!proc->xmpToService) return;
    HostIO* io = Io(proc);
    if (io == nullptr || io->openDerived == nullptr) return;
    // The range names the packet's first and last byte.
    HostRangeParams range{io, position, static_cast<uint64_t>(position) + length - 1};
    HostIO* stream = nullptr;
    // A packet the host asked for but cannot be given is a failure of the
    // host's, for the section start to report.
    if (io->openDerived(&stream, HOSTIO_KIND_RANGE, &range, 1) != 0 || stream == nullptr) {
        NoteHostFailure(proc);
        return;
    }
    so::BeginElement(proc, SO_ELEMENT_XMP, SO_ELEMENT_XMP_ID, nullptr);
    XMPSPutDocPropsImp(stream, &proc->routines, proc->user1, proc->user2);
    so::EndElement(proc, SO_ELEMENT_XMP, SO_ELEMENT_XMP_ID);
    stream->release(stream);
}

namespace {

constexpr uint16_t kTagIccProfile = 34675;

// A run of file bytes that lies wholly in the file.
bool InFile(const FilterProc* proc, uint64_t position, uint64_t bytes) {
    return position + bytes <= KnownFileSize(proc) && position + bytes <= 0xFFFFFFFFu;
}

// The profile's runs, in order; no run at all for a broken profile.
void DescribeProfile(FilterProc* proc, const uint32_t* positions, const uint32_t* lengths,
                     uint32_t runs) {
    uint32_t id = 0;
    so::ObtainDataId(proc, &id);
    for (uint32_t i = 0; i < runs; ++i)
        if (lengths[i] != 0)
            so::DescribeData(proc, SO_DATA_FILE_BYTES, 8, positions[i], lengths[i]);
    so::DescribeData(proc, SO_DATA_END, 0, 0, 0);
    so::AttachData(proc, id, SO_ATTACH_ICC_PROFILE);
}

// A JPEG file's chunks make one profile when each of 1 to N is there once
// and every chunk says N.
void HandOverJpegProfile(FilterProc* proc, const JpegDecoder* d) {
    const uint32_t n = d->iccChunkCount;
    if (n == 0 && !d->iccTooMany) return;
    uint32_t positions[kMaxIccChunks] = {}, lengths[kMaxIccChunks] = {};
    bool whole = !d->iccTooMany && d->iccChunks[0].count == n;
    bool seen[kMaxIccChunks + 1] = {};
    for (uint32_t i = 0; whole && i < n; ++i) {
        const IccChunk& c = d->iccChunks[i];
        whole = c.count == n && c.sequence >= 1 && c.sequence <= n && !seen[c.sequence] &&
                InFile(proc, c.position, c.bytes);
        if (!whole) break;
        seen[c.sequence] = true;
        positions[c.sequence - 1] = c.position;
        lengths[c.sequence - 1] = c.bytes;
    }
    DescribeProfile(proc, positions, lengths, whole ? n : 0);
}

// A TIFF page's profile: tag 34675 of its directory, bytes (or undefined)
// that lie in the file.
void HandOverTiffProfile(FilterProc* proc) {
    const uint32_t dir = proc->loadedDirOffset;
    uint16_t count = 0;
    if (dir == 0 || !Ok(ReadAt(proc, dir, 2, &count))) return;
    if (proc->byteOrder == kOrderMM) SwapShorts(&count, &count, 2);
    for (uint32_t i = 0; i < count; ++i) {
        TagEntry e;
        const uint64_t at = dir + 2ull + 12ull * i;
        if (at + 12 > 0xFFFFFFFFu ||
            !Ok(ReadTagEntry(proc, proc->byteOrder, static_cast<uint32_t>(at), &e)))
            return;
        if (e.tag != kTagIccProfile) continue;
        // A profile is far longer than the four bytes an entry holds.
        const uint64_t position = uint64_t(proc->baseOffset) + e.valueOrOffset;
        const bool usable = (e.type == kTypeUndefined || e.type == kTypeByte) && e.count > 4 &&
                            InFile(proc, position, e.count);
        const uint32_t start = static_cast<uint32_t>(position), length = e.count;
        DescribeProfile(proc, &start, &length, usable ? 1 : 0);
        return;
    }
}

} // namespace

void HandOverIccProfile(FilterProc* proc) {
    if (!proc->iccAsData) return;
    HostIO* io = Io(proc);
    if (io == nullptr) return;
    if (proc->fileType == TJ_FILE_JFIF) {
        if (const JpegDecoder* d = CurrentDecoder(proc)) HandOverJpegProfile(proc, d);
    } else {
        HandOverTiffProfile(proc);
    }
}

} // namespace tj
