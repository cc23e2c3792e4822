// JPEG input: the decoder's own read area over the host's file object, with
// an EOI inserted at the end of the data, the marker search and the walk
// over marker segments.
#include <cstring>

#include "base/byte_reader.h"
#include "jpeg/decoder.h"
#include "jpeg/markers.h"

namespace tj {

uint8_t RefillJpegInput(FilterProc* proc, JpegDecoder* d) {
    uint8_t* area = proc->jpegInputBuffer + kJpegPushBack;
    d->readPtr = area;
    // The read area is filled from the input's own position (the file
    // object is sought there unless it says it is there), as far as the data
    // go, however the host splits its reads. A host that fails the seek or
    // a read ends the input as the end of the data would, and the decoder
    // notes it: such an end is no end of the file's data.
    HostIO* io = Io(proc);
    uint32_t at = 0, got = 0;
    const bool there = io != nullptr && HostTell(io, &at) == 0 && at == d->nextReadAt;
    if ((!there && HostSeek(proc, HOSTIO_SEEK_SET, d->nextReadAt) != 0) ||
        !HostReadAll(proc, area, kJpegReadArea, &got)) {
        d->failed = true;
        got = 0;
    }
    d->bufferFilePos = d->nextReadAt;
    d->nextReadAt += got;
    d->bufferFill = static_cast<int16_t>(got);
    d->bufferLeft = static_cast<int16_t>(got);
    if (got == 0) {
        // The data has ended: every reader meets an end-of-image marker.
        d->inputEnded = true;
        area[0] = marker::kPrefix;
        area[1] = marker::kEoi;
        d->bufferLeft = 2;
    }
    --d->bufferLeft;
    return *d->readPtr++;
}

uint16_t ReadWord(FilterProc* proc, JpegDecoder* d) {
    const uint16_t high = NextJpegByte(proc, d);
    return static_cast<uint16_t>(high << 8 | NextJpegByte(proc, d));
}

uint8_t NextMarker(FilterProc* proc, JpegDecoder* d) {
    for (;;) {
        uint8_t b = NextJpegByte(proc, d);
        while (b != marker::kPrefix) b = NextJpegByte(proc, d);
        do b = NextJpegByte(proc, d);
        while (b == marker::kPrefix);
        if (b != 0) return b;
    }
}

namespace {

// After `marker`, which is not the restart due: codes below the frame
// markers are passed over; a restart one or two ahead (the one due was lost)
// or a marker other than a restart is left to be read again, so the
// interval due decodes empty; a restart one or two behind is passed over;
// any other restart is taken for the one due. False when a marker was left.
bool ResyncToRestart(FilterProc* proc, JpegDecoder* d, uint8_t marker) {
    const int n = d->nextRestartNumber;
    for (;;) {
        if (marker < marker::kSofFirst) {
            marker = NextMarker(proc, d);
            continue;
        }
        if (!marker::IsRestart(marker)) {
            PushBackMarker(d, marker);
            return false;
        }
        const int k = marker - marker::kRst0;
        if (k == ((n + 1) & 7) || k == ((n + 2) & 7)) {
            PushBackMarker(d, marker);
            return false;
        }
        if (k == ((n - 1) & 7) || k == ((n - 2) & 7)) {
            marker = NextMarker(proc, d);
            continue;
        }
        return true; // taken as the expected restart
    }
}

} // namespace

bool ReadRestartMarker(FilterProc* proc, JpegDecoder* d) {
    const uint8_t marker = NextMarker(proc, d);
    const bool read =
        marker == marker::kRst0 + d->nextRestartNumber || ResyncToRestart(proc, d, marker);
    d->restartsToGo = d->restartInterval;
    d->nextRestartNumber = static_cast<uint16_t>((d->nextRestartNumber + 1) & 7);
    return read;
}

void SkipBytes(FilterProc* proc, JpegDecoder* d, int32_t count) {
    while (count > 0) {
        // Whole runs of the read area at once; a refill takes one byte itself.
        if (d->bufferLeft > 0) {
            const int32_t n = count < d->bufferLeft ? count : d->bufferLeft;
            d->bufferLeft = static_cast<int16_t>(d->bufferLeft - n);
            d->readPtr += n;
            count -= n;
        } else {
            NextJpegByte(proc, d);
            --count;
        }
    }
}

void SkipSegment(FilterProc* proc, JpegDecoder* d) {
    SkipBytes(proc, d, static_cast<int32_t>(ReadWord(proc, d)) - 2);
}

int32_t ReadMarkers(FilterProc* proc, JpegDecoder* d) {
    for (;;) {
        const uint8_t code = NextMarker(proc, d);
        Status status = Status::kOk;
        // Restarts outside a scan and TEM have no segment; frames, SOI, EOI
        // and SOS go to the caller.
        if (code == marker::kTem || marker::IsRestart(code)) continue;
        if (marker::IsFrame(code) || code == marker::kSoi || code == marker::kEoi ||
            code == marker::kSos)
            return code;
        switch (code) {
        case marker::kDht: status = ReadHuffmanSegment(proc, d); break;
        case marker::kDac: status = ReadConditioningSegment(proc, d); break;
        case marker::kDqt: status = ReadQuantSegment(proc, d); break;
        case marker::kDri: status = ReadRestartSegment(proc, d); break;
        case marker::kApp0: status = ReadJfifSegment(proc, d); break;
        case marker::kApp1: status = ReadApp1Segment(proc, d); break;
        case marker::kApp2: status = ReadApp2Segment(proc, d); break;
        case marker::kApp14: status = ReadAdobeSegment(proc, d); break;
        case marker::kCom: status = ReadCommentSegment(proc, d); break;
        default: SkipSegment(proc, d); break;
        }
        // A segment the host failed to deliver whole was read in part from
        // the end-of-image marker put in its place.
        if (d->failed) status = Status::kUnreadable;
        if (!Ok(status)) {
            // Statuses go back as negative numbers, apart from markers.
            const int16_t number = ToInt(status);
            return number > 0 ? -number : number;
        }
    }
}

bool SeekJpegInput(FilterProc* proc, JpegDecoder* d, uint32_t offset) {
    const uint64_t at = static_cast<uint64_t>(offset) + proc->baseOffset;
    if (at > 0xFFFFFFFFu) return false;
    EmptyJpegInput(proc, d, static_cast<uint32_t>(at));
    return true;
}

bool FindWrappedJpeg(FilterProc* proc, JpegDecoder* d) {
    char type[8];
    uint32_t got = 0;
    if (HostSeek(proc, HOSTIO_SEEK_SET, 65) != 0 || !HostReadAll(proc, type, 8, &got) || got != 8 ||
        std::memcmp(type, "JPEG8BIM", 8) != 0)
        return false;
    EmptyJpegInput(proc, d, 128);
    if (NextJpegByte(proc, d) != marker::kPrefix) return false;
    GiveBackByte(d);
    return true;
}

} // namespace tj
