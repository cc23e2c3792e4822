// File objects over POSIX files and memory, byte-range streams, and the
// operations shared by every object handed to the module.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "io_internal.h"

namespace tjhost {
namespace detail {
namespace {

std::atomic<int64_t> g_liveDerived{0};

int32_t OpRelease(HostIO* self);
int32_t OpRead(HostIO* self, void* buffer, uint32_t count, uint32_t* got);
int32_t OpUnused(HostIO* self);
int32_t OpSeek(HostIO* self, uint16_t origin, uint32_t offset);
int32_t OpTell(HostIO* self, uint32_t* position);
int32_t OpQuery(HostIO* self, uint32_t item, void* data);
int32_t OpOpenDerived(HostIO** result, uint32_t kind, void* params, uint32_t flag);
int32_t OpSeek64(HostIO* self, uint16_t origin, int64_t offset);
int32_t OpTell64(HostIO* self, uint64_t* position);

bool SeekAllowed(const IoObject& o, uint16_t origin) {
    if (o.faults.failAllSeeks) return false;
    if (origin == HOSTIO_SEEK_END && o.faults.failSeekToEnd) return false;
    return true;
}

int32_t OpRelease(HostIO* self) {
    IoObject* o = ObjectOf(self);
    // The file's own object is closed with CloseIO, never released.
    if (o == nullptr || !o->derived) return kIoFailed;
    delete o;
    return 0;
}

int32_t OpRead(HostIO* self, void* buffer, uint32_t count, uint32_t* got) {
    IoObject* o = ObjectOf(self);
    if (o == nullptr || got == nullptr) return kIoFailed;
    *got = 0;
    const uint64_t before = o->stats.reads;
    int32_t status = kIoFailed;
    try {
        if (o->faults.failReadsAfter >= 0 && before >= uint64_t(o->faults.failReadsAfter))
            status = kIoFailed;
        else if (count == 0)
            status = 0;
        else if (buffer != nullptr)
            status = o->DoRead(static_cast<uint8_t*>(buffer), count, got);
    } catch (...) {
        status = kIoFailed;
    }
    *got = std::min(*got, count);
    o->CountRead(count, *got, status);
    return status;
}

int32_t OpUnused(HostIO*) {
    return kIoFailed;
}

int32_t OpSeek(HostIO* self, uint16_t origin, uint32_t offset) {
    IoObject* o = ObjectOf(self);
    if (o == nullptr) return kIoFailed;
    o->stats.seeks++;
    if (!SeekAllowed(*o, origin)) return kIoFailed;
    try {
        // From the start the offset is unsigned; from the current position or
        // the end it is a signed 32-bit distance.
        const int64_t distance =
            origin == HOSTIO_SEEK_SET ? int64_t(offset) : int64_t(int32_t(offset));
        return o->DoSeek(origin, distance);
    } catch (...) {
        return kIoFailed;
    }
}

int32_t OpSeek64(HostIO* self, uint16_t origin, int64_t offset) {
    IoObject* o = ObjectOf(self);
    if (o == nullptr) return kIoFailed;
    o->stats.seeks++;
    if (!SeekAllowed(*o, origin)) return kIoFailed;
    try {
        return o->DoSeek(origin, offset);
    } catch (...) {
        return kIoFailed;
    }
}

int32_t OpTell64(HostIO* self, uint64_t* position) {
    IoObject* o = ObjectOf(self);
    if (o == nullptr || position == nullptr || o->faults.failTell) return kIoFailed;
    try {
        return o->DoTell(position);
    } catch (...) {
        return kIoFailed;
    }
}

int32_t OpTell(HostIO* self, uint32_t* position) {
    if (position == nullptr) return kIoFailed;
    uint64_t wide = 0;
    const int32_t rc = OpTell64(self, &wide);
    if (rc != 0) return rc;
    if (wide > std::numeric_limits<uint32_t>::max()) return kIoFailed;
    *position = uint32_t(wide);
    return 0;
}

int32_t OpQuery(HostIO* self, uint32_t item, void* data) {
    IoObject* o = ObjectOf(self);
    if (o == nullptr) return kIoFailed;
    if (item == HOSTIO_QUERY_64BIT)
        return (o->faults.query64Refused || o->faults.no64BitOps) ? kIoFailed : 0;
    // An object with read faults serves its bytes only through reads, so that
    // the faults are seen.
    if (item == HOSTIO_QUERY_VIEW && data != nullptr && !o->faults.noView &&
        o->faults.failReadsAfter < 0)
        return o->DoView(static_cast<HostIOView*>(data)) ? 0 : kIoFailed;
    if (item == HOSTIO_QUERY_LINE && data != nullptr && o->lender) {
        auto* line = static_cast<HostIOLine*>(data);
        line->line = o->lender(line->bytes);
        return line->line != nullptr ? 0 : kIoFailed;
    }
    return kIoFailed;
}

// ---- root objects -------------------------------------------------------------

// Whether [bytes, bytes + count) lies within the `size` bytes at `base`.
bool Within(const void* bytes, size_t count, const uint8_t* base, size_t size) {
    const auto at = reinterpret_cast<uintptr_t>(bytes), start = reinterpret_cast<uintptr_t>(base);
    return base != nullptr && at >= start && at - start <= size && count <= size - (at - start);
}

class MemoryIO final : public IoObject {
public:
    explicit MemoryIO(std::vector<uint8_t> bytes)
        : IoObject(Kind::File), bytes_(std::move(bytes)) {}

