// Seek: bring the stream into line with a restored save block.
#include "filter/output.h"
#include "filter/stream.h"
#include "jpeg/jpeg.h"

using namespace tj;

namespace {

// The state a restored position stands for, once its image is loaded.
StreamState RestoredState(const FilterProc* proc) {
    if (proc->save.endCode == SO_BOUNDARY_NEXT_SECTION) return StreamState::kImageEnded;
    if (proc->save.endCode == SO_BOUNDARY_END) return StreamState::kDocumentEnded;
    return proc->save.linesDone == 0 ? StreamState::kImageReady : StreamState::kReading;
}

} // namespace

extern "C" int16_t VwStreamSeek(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    if (proc->state == StreamState::kIdle) return TJ_STATUS_OUT_OF_ORDER;
    if (proc->fileType == TJ_FILE_JFIF) {
        proc->loadedDirOffset = proc->save.sectionDirOffset;
        const int16_t status = RestoreJpegPosition(proc);
        if (status != 0) return FailStream(proc, SO_ERR_UNREADABLE, status, false);
        proc->state = RestoredState(proc);
        return 0;
    }
    // A position after an image's end needs no image: the next section
    // start reads the directory it names.
    if (proc->save.endCode != 0) {
        proc->state = RestoredState(proc);
        return 0;
    }
    if (!ImageLoaded(proc)) {
        if (ReadSectionDirectory(proc) != 0)
            return FailStream(proc, SO_ERR_UNREADABLE, SO_ERR_UNREADABLE, true);
        if (!IsJpeg(proc->directory.shortValue(kCompression))) {
            if (const int32_t code = PrepareStripImage(proc); code != 0)
                return FailStream(proc, code, static_cast<int16_t>(code), true);
        } else if (!SetUpAlpha(proc)) {
            return FailStream(proc, SO_ERR_NO_MEMORY, SO_ERR_NO_MEMORY, true);
        }
        MarkImageLoaded(proc);
    }
    if (IsJpeg(proc->directory.shortValue(kCompression))) {
        const int16_t status = RestoreJpegPosition(proc);
        if (status != 0) return FailStream(proc, SO_ERR_UNREADABLE, status, false);
    }
    proc->state = RestoredState(proc);
    return 0;
}
