// Fuzz target: a whole document through the module, as file type 1501, 1504
// or 1535 (JPEG). The input's first byte chooses the property readers:
//   bit 0     the full property reader (global option 273250)
//   bit 1     embedded XMP described as data (open flag 0x80)
//   bit 2     embedded XMP parsed by the host's XMP service (open flag 0x100)
//   bit 3     the file object offers no memory view: strip bytes are read
//   bit 4     the host lends the memory of every line (exactly its length)
// and its second byte (the mode) breaks, a save/restore across pages and
// pass-through:
//   bits 0-3  lines per read before a break, less one
//   bit 4     pass-through (with bit 7: JPEG instead)
//   bit 5     save the position after the first read
//   bit 6     restore it once, from a later page when there is one (a
//             restore the module refuses is followed by a read, which must
//             deliver nothing, and a section start)
//   bit 7     clear: TIFF (1501); set: TIFF at the offset in byte 20 (1504),
//             or JPEG (1535) with bit 4
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

using tjfuzz::Api;

void RunOnce(const uint8_t* data, size_t size, uint16_t type, uint8_t mode, uint32_t openFlags,
             bool noView, bool lends) {
    tjhost::IoFaults faults;
    faults.noView = noView;
    HostIO* io = tjhost::OpenMemoryIO(std::vector<uint8_t>(data, data + size), faults);
    if (!io) return;
    // A fresh block of exactly the line's length each time, so that a write
    // past it is caught.
    std::unique_ptr<uint8_t[]> lent;
    if (lends)
        tjhost::SetLineLender(io, [&lent](uint32_t bytes) -> void* {
            lent = std::make_unique<uint8_t[]>(bytes ? bytes : 1);
            return lent.get();
        });
    {
        tjhost::Recorder recorder;
        recorder.QuietLines(true);
        recorder.BreakEvery((mode & 0x0F) + 1); // bounded lines per read
        tjhost::DocumentOptions options;
        if ((mode & 0x10) && type != TJ_FILE_JFIF) options.Set(TJ_OPT_PASS_THROUGH, 1);
        tjhost::Stream stream(Api(), io, recorder);
        // Every byte the image announced for a line is read, so that a line
        // shorter than its announcement is caught as a read past its buffer.
        tjfuzz::LineCheck check(recorder, stream);
        if (stream.Open(type, openFlags, &options) == 0) {
            tjhost::SavedPosition saved;
            int savedIn = -1; // the section of the saved position
            bool restored = false;
            for (int section = 0; section < 8; ++section) {
                recorder.lastEndCode = 0;
                stream.Section();
                if (!recorder.aborts.empty() || recorder.lastEndCode == SO_BOUNDARY_END) break;
                // Like a host with a memory budget: lines of more than 4 MB are not read.
                if (recorder.haveImage() &&
                    tjhost::Recorder::LineBytes(recorder.lastImage()) > (4u << 20))
                    break;
                for (int read = 0;
                     read < 64 && recorder.lastEndCode == 0 && recorder.aborts.empty(); ++read) {
                    stream.Read();
                    if (read == 0 && (mode & 0x20) && savedIn < 0) {
                        saved = stream.Save();
                        savedIn = section;
                    }
                }
                // Back to the saved position once, from a later page when there
                // is one: Restore gives the recorder the image of the saved
                // page, which may be narrower than the current one.
                const bool lastPage = recorder.lastEndCode != SO_BOUNDARY_NEXT_SECTION;
                if (savedIn >= 0 && !restored && (mode & 0x40) && (section > savedIn || lastPage)) {
                    restored = true;
                    if (stream.Restore(saved) != 0) {
                        tjfuzz::AfterRefusedRestore(stream, recorder);
                        continue; // a section start goes on from the stream's own position
                    }
                    stream.Read();
                }
                if (!recorder.aborts.empty() || recorder.lastEndCode != SO_BOUNDARY_NEXT_SECTION)
                    break;
            }
        }
        // The module refuses a line that differs from its image's announcement;
        // any such line is a fault of the module's own.
        tjfuzz::RequireNoMismatch(stream);
    }
    tjhost::CloseIO(io);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tjfuzz::BoundWork();
    if (size < 2) return 0;
    const uint8_t properties = data[0];
    const uint8_t mode = data[1];
    if (properties & 1)
        tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    else
        tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    const uint32_t openFlags =
        ((properties & 2) ? TJ_OPEN_FLAG_80 : 0) | ((properties & 4) ? TJ_OPEN_FLAG_100 : 0);
    const uint16_t type = (mode & 0x80) == 0   ? TJ_FILE_TIFF
                          : (mode & 0x10) == 0 ? TJ_FILE_TIFF_AT_OFFSET
                                               : TJ_FILE_JFIF;
    RunOnce(data + 2, size - 2, type, mode, openFlags, (properties & 8) != 0,
            (properties & 16) != 0);
    return 0;
}