    bool DoView(HostIOView* view) override {
        if (bytes_.empty()) return false;
        view->size = bytes_.size();
        view->bytes = bytes_.data();
        return true;
    }
    bool Holds(const void* bytes, size_t count) const override {
        return Within(bytes, count, bytes_.data(), bytes_.size());
    }

    int32_t DoRead(uint8_t* buffer, uint32_t count, uint32_t* got) override {
        if (pos_ >= bytes_.size()) return 0;
        const size_t n = std::min<uint64_t>(count, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        *got = uint32_t(n);
        return 0;
    }
    int32_t DoSeek(uint16_t origin, int64_t offset) override {
        return SeekTarget(origin, offset, pos_, bytes_.size(), &pos_) ? 0 : kIoFailed;
    }
    int32_t DoTell(uint64_t* position) override {
        *position = pos_;
        return 0;
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

class FileIO final : public IoObject {
public:
    // `map` holds the file's first `mapped` bytes (null when the file could
    // not be mapped or is empty). A mapping that cannot be guarded against
    // the file shrinking is given up: reads then go to the file.
    FileIO(int fd, const uint8_t* map, uint64_t mapped)
        : IoObject(Kind::File), fd_(fd), map_(map), mapped_(mapped) {
        if (map_ != nullptr && !guard_.Watch(map_, size_t(mapped_))) {
            ::munmap(const_cast<uint8_t*>(map_), size_t(mapped_));
            map_ = nullptr;
            mapped_ = 0;
        }
    }
    ~FileIO() override {
        guard_.Unwatch();
        if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), size_t(mapped_));
        ::close(fd_);
    }

    // A file shortened by another process: the pages past its new end read
    // as zeros (see MappingGuard), so nothing is served after that is seen.
    bool Shortened(bool askSize) override {
        if (shortened_ || guard_.lost()) return true;
        struct stat st {};
        if (askSize && map_ != nullptr && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) < mapped_)
            shortened_ = true;
        return shortened_;
    }

    // The mapping, when the whole file was mapped at open. Each answer counts
    // as kViewCharge bytes served: the module asks again for every window of
    // rows or strip it takes from the view, so pages are trimmed about every
    // eight of those.
    bool Holds(const void* bytes, size_t count) const override {
        return map_ != nullptr && Within(bytes, count, map_, size_t(mapped_));
    }
    // A view is refused once the file is seen shorter than the mapping, so
    // that a shrink noticed in time costs no fault.
    bool DoView(HostIOView* view) override {
        if (map_ == nullptr || Shortened(true)) return false;
        Served(kViewCharge);
        view->size = mapped_;
        view->bytes = map_;
        return true;
    }

