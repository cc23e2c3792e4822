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
