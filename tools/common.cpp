// Input checks, file types, module loading, the input of info and trace, and
// JSON text for the command.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "cli.h"
#include "render.h"
#include "tiff_pages.h"

namespace tjtool {

// Judges an input file and turns failures into text, for conversion and for runs that open a file
// through Input. CheckInput settles a path's file type or returns a complaint, with SniffFileType
// passing on just the bytes it got, so a short or unopenable file counts as fewer bytes. Input
// chains that check, the one shared module, the file object and the options, and stops at the
// first step that fails. After a run, WhyNotRead covers a changed or unopened file, while
// AbortReason, AbortPage and AbortMessage build the line for a stop partway. In the functions that
// return a reason, an empty string means there is nothing to report.
uint16_t SniffFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t b[tjhost::kFileTypeBytes] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return tjhost::FileTypeFromBytes(b, size_t(in.gcount()));
}

// An empty result means the path is accepted and *type is set. "-" is refused here, so Input and
// ConvertSingle swap it for StandardInputPath's result before the check.
std::string CheckInput(const Options& o, const std::string& path, uint16_t* type) {
    *type = 0;
    if (path == "-")
        return "standard input is read only as the one INPUT of convert, info or trace: name a "
               "file";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::string("cannot open: ") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a folder (convert -r reads the files in folders)";
    // This must come before the file is opened: opening a named pipe that has no writer would
    // block. stat follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return std::string("cannot open: ") + std::strerror(errno);
    // A type given in the options is taken as it stands, without looking at the content.
    if (o.fileType) {
        *type = *o.fileType;
        return "";
    }
    *type = SniffFileType(path);
    if (*type != 0) return "";
    // The type is already unknown here; the directory chain is read just to give BigTIFF its own
    // message.
    if (ReadTiffChain(path, false).bigTiff)
        return "a BigTIFF file (64-bit offsets), which is not read";
    // CheckBeforeOpening in convert.cpp matches the opening words "not a TIFF" to pick its
    // category, so a change of wording here must be made there too.
    return "not a TIFF file (nor an EPS file with a TIFF preview, nor JPEG)";
}

// The order of the tests matters, since one status reads differently by file type: 14 on a JPEG
// input is about its coding process, on other types about the option that refuses JPEG. The
// over-limit test stands ahead of the general JPEG answer, which would otherwise swallow it.
std::string OpenFailure(uint16_t type, int16_t status, const std::string& path) {
    // A JPEG frame the module does not decode is named from its header.
    if (type == TJ_FILE_JFIF && !path.empty() && status != TJ_STATUS_OVER_LIMIT) {
        const std::string frame = JpegFrameNotRead(path);
        if (!frame.empty()) return frame + " (status " + std::to_string(status) + ")";
    }
    if (status == TJ_STATUS_OVER_LIMIT)
        return "a progressive or multi-scan JPEG image whose coefficients need more memory than "
               "the limit allows (TJ_OPT_MAX_JPEG_COEFFICIENT_KB, 1 GiB by default) or more "
               "than its file could code (status 15)";
    if (type == TJ_FILE_JFIF && status == 14)
        return "a JPEG process this module does not read (lossless or hierarchical coding), a "
               "frame it refuses, or JPEG files refused by option (status 14)";
    // Takes every JPEG status not handled above, so the tests below see other file types only.
    if (type == TJ_FILE_JFIF)
        return "not a readable JPEG file (status " + std::to_string(status) + ")";
    if (type == TJ_FILE_TIFF_AT_OFFSET && status == 9)
        return "no readable TIFF data at the offset in byte 20";
    if (status == 9) return "not a readable TIFF file";
    if (status == 14) return "JPEG files are refused by option";
    return "the module cannot open it (status " + std::to_string(status) + ")";
}

void ApplyGlobalOptions(const Options& o) {
    // Tests whether a value was given, not its size, so an explicit 0 is passed on too.
    if (o.bufferKb) tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, *o.bufferKb);
    if (o.noLzw) tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
    if (o.fullProperties) tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    // One page at a time: every other core compresses its bands (a batch
    // shares them out among its jobs, batch.cpp).
    SetPngOutput({o.pngLevel, UsableCores() - 1, 1});
}

