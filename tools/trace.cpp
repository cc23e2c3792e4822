// tiffjfif trace: the module's output-routine calls for one input, one a line.
#include <cstdio>
#include <string>

#include "cli.h"

namespace tjtool {

// Runs the whole document into a recorder first and prints afterwards, so the listing appears only
// once the run has ended. Returns 0 only if the input opened, was read and did not abort.
int Trace(const Options& o, const std::string& input) {
    Input in(o, input);
    if (!in.ok()) return 1;
    const uint16_t type = in.type();
    tjhost::Recorder recorder;
    recorder.QuietLines(!o.lines);
    tjhost::RunOptions run;
    run.fileType = type;
    run.options = &in.doc();
    run.openFlags = o.openFlags;
    const tjhost::RunResult r = tjhost::RunDocument(in.api(), in.io(), recorder, run);
    in.Close();
    uint64_t quietBoundaries = 0;
    for (const std::string& line : recorder.trace()) {
        // Without --lines, the per-line boundary calls are counted, not listed.
        unsigned long long lines = 0;
        if (!o.lines && (line == "NotifyBoundary 8 -> 0" ||
                         std::sscanf(line.c_str(), "NotifyBoundary 8 -> 0 x%llu", &lines) == 1)) {
            // A line without a count leaves `lines` at 0 and stands for one call; one ending in
            // "x12" adds 12.
            quietBoundaries += lines != 0 ? lines : 1;
            continue;
        }
        // The count is printed before the next other call, which keeps it in its place in the
        // sequence.
        if (quietBoundaries != 0) {
            std::printf("(%llu lines)\n", static_cast<unsigned long long>(quietBoundaries));
            quietBoundaries = 0;
        }
        std::printf("%s\n", line.c_str());
    }
    // A run of boundaries at the very end has no later call to print it.
    if (quietBoundaries != 0)
        std::printf("(%llu lines)\n", static_cast<unsigned long long>(quietBoundaries));
    std::printf("open status %d, %u sections, %llu lines\n", int(r.openStatus), r.sections,
                static_cast<unsigned long long>(recorder.lineCount));
    if (SayWhyNotRead(in, input, r)) return 1;
    if (r.aborted) {
        SayAbort(in, input, r);
        return 1;
    }
    return 0;
}

} // namespace tjtool