    // Reads are copied out of the mapping, one copy as from a buffer in
    // memory. Bytes past the mapped part (a file that grew, or one that could
    // not be mapped) come from the file: small reads through a window read
    // ahead of them (the JPEG decoder asks for 4 KB at a time), large ones
    // straight into the caller's buffer. Once the file is known to be shorter
    // than the mapping every read fails: what the copy got may be zeros.
    int32_t DoRead(uint8_t* buffer, uint32_t count, uint32_t* got) override {
        if (Shortened(false)) return kIoFailed;
        uint32_t total = 0;
        if (pos_ < mapped_) {
            total = uint32_t(std::min<uint64_t>(count, mapped_ - pos_));
            std::memcpy(buffer, map_ + pos_, total);
            if (guard_.lost()) return kIoFailed;
            Served(total);
        }
        while (total < count) {
            const uint64_t at = pos_ + total;
            if (at >= windowPos_ && at < windowPos_ + windowFill_) {
                const uint32_t n =
                    uint32_t(std::min<uint64_t>(count - total, windowPos_ + windowFill_ - at));
                std::memcpy(buffer + total, window_.data() + (at - windowPos_), n);
                total += n;
                continue;
            }
            const bool direct = count - total >= kWindow / 2;
            if (!direct && window_.empty()) window_.resize(kWindow);
            uint8_t* to = direct ? buffer + total : window_.data();
            const ssize_t n = ::pread(fd_, to, direct ? count - total : kWindow, off_t(at));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (total > 0) break;
                return kIoFailed;
            }
            if (n == 0) break;
            if (direct) {
                total += uint32_t(n);
            } else {
                windowPos_ = at;
                windowFill_ = uint32_t(n);
            }
        }
        pos_ += total;
        *got = total;
        return 0;
    }
    int32_t DoSeek(uint16_t origin, int64_t offset) override {
        // Only a seek from the end needs the file's size.
        struct stat st {};
        if (origin == 2 && ::fstat(fd_, &st) != 0) return kIoFailed;
        return SeekTarget(origin, offset, pos_, uint64_t(st.st_size), &pos_) ? 0 : kIoFailed;
    }
    int32_t DoTell(uint64_t* position) override {
        *position = pos_;
        return 0;
    }

private:
    // Mapped pages count towards the process's resident memory. Every
    // kTrimBytes served, the pages mapped so far are dropped from the mapping
    // (MADV_DONTNEED; the file's bytes come back from the page cache when
    // touched again, and a view stays valid), so that reading a large file
    // does not grow the process by the file's size.
    void Served(uint64_t bytes) {
        served_ += bytes;
        if (served_ < kTrimBytes) return;
        served_ = 0;
        ::madvise(const_cast<uint8_t*>(map_), size_t(mapped_), MADV_DONTNEED);
    }

    static constexpr uint64_t kTrimBytes = 512 * 1024;
    static constexpr uint64_t kViewCharge = 64 * 1024;
    static constexpr uint32_t kWindow = 64 * 1024;
    int fd_;
    const uint8_t* map_;
    uint64_t mapped_;
    MappingGuard guard_;
    bool shortened_ = false; // the file was seen shorter than the mapping
    uint64_t served_ = 0;    // bytes served from the mapping since it was last trimmed
    uint64_t pos_ = 0;
    std::vector<uint8_t> window_; // kWindow bytes once used
    uint64_t windowPos_ = 0;      // file position of window_[0]
    uint32_t windowFill_ = 0;     // bytes of the window read
};

// ---- byte-range streams ---------------------------------------------------------

class RangeStream final : public IoObject {
public:
    RangeStream(HostIO* source, uint64_t first, uint64_t last)
        : IoObject(Kind::Range), source_(source), first_(first) {
        if (last >= first)
            size_ = (last - first == std::numeric_limits<uint64_t>::max()) ? last - first
                                                                           : last - first + 1;
    }