// Returns null after printing the reason. The module stays owned by the static pointer, so callers
// must not delete it.
const tjhost::LoadedModule* LoadModule(const Options& o) {
    static std::unique_ptr<tjhost::LoadedModule> module;
    // The first call fixes the path for the whole process; a later call with another modulePath
    // gets the same module. A failed load is kept as well: it is not tried again, and each later
    // call prints the error and returns null.
    if (module == nullptr)
        module = std::make_unique<tjhost::LoadedModule>(
            o.modulePath.empty() ? tjhost::DefaultModulePath() : o.modulePath);
    if (!module->ok()) {
        std::fprintf(stderr, "tiffjfif: cannot load the module: %s\n", module->error().c_str());
        return nullptr;
    }
    return module.get();
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall into the
    // control-character branch; UTF-8 text passes through byte for byte.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", c);
                out += e;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// A constructor cannot return a status, so each failure is printed, kept in error_ and ends the
// work there, leaving the later members unset.
Input::Input(const Options& o, const std::string& path) : path_(path) {
    std::string bad;
    // path_ becomes the file that holds standard input, while messages go on using the name the
    // user typed.
    if (path == "-") path_ = StandardInputPath(o, &bad);
    if (bad.empty()) bad = CheckInput(o, path_, &type_);
    if (!bad.empty()) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", path == "-" ? "standard input" : path.c_str(),
                     bad.c_str());
        error_ = bad;
        return;
    }
    module_ = LoadModule(o);
    if (module_ == nullptr) {
        error_ = "cannot load the module";
        return;
    }
    io_ = tjhost::OpenFileIO(path_);
    if (io_ == nullptr) {
        error_ = std::string("cannot open: ") + std::strerror(errno);
        std::fprintf(stderr, "tiffjfif: %s: %s\n", path.c_str(), error_.c_str());
        return;
    }
    ApplyGlobalOptions(o);
    if (o.passThrough) doc_.Set(TJ_OPT_PASS_THROUGH, 1);
    if (o.noImageData) doc_.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    if (o.smoothChroma) doc_.Set(TJ_OPT_SMOOTH_CHROMA, 1);
    // For this limit and the two below, 0 means not given, and the document's setting is left
    // untouched.
    if (o.maxPixels) doc_.Set(TJ_OPT_MAX_IMAGE_PIXELS, o.maxPixels);
    if (o.deliveryRatio) doc_.Set(TJ_OPT_MAX_DELIVERY_RATIO, o.deliveryRatio);
    if (o.minDeliveryKb) doc_.Set(TJ_OPT_MIN_DELIVERY_KB, o.minDeliveryKb);
}

// Returns an empty string for a status it does not know, which lets AbortReason fall back on the
// abort code. The directory may be null; it only adds the claimed size to two of the messages.
std::string StatusMeaning(int16_t status, const TiffDirectory* d) {
    switch (status) {
    case 1: return "a compression, predictor or field type that is not read";
    case 2: return "out of memory for the directory's values";
    case 4: return "the directory has no ImageWidth";
    case 5: return "the directory has no ImageLength";
    case 6: return "the directory has no StripOffsets or TileOffsets";
    case 10: return "a Predictor other than 1 (none) or 2 (horizontal) is not read";
    case 11: return "separate planes of these samples or this compression are not read";
    case 12: return "this sample size is not read with this colour model or compression";
    case TJ_STATUS_NO_MEMORY: return "out of memory";
    case TJ_STATUS_REFUSED:
        return "a JPEG frame this module does not decode (lossless or hierarchical coding, "
               "12-bit samples, or components it cannot arrange)";
    case TJ_STATUS_OVER_LIMIT:
        return "a limit: the JPEG coefficients of the image need more memory than "
               "TJ_OPT_MAX_JPEG_COEFFICIENT_KB allows (1 GiB by default), or more blocks than "
               "the file could code";
    case TJ_STATUS_OVER_PIXEL_LIMIT: {
        std::string why = "a limit: the page has more pixels than the pixel limit allows "
                          "(--max-pixels, 178956970 by default)";
        // The size is added only when both sides are known: a directory of 20000 x 10000, or
        // 200000000 pixels, ends the text with ": it claims 20000 x 10000".
        if (d != nullptr && d->width != 0 && d->height != 0)
            why += ": it claims " + std::to_string(d->width) + " x " + std::to_string(d->height);
        return why;
    }
    case TJ_STATUS_OVER_DELIVERY_LIMIT:
        return "a limit: the file's pages have delivered what its size allows (4096 bytes of "
               "pixels per byte of the file and 16 MiB by default; --max-delivery-ratio, "
               "--min-delivery-mb): its strips or pages decode the same data again and again";
    case 16: return "an ImageWidth of 0, or rows too long to address";
    case 17: return "an ImageLength of 0";
    case 18:
        return "the horizontal predictor on samples other than 8 or 16 bits, or on subsampled "
               "YCbCr, is not read";
    case 21:
        return "ExtraSamples that do not fit the image (as many as its samples, or samples other "
               "than 8 or 16 bits)";
    case 24: return "the directory has no StripByteCounts or TileByteCounts";
    case 36: return "strip byte counts that run past the end of the file";
    case 37: return "a tile layout that is not read";
    case 38: return "a SamplesPerPixel of 0";
    case 39: return "CCITT data of other than one 1-bit sample per pixel";
    case 40: return "a limit: CCITT images are read up to 65535 pixels wide and long";
    case 41: {
        std::string why = "a limit: one row of the image needs more bytes than the whole file "
                          "could hold or decode to";
        if (d != nullptr && d->width != 0 && d->height != 0)
            why += " (it claims " + std::to_string(d->width) + " x " + std::to_string(d->height) +
                   " pixels)";
        return why;
    }
    case 1001:
        return "a limit: its strips or tiles need buffers larger than the file's data could "
               "decode to, or memory ran out";
    case 1002:
    case 2001:
    case 2002: return "damaged LZW data";
    default: return "";
    }
}

