// Data the module attaches as runs of file bytes (an ICC profile): the
// recorder keeps the runs of the current image, and ReadAttachedData takes
// their bytes from the document's file object.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

namespace tjhost {

namespace {

// More runs than a profile of JPEG chunks can have (255) mean data the
// recorder does not keep.
constexpr size_t kMaxRuns = 256;

// Puts the object back at `position` when it is dropped.
class PositionKeeper {
public:
    // The 64-bit calls are used only when both exist, since a position read with tell64 has to go
    // back through seek64. If either is absent or tell64 fails, the 32-bit tell is tried.
    explicit PositionKeeper(HostIO* io) : io_(io) {
        if (io_->tell64 != nullptr && io_->seek64 != nullptr)
            wide_ = io_->tell64(io_, &position_) == 0;
        uint32_t narrow = 0;
        if (!wide_ && io_->tell != nullptr && io_->tell(io_, &narrow) == 0) {
            position_ = narrow;
            known_ = true;
        }
        known_ = known_ || wide_;
    }
    // Goes back by the same width that gave the position; when neither tell worked, the object is
    // left where it is.
    ~PositionKeeper() {
        if (wide_)
            io_->seek64(io_, HOSTIO_SEEK_SET, int64_t(position_));
        else if (known_)
            io_->seek(io_, HOSTIO_SEEK_SET, uint32_t(position_));
    }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;
    bool known() const { return known_; }

private:
    HostIO* io_;
    uint64_t position_ = 0;
    bool wide_ = false, known_ = false;
};

// `out` must have room for run.bytes. The seek here takes 32 bits, so a run starting beyond
// UINT32_MAX is refused rather than cut to a wrong position.
bool ReadRun(HostIO* io, const DataRun& run, uint8_t* out) {
    if (run.position > UINT32_MAX || io->seek == nullptr || io->read == nullptr ||
        io->seek(io, HOSTIO_SEEK_SET, uint32_t(run.position)) != 0)
        return false;
    for (uint32_t done = 0; done < run.bytes;) {
        uint32_t got = 0;
        // A read may return less than asked, so the loop goes on from `done`: a run of 2.5 MiB
        // takes at least three reads, of 1, 1 and 0.5 MiB.
        const uint32_t ask = std::min<uint32_t>(run.bytes - done, 1u << 20);
        // A read of zero bytes would loop forever, and a count above `ask` would carry `done` past
        // the run's end.
        if (io->read(io, out + done, ask, &got) != 0 || got == 0 || got > ask) return false;
        done += got;
    }
    return true;
}

} // namespace

void Recorder::DataBegun() {
    described_ = AttachedData{};
    described_.present = true;
}

void Recorder::DataRunDescribed(uint32_t code, uint32_t position, uint32_t bytes) {
    if (code != SO_DATA_FILE_BYTES || !described_.present) return;
    // Data of too many runs is kept as data without any: broken.
    if (described_.runs.size() >= kMaxRuns) {
        // The 257th run clears the flag, so later runs are ignored until the next DataBegun.
        described_.present = false;
        return;
    }
    described_.runs.push_back({position, bytes});
}

void Recorder::DataAttached(uint32_t kind) {
    if (kind != SO_ATTACH_ICC_PROFILE) return;
    icc_.present = true;
    icc_.runs = described_.present ? described_.runs : std::vector<DataRun>{};
    // Runs serve one attachment: a second one without a new DataBegun gets none.
    described_ = AttachedData{};
}

// Joins the runs in the order they were described. On failure `bytes` is left empty and `why`
// holds the reason; without runs the result is empty but still a success.
bool ReadAttachedData(HostIO* io, const AttachedData& data, uint64_t maxBytes,
                      std::vector<uint8_t>* bytes, std::string* why) {
    bytes->clear();
    uint64_t total = 0;
    for (const DataRun& run : data.runs) total += run.bytes;
    // Checked before the resize, so that described lengths alone cannot force a huge allocation.
    if (total > maxBytes) {
        *why =
            std::to_string(total) + " bytes, more than the " + std::to_string(maxBytes) + " taken";
        return false;
    }
    if (io == nullptr) {
        *why = "no file to read it from";
        return false;
    }
    bytes->resize(size_t(total));
    HostIOView view{};
    const bool viewed = io->query != nullptr && io->query(io, HOSTIO_QUERY_VIEW, &view) == 0 &&
                        view.bytes != nullptr;
    size_t at = 0;
    if (viewed) {
        for (const DataRun& run : data.runs) {
            // Subtracting after the first test cannot wrap: in a view of 100 bytes, a run of 20 at
            // 90 fails because 20 > 10.
            if (run.position > view.size || run.bytes > view.size - run.position) {
                *why = "its bytes lie past the end of the file";
                bytes->clear();
                return false;
            }
            std::memcpy(bytes->data() + at, static_cast<const uint8_t*>(view.bytes) + run.position,
                        run.bytes);
            at += run.bytes;
        }
        return true;
    }
    // Lives until the function returns, so the caller's file position comes back after a failed
    // run too.
    const PositionKeeper keep(io);
    if (!keep.known()) {
        *why = "the file's position cannot be kept";
        bytes->clear();
        return false;
    }
    for (const DataRun& run : data.runs) {
        if (!ReadRun(io, run, bytes->data() + at)) {
            *why = "reading its bytes failed";
            bytes->clear();
            return false;
        }
        at += run.bytes;
    }
    return true;
}

} // namespace tjhost
