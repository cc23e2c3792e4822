// What the tiffjfif command's parts share: its options, the input checks and
// file types, and the module it runs documents through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace tjtool {

// Exit codes of the command.
enum ExitCode {
    kExitOk = 0,         // every page written
    kExitFailed = 1,     // nothing written for a file, or an error
    kExitUsage = 2,      // the command line is wrong
    kExitIncomplete = 3, // written, but with damaged data or pages skipped
};

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string modulePath;
    std::optional<uint16_t> fileType;
    bool pnm = false;
    bool formatGiven = false;
    std::optional<uint32_t> bufferKb;
    bool noLzw = false;
    bool passThrough = false;
    bool noImageData = false;
    bool lines = false;
    bool verbose = false;
    bool quiet = false;
    bool help = false;
    bool fullProperties = false;
    uint32_t openFlags = 0;
    // Batch conversion.
    std::string outputDir;   // -o DIR
    uint32_t jobs = 1;       // --jobs N
    bool recursive = false;  // -r
    std::string filesFrom;   // --files-from LIST ("-": standard input)
    std::string report;      // --report FILE: JSON lines ("-": standard output)
};

// The host file type from a file's first bytes, 0 when it is none of ours.
uint16_t SniffFileType(const std::string& path);

// Why INPUT cannot be opened as a document ("" when it can): a missing file,
// a folder, standard input, not a regular file, BigTIFF, or unknown content.
// *type gets the file type to open it with.
std::string CheckInput(const Options& o, const std::string& path, uint16_t* type);

// The reason the module refused to open a file, in words.
std::string OpenFailure(uint16_t type, int16_t status);

// The process-wide options the command line sets (before any stream runs).
void ApplyGlobalOptions(const Options& o);

// The module, loaded once for the whole command.
const tjhost::LoadedModule* LoadModule(const Options& o);

// Text as a JSON string.
std::string JsonString(const std::string& s);

// Runs the convert command: one input and an output, or a batch.
int ConvertCommand(const Options& o);

struct PageWritten {
    uint32_t page;
    std::string path;
    std::string description; // the pixel format in words
    uint32_t width, height;
    uint64_t bytes;
};

// Converts one input (PNM or PNG), printing its messages; the pages written
// are added to *written when it is not null.
int ConvertSingle(const Options& o, const std::string& input, const std::string& output, bool pnm,
                  std::vector<PageWritten>* written);

} // namespace tjtool
