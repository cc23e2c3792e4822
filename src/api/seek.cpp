// Seek: bring the stream into line with a restored save block. A block comes
// from the host and is checked field by field before anything uses it; a
// refused block is dropped again, and the stream keeps its own position.
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "api/stream.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "tiff/compression.h"

using namespace tj;

namespace {

// Most lines an iMCU row holds: 8 times the largest vertical sampling factor, 4.
constexpr int16_t kMostLinesPerImcuRow = 32;

// The state a restored position stands for, once its image is loaded.
StreamState RestoredState(const FilterProc* proc) {
    if (proc->save.endCode == SO_BOUNDARY_NEXT_SECTION) return StreamState::kImageEnded;
    if (proc->save.endCode == SO_BOUNDARY_END) return StreamState::kDocumentEnded;
    return proc->save.linesDone == 0 ? StreamState::kImageReady : StreamState::kReading;
}

// Checks of the fields that need no image: values the stream never writes,
// and facts of the file (found at open) that a position cannot change.
bool FieldsFit(const FilterProc* proc) {
    const SaveBlock& s = proc->save;
    const SaveBlock& own = proc->keptSave;
    if (s.endCode != 0 && s.endCode != SO_BOUNDARY_NEXT_SECTION && s.endCode != SO_BOUNDARY_END)
        return false;
    // entropyFlags: bit 0, or 2 alone for a JPEG whole-image position;
    // contextSet: 1 for a JPEG position of smooth chroma, checked by its decoder.
    if (s.jpegDamaged > 1 || s.stripDamaged > 1 || s.optionsRead > 1 || s.contextSet > 1 ||
        s.entropyFlags > 2)
        return false;
    if (s.damagedLines > s.linesDone) return false;
    // A JPEG page not loaded may name a decoder this stream never made (the
    // block of a stream that read the page before): FollowBlock sees to it.
    if (s.decoderIndex < -1) return false;
    if (s.outputLinesSent < 0 || s.outputLinesReady < s.outputLinesSent ||
        s.outputLinesReady > kMostLinesPerImcuRow)
        return false;
    if (s.exifByteOrder != own.exifByteOrder || s.exifMagic != own.exifMagic ||
        s.exifDirOffset != own.exifDirOffset || s.exifBase != own.exifBase)
        return false;
    // A JFIF file is one image: its directory fields never change.
    if (proc->fileType == TJ_FILE_JFIF &&
        (s.sectionDirOffset != own.sectionDirOffset || s.nextDirOffset != own.nextDirOffset))
        return false;
    return true;
}

// The block names no decoder, or one of this stream's.
bool DecoderIndexFits(const FilterProc* proc) {
    const int32_t index = proc->save.decoderIndex;
    return index < 0 || static_cast<uint32_t>(index) < proc->decoderCount;
}

// The decoder of a JPEG page whose directory the block just had read: the
// block's own when this stream made it for such a page, else the one the
// page's section start makes, as for a stream that was only opened before
// the host gave the block back.
Status PrepareJpegBlockDecoder(FilterProc* proc, bool failed) {
    const int32_t index = proc->save.decoderIndex;
    // After a failure the page's decoder is made again: what failed (its
    // set-up, its tables, its input) is not taken over.
    const bool own = !failed && index >= 0 && static_cast<uint32_t>(index) < proc->decoderCount &&
                     proc->decoders[index]->kind == JpegKindOfPage(proc->directory) &&
                     proc->decoders[index]->begun;
    if (!own) {
        const SaveBlock saved = proc->save;
        if (const Status status = PrepareJpegSection(proc); !Ok(status)) return status;
        // The section start clears the lines made ready; the block's own come back.
        proc->save = saved;
        proc->save.decoderIndex = proc->currentDecoder;
    }
    return SetUpAlpha(proc) ? Status::kOk : Status::kNoMemory;
}

// The decoder put where the block says, and the block's lines within the
// lines that decoder's image delivers.
Status FollowJpegBlock(FilterProc* proc) {
    if (const Status status = RestoreJpegPosition(proc); !Ok(status)) return status;
    return proc->save.linesDone > JpegImageLines(proc) ? Status::kUnreadable : Status::kOk;
}

// Loads the image of the restored position and puts its decoder where the
// block says: 0, or the status that refuses the block. The host's abort is
// left to the caller.
Status FollowBlock(FilterProc* proc) {
    if (!FieldsFit(proc)) return Status::kUnreadable;
    if (proc->fileType == TJ_FILE_JFIF) {
        proc->loadedDirOffset = proc->save.sectionDirOffset;
        return FollowJpegBlock(proc);
    }
    // A position after an image's end needs no image: the next section
    // start reads the directory it names.
    if (proc->save.endCode != 0) return Status::kOk;
    // The next offset is the loaded directory's, never the block's: reading
    // the directory sets it from the file. After a failure the image is
    // loaded again, so that nothing that failed (a host stream, a buffer, a
    // decoder) is kept.
    const bool failed = proc->state == StreamState::kFailed;
    if (ImageLoaded(proc) && !failed) {
        proc->save.nextDirOffset = proc->loadedNextDirOffset;
    } else {
        if (!Ok(ReadSectionDirectory(proc))) return Status::kUnreadable;
        if (!IsJpeg(proc->directory.shortValue(kCompression))) {
            if (const Status prepared = PrepareStripImage(proc); !Ok(prepared)) return prepared;
        } else if (const Status prepared = PrepareJpegBlockDecoder(proc, failed); !Ok(prepared)) {
            return prepared;
        }
        MarkImageLoaded(proc);
    }
    if (IsJpeg(proc->directory.shortValue(kCompression))) return FollowJpegBlock(proc);
    // Only a JPEG position decodes a row again for its context.
    if (!DecoderIndexFits(proc) || proc->save.contextSet != 0) return Status::kUnreadable;
    return proc->save.linesDone > proc->directory.value(kImageLength) ? Status::kUnreadable
                                                                      : Status::kOk;
}

} // namespace

Status tj::AdoptRestoredBlock(FilterProc* proc) {
    proc->restorePending = 0;
    // A position given back replaces the passing over of a failed image.
    proc->imageFailed = false;
    Status status = Status::kOutOfOrder;
    const uint32_t failures = HostFailures(proc);
    if (proc->state != StreamState::kIdle) status = FollowBlock(proc);
    // A position followed through reads the host failed is not reached.
    if (Ok(status) && HostFailures(proc) != failures) status = Status::kUnreadable;
    ImageInfo info{};
    // The restored image's line is the one it was announced with.
    if (Ok(status) && proc->save.endCode == 0 && !DescribeLoadedImage(proc, &info))
        status = Status::kUnreadable;
    if (Ok(status)) {
        proc->state = RestoredState(proc);
        return Status::kOk;
    }
    // The stream goes back to its own position. A TIFF image the block
    // loaded is given up (a section start reads its directory again); a JFIF
    // decoder the block moved is put back where the stream had it.
    proc->save = proc->keptSave;
    if (status == Status::kOutOfOrder) return status;
    if (proc->fileType == TJ_FILE_JFIF) {
        if (Ok(RestoreJpegPosition(proc))) DescribeLoadedImage(proc, &info);
        return FailStream(proc, AbortCode::kUnreadable, status, false);
    }
    return FailStream(proc, StripAbortCode(status), status, true);
}

extern "C" int16_t VwStreamSeek(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    // A seek without a block given keeps the stream's own position, as if
    // the host had given it back.
    if (!proc->restorePending) {
        proc->keptSave = proc->save;
        proc->restorePending = 1;
    }
    return ToInt(AdoptRestoredBlock(proc));
}