    int32_t DoRead(uint8_t* buffer, uint32_t count, uint32_t* got) override {
        if (sourceGone_) return kIoFailed;
        if (pos_ >= size_) return 0;
        const uint32_t n = uint32_t(std::min<uint64_t>(count, size_ - pos_));
        if (first_ + pos_ < first_) return kIoFailed; // past 2^64
        const int32_t rc = SourceReadAt(source_, first_ + pos_, buffer, n, got);
        pos_ += *got;
        return rc;
    }
    int32_t DoSeek(uint16_t origin, int64_t offset) override {
        return SeekTarget(origin, offset, pos_, size_, &pos_) ? 0 : kIoFailed;
    }
    int32_t DoTell(uint64_t* position) override {
        *position = pos_;
        return 0;
    }

private:
    HostIO* source_;
    uint64_t first_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

int32_t OpOpenDerived(HostIO** result, uint32_t kind, void* params, uint32_t) {
    if (result == nullptr) return kIoFailed;
    *result = nullptr;
    if (params == nullptr) return kIoFailed;
    try {
        IoObject* made = nullptr;
        HostIO* source = nullptr;
        if (kind == HOSTIO_KIND_RANGE) {
            const auto* p = static_cast<const HostRangeParams*>(params);
            source = p->source;
            if (source == nullptr) return kIoFailed;
            made = new RangeStream(source, p->first, p->last);
        } else if (kind == HOSTIO_KIND_DECODE) {
            const auto* p = static_cast<const HostDecodeParams*>(params);
            source = p->source;
            if (source == nullptr) return kIoFailed;
            int32_t status = kIoFailed;
            made = MakeDecodeStream(*p, &status);
            if (made == nullptr) return status;
        } else {
            return kIoFailed;
        }
        made->AttachTo(ObjectOf(source));
        *result = made->io();
        return 0;
    } catch (...) {
        return kIoFailed;
    }
}

} // namespace

// ---- IoObject -------------------------------------------------------------------

IoObject::IoObject(Kind objectKind) : kind(objectKind), derived(objectKind != Kind::File) {
    shell_.ops.release = &OpRelease;
    shell_.ops.read = &OpRead;
    shell_.ops.unused = &OpUnused;
    shell_.ops.seek = &OpSeek;
    shell_.ops.tell = &OpTell;
    shell_.ops.query = &OpQuery;
    shell_.ops.openDerived = &OpOpenDerived;
    shell_.ops.seek64 = &OpSeek64;
    shell_.ops.tell64 = &OpTell64;
    shell_.self = this;
    if (derived) g_liveDerived++;
}

IoObject::~IoObject() {
    for (IoObject* child : children_) {
        child->parent_ = nullptr;
        child->SourceGone();
    }
    if (parent_ != nullptr) {
        parent_->stats.derivedReleased++;
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    if (derived) g_liveDerived--;
}

void IoObject::AttachTo(IoObject* parent) {
    if (parent == nullptr) return;
    parent->children_.push_back(this);
    parent_ = parent;
    parent->stats.derivedOpened++;
}

void IoObject::CountRead(uint32_t asked, uint32_t delivered, int32_t status) {
    stats.reads++;
    if (stats.readSizes.size() < IoStats::kReadSizesKept) {
        try {
            stats.readSizes.push_back(asked);
        } catch (...) {}
    }
    stats.bytesRequested += asked;
    stats.bytesDelivered += delivered;
    stats.largestRead = std::max(stats.largestRead, asked);
    const bool isShort = delivered < asked;
    if (isShort) stats.shortReads++;
    // Derived streams are released right after use; what they met stays
    // visible in the statistics of the objects they were opened over.
    const bool rangeShort = kind == Kind::Range && isShort;
    const bool decodeError = kind == Kind::Decode && status != 0;
    const bool decodeShort = kind == Kind::Decode && isShort;
    if (!rangeShort && !decodeError && !decodeShort) return;
    for (IoObject* o = this; o != nullptr; o = o->parent_) {
        o->stats.rangeShortReads += rangeShort;
        o->stats.decodeErrors += decodeError;
        o->stats.decodeShortReads += decodeShort;
    }
}

void IoObject::CountUndecodable() {
    for (IoObject* o = this; o != nullptr; o = o->parent_) o->stats.undecodableStreams++;
}

IoObject* ObjectOf(HostIO* io) {
    if (io == nullptr || io->read != &OpRead) return nullptr;
    return reinterpret_cast<IoShell*>(io)->self;
}

bool SeekTarget(uint16_t origin, int64_t offset, uint64_t current, uint64_t size,
                uint64_t* target) {
    uint64_t base = 0;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = current; break;
    case 2: base = size; break;
    default: return false;
    }
    if (offset < 0) {
        const uint64_t back = uint64_t(-(offset + 1)) + 1;
        if (back > base) return false;
        *target = base - back;
    } else {
        if (base + uint64_t(offset) < base) return false;
        *target = base + uint64_t(offset);
    }
    return true;
}

int32_t SourceReadAt(HostIO* source, uint64_t position, uint8_t* buffer, uint32_t count,
                     uint32_t* got) {
    *got = 0;
    if (source == nullptr || source->seek == nullptr || source->read == nullptr) return kIoFailed;
    int32_t rc;
    if (position <= std::numeric_limits<uint32_t>::max()) {
        rc = source->seek(source, HOSTIO_SEEK_SET, uint32_t(position));
    } else if (source->seek64 != nullptr && source->query != nullptr &&
               source->query(source, HOSTIO_QUERY_64BIT, nullptr) == 0) {
        rc = source->seek64(source, HOSTIO_SEEK_SET, int64_t(position));
    } else {
        return kIoFailed;
    }
    if (rc != 0) return rc;
    uint32_t total = 0;
    while (total < count) {
        uint32_t n = 0;
        rc = source->read(source, buffer + total, count - total, &n);
        if (n > count - total) n = count - total; // never trust a foreign count beyond the ask
        total += n;
        if (rc != 0) {
            *got = total;
            return rc;
        }
        if (n == 0) break;
    }
    *got = total;
    return 0;
}

} // namespace detail

// ---- public functions -------------------------------------------------------------

HostIO* OpenFileIO(const std::string& path, const IoFaults& faults) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The whole file is mapped read-only; when that fails (or the file is
    // empty, or too large for the address space) reads go to the file.
    const uint8_t* map = nullptr;
    uint64_t mapped = 0;
    if (st.st_size > 0 && uint64_t(st.st_size) <= std::numeric_limits<size_t>::max()) {
        void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            map = static_cast<const uint8_t*>(p);
            mapped = uint64_t(st.st_size);
        }
    }
    auto* o = new (std::nothrow) detail::FileIO(fd, map, mapped);
    if (o == nullptr) {
        if (map != nullptr) ::munmap(const_cast<uint8_t*>(map), size_t(mapped));
        ::close(fd);
        return nullptr;
    }
    o->faults = faults;
    HostIO* io = o->io();
    if (faults.no64BitOps) io->seek64 = nullptr, io->tell64 = nullptr;
    return io;
}

HostIO* OpenMemoryIO(std::vector<uint8_t> bytes, const IoFaults& faults) {
    auto* o = new detail::MemoryIO(std::move(bytes));
    o->faults = faults;
    HostIO* io = o->io();
    if (faults.no64BitOps) io->seek64 = nullptr, io->tell64 = nullptr;
    return io;
}

void CloseIO(HostIO* io) {
    delete detail::ObjectOf(io);
}

IoStats& Stats(HostIO* io) {
    if (detail::IoObject* o = detail::ObjectOf(io)) return o->stats;
    thread_local IoStats scratch;
    scratch = IoStats{};
    return scratch;
}

int64_t LiveDerivedStreams() {
    return detail::g_liveDerived.load();
}

bool FileShortened(HostIO* io) {
    return detail::ShortenedSeen(io, true);
}

bool HoldsInView(HostIO* io, const void* bytes, size_t count) {
    const detail::IoObject* o = detail::ObjectOf(io);
    return o != nullptr && !o->derived && o->Holds(bytes, count);
}

void SetLineLender(HostIO* io, std::function<void*(uint32_t bytes)> lender) {
    if (detail::IoObject* o = detail::ObjectOf(io)) o->lender = std::move(lender);
}

} // namespace tjhost
