// Driving one stream by hand, and running whole documents through a module.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "host.h"
#include "io_internal.h"
#include "sections.h"

namespace tjhost {

// Pairs the setup and teardown calls of one module stream in an object, and on top of it runs a
// document: open, then start a section and read until it ends, again and again, then close. The
// Recorder is the state all of this shares: the module calls back into it while an entry point
// runs, and the section loop learns what happened by comparing its end code and counters before
// and after each call. A status alone therefore rarely decides what comes next.
void RestartBreakCount(Recorder& r); // recorder.cpp

uint32_t Crc32(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0 && data != nullptr) {
        // zlib takes the length as a uInt, so larger buffers go in pieces: with a 32-bit uInt, 5
        // GiB is fed as 4294967295 bytes and then 1073741825.
        const uInt n = uInt(std::min<size_t>(size, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return uint32_t(crc);
}

// Both references are kept, so the api table and the recorder must outlive the stream. When no
// instance block can be had, proc_ stays null and the other methods turn into no-ops or return -1.
Stream::Stream(const ModuleApi& api, HostIO* io, Recorder& recorder)
    : api_(api), recorder_(recorder) {
    if (api_.allocProc != nullptr) proc_ = api_.allocProc();
    if (proc_ == nullptr) return;
    if (api_.setUser != nullptr) api_.setUser(reinterpret_cast<uint64_t>(&recorder_), 0, proc_);
    if (api_.localUp != nullptr) api_.localUp(io, &handle_, proc_);
    recorder_.Install(api_, proc_);
}

// The order matters: closing needs the handle and the instance block, and taking the handle down
// still needs the handle, so the block is freed last. The file object is not closed here and stays
// the caller's.
Stream::~Stream() {
    if (proc_ == nullptr) return;
    Close();
    if (api_.localDown != nullptr) {
        HostIO* io = nullptr;
        api_.localDown(handle_, &io);
    }
    if (api_.freeProc != nullptr) api_.freeProc(proc_);
}

int16_t Stream::Open(uint16_t fileType, uint32_t openFlags, DocumentOptions* options) {
    if (proc_ == nullptr || api_.streamOpen == nullptr) return -1;
    // The record and its context array are members, not locals, so the pointers handed to the
    // module stay valid after this call returns.
    openInfo_ = OpenInfo{};
    openInfo_.flags = openFlags;
    context_[0] = context_[1] = context_[2] = 0;
    context_[3] = options != nullptr ? reinterpret_cast<uint64_t>(options->Handle()) : 0;
    openInfo_.context = context_;
    // Close is safe after a failed open and frees what the open may have taken,
    // so any attempt counts as opened.
    opened_ = true;
    return lastStatus_ = api_.streamOpen(handle_, fileType, nullptr, &openInfo_, proc_);
}

int16_t Stream::Section() {
    if (proc_ == nullptr || api_.streamSection == nullptr) return -1;
    return lastStatus_ = api_.streamSection(handle_, proc_);
}

int16_t Stream::Read() {
    if (proc_ == nullptr || api_.streamRead == nullptr) return -1;
    RestartBreakCount(recorder_);
    return lastStatus_ = api_.streamRead(handle_, proc_);
}

int16_t Stream::Seek() {
    if (proc_ == nullptr || api_.streamSeek == nullptr) return -1;
    return lastStatus_ = api_.streamSeek(handle_, proc_);
}

int16_t Stream::Close() {
    if (!opened_) return 0;
    // Cleared before the call, so an explicit Close followed by the destructor reaches the module
    // once per open. The status of closing is returned but not kept in lastStatus_.
    opened_ = false;
    if (proc_ == nullptr || api_.streamClose == nullptr) return -1;
    return api_.streamClose(handle_, proc_);
}

uint32_t Stream::SectionDirectory() {
    const std::vector<uint8_t> block = GetData();
    // Put together from little-endian bytes: 08 01 00 00 at offsets 4 to 7 gives 0x108, or 264.
    // Without a getData routine the block is all zeros and the result is 0.
    return uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
           uint32_t(block[7]) << 24;
}

std::vector<uint8_t> Stream::GetData() {
    std::vector<uint8_t> save(TJ_SAVE_BLOCK_SIZE, 0);
    if (proc_ != nullptr && api_.getData != nullptr) api_.getData(save.data(), proc_);
    return save;
}

void Stream::SetData(const std::vector<uint8_t>& save) {
    if (proc_ == nullptr || api_.setData == nullptr) return;
    // The module gets a pointer without a length, so it is handed a full-size block however short
    // the saved one is.
    std::vector<uint8_t> block(TJ_SAVE_BLOCK_SIZE, 0);
    std::copy_n(save.begin(), std::min<size_t>(save.size(), block.size()), block.begin());
    api_.setData(block.data(), proc_);
}

SavedPosition Stream::Save() {
    SavedPosition position;
    position.block = GetData();
    position.haveImage = recorder_.haveImage();
    if (position.haveImage) position.image = recorder_.lastImage();
    position.palette = recorder_.palette;
    return position;
}

int16_t Stream::Restore(const SavedPosition& position) {
    SetData(position.block);
    // Before the seek, so that whatever the module sends while seeking wins.
    if (position.haveImage)
        recorder_.Reannounce(position.image);
    else
        recorder_.ForgetImage();
    recorder_.palette = position.palette;
    return Seek();
}

// The section count goes through a pointer because `stop` may read it while the loop runs, as
// RunDocument's does to name the section of an abort.
SectionsOutcome DriveSections(Stream& stream, Recorder& recorder, uint32_t maxSections,
                              uint32_t* sections, const std::function<bool()>& stop,
                              const std::function<void()>& sectionDone) {
    SectionsOutcome outcome;
    bool done = false;
    while (!done && *sections < maxSections) {
        // Otherwise the next-section code left by the previous section would look like the end of
        // this one, and its reads would be skipped.
        recorder.lastEndCode = 0;
        ++*sections;
        const size_t abortsBefore = recorder.aborts.size();
        stream.Section();
        if (stop()) break;
        if (recorder.lastEndCode == SO_BOUNDARY_END) {
            outcome.ended = true;
            break;
        }
        // A section that ends within its own start call has no reads, and sectionDone is not
        // called for it.
        if (recorder.lastEndCode == SO_BOUNDARY_NEXT_SECTION) continue;
        // An abort that `stop` lets pass fails this section alone: the next
        // section start goes on after it.
        const bool failed = recorder.aborts.size() != abortsBefore;
        // Reads go on after breaks until the section ends. A read that delivers
        // nothing and says nothing twice in a row means the module is stuck;
        // once is enough when it also failed.
        int idleReads = 0;
        while (!failed) {
            const uint64_t boundariesBefore = recorder.boundaryCalls;
            const uint64_t linesBefore = recorder.lineCount;
            const int16_t status = stream.Read();
            if (status == TJ_STATUS_DAMAGED) outcome.damagedReads++;
            if (stop() || recorder.lastEndCode == SO_BOUNDARY_END) {
                outcome.ended = recorder.lastEndCode == SO_BOUNDARY_END;
                done = true;
                break;
            }
            if (recorder.lastEndCode == SO_BOUNDARY_NEXT_SECTION) break;
            // Reached only when `stop` let the abort pass: `done` stays false, so the outer loop
            // starts the next section.
            if (recorder.aborts.size() != abortsBefore) break;
            // A boundary call of any code counts as progress, so a read cut short by a break is
            // not idle even if it delivered no line.
            const bool idle =
                recorder.boundaryCalls == boundariesBefore && recorder.lineCount == linesBefore;
            if (!idle) {
                idleReads = 0;
                continue;
            }
            // Looked at only for idle reads: a read that fails after delivering lines is followed
            // by another one.
            if (status != 0 && status != TJ_STATUS_DAMAGED) {
                outcome.readStatus = status;
                done = true;
                break;
            }
            // Only consecutive idle reads add up: idle, line, idle leaves the count at 1, while
            // idle, idle ends the document.
            if (++idleReads >= 2) {
                outcome.stuck = true;
                done = true;
                break;
            }
        }
        if (sectionDone) sectionDone();
    }
    return outcome;
}

RunResult RunDocument(const ModuleApi& api, HostIO* io, Recorder& recorder,
                      const RunOptions& options) {
    RunResult result;
    const DamageWatch damage(io);
    auto noteDamage = [&] {
        result.decodeErrors = damage.DecodeErrors();
        result.decodeShortReads = damage.DecodeShortReads();
        result.undecodableStreams = damage.UndecodableStreams();
        result.damaged = result.damagedReads != 0 || damage.Any();
    };
    // Before the module wraps the file object: the sniff reads from its start.
    const uint16_t fileType = OpenFileType(options.fileType, io);
    Stream stream(api, io, recorder);
    const AbortWatch aborts(recorder);
    auto noteAbort = [&] {
        // Taken before Note, which is given result.aborted to fill in; only the first abort
        // records its status and directory.
        const bool first = !result.aborted;
        const bool aborted =
            aborts.Note(&result.aborted, &result.abortCode, &result.abortSection, result.sections);
        // Right after the call that aborted, the stream still names its place.
        if (aborted && first) {
            result.abortStatus = stream.lastStatus();
            if (fileType != TJ_FILE_JFIF && result.sections != 0)
                result.abortDirectory = stream.SectionDirectory();
        }
        return aborted;
    };
    // The directory of each section that described an image: the save
    // block's second field.
    uint64_t described = recorder.imagesDescribed;
    // Must run right after a module call, while the save block still names the directory of the
    // section that described the image.
    auto notePage = [&] {
        if (recorder.imagesDescribed == described) return;
        described = recorder.imagesDescribed;
        const std::vector<uint8_t> block = stream.GetData();
        result.pageDirectories.push_back(
            fileType == TJ_FILE_JFIF ? 0
                                     : uint32_t(block[4]) | uint32_t(block[5]) << 8 |
                                           uint32_t(block[6]) << 16 | uint32_t(block[7]) << 24);
    };
    // Nothing read after the file shrank can be trusted: the run stops there.
    auto stop = [&] {
        // Comes before the abort check, so a page described by the very call that aborted is still
        // listed.
        notePage();
        // Kept in a variable rather than tested at once, so the check for a shortened file also
        // runs after an abort.
        const bool aborted = noteAbort();
        result.inputChanged = result.inputChanged || detail::ShortenedSeen(io);
        return aborted || result.inputChanged;
    };

    result.openStatus = stream.Open(fileType, options.openFlags, options.options);
    if (result.openStatus != 0 || stop()) {
        noteDamage();
        return result;
    }

    const SectionsOutcome outcome =
        DriveSections(stream, recorder, options.maxSections, &result.sections, stop, nullptr);
    // Closed here rather than left to the destructor, so that whatever closing brings up is in the
    // counts read below.
    stream.Close();
    result.inputChanged = result.inputChanged || detail::ShortenedSeen(io);
    result.stuck = outcome.stuck;
    result.readStatus = outcome.readStatus;
    result.damagedReads = outcome.damagedReads;
    // Has to follow the copy of damagedReads, which the `damaged` flag is computed from.
    noteDamage();
    return result;
}

} // namespace tjhost
