// What the fuzz targets share: the linked module, a check of every delivered
// line, and a driver of sections and reads that breaks, saves and restores.
// A fault of the module's own ends the run with a trap, so that libFuzzer
// keeps the input.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/filter_proc.h"
#include "host.h"

namespace tjfuzz {

inline const tjhost::ModuleApi& Api() {
    static const tjhost::ModuleApi api = tjhost::ApiFromGetRtns(&VwGetRtns);
    return api;
}

// Work limits well below the module's defaults, so that one input costs
// a millisecond or so, and the limits themselves are met often: images of at
// most a megapixel, documents that deliver at most 16 bytes of lines per byte
// of the input plus 1 MiB, JPEG frames of at most 20 scans that visit at most
// 4 blocks per byte (many-scan frames took most of the time otherwise).
inline void BoundWork() {
    static const bool set = [] {
        tjhost::SetGlobalOption(TJ_OPT_MAX_IMAGE_PIXELS, 1u << 20);
        tjhost::SetGlobalOption(TJ_OPT_MAX_DELIVERY_RATIO, 16);
        tjhost::SetGlobalOption(TJ_OPT_MIN_DELIVERY_KB, 1024);
        tjhost::SetGlobalOption(TJ_OPT_MAX_JPEG_SCANS, 20);
        tjhost::SetGlobalOption(TJ_OPT_MAX_JPEG_SCAN_RATIO, 4);
        return true;
    }();
    (void)set;
}

// Stops the run when `fault` holds: the module broke one of its promises.
inline void Require(bool ok) {
    if (!ok) __builtin_trap();
}

inline const tj::FilterProc* Proc(const tjhost::Stream& stream) {
    return static_cast<const tj::FilterProc*>(stream.proc());
}

// The bytes a little-endian field of `n` bytes at `data` holds.
inline uint32_t Field(const uint8_t* data, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | data[i];
    return v;
}

// Checks every line the stream delivers: the module's row holds as many bytes
// as the image announced (each one is read, so that a shorter row is caught
// as a read past its buffer), an alpha line comes exactly when the image
// announced one, and the recorder's image agrees with the module's own
// announcement. `trusted` false stops the last check (a restore of a block
// the harness changed may name another image than the one saved with it):
// then the module's announcement alone says how long a line is.
class LineCheck {
public:
    LineCheck(tjhost::Recorder& recorder, const tjhost::Stream& stream)
        : recorder_(recorder), stream_(stream) {
        recorder.OnLine([this](const tjhost::LineView& line) { Check(line); });
    }
    void Trust(bool trusted) { trusted_ = trusted; }
    uint64_t lines() const { return lines_; }

private:
    void Check(const tjhost::LineView& line) {
        ++lines_;
        const tj::FilterProc* proc = Proc(stream_);
        const uint32_t announced = proc->lineBytes;
        const bool sameImage = line.colourBytes == announced;
        if (trusted_) {
            Require(sameImage);
            Require((line.alpha != nullptr) == (proc->lineHasAlpha != 0));
        }
        Require(line.colour != nullptr || announced == 0);
        uint8_t s = 0;
        for (uint32_t i = 0; line.colour != nullptr && i < announced; ++i)
            s = static_cast<uint8_t>(s + line.colour[i]);
        // The alpha line is `width` bytes of the recorder's image; read when
        // that image is the module's.
        for (uint32_t i = 0; sameImage && line.alpha != nullptr && i < line.alphaBytes; ++i)
            s = static_cast<uint8_t>(s + line.alpha[i]);
        sum_ = static_cast<uint8_t>(sum_ + s);
    }

    tjhost::Recorder& recorder_;
    const tjhost::Stream& stream_;
    bool trusted_ = true;
    uint64_t lines_ = 0;
    volatile uint8_t sum_ = 0;
};

// After the run: no line was refused for differing from its announcement.
inline void RequireNoMismatch(const tjhost::Stream& stream) {
    Require(Proc(stream)->lineMismatches == 0);
}

// Reads the current section until it ends, the module aborts or `reads`
// reads were made. True when the section ended with another one to follow.
inline bool ReadSection(tjhost::Stream& stream, tjhost::Recorder& recorder, int reads) {
    for (int read = 0; read < reads && recorder.lastEndCode == 0 && recorder.aborts.empty();
         ++read) {
        const uint64_t before = recorder.lineCount;
        stream.Read();
        if (recorder.lineCount == before && recorder.lastEndCode == 0) break;
    }
    return recorder.aborts.empty() && recorder.lastEndCode == SO_BOUNDARY_NEXT_SECTION;
}

// A restore the module refused leaves nothing behind: a read then delivers
// nothing, and a section start goes on from the stream's own position.
// Called right after the refused seek; the section start is left to the
// caller's loop.
inline void AfterRefusedRestore(tjhost::Stream& stream, tjhost::Recorder& recorder) {
    const uint64_t before = recorder.lineCount;
    recorder.aborts.clear();
    recorder.lastEndCode = 0;
    stream.Read();
    Require(recorder.lineCount == before);
    recorder.aborts.clear();
    recorder.lastEndCode = 0;
}

} // namespace tjfuzz
