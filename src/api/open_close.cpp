// Stream open (file identification, TIFF header) and close.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "api/stream.h"
#include "api/work_limits.h"
#include "jpeg/jpeg.h"

using namespace tj;

namespace {

void WriteName(OpenInfo* info, const char* name) {
    std::strncpy(info->name, name, TJ_OPEN_NAME_SIZE - 1);
    info->name[TJ_OPEN_NAME_SIZE - 1] = '\0';
}

// Reads the 8-byte TIFF header at offset 0 of the TIFF data.
bool ReadHeader(FilterProc* proc) {
    if (!Ok(ReadAt(proc, 0, 2, &proc->byteOrder))) return false;
    if (!Ok(ReadAt(proc, 2, 2, &proc->magic))) return false;
    if (proc->byteOrder == kOrderMM) SwapShorts(&proc->magic, &proc->magic, 2);
    return Ok(ReadValues(proc, proc->byteOrder, 4, 1, kTypeLong, &proc->firstDirOffset));
}

bool KnownOrder(uint16_t order) {
    return order == kOrderII || order == kOrderMM;
}

} // namespace

extern "C" int16_t VwStreamOpen(VwHandle handle, uint16_t fileType, void*, OpenInfo* info,
                                void* block) {
    FilterProc* proc = AsProc(block);
    // A stream opened again without a close gives up what it held first.
    ReleaseStream(proc);
    std::memset(proc, 0, offsetof(FilterProc, routines));
    proc->cpu = ProbeCpu();
    proc->fileType = fileType;
    proc->save.nextPropertyId = 500;
    proc->save.decoderIndex = -1;
    proc->currentDecoder = -1;
    proc->hFile = static_cast<ByteReader*>(handle);
    HostIO* io = Io(proc);
    if (!io || !info) return ToInt(Status::kUnreadable);

    // Every bound the file's data set needs its size: an object that cannot
    // tell it has it measured by reads, and one that fails those too is
    // refused.
    const uint32_t failures = HostFailures(proc);
    if (!Ok(FindFileSize(proc, &proc->fileSize)) || HostSeek(proc, HOSTIO_SEEK_SET, 0) != 0)
        return ToInt(Status::kUnreadable);

    if (info->context) std::memcpy(proc->openContext, info->context, sizeof proc->openContext);
    if (info->flags & TJ_OPEN_XMP_TO_SERVICE)
        proc->xmpToService = 1;
    else if (info->flags & TJ_OPEN_XMP_AS_DATA)
        proc->xmpAsData = 1;
    proc->iccAsData = (info->flags & TJ_OPEN_ICC_AS_DATA) != 0;
    info->flags = 4;
    info->answer = 0x10100;
    proc->xmpProperties = GlobalOption(TJ_OPT_FULL_PROPERTIES) != 0;
    // Coefficients of a whole-image JPEG frame: 1 GiB unless the host says.
    const uint32_t coefficientKb = GlobalOption(TJ_OPT_MAX_JPEG_COEFFICIENT_KB);
    proc->maxCoefficientBytes = uint64_t{coefficientKb != 0 ? coefficientKb : 1u << 20} << 10;
    proc->smoothChroma =
        (GlobalOption(TJ_OPT_SMOOTH_CHROMA) | DocumentOption(proc, TJ_OPT_SMOOTH_CHROMA)) != 0;
    SetUpWorkLimits(proc);
    proc->imageFailed = false;
    proc->documentProperties = {};

    if (fileType == TJ_FILE_JFIF) {
        if (GlobalOption(TJ_OPT_REFUSE_JFIF) != 0) return ToInt(Status::kRefused);
        WriteName(info, "JPEG File Interchange Format");
        Status status = JfifOpen(proc);
        // Headers the host failed to deliver in part are no file's headers.
        if (Ok(status) && HostFailures(proc) != failures) {
            ReleaseJpegStream(proc);
            status = Status::kUnreadable;
        }
        if (Ok(status)) proc->state = StreamState::kOpened;
        return ToInt(status);
    }
    WriteName(info, "TIFF");
    if (!ReadHeader(proc)) return ToInt(Status::kUnreadable);
    if (!KnownOrder(proc->byteOrder)) {
        if (fileType != TJ_FILE_TIFF_AT_OFFSET) return ToInt(Status::kUnreadable);
        // The file carries its TIFF data at the offset held in byte 20.
        uint32_t base = 0, got = 0;
        if (HostSeek(proc, HOSTIO_SEEK_SET, 20) != 0 || !HostReadAll(proc, &base, 4, &got) ||
            got != 4)
            return ToInt(Status::kUnreadable);
        proc->baseOffset = base;
        if (!ReadHeader(proc) || !KnownOrder(proc->byteOrder)) return ToInt(Status::kUnreadable);
    }
    if (HostFailures(proc) != failures) return ToInt(Status::kUnreadable);
    proc->loadedDirOffset = 0;
    proc->save.linesDone = 0;
    proc->save.sectionDirOffset = proc->firstDirOffset;
    proc->save.nextDirOffset = 0;
    proc->state = StreamState::kOpened;
    return 0;
}

extern "C" int16_t VwStreamClose(VwHandle, void* block) {
    ReleaseStream(AsProc(block));
    return 0;
}
