// Seek: bring the stream into line with a restored save block.
#include "filter/output.h"
#include "filter/stream.h"
#include "jpeg/jpeg.h"

using namespace tj;

extern "C" int16_t VwStreamSeek(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    if (proc->fileType == TJ_FILE_JFIF) {
        proc->loadedDirOffset = proc->save.sectionDirOffset;
        return RestoreJpegPosition(proc);
    }
    ImageDirectory& d = proc->directory;
    if (proc->loadedDirOffset != proc->save.sectionDirOffset) {
        if (LoadSectionDirectory(proc) != 0) {
            so::AbortWithError(proc, SO_ERR_UNREADABLE);
            return SO_ERR_UNREADABLE;
        }
        const uint16_t compression = d.shortValue(kCompression);
        if (compression != 6 && compression != 7 && AllocateDirectoryBuffers(proc, &d) != 0) {
            so::AbortWithError(proc, SO_ERR_UNREADABLE);
            return SO_ERR_UNREADABLE;
        }
        // The alpha split is part of the image's format, as its section start set it up.
        if (!SetUpAlpha(proc)) {
            so::AbortWithError(proc, SO_ERR_NO_MEMORY);
            return SO_ERR_NO_MEMORY;
        }
    }
    const uint16_t compression = d.shortValue(kCompression);
    if (compression == 6 || compression == 7) return RestoreJpegPosition(proc);
    return 0;
}
