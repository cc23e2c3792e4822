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
    explicit AbortWatch(const Recorder& recorder) : recorder_(recorder), before_(recorder.aborts.size()) {}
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

// The section loop after a successful open: sections until the module ends
// the document, `stop` answers true (asked after every Section and Read), the
// module is stuck, or `maxSections` were begun (counted in *sections). Reads
// go on after breaks until the section ends; `sectionDone`, when set, runs
// after a section's reads. True when the module got stuck.
bool DriveSections(Stream& stream, Recorder& recorder, uint32_t maxSections, uint32_t* sections,
                   const std::function<bool()>& stop, const std::function<void()>& sectionDone);

} // namespace tjhost
