// The choice between the full and the basic property reader, and the XMP
// hand-over.
#include "props/props.h"

#include "base/byte_reader.h"
#include "base/output.h"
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
    uint32_t saved = 0;
    if (HostTell(io, &saved) != 0) saved = 0xFFFFFFFFu;
    proc->save.nextPropertyId =
        ReadTiffProperties(proc->hFile, base, dirOffset, proc->fileSize, proc->save.nextPropertyId,
                           byteOrder == kOrderMM, proc);
    if (saved != 0xFFFFFFFFu) HostSeek(io, HOSTIO_SEEK_SET, saved);
}

void HandOverXmp(FilterProc* proc, uint32_t position, uint32_t length) {
    if (length == 0) return;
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
    if (io->openDerived(&stream, HOSTIO_KIND_RANGE, &range, 1) != 0 || stream == nullptr) return;
    so::BeginElement(proc, SO_ELEMENT_XMP, SO_ELEMENT_XMP_ID, nullptr);
    XMPSPutDocPropsImp(stream, &proc->routines, proc->user1, proc->user2);
    so::EndElement(proc, SO_ELEMENT_XMP, SO_ELEMENT_XMP_ID);
    stream->release(stream);
}

} // namespace tj
