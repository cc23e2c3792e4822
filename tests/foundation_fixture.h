// Fixtures for the foundation tests: one stream of the linked module over a
// file in memory (AllocProc, LocalUp, optionally StreamOpen), and a file object
// that can be told to fail its next seeks or reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_reader.h"
#include "base/filter_proc.h"
#include "host.h"
#include "strips/decode_setup.h"
#include "tiff/directory.h"
#include "tiff_builder.h"

namespace ftest {

// A file object over another one that fails on request and counts which
// position operations were used.
struct FlakyIO {
    HostIO ops; // first, so that the module's HostIO* is this object
    HostIO* inner = nullptr;
    int failReads = 0; // the next N reads fail (delivering nothing)
    int failSeeks = 0; // the next N seeks (either width) fail
    bool refuse64 = false;
    int seeks32 = 0, seeks64 = 0, tells32 = 0, tells64 = 0;

    explicit FlakyIO(HostIO* wrapped, bool with64 = true) : inner(wrapped) {
        ops = *wrapped;
        ops.read = &Read;
        ops.seek = &Seek;
        ops.tell = &Tell;
        ops.query = &Query;
        ops.seek64 = with64 ? &Seek64 : nullptr;
        ops.tell64 = with64 ? &Tell64 : nullptr;
    }
    static FlakyIO* Of(HostIO* io) { return reinterpret_cast<FlakyIO*>(io); }
    static int32_t Read(HostIO* io, void* buffer, uint32_t count, uint32_t* got) {
        FlakyIO* f = Of(io);
        if (f->failReads > 0) {
            --f->failReads;
            *got = 0;
            return 1;
        }
        return f->inner->read(f->inner, buffer, count, got);
    }
    static int32_t Seek(HostIO* io, uint16_t origin, uint32_t offset) {
        FlakyIO* f = Of(io);
        ++f->seeks32;
        if (f->failSeeks > 0) {
            --f->failSeeks;
            return 1;
        }
        return f->inner->seek(f->inner, origin, offset);
    }
    static int32_t Seek64(HostIO* io, uint16_t origin, int64_t offset) {
        FlakyIO* f = Of(io);
        ++f->seeks64;
        if (f->failSeeks > 0) {
            --f->failSeeks;
            return 1;
        }
        return f->inner->seek64(f->inner, origin, offset);
    }
    static int32_t Tell(HostIO* io, uint32_t* position) {
        FlakyIO* f = Of(io);
        ++f->tells32;
        return f->inner->tell(f->inner, position);
    }
    static int32_t Tell64(HostIO* io, uint64_t* position) {
        FlakyIO* f = Of(io);
        ++f->tells64;
        return f->inner->tell64(f->inner, position);
    }
    static int32_t Query(HostIO* io, uint32_t item, void* data) {
        FlakyIO* f = Of(io);
        if (f->refuse64 && item == HOSTIO_QUERY_64BIT) return 1;
        return f->inner->query(f->inner, item, data);
    }
};
static_assert(offsetof(FlakyIO, ops) == 0);

// One stream: AllocProc, LocalUp over `io`, and StreamOpen as a TIFF file when
// `open` is set. Everything is undone in reverse order on destruction.
struct Stream {
    HostIO* memory = nullptr; // owned when the stream made it
    HostIO* io = nullptr;     // what the module reads through
    void* block = nullptr;
    VwHandle handle = nullptr;
    OpenInfo info{};
    uint64_t context[4]{};
    int16_t openStatus = -100;
    bool opened = false;

    explicit Stream(std::vector<uint8_t> file, const tjhost::IoFaults& faults = {},
                    bool open = true) {
        memory = tjhost::OpenMemoryIO(std::move(file), faults);
        Start(memory, open);
    }
    // Over a file object the caller owns (for example a FlakyIO).
    Stream(HostIO* external, bool open) { Start(external, open); }
    ~Stream() {
        if (opened) VwStreamClose(handle, block);
        HostIO* back = nullptr;
        VwLocalDown(handle, &back);
        VwFreeProc(block);
        if (memory) tjhost::CloseIO(memory);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void Start(HostIO* through, bool open) {
        io = through;
        block = VwAllocProc();
        VwLocalUp(io, &handle, block);
        if (open) Open();
    }
    int16_t Open(uint16_t type = TJ_FILE_TIFF) {
        info = OpenInfo{};
        info.context = context;
        openStatus = VwStreamOpen(handle, type, nullptr, &info, block);
        opened = true;
        return openStatus;
    }

    tj::FilterProc* proc() const { return tj::AsProc(block); }
    tj::ByteReader* reader() const { return static_cast<tj::ByteReader*>(handle); }
    tj::ImageDirectory& dir() const { return proc()->directory; }
    tj::ImageDecode& decode() const { return proc()->decode; }
    int16_t Allocate() {
        return tj::ToInt(tj::AllocateDirectoryBuffers(proc(), &dir(), &decode()));
    }
    // Reads the directory at `offset` in the header's byte order.
    int16_t ReadDir(uint32_t offset) {
        return tj::ToInt(
            tj::ReadDirectory(proc(), offset, proc()->byteOrder, 42, &proc()->directory));
    }
    uint32_t Element(int slot, uint32_t index) const {
        uint32_t v = 0;
        EXPECT_EQ(tj::ToInt(tj::GetTagElement(&dir(), slot, index, &v)), 0);
        return v;
    }
};

// A built TIFF file with its directory offsets.
struct Built {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ifds;
};
inline Built Build(tjtest::TiffBuilder& b) {
    Built out;
    out.bytes = b.Build();
    out.ifds = b.ifdOffsets();
    return out;
}

// Bytes 0, 1, 2, ... (mod 251, so that no period lines up with a buffer size)
// behind a little-endian TIFF header naming directory offset 8.
inline std::vector<uint8_t> PatternFile(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i % 251);
    const uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::memcpy(v.data(), header, size < 8 ? size : 8);
    return v;
}

} // namespace ftest
