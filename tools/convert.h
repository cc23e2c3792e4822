// Converting one file, as the convert command and its batches use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "render.h"
#include "writer.h"

namespace tjtool {

struct WrittenPage {
    uint32_t page = 0; // position in the file
    std::string path;
    tjhost::RenderFormat format;
    uint64_t bytes = 0;
};

// What converting one file gave.
struct FileResult {
    std::string input;
    std::vector<WrittenPage> written;
    std::vector<std::string> messages; // each "page N: ..." or a whole-file reason
    std::string reason;                // the first problem, for reports
    std::string category;              // "converted", "damaged", "skipped pages", or the refusal
    std::string standardOutput;        // what --pass-through and --no-image-data print
    uint32_t pages = 0;                // pages in the file (described, or in the directory chain)
    int status = kExitOk;
    bool skipped = false; // a batch passed it over (not an image): neither converted nor failed
};

// Notes a problem: its message, the first as the reason, and the status and
// category of the worst so far.
void Problem(FileResult& r, int status, const std::string& category, const std::string& message);

class OutputClaims; // output_names.h

// Converts INPUT into OUTPUT (page N of the file as OUTPUT with -N before its
// extension; every page into OUTPUT when that is a stream), printing
// nothing. With claims, each page's name is claimed for `claimant` first, and
// a page whose name another input holds is not written.
FileResult ConvertFile(const Options& o, const tjhost::ModuleApi& api, const std::string& input,
                       const std::string& output, const OutputFormat& format,
                       OutputClaims* claims = nullptr, size_t claimant = 0);

// The file's messages, on standard error.
void PrintMessages(const FileResult& r);

// The -v line of a page written.
void PrintWritten(const WrittenPage& w);

// Converts the inputs of the command line and of --files-from into -o DIR
// (batch.cpp).
int ConvertBatch(const Options& o, const tjhost::ModuleApi& api);

} // namespace tjtool
