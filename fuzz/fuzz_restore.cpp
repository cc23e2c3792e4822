// Fuzz target: restores of save blocks the host changed. A document is read to
// a position, its save block taken, every one of its 100 bytes changed by the
// input's mask, and the block given back, to the same stream or to a stream
// only opened over the same file; then reading goes on. A block the module
// accepts must deliver lines as announced; one it refuses must leave the
// stream its own position (VwGetData gives it again, a read delivers nothing)
// and a section start must go on from there.
//
// Input: byte 0 the run, byte 1 where the block is saved, byte 2 how far
// reading goes on before the restore, bytes 3-102 the mask, then the file.
//   byte 0  bits 0-1  0 TIFF (1501), 1 TIFF at an offset (1504), 2-3 JPEG (1535)
//           bit 2     the file object offers no memory view
//           bit 3     the full property reader
//           bits 4-7  lines per read before a break, less one
//   byte 1  bits 0-3  reads into the section before the save
//           bits 4-6  the section it is saved in
//           bit 7     restore into a second stream, only opened
//   byte 2            reads made after the save, across sections
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

using tjfuzz::Api;
using tjfuzz::Require;

constexpr size_t kHeader = 3 + TJ_SAVE_BLOCK_SIZE;

// One stream over its own file object, with the line check installed.
struct Reader {
    HostIO* io;
    tjhost::Recorder recorder;
    std::unique_ptr<tjhost::Stream> stream;
    std::unique_ptr<tjfuzz::LineCheck> check;

    Reader(const std::vector<uint8_t>& file, bool noView, uint32_t breakEvery) {
        tjhost::IoFaults faults;
        faults.noView = noView;
        io = tjhost::OpenMemoryIO(file, faults);
        recorder.QuietLines(true);
        recorder.BreakEvery(breakEvery);
        stream = std::make_unique<tjhost::Stream>(Api(), io, recorder);
        check = std::make_unique<tjfuzz::LineCheck>(recorder, *stream);
    }
    ~Reader() {
        tjfuzz::RequireNoMismatch(*stream);
        check.reset();
        stream.reset();
        tjhost::CloseIO(io);
    }
    bool Open(uint16_t type) { return io != nullptr && stream->Open(type) == 0; }
    // A section start; false when the document ended or the module aborted.
    bool Section() {
        recorder.lastEndCode = 0;
        stream->Section();
        if (!recorder.aborts.empty() || recorder.lastEndCode == SO_BOUNDARY_END) return false;
        // Like a host with a memory budget: lines of more than 4 MB are not read.
        return !recorder.haveImage() ||
               tjhost::Recorder::LineBytes(recorder.lastImage()) <= (4u << 20);
    }
    // One read; false when the section or the document ended, or the module
    // aborted, or the read did nothing.
    bool Read() {
        const uint64_t before = recorder.lineCount;
        stream->Read();
        return recorder.aborts.empty() && recorder.lastEndCode == 0 && recorder.lineCount != before;
    }
    // Reads the rest of the document from where the stream is: the current
    // section (when `inSection`), then up to a few more.
    void Finish(bool inSection) {
        for (int section = 0; section < 6; ++section) {
            if (!inSection && !Section()) return;
            inSection = false;
            if (!tjfuzz::ReadSection(*stream, recorder, 64)) return;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tjfuzz::BoundWork();
    if (size < kHeader + 8) return 0;
    const uint8_t run = data[0], where = data[1], further = data[2];
    const uint8_t* mask = data + 3;
    const std::vector<uint8_t> file(data + kHeader, data + size);
    const uint16_t type = (run & 3) == 0   ? TJ_FILE_TIFF
                          : (run & 3) == 1 ? TJ_FILE_TIFF_AT_OFFSET
                                           : TJ_FILE_JFIF;
    const bool noView = (run & 4) != 0;
    if (run & 8)
        tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    else
        tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    const uint32_t breakEvery = (run >> 4) + 1u;

    Reader first(file, noView, breakEvery);
    if (!first.Open(type)) return 0;

    // Read to the save point: section `where >> 4 & 7`, read `where & 15`.
    const int saveSection = (where >> 4) & 7, saveRead = where & 15;
    bool inSection = false, ended = false;
    for (int section = 0; section <= saveSection && !ended; ++section) {
        if (!first.Section()) {
            ended = true;
            break;
        }
        inSection = true;
        const int reads = section == saveSection ? saveRead : 64;
        for (int read = 0; read < reads; ++read) {
            if (first.Read()) continue;
            inSection = false;
            if (first.recorder.lastEndCode != SO_BOUNDARY_NEXT_SECTION) ended = true;
            break;
        }
        if (section < saveSection && inSection) {
            // The section's rest, so that the next loop starts the next one.
            if (!tjfuzz::ReadSection(*first.stream, first.recorder, 64)) ended = true;
            inSection = false;
        }
    }
    if (!first.recorder.aborts.empty()) return 0;
    tjhost::SavedPosition saved = first.stream->Save();

    // Reading goes on for a while before the block comes back.
    for (int read = 0; read < further && !ended; ++read) {
        if (!inSection) {
            if (!first.Section()) break;
            inSection = true;
        }
        if (!first.Read()) {
            inSection = false;
            if (first.recorder.lastEndCode != SO_BOUNDARY_NEXT_SECTION) break;
        }
    }

    bool changed = false;
    for (size_t i = 0; i < TJ_SAVE_BLOCK_SIZE; ++i) {
        saved.block[i] ^= mask[i];
        changed = changed || mask[i] != 0;
    }

    std::unique_ptr<Reader> second;
    Reader* target = &first;
    if (where & 0x80) {
        second = std::make_unique<Reader>(file, noView, breakEvery);
        if (!second->Open(type)) return 0;
        target = second.get();
    }
    target->recorder.aborts.clear();
    target->recorder.lastEndCode = 0;
    const std::vector<uint8_t> own = target->stream->GetData();
    // A changed block may name another image than the one saved with it.
    target->check->Trust(!changed);
    if (target->stream->Restore(saved) != 0 || !target->recorder.aborts.empty()) {
        // Refused: nothing of the block is kept.
        Require(target->stream->GetData() == own);
        tjfuzz::AfterRefusedRestore(*target->stream, target->recorder);
        target->check->Trust(true);
        target->recorder.ForgetImage();
        target->Finish(false);
        return 0;
    }
    target->Finish(true);
    return 0;
}
