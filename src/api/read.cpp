// VwStreamRead: the one line loop. Whatever the image's data (strips, tiles,
// planes, JPEG rows, JPEG tiles), its lines come from a line source; the
// loop hands each over, notifies the host after it, and ends the image.
#include "api/stream.h"
#include "api/work_limits.h"
#include "base/byte_reader.h"
#include "base/output.h"
#include "jpeg/jpeg.h"
#include "strips/strip_lines.h"
#include "tiff/compression.h"

using namespace tj;

namespace {

template <LineSource Source>
Status DeliverLines(FilterProc* proc, Source& source) {
    SaveBlock& s = proc->save;
    Status failure = Status::kUnreadable;
    if (source.Start(&failure) == LineStep::kFailed)
        return FailImage(proc, AbortCode::kUnreadable, failure, false);
    const uint32_t total = source.Lines();
    if (s.linesDone >= total) { // a position restored at the image's end
        EndImage(proc);
        return Status::kOk;
    }
    proc->state = StreamState::kReading;
    bool damaged = false; // a line of this call held data the file does not have
    const uint32_t failures = HostFailures(proc);
    DeliveryMeter meter(proc, proc->loadedDirOffset);
    const uint64_t alphaBytes = proc->directory.value(kImageWidth);
    for (;;) {
        SourceLine line{};
        const LineStep step = source.Next(&line, &failure);
        // A line made from what the host failed to deliver is not the file's.
        if (HostFailures(proc) != failures)
            return FailImage(proc, AbortCode::kUnreadable, Status::kUnreadable, false);
        switch (step) {
        case LineStep::kLine: break;
        case LineStep::kDamagedLine: damaged = true; break;
        case LineStep::kImageCut:
            source.Finish();
            EndImage(proc);
            return Status::kDamaged;
        case LineStep::kFailed: return FailImage(proc, AbortCode::kUnreadable, failure, false);
        }
        // What the document may deliver in all bounds files whose strips or
        // pages decode the same data again and again.
        if (!meter.Admit(s.linesDone, line.bytes + (line.alpha ? alphaBytes : 0))) {
            const bool memory = meter.noMemory();
            return FailImage(proc, memory ? AbortCode::kNoMemory : AbortCode::kUnreadable,
                             memory ? Status::kNoMemory : Status::kOverDeliveryLimit, false);
        }
        const bool sent = line.alpha ? so::DeliverLineWithAlpha(proc, line.colour, line.alpha,
                                                                line.alphaKind, line.bytes)
                                     : so::DeliverLine(proc, line.colour, line.bytes);
        if (!sent) return FailImage(proc, AbortCode::kUnreadable, Status::kUnreadable, false);
        ++s.linesDone;
        const int16_t answer = so::NotifyBoundary(proc, SO_BOUNDARY_LINE);
        if (s.linesDone >= total) {
            source.Finish();
            EndImage(proc);
            // Damage met anywhere in the image is reported by the read that
            // ends it: damaged lines of earlier reads, JPEG lines decoded from
            // zeros where the data ran out (in this strip or an earlier one),
            // strips whose codes did not decode to their end, and strips whose
            // byte counts ran past the end of the file.
            const bool earlier = s.damagedLines != 0 || s.jpegDamaged || s.stripDamaged ||
                                 proc->decode.bytesPastFile;
            return source.ReadStatus(damaged || earlier ? Status::kDamaged : Status::kOk);
        }
        if (answer != 0) {
            source.Pause();
            return source.ReadStatus(damaged ? Status::kDamaged : Status::kOk);
        }
    }
}

Status ReadLines(FilterProc* proc) {
    // A block given back without a seek is checked before it is used.
    if (proc->restorePending) {
        if (const Status status = AdoptRestoredBlock(proc); !Ok(status)) return status;
    }
    if (proc->state == StreamState::kFailed) return Status::kUnreadable;
    if (proc->state != StreamState::kImageReady && proc->state != StreamState::kReading)
        return Status::kOutOfOrder;
    if (proc->noImageData || proc->passThrough) {
        EndImage(proc);
        return Status::kOk;
    }
    if (proc->fileType == TJ_FILE_JFIF || IsJpeg(proc->directory.shortValue(kCompression))) {
        if (JpegTiled(proc)) {
            JpegTileLines source(proc);
            return DeliverLines(proc, source);
        }
        JpegRowLines source(proc);
        return DeliverLines(proc, source);
    }
    StripLines source(proc);
    return DeliverLines(proc, source);
}

} // namespace

extern "C" int16_t VwStreamRead(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    return ToInt(ReadLines(proc));
}
