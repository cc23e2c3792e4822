// Options, the directory chain guard and directory loading.
#include "api/stream.h"

#include <cstdlib>
#include <cstring>

#include "api/work_limits.h"
#include "base/output.h"
#include "jpeg/jpeg.h"
#include "strips/decode_setup.h"
#include "tiff/directory.h"

namespace tj {

uint32_t GlobalOption(uint32_t id) {
    uint32_t value[4] = {0, 0, 0, 0};
    uint32_t size = sizeof value;
    if (UTGetGlobalOption(id, value, &size) != 0) return 0;
    return value[0];
}

uint32_t DocumentOption(FilterProc* proc, uint32_t id) {
    void* handle = reinterpret_cast<void*>(proc->openContext[3]);
    if (!handle) return 0;
    uint32_t value[4] = {0, 0, 0, 0};
    uint32_t size = sizeof value;
    if (UTGetOption(handle, id, value, &size) != 0) return 0;
    return value[0];
}

namespace {

// The chain is an open-addressing table of (offset + 1, position in chain).
constexpr uint32_t kMaxChain = 1u << 20; // directories followed in one stream

uint32_t* Find(uint32_t* table, uint32_t capacity, uint32_t offset) {
    uint32_t h = (offset * 2654435761u) & (capacity - 1);
    for (;;) {
        uint32_t* slot = table + 2 * h;
        if (slot[0] == 0 || slot[0] == offset + 1) return slot;
        h = (h + 1) & (capacity - 1);
    }
}

bool Grow(FilterProc* proc) {
    const uint32_t capacity = proc->dirChainCapacity ? proc->dirChainCapacity * 2 : 64;
    auto* table = static_cast<uint32_t*>(std::calloc(capacity, 8));
    if (!table) return false;
    for (uint32_t i = 0; i < proc->dirChainCapacity; ++i) {
        const uint32_t* old = proc->dirChain + 2 * i;
        if (old[0] != 0) {
            uint32_t* slot = Find(table, capacity, old[0] - 1);
            slot[0] = old[0];
            slot[1] = old[1];
        }
    }
    std::free(proc->dirChain);
    proc->dirChain = table;
    proc->dirChainCapacity = capacity;
    return true;
}

} // namespace

bool GuardDirectoryChain(FilterProc* proc, uint32_t offset) {
    if (offset == 0xFFFFFFFFu) return true; // cannot be stored as offset + 1
    if (2 * (proc->dirChainCount + 1) > proc->dirChainCapacity && !Grow(proc)) {
        proc->save.nextDirOffset = 0;
        return false;
    }
    uint32_t* self = Find(proc->dirChain, proc->dirChainCapacity, offset);
    if (self[0] == 0) {
        if (proc->dirChainCount >= kMaxChain) {
            proc->save.nextDirOffset = 0;
            return true;
        }
        self[0] = offset + 1;
        self[1] = proc->dirChainCount++;
    }
    const uint32_t position = self[1];
    const uint32_t next = proc->save.nextDirOffset;
    if (next == 0 || next == 0xFFFFFFFFu) return true;
    const uint32_t* seen = Find(proc->dirChain, proc->dirChainCapacity, next);
    if (seen[0] != 0 && seen[1] <= position) proc->save.nextDirOffset = 0;
    return true;
}

void ReleaseImage(FilterProc* proc) {
    ReleaseDirectory(&proc->directory);
    ReleaseImageDecode(&proc->decode);
    proc->loadedDirOffset = 0;
}

Status ReadSectionDirectory(FilterProc* proc) {
    ReleaseImage(proc);
    const uint32_t offset = proc->save.sectionDirOffset;
    const Status status = ReadDirectory(proc, offset, proc->byteOrder, 42, &proc->directory);
    // A chain that cannot be remembered cannot be followed: the document
    // would end early without a word.
    if (!GuardDirectoryChain(proc, offset) && Ok(status)) return Status::kNoTagMemory;
    return status;
}

Status PrepareStripImage(FilterProc* proc) {
    if (!Ok(AllocateDirectoryBuffers(proc, &proc->directory, &proc->decode)))
        return Status::kUnreadable;
    if (!SetUpAlpha(proc)) return Status::kNoMemory;
    return Status::kOk;
}

AbortCode AbortCodeFor(Status status) {
    switch (status) {
    case Status::kBadPhotometric: return AbortCode::kPhotometric;
    case Status::kBadTileLayout: return AbortCode::kTileLayout;
    case Status::kNoTagMemory:
    case Status::kNoMemory: return AbortCode::kNoMemory;
    default: return AbortCode::kUnreadable;
    }
}

bool PassesOver(Status status) {
    return status != Status::kHostFailed && status != Status::kNoTagMemory &&
           status != Status::kNoMemory;
}

void MarkImageLoaded(FilterProc* proc) {
    // Offset 0 holds the header, never a directory, so it stands for none.
    proc->loadedDirOffset = proc->save.sectionDirOffset;
    proc->loadedNextDirOffset = proc->save.nextDirOffset;
}

bool ImageLoaded(const FilterProc* proc) {
    return proc->loadedDirOffset != 0 && proc->loadedDirOffset == proc->save.sectionDirOffset;
}

Status FailStream(FilterProc* proc, AbortCode code, Status status, bool release) {
    // The state is settled before the host hears of the failure: its abort
    // routine need not return.
    proc->state = StreamState::kFailed;
    if (release) ReleaseImage(proc);
    so::AbortWithError(proc, code);
    return status;
}

Status FailImage(FilterProc* proc, AbortCode code, Status status, bool release) {
    proc->imageFailed = true;
    return FailStream(proc, code, status, release);
}

bool PassFailedImage(FilterProc* proc) {
    proc->imageFailed = false;
    // The next offset is the failed directory's (its section start read it,
    // and a restore takes the loaded directory's).
    if (proc->fileType != TJ_FILE_JFIF && proc->save.nextDirOffset != 0) {
        proc->save.sectionDirOffset = proc->save.nextDirOffset;
        return true;
    }
    proc->save.endCode = SO_BOUNDARY_END;
    proc->state = StreamState::kDocumentEnded;
    so::NotifyBoundary(proc, SO_BOUNDARY_END);
    return false;
}

bool so::LineMismatch(FilterProc* proc) {
    // Every image's line is checked against its decoder before the image is
    // announced, so a line that differs here is the module's own fault; it is
    // counted (tests and the fuzz target look) and refused.
    ++proc->lineMismatches;
    return false;
}

void EndImage(FilterProc* proc) {
    if (proc->save.nextDirOffset != 0) {
        proc->save.sectionDirOffset = proc->save.nextDirOffset;
        proc->save.endCode = SO_BOUNDARY_NEXT_SECTION;
        proc->state = StreamState::kImageEnded;
        so::NotifyBoundary(proc, SO_BOUNDARY_NEXT_SECTION);
    } else {
        proc->save.endCode = SO_BOUNDARY_END;
        proc->state = StreamState::kDocumentEnded;
        so::NotifyBoundary(proc, SO_BOUNDARY_END);
    }
}

void ReleaseStream(FilterProc* proc) {
    ReleaseImage(proc);
    ReleaseJpegStream(proc);
    std::free(proc->alphaBuffer);
    proc->alphaBuffer = nullptr;
    proc->alphaCapacity = 0;
    std::free(proc->dirChain);
    proc->dirChain = nullptr;
    proc->dirChainCount = proc->dirChainCapacity = 0;
    ReleaseDeliveryRecord(proc);
    proc->lineBytes = proc->lineHasAlpha = 0;
    proc->restorePending = 0;
    proc->state = StreamState::kIdle;
}

} // namespace tj