// Goes from the most specific source to the least: what the directory itself holds that is not
// read, then the status, then the abort code.
std::string AbortReason(int32_t code, int16_t status, const TiffDirectory* d) {
    if (d != nullptr && !d->notRead.empty()) return d->notRead;
    // TJ_STATUS_UNREADABLE says no more than the code, and neither does a
    // status that repeats it.
    if (status != code && status != TJ_STATUS_UNREADABLE) {
        const std::string why = StatusMeaning(status, d);
        if (!why.empty()) return why;
    }
    return tjhost::AbortCodeMeaning(code);
}

// Positions count from 1, and 0 means unknown, both for a directory that was not given and for one
// the chain does not hold; either way the fallback is used. A JPEG file has one page, so it needs
// no chain.
uint32_t AbortPage(uint16_t type, const TiffChain& chain, uint32_t directory, uint32_t fallback) {
    if (type == TJ_FILE_JFIF) return 1;
    const uint32_t position = directory != 0 ? chain.Position(directory) : 0;
    return position != 0 ? position : fallback;
}

// NoteRunProblems uses this too, so conversion and SayAbort word a failure alike: page 3 and code
// 6 give "page 3: error 6: " and the reason.
std::string AbortMessage(uint32_t page, int32_t code, const std::string& why) {
    return "page " + std::to_string(page) + ": error " + std::to_string(code) + ": " + why;
}

std::string WhyNotRead(uint16_t type, const std::string& path, const tjhost::RunResult& r) {
    // Comes first because a file that shrank can also fail to open, and the open status would then
    // blame its format.
    if (r.inputChanged) return "the file changed while it was read: it is shorter now";
    if (r.openStatus != 0) return OpenFailure(type, r.openStatus, path);
    // Does not mean that the run finished: an abort after opening is reported through SayAbort.
    return "";
}

// Returns true when something was printed. The input argument is the name to show, while in.path()
// is the file to look into, and the two differ for standard input.
bool SayWhyNotRead(const Input& in, const std::string& input, const tjhost::RunResult& r) {
    const std::string why = WhyNotRead(in.type(), in.path(), r);
    if (!why.empty()) std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(), why.c_str());
    return !why.empty();
}

std::string RunAbortMessage(const std::string& path, uint16_t type, const tjhost::RunResult& r) {
    TiffChain chain;
    // For JPEG the chain stays empty, so the directory below is null and the reason comes from the
    // status or code.
    if (type != TJ_FILE_JFIF) chain = ReadTiffChain(path, type == TJ_FILE_TIFF_AT_OFFSET);
    const uint32_t page = AbortPage(type, chain, r.abortDirectory, r.abortSection);
    // The fallback page may be 0 or lie past the chain; both bounds are tested before page - 1 is
    // used as an index, as 0 would wrap around.
    const TiffDirectory* d =
        page >= 1 && page <= chain.directories.size() ? &chain.directories[page - 1] : nullptr;
    return AbortMessage(page, r.abortCode, AbortReason(r.abortCode, r.abortStatus, d));
}

void SayAbort(const Input& in, const std::string& input, const tjhost::RunResult& r) {
    std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(),
                 RunAbortMessage(in.path(), in.type(), r).c_str());
}

} // namespace tjtool
