// What RunDocument (driver.cpp) and RenderDocument (render.cpp) share: the
// first abort of a run, and the loop over a document's sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "host.h"

namespace tjhost {

// Watches for the first abort the module sends after construction.
class AbortWatch {
public:
    explicit AbortWatch(const Recorder& recorder)
        : recorder_(recorder), before_(recorder.aborts.size()) {}
    // True when the module has aborted; the first time, also sets *aborted,
    // *code and *where = now.
    bool Note(bool* aborted, int32_t* code, uint32_t* where, uint32_t now) const {
        if (recorder_.aborts.size() == before_) return false;
        if (!*aborted) {
            *aborted = true;
            *code = recorder_.aborts[before_];
            *where = now;
        }
        return true;
    }

private:
    const Recorder& recorder_;
    size_t before_;
};

// How the section loop ended.
struct SectionsOutcome {
    bool ended = false;        // the module ended the document (NotifyBoundary(2))
    bool stuck = false;        // two reads in a row delivered nothing and said nothing
    int16_t readStatus = 0;    // a read failed without delivering or saying anything
    uint64_t damagedReads = 0; // reads that returned TJ_STATUS_DAMAGED
};

// The section loop after a successful open: sections until the module ends
// the document, `stop` answers true (asked after every Section and Read; a
// section during which the module aborted and `stop` answered false ends
// there, and the next section start follows), the
// module is stuck, a read fails with nothing delivered and no NotifyBoundary
// sent (a status other than 0 and TJ_STATUS_DAMAGED: the call did not fit the
// stream's state, or the stream cannot be read), or `maxSections` were begun
// (counted in *sections). Reads go on after breaks until the section ends,
// and after reads that report damage; `sectionDone`, when set, runs after a
// section's reads.
SectionsOutcome DriveSections(Stream& stream, Recorder& recorder, uint32_t maxSections,
                              uint32_t* sections, const std::function<bool()>& stop,
                              const std::function<void()>& sectionDone);

// The damage signals of the decoding streams opened over one file object from
// construction on (see IoStats); zero for an object not made by this host.
class DamageWatch {
public:
    explicit DamageWatch(HostIO* io)
        : io_(io), errors_(Stats(io).decodeErrors), shortReads_(Stats(io).decodeShortReads),
          undecodable_(Stats(io).undecodableStreams) {}
    uint64_t DecodeErrors() const { return Stats(io_).decodeErrors - errors_; }
    uint64_t DecodeShortReads() const { return Stats(io_).decodeShortReads - shortReads_; }
    uint64_t UndecodableStreams() const { return Stats(io_).undecodableStreams - undecodable_; }
    bool Any() const {
        return DecodeErrors() != 0 || DecodeShortReads() != 0 || UndecodableStreams() != 0;
    }

private:
    HostIO* io_;
    uint64_t errors_, shortReads_, undecodable_;
};

} // namespace tjhost
