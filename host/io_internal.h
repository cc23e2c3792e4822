// Internal layout of the host's file objects and derived streams.
//
// Every object handed to the module is an IoShell: the nine operations followed
// by a pointer to the C++ object behind them. The operations are the same static
// functions for every object and dispatch through the IoObject's virtual
// members, so an object made here is recognised by its read operation.
#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <vector>

#include "host.h"

namespace tjhost::detail {

class IoObject;

struct IoShell {
    HostIO ops;
    IoObject* self;
};

enum : int32_t { kIoFailed = -1 };

class IoObject {
public:
    enum class Kind { File, Range, Decode };
    explicit IoObject(Kind kind);
    virtual ~IoObject();
    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    HostIO* io() { return &shell_.ops; }

    // Operation bodies. Origin: 0 start, 1 current position, 2 end.
    virtual int32_t DoRead(uint8_t* buffer, uint32_t count, uint32_t* got) = 0;
    virtual int32_t DoSeek(uint16_t origin, int64_t offset) = 0;
    virtual int32_t DoTell(uint64_t* position) = 0;
    // The object's bytes in memory, when it holds them (HOSTIO_QUERY_VIEW).
    virtual bool DoView(HostIOView*) { return false; }
    // Whether [bytes, bytes + count) lies in the memory the view shows.
    virtual bool Holds(const void* bytes, size_t count) const {
        (void)bytes;
        (void)count;
        return false;
    }
    // Whether the file under a mapped file object shrank while it was mapped
    // (the object then fails its reads and views). `askSize`: also compare
    // the file's size now with the size mapped.
    virtual bool Shortened(bool askSize) {
        (void)askSize;
        return false;
    }

    // Links a derived stream to the object it was opened over (when that is
    // one of ours) so that either may go first without dangling pointers.
    void AttachTo(IoObject* parent);
    // The source object went away; a derived stream then fails its reads.
    virtual void SourceGone() { sourceGone_ = true; }
    // Counts one read that asked for `asked` bytes, delivered `delivered` and
    // returned `status`: in this object's statistics, and its damage signals
    // also in those of every object it was opened over.
    void CountRead(uint32_t asked, uint32_t delivered, int32_t status);
    // Counts a decoding stream whose data do not decode, in this object's
    // statistics and in those of every object it was opened over.
    void CountUndecodable();

    IoStats stats;
    IoFaults faults;
    // Memory for the module's next line (HOSTIO_QUERY_LINE); none when empty.
    std::function<void*(uint32_t bytes)> lender;
    const Kind kind;
    const bool derived;

protected:
    bool sourceGone_ = false;

private:
    IoShell shell_{};
    IoObject* parent_ = nullptr;
    std::vector<IoObject*> children_;
};

// Watches one file mapping for faults past the end of its file
// (mapping_guard.cpp): such a fault gets zero pages from the faulting page to
// the mapping's end instead of killing the process, and marks the mapping
// lost. Unwatch before the mapping is unmapped.
class MappingGuard {
public:
    MappingGuard() = default;
    ~MappingGuard() { Unwatch(); }
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;
    // False when the mapping cannot be watched (every slot is taken, or the
    // signal handler could not be installed): it must not be used then.
    bool Watch(const void* start, size_t length);
    void Unwatch();
    // A fault past the file's end hit the mapping.
    bool lost() const;

private:
    int slot_ = -1;
};

// The object behind `io`, or null when `io` was not made here.
IoObject* ObjectOf(HostIO* io);

// Whether what was read or viewed of `io` met its file shortened (a fault in
// the mapping, or a view refused for the size); with `askSize`, also whether
// the file is shorter now than its mapping.
inline bool ShortenedSeen(HostIO* io, bool askSize = false) {
    IoObject* o = ObjectOf(io);
    return o != nullptr && o->Shortened(askSize);
}

// Position helper for objects of a known size: the new position for a seek.
bool SeekTarget(uint16_t origin, int64_t offset, uint64_t current, uint64_t size, uint64_t* target);

// Seeks any HostIO to an absolute position (32-bit seek, or the 64-bit one when
// the position needs it and the object offers it) and reads until `count`
// bytes arrived or the source has no more.
int32_t SourceReadAt(HostIO* source, uint64_t position, uint8_t* buffer, uint32_t count,
                     uint32_t* got);

// Makes a decoding stream (kind 19); null with *status set when the parameters
// are unusable.
IoObject* MakeDecodeStream(const HostDecodeParams& params, int32_t* status);

} // namespace tjhost::detail
