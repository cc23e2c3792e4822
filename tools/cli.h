// What the tiffjfif command's parts share: its options, the input checks and
// file types, the module it runs documents through, and its subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "png_deflate.h"

namespace tjtool {

struct OutputFormat; // writer.h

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
    const OutputFormat* format = nullptr; // --format; null when not given
    // --png-level: how hard PNG output is compressed.
    PngLevel pngLevel = PngLevel::Default;
    std::optional<uint32_t> bufferKb;
    bool noLzw = false;
    bool passThrough = false;
    bool noImageData = false;
    bool smoothChroma = false; // --smooth-chroma: TJ_OPT_SMOOTH_CHROMA for the document
    bool lines = false;
    bool verbose = false;
    bool quiet = false;
    bool help = false;
    bool fullProperties = false;
    uint32_t openFlags = 0;
    bool autoOrient = false;       // --auto-orient: pages turned as their Orientation says
    uint32_t orientLimitMb = 1024; // --orient-limit-mb: memory for turning one page
    uint32_t stdinLimitMb = 1024;  // --stdin-limit-mb: the most standard input held
    // --max-pixels, --max-delivery-ratio, --min-delivery-mb (in KiB): the
    // module's work limits for the document, 0 for the module's defaults.
    uint32_t maxPixels = 0;
    uint32_t deliveryRatio = 0;
    uint32_t minDeliveryKb = 0;
    // Batch conversion.
    std::string outputDir;  // -o DIR
    uint32_t jobs = 1;      // --jobs N
    bool recursive = false; // -r
    std::string filesFrom;  // --files-from LIST ("-": standard input)
    std::string report;     // --report FILE: JSON lines ("-": standard output)
};

// The host file type from a file's first bytes, 0 when it is none of ours.
uint16_t SniffFileType(const std::string& path);

// The input "-": standard input, read whole into a memory file the first
// time (at most --stdin-limit-mb), then opened by the name returned. ""
// with *error when it cannot be held (a terminal, too large, a read failed).
std::string StandardInputPath(const Options& o, std::string* error);

// Why INPUT cannot be opened as a document ("" when it can): a missing file,
// a folder, standard input, not a regular file, BigTIFF, or unknown content.
// *type gets the file type to open it with.
std::string CheckInput(const Options& o, const std::string& path, uint16_t* type);

// The reason the module refused to open a file, in words; with the file's
// path, a JPEG frame it does not decode is named from the file.
std::string OpenFailure(uint16_t type, int16_t status, const std::string& path = "");

struct TiffChain;     // tiff_pages.h
struct TiffDirectory; // tiff_pages.h

// What a status of the module's entry points says beyond the abort code (a
// directory check that refused the page, a limit), "" when nothing; `d`, the
// page's directory as the command read it, may be null.
std::string StatusMeaning(int16_t status, const TiffDirectory* d);

// Why the module gave up on a page: what its directory holds that is not
// read, else what the failed call's status says, else the abort code's meaning.
std::string AbortReason(int32_t code, int16_t status, const TiffDirectory* d);

// The page (position in the directory chain) the module was on when it
// aborted on `directory`: 1 for JPEG files, `fallback` when the directory is
// not in the chain.
uint32_t AbortPage(uint16_t type, const TiffChain& chain, uint32_t directory, uint32_t fallback);

// "page N: error C: why".
std::string AbortMessage(uint32_t page, int32_t code, const std::string& why);

// The process-wide options the command line sets (before any stream runs).
void ApplyGlobalOptions(const Options& o);

// The module, loaded once for the whole command.
const tjhost::LoadedModule* LoadModule(const Options& o);

// Text as a JSON string.
std::string JsonString(const std::string& s);

// Reads the command line into *o; false with *error when it is wrong
// (options.cpp).
bool ParseOptions(int argc, char** argv, Options* o, std::string* error);

// The help of a command, or the usage for "".
void PrintHelp(const std::string& command);

// What info and trace start from: INPUT's file type, the module, a file
// object over INPUT and the options for the document. ok() is false after
// printing why one of them is missing.
class Input {
public:
    Input(const Options& o, const std::string& path);
    ~Input() { Close(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool ok() const { return io_ != nullptr; }
    uint16_t type() const { return type_; }
    // The file opened: INPUT, or the memory file that holds standard input.
    const std::string& path() const { return path_; }
    // Why it is not ok(), as printed.
    const std::string& error() const { return error_; }
    const tjhost::ModuleApi& api() const { return module_->api(); }
    HostIO* io() const { return io_; }
    tjhost::DocumentOptions& doc() { return doc_; }
    // Closes the file object once the module is done with it.
    void Close() {
        if (io_ != nullptr) tjhost::CloseIO(io_);
        io_ = nullptr;
    }

private:
    std::string path_, error_;
    uint16_t type_ = 0;
    const tjhost::LoadedModule* module_ = nullptr;
    HostIO* io_ = nullptr;
    tjhost::DocumentOptions doc_;
};

// Why a run over the file at `path` read nothing (the file changed
// meanwhile, or the module did not open it); "" when it did read.
std::string WhyNotRead(uint16_t type, const std::string& path, const tjhost::RunResult& r);

// For info and trace: says why the run of INPUT read nothing (WhyNotRead);
// false when it did read.
bool SayWhyNotRead(const Input& in, const std::string& input, const tjhost::RunResult& r);

// Where and why the module gave up on the file at `path`: AbortMessage of
// the page it was on.
std::string RunAbortMessage(const std::string& path, uint16_t type, const tjhost::RunResult& r);

// For info and trace: says where and why the module gave up on INPUT.
void SayAbort(const Input& in, const std::string& input, const tjhost::RunResult& r);

// Runs the convert command: one input and an output, or a batch.
int ConvertCommand(const Options& o);

// Prints the pages and properties of each input as JSON: one object, or an
// array of them for several inputs (info.cpp).
int Info(const Options& o, const std::vector<std::string>& inputs);

// Prints the module's calls for INPUT (trace.cpp).
int Trace(const Options& o, const std::string& input);

// Writes the sample images into DIR and converts them (demo.cpp).
int Demo(const Options& o, const std::string& dir);

struct PageWritten {
    uint32_t page;
    std::string path;
    std::string description; // the pixel format in words
    uint32_t width, height;
    uint64_t bytes;
};

// Converts one input in `format`, printing its messages; the pages written
// are added to *written when it is not null.
int ConvertSingle(const Options& o, const std::string& input, const std::string& output,
                  const OutputFormat& format, std::vector<PageWritten>* written);

} // namespace tjtool
