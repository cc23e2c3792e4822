// One stream of the module (linked in) over a file held in memory, with the
// recorder installed, for tests that drive the entry points by hand.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "tiff_builder.h"

namespace tjtest {

// gtest name of a parameterised case from its `name` field.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        std::string out;
        for (const char* c = info.param.name; *c; ++c)
            out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return out;
    }
};

inline const tjhost::ModuleApi& LinkedModule() {
    static const tjhost::ModuleApi api = tjhost::ApiFromGetRtns(&VwGetRtns);
    return api;
}

// Memory a host lends for the module's next line: two buffers in turn, each
// filled with 0xCD before it goes out, so that a line the module does not
// wholly write shows.
struct LineLender {
    std::vector<uint8_t> buffers[2];
    uint32_t next = 0;
    uint32_t lent = 0; // answers given

    void* Lend(uint32_t bytes) {
        std::vector<uint8_t>& b = buffers[next++ % 2];
        b.assign(bytes, 0xCD);
        ++lent;
        return b.data();
    }
    void Install(HostIO* io) {
        tjhost::SetLineLender(io, [this](uint32_t bytes) { return Lend(bytes); });
    }
};

struct StreamFixture {
    tjhost::Recorder recorder;
    HostIO* io = nullptr;
    std::unique_ptr<tjhost::Stream> stream;
    tjhost::DocumentOptions options;

    explicit StreamFixture(std::vector<uint8_t> file, const tjhost::IoFaults& faults = {}) {
        recorder.KeepLines(true);
        io = tjhost::OpenMemoryIO(std::move(file), faults);
        stream = std::make_unique<tjhost::Stream>(LinkedModule(), io, recorder);
    }
    ~StreamFixture() {
        stream.reset();
        tjhost::CloseIO(io);
    }
    int16_t Open(uint16_t type = TJ_FILE_TIFF, uint32_t flags = 0) {
        return stream->Open(type, flags, &options);
    }
    // Reads until the section ends (NotifyBoundary 2 or 3) or the module aborts.
    void ReadSection() {
        recorder.lastEndCode = 0;
        for (int guard = 0; guard < 1000000 && recorder.lastEndCode == 0 && recorder.aborts.empty();
             ++guard) {
            const uint64_t before = recorder.lineCount;
            stream->Read();
            if (recorder.lineCount == before && recorder.lastEndCode == 0) break;
        }
    }
    // Opens and runs the whole document through the host's driver.
    tjhost::RunResult Run(uint16_t type = TJ_FILE_TIFF) {
        tjhost::RunOptions run;
        run.fileType = type;
        run.options = &options;
        return tjhost::RunDocument(LinkedModule(), io, recorder, run);
    }
    const std::vector<std::vector<uint8_t>>& lines() const { return recorder.lines(); }
};

} // namespace tjtest
