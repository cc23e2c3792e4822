// What the read loop pulls lines from. Strips, tiles and separate planes,
// JPEG rows and JPEG tiles are each a line source; the loop (api/read.cpp)
// hands every line over, notifies the host, ends the image and counts the
// damage the same way for all of them.
#pragma once

#include <concepts>
#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

// One line as the read path delivers it: bytes of colour, and whether an
// alpha line goes with it. The section start announces it; every delivery is
// checked against it.
struct LineShape {
    uint64_t bytes;
    bool alpha;
};

// A line a source made ready; the memory is the source's until its next call.
struct SourceLine {
    const uint8_t* colour;
    const uint8_t* alpha; // null when no alpha line goes with it
    uint32_t alphaKind;
    uint32_t bytes;
};

enum class LineStep : uint8_t {
    kLine,        // the next line is ready
    kDamagedLine, // the next line is ready, zeros where its data were missing
    kImageCut,    // the data ended before the image's last line: the image ends as damaged
    kFailed,      // the read fails with the status given
};

// A line source: the read loop calls
//   Start(failure)       once per read call, before any line: kLine to go on,
//                        kFailed (with `failure`) when the source cannot read;
//   Lines()              the lines of the whole image;
//   Next(line, failure)  makes line save.linesDone of the image ready in
//                        `line`; on kFailed, `failure` says why;
//   Pause()              the read stops after a line, the image unfinished;
//   Finish()             the image is over (its last line went out, or its
//                        data ended);
//   ReadStatus(status)   the status a read call ends with, given the one the
//                        loop would return.
// A source lives for one read call; what must outlast it is in the instance
// block.
template <class S>
concept LineSource = requires(S s, const S cs, SourceLine* line, Status* failure, Status status) {
    { s.Start(failure) } -> std::same_as<LineStep>;
    { cs.Lines() } -> std::same_as<uint32_t>;
    { s.Next(line, failure) } -> std::same_as<LineStep>;
    s.Pause();
    s.Finish();
    { cs.ReadStatus(status) } -> std::same_as<Status>;
};

} // namespace tj
