// Fuzz target: a file that another process shortens while the module reads
// it. The document is written to a file and opened with the host's file
// object (mapped, its view offered unless the input says otherwise); at the
// k-th operation on it (a read, seek, tell or query, of the object or of the
// streams derived from it) the file is cut to a shorter length. Bytes the
// module takes from the mapping past the new end then read as zeros, and
// reads fail: the run must end without a fault, every line as announced.
//
// Input: byte 0 the run, bytes 1-2 k (little-endian), bytes 3-6 the new
// length (taken modulo the file's), then the file.
//   byte 0  bits 0-1  0 TIFF (1501), 1 TIFF at an offset (1504), 2-3 JPEG (1535)
//           bit 2     the file object offers no memory view
//           bit 3     the full property reader
//           bits 4-7  lines per read before a break, less one
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using tjfuzz::Api;

// The host's file object with a countdown in front of every operation.
struct ShrinkingIO {
    HostIO ops;
    HostIO* inner;
    const std::string* path;
    uint64_t calls;
    uint64_t cutAt;
    uint64_t cutTo;
};

ShrinkingIO* Of(HostIO* self) {
    return reinterpret_cast<ShrinkingIO*>(self);
}

HostIO* Tick(HostIO* self) {
    ShrinkingIO* s = Of(self);
    if (++s->calls == s->cutAt && truncate(s->path->c_str(), off_t(s->cutTo)) != 0)
        std::perror("truncate");
    return s->inner;
}

int32_t Release(HostIO* self) {
    HostIO* inner = Of(self)->inner;
    return inner->release(inner);
}
int32_t Read(HostIO* self, void* buffer, uint32_t count, uint32_t* got) {
    HostIO* inner = Tick(self);
    return inner->read(inner, buffer, count, got);
}
int32_t Unused(HostIO*) {
    return 0;
}
int32_t Seek(HostIO* self, uint16_t origin, uint32_t offset) {
    HostIO* inner = Tick(self);
    return inner->seek(inner, origin, offset);
}
int32_t Tell(HostIO* self, uint32_t* position) {
    HostIO* inner = Tick(self);
    return inner->tell(inner, position);
}
int32_t Query(HostIO* self, uint32_t item, void* data) {
    HostIO* inner = Tick(self);
    return inner->query(inner, item, data);
}
int32_t Seek64(HostIO* self, uint16_t origin, int64_t offset) {
    HostIO* inner = Tick(self);
    return inner->seek64(inner, origin, offset);
}
int32_t Tell64(HostIO* self, uint64_t* position) {
    HostIO* inner = Tick(self);
    return inner->tell64(inner, position);
}

// The document's file, one per process, removed when the process ends.
struct ScratchFile {
    std::string path;
    ScratchFile() {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/tiffjfif-fuzz-shrink-" + std::to_string(getpid());
    }
    ~ScratchFile() { unlink(path.c_str()); }
};

const std::string& FilePath() {
    static const ScratchFile file;
    return file.path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    return close(fd) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tjfuzz::BoundWork();
    if (size < 8) return 0;
    const uint8_t run = data[0];
    const uint64_t cutAt = tjfuzz::Field(data + 1, 2) + 1;
    const size_t fileBytes = size - 7;
    const uint64_t cutTo = tjfuzz::Field(data + 3, 4) % fileBytes;
    const std::string& path = FilePath();
    if (!WriteFile(path, data + 7, fileBytes)) return 0;
    const uint16_t type = (run & 3) == 0   ? TJ_FILE_TIFF
                          : (run & 3) == 1 ? TJ_FILE_TIFF_AT_OFFSET
                                           : TJ_FILE_JFIF;
    if (run & 8)
        tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    else
        tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    tjhost::IoFaults faults;
    faults.noView = (run & 4) != 0;
    HostIO* inner = tjhost::OpenFileIO(path, faults);
    if (inner == nullptr) return 0;
    ShrinkingIO io{{&Release, &Read, &Unused, &Seek, &Tell, &Query, inner->openDerived,
                    inner->seek64 ? &Seek64 : nullptr, inner->tell64 ? &Tell64 : nullptr},
                   inner,
                   &path,
                   0,
                   cutAt,
                   cutTo};
    {
        tjhost::Recorder recorder;
        recorder.QuietLines(true);
        recorder.BreakEvery((run >> 4) + 1u);
        tjhost::Stream stream(Api(), &io.ops, recorder);
        tjfuzz::LineCheck check(recorder, stream);
        if (stream.Open(type) == 0) {
            for (int section = 0; section < 8; ++section) {
                recorder.lastEndCode = 0;
                stream.Section();
                if (!recorder.aborts.empty() || recorder.lastEndCode == SO_BOUNDARY_END) break;
                if (recorder.haveImage() &&
                    tjhost::Recorder::LineBytes(recorder.lastImage()) > (4u << 20))
                    break;
                if (!tjfuzz::ReadSection(stream, recorder, 256)) break;
            }
        }
        tjfuzz::RequireNoMismatch(stream);
    }
    tjhost::CloseIO(inner);
    return 0;
}
