// tiffjfif: converts TIFF and JPEG files to PNG or PNM through the import
// module, the way a document host would load it, and shows what the module
// tells a host about them.
//
//   tiffjfif convert [options] INPUT OUTPUT     one image file per page
//   tiffjfif convert [options] INPUT... -o DIR  many files, on several threads
//   tiffjfif info [options] INPUT               the pages and their properties, as JSON
//   tiffjfif trace [options] INPUT              the module's calls, one per line
//   tiffjfif demo [--module PATH] DIR           makes sample images and converts them
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "host.h"
#include "render.h"
#include "safe_output.h"
#include "tiff_writer.h"

#ifndef TJ_VERSION
#define TJ_VERSION "unversioned"
#endif

namespace {

using tjtool::Options;

const char* const kUsage =
    "usage: tiffjfif convert [options] INPUT OUTPUT\n"
    "       tiffjfif convert [options] INPUT... -o DIR\n"
    "       tiffjfif info [options] INPUT\n"
    "       tiffjfif trace [options] INPUT\n"
    "       tiffjfif demo [--module PATH] DIR\n"
    "       tiffjfif --version\n"
    "\n"
    "tiffjfif COMMAND --help tells more about a command.\n"
    "\n"
    "exit status: 0 all written; 1 a file failed; 2 a usage error; 3 written,\n"
    "but with damaged data filled in or pages skipped.\n";

const char* const kCommonOptions =
    "  --module PATH     the module to load (default: TJ_MODULE, else the one\n"
    "                    installed with this command)\n"
    "  --type N          file type: 1501 TIFF, 1504 TIFF inside EPS, 1535 JPEG\n"
    "                    (default: from the file's first bytes; JPEG also behind\n"
    "                    a 128-byte Macintosh header)\n"
    "  --buffer-kb N     the module's input buffer size in KiB\n"
    "  --no-lzw          refuse LZW-compressed images\n";

const char* const kConvertHelp =
    "usage: tiffjfif convert [options] INPUT OUTPUT\n"
    "       tiffjfif convert [options] INPUT... -o DIR\n"
    "       tiffjfif convert [options] --files-from LIST -o DIR\n"
    "\n"
    "Writes one image per page: OUTPUT for the first page, OUTPUT with -N before\n"
    "its extension for page N of the file (a page the module skips keeps its\n"
    "number free). The format follows OUTPUT's extension (.png; .pnm .pbm .pgm\n"
    ".ppm .pam), --format overriding it. OUTPUT '-' is standard output: one PNG\n"
    "image, or a stream of PNM images. An output is written under a temporary\n"
    "name and renamed into place when complete (a signal that ends the command\n"
    "removes the temporary); an input is never written over.\n"
    "With -o, every INPUT (and with -r every file in an INPUT folder) is written\n"
    "into DIR, by name, on --jobs threads.\n"
    "\n"
    "options:\n"
    "  --format png|pnm  output format; pnm writes PBM, PGM, PPM, or PAM for\n"
    "                    images with alpha\n"
    "  -o DIR            write into DIR (made when missing)\n"
    "  --jobs N          convert N files at a time (default 1; 0: one per core)\n"
    "  -r                convert the files in INPUT folders, recursively\n"
    "  --files-from LIST read the inputs from LIST, one per line ('-': stdin)\n"
    "  --report FILE     one JSON line per input (input, outputs, pages,\n"
    "                    status, reason); '-' for standard output\n"
    "  --pass-through    ask for compressed strips instead of pixels and print them\n"
    "  --no-image-data   describe the pages without reading their pixels\n"
    "  -q, --quiet       no messages but failures, no progress, no summary\n"
    "  -v, --verbose     a line for every file written\n";

const char* const kInfoHelp =
    "usage: tiffjfif info [options] INPUT\n"
    "\n"
    "Prints a JSON object with one entry per page: its size, pixel format, bits\n"
    "per pixel, resolution, alpha and palette size, and its document properties\n"
    "(id, name, value, and the character set where it is not single-byte text).\n"
    "\n"
    "options:\n"
    "  --full-properties every tag of every directory as a property\n"
    "  --xmp data|service  embedded XMP described as data, or parsed by the\n"
    "                    host's XMP service into properties\n";

const char* const kTraceHelp =
    "usage: tiffjfif trace [options] INPUT\n"
    "\n"
    "Prints the module's output-routine calls, one per line.\n"
    "\n"
    "options:\n"
    "  --lines           also list every delivered line\n"
    "  --full-properties every tag of every directory as a property\n"
    "  --xmp data|service  as for info\n"
    "  --pass-through, --no-image-data  as for convert\n";

const char* const kDemoHelp =
    "usage: tiffjfif demo [--module PATH] DIR\n"
    "\n"
    "Writes sample TIFF and EPS files into DIR and converts each to PNG.\n";

void PrintHelp(const std::string& command) {
    if (command == "convert") std::printf("%s\noptions of every command:\n%s", kConvertHelp, kCommonOptions);
    else if (command == "info") std::printf("%s\noptions of every command:\n%s", kInfoHelp, kCommonOptions);
    else if (command == "trace") std::printf("%s\noptions of every command:\n%s", kTraceHelp, kCommonOptions);
    else if (command == "demo") std::printf("%s", kDemoHelp);
    else std::printf("%s", kUsage);
}

// The module's build date and time, as it reports them.
std::string ModuleStamp(const Options& o) {
    const tjhost::LoadedModule* module = tjtool::LoadModule(o);
    if (module == nullptr || module->api().getInfo == nullptr) return "";
    char date[32] = {}, time[32] = {};
    module->api().getInfo(date, TJ_INFO_BUILD_DATE);
    module->api().getInfo(time, TJ_INFO_BUILD_TIME);
    return std::string(date) + " " + time;
}

// ---- options -----------------------------------------------------------------

bool ParseNumber(const std::string& text, uint32_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
    *value = uint32_t(v);
    return true;
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    if (argc < 2) {
        *error = "no command given";
        return false;
    }
    o->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--module") {
            if (!value(&o->modulePath)) return false;
        } else if (a == "--type") {
            uint32_t n = 0;
            if (!value(&v)) return false;
            if (!ParseNumber(v, &n) || (n != TJ_FILE_TIFF && n != TJ_FILE_TIFF_AT_OFFSET && n != TJ_FILE_JFIF)) {
                *error = "--type takes 1501, 1504 or 1535";
                return false;
            }
            o->fileType = uint16_t(n);
        } else if (a == "--format") {
            if (!value(&v)) return false;
            o->formatGiven = true;
            if (v == "png") o->pnm = false;
            else if (v == "pnm") o->pnm = true;
            else {
                *error = "--format takes png or pnm";
                return false;
            }
        } else if (a == "--full-properties") {
            o->fullProperties = true;
        } else if (a == "--xmp") {
            if (!value(&v)) return false;
            if (v == "data") o->openFlags = TJ_OPEN_FLAG_80;
            else if (v == "service") o->openFlags = TJ_OPEN_FLAG_100;
            else {
                *error = "--xmp takes data or service";
                return false;
            }
        } else if (a == "--buffer-kb") {
            uint32_t n = 0;
            if (!value(&v)) return false;
            if (!ParseNumber(v, &n)) {
                *error = "--buffer-kb takes a number";
                return false;
            }
            o->bufferKb = n;
        } else if (a == "--no-lzw") {
            o->noLzw = true;
        } else if (a == "--pass-through") {
            o->passThrough = true;
        } else if (a == "--no-image-data") {
            o->noImageData = true;
        } else if (a == "--lines") {
            o->lines = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else if (a == "-o") {
            if (!value(&o->outputDir)) return false;
        } else if (a == "-r") {
            o->recursive = true;
        } else if (a == "--files-from") {
            if (!value(&o->filesFrom)) return false;
        } else if (a == "--report") {
            if (!value(&o->report)) return false;
        } else if (a == "--jobs" || a == "-j") {
            uint32_t n = 0;
            if (!value(&v)) return false;
            if (!ParseNumber(v, &n) || n > 1024) {
                *error = a + " takes a number of threads (0: one per core)";
                return false;
            }
            o->jobs = n == 0 ? std::max(1u, std::thread::hardware_concurrency()) : n;
        } else if (a == "--version") {
            o->command = "version";
        } else if (a == "-h" || a == "--help") {
            o->help = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            *error = "unknown option " + a;
            return false;
        } else {
            o->args.push_back(a);
        }
    }
    return true;
}

// What info and trace start from: INPUT's file type, the module, a file
// object over INPUT and the options for the document. ok() is false after
// printing why one of them is missing.
class Input {
public:
    Input(const Options& o, const std::string& path) {
        const std::string bad = tjtool::CheckInput(o, path, &type_);
        if (!bad.empty()) {
            std::fprintf(stderr, "tiffjfif: %s: %s\n", path.c_str(), bad.c_str());
            return;
        }
        module_ = tjtool::LoadModule(o);
        if (module_ == nullptr) return;
        io_ = tjhost::OpenFileIO(path);
        if (io_ == nullptr) {
            std::fprintf(stderr, "tiffjfif: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        tjtool::ApplyGlobalOptions(o);
        if (o.passThrough) doc_.Set(TJ_OPT_PASS_THROUGH, 1);
        if (o.noImageData) doc_.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    }
    ~Input() { Close(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool ok() const { return io_ != nullptr; }
    uint16_t type() const { return type_; }
    const tjhost::ModuleApi& api() const { return module_->api(); }
    HostIO* io() const { return io_; }
    tjhost::DocumentOptions& doc() { return doc_; }
    // Closes the file object once the module is done with it.
    void Close() {
        if (io_ != nullptr) tjhost::CloseIO(io_);
        io_ = nullptr;
    }

private:
    uint16_t type_ = 0;
    const tjhost::LoadedModule* module_ = nullptr;
    HostIO* io_ = nullptr;
    tjhost::DocumentOptions doc_;
};

// ---- trace ------------------------------------------------------------------------

int Trace(const Options& o, const std::string& input) {
    Input in(o, input);
    if (!in.ok()) return 1;
    const uint16_t type = in.type();
    tjhost::Recorder recorder;
    recorder.QuietLines(!o.lines);
    tjhost::RunOptions run;
    run.fileType = type;
    run.options = &in.doc();
    run.openFlags = o.openFlags;
    const tjhost::RunResult r = tjhost::RunDocument(in.api(), in.io(), recorder, run);
    in.Close();
    uint64_t quietBoundaries = 0;
    for (const std::string& line : recorder.trace()) {
        // Without --lines, the per-line boundary calls are counted, not listed.
        unsigned long long lines = 0;
        if (!o.lines && (line == "NotifyBoundary 8 -> 0" ||
                         std::sscanf(line.c_str(), "NotifyBoundary 8 -> 0 x%llu", &lines) == 1)) {
            quietBoundaries += lines != 0 ? lines : 1;
            continue;
        }
        if (quietBoundaries != 0) {
            std::printf("(%llu lines)\n", static_cast<unsigned long long>(quietBoundaries));
            quietBoundaries = 0;
        }
        std::printf("%s\n", line.c_str());
    }
    if (quietBoundaries != 0) std::printf("(%llu lines)\n", static_cast<unsigned long long>(quietBoundaries));
    std::printf("open status %d, %u sections, %llu lines\n", int(r.openStatus), r.sections,
                static_cast<unsigned long long>(recorder.lineCount));
    if (r.inputChanged) {
        std::fprintf(stderr, "tiffjfif: %s: the file changed while it was read: it is shorter now\n", input.c_str());
        return 1;
    }
    if (r.openStatus != 0) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(), tjtool::OpenFailure(type, r.openStatus).c_str());
        return 1;
    }
    if (r.aborted) {
        std::fprintf(stderr, "tiffjfif: %s: page %u: error %d: %s\n", input.c_str(), r.abortSection,
                     int(r.abortCode), tjhost::AbortCodeMeaning(r.abortCode).c_str());
        return 1;
    }
    return 0;
}

// ---- info -------------------------------------------------------------------------

// A rendered number as JSON: a JSON number where it is one, else a string.
std::string JsonNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    const bool number = !text.empty() && end == text.c_str() + text.size() &&
                        text.find_first_not_of("-+.0123456789eE") == std::string::npos;
    return number ? text : tjtool::JsonString(text);
}

const char* CharSetName(uint32_t charSet) {
    switch (charSet) {
    case tjhost::kCharSetUnicode: return "UTF-16";
    case tjhost::kCharSetJis: return "JIS";
    default: return nullptr;
    }
}

std::string PropertyJson(const tjhost::Property& p) {
    std::string out = "{\"id\": " + std::to_string(p.id) + ", \"name\": " + tjtool::JsonString(p.name) +
                      ", \"value\": ";
    const std::string value = p.Utf8();
    switch (p.kind) {
    case tjhost::Property::Kind::kNone: out += "null"; break;
    case tjhost::Property::Kind::kNumber: out += JsonNumber(value); break;
    default: out += tjtool::JsonString(value); break;
    }
    if (const char* name = CharSetName(p.charSet); name && p.kind == tjhost::Property::Kind::kText)
        out += ", \"charSet\": " + tjtool::JsonString(name);
    if (p.fromXmp) out += ", \"source\": \"xmp\"";
    return out + "}";
}

const char* AlphaWords(const ImageInfo& info) {
    if (info.alphaFlags == 0) return "none";
    switch (info.alphaFlags & 0xFFF) {
    case 1: return "associated (premultiplied)";
    case 2: return "unassociated";
    default: return "unspecified";
    }
}

std::string ImageJson(const ImageInfo& info, size_t paletteSize) {
    tjhost::RenderFormat f;
    std::string why;
    const std::string format =
        tjhost::ChooseRenderFormat(info, &f, &why) ? tjhost::DescribeFormat(f) : why;
    std::string out = "\"width\": " + std::to_string(info.width) +
                      ", \"height\": " + std::to_string(info.height) +
                      ", \"pixelFormat\": " + tjtool::JsonString(format) +
                      ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                      ", \"resolution\": ";
    if (info.xDpi == 0 && info.yDpi == 0) out += "null";
    else out += "{\"x\": " + std::to_string(info.xDpi) + ", \"y\": " + std::to_string(info.yDpi) +
                ", \"unit\": \"dpi\"}";
    out += ", \"alpha\": " + tjtool::JsonString(AlphaWords(info));
    out += ", \"paletteSize\": " + std::to_string(paletteSize);
    return out;
}

int Info(const Options& o, const std::string& input) {
    Input in(o, input);
    if (!in.ok()) return 1;
    // Only the descriptions and properties are wanted, not the pixels.
    in.doc().Set(TJ_OPT_NO_IMAGE_DATA, 1);
    tjhost::Recorder recorder;
    recorder.QuietLines(true);
    struct Page {
        uint32_t section;
        ImageInfo info;
        size_t palette = 0;
    };
    std::vector<Page> pages;
    uint32_t sectionsStarted = 0;
    recorder.OnImage([&](const ImageInfo& info) {
        if (!pages.empty()) pages.back().palette = recorder.palette.size();
        recorder.palette.clear();
        // The section whose start described the image: the last property's,
        // or the count of starts seen so far.
        uint32_t section = sectionsStarted + 1;
        if (!recorder.properties().empty()) section = std::max(section, recorder.properties().back().section);
        sectionsStarted = section;
        pages.push_back({section, info, 0});
    });
    tjhost::RunOptions run;
    run.fileType = in.type();
    run.options = &in.doc();
    run.openFlags = o.openFlags;
    const tjhost::RunResult r = tjhost::RunDocument(in.api(), in.io(), recorder, run);
    in.Close();
    if (!pages.empty()) pages.back().palette = recorder.palette.size();
    if (r.inputChanged) {
        std::fprintf(stderr, "tiffjfif: %s: the file changed while it was read: it is shorter now\n", input.c_str());
        return 1;
    }
    if (r.openStatus != 0) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(), tjtool::OpenFailure(in.type(), r.openStatus).c_str());
        return 1;
    }
    std::string out = "{\"file\": " + tjtool::JsonString(input) + ", \"pages\": [";
    const std::vector<tjhost::Property>& props = recorder.properties();
    size_t next = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        out += i ? ",\n  {" : "\n  {";
        out += "\"page\": " + std::to_string(i + 1) + ", " + ImageJson(pages[i].info, pages[i].palette);
        out += ", \"properties\": [";
        // Properties up to this page's section start belong to it; what the
        // last section start sends goes with the last page.
        bool first = true;
        while (next < props.size() && (props[next].section <= pages[i].section || i + 1 == pages.size())) {
            out += first ? "\n    " : ",\n    ";
            out += PropertyJson(props[next++]);
            first = false;
        }
        out += first ? "]}" : "\n  ]}";
    }
    out += pages.empty() ? "]" : "\n]";
    if (r.aborted)
        out += ", \"error\": " + tjtool::JsonString("page " + std::to_string(r.abortSection) + ": error " +
                                            std::to_string(r.abortCode) + ": " +
                                            tjhost::AbortCodeMeaning(r.abortCode));
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (r.aborted) {
        std::fprintf(stderr, "tiffjfif: %s: page %u: error %d: %s\n", input.c_str(), r.abortSection,
                     int(r.abortCode), tjhost::AbortCodeMeaning(r.abortCode).c_str());
        return 1;
    }
    return 0;
}

// ---- demo ---------------------------------------------------------------------------

// A sample image written with libtiff: every page names this command as its
// software; the pages of a multi-page file are marked as pages.
bool WriteSampleTiff(const std::string& path, std::vector<tjhost::TiffPage> pages) {
    for (tjhost::TiffPage& p : pages) {
        p.software = "tiffjfif demo";
        if (pages.size() > 1) p.subfileType = FILETYPE_PAGE;
    }
    return tjhost::WriteTiff(path, pages);
}

// Writes a 1-bit value at pixel x of a packed row.
void SetBit(uint8_t* row, uint32_t x, bool on) {
    if (on) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
}

tjhost::TiffPage GradientRgb() {
    tjhost::TiffPage p;
    p.width = 192, p.height = 128, p.spp = 3, p.photometric = PHOTOMETRIC_RGB;
    p.compression = COMPRESSION_LZW, p.predictor = 2, p.dpi = 96;
    p.description = "RGB gradient, LZW with horizontal differencing";
    p.pixels.resize(size_t(tjhost::TiffRowBytes(p)) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 3];
            px[0] = uint8_t(x * 255 / (p.width - 1));
            px[1] = uint8_t(y * 255 / (p.height - 1));
            px[2] = uint8_t(255 - (x + y) * 255 / (p.width + p.height - 2));
        }
    return p;
}

tjhost::TiffPage RingsPalette() {
    tjhost::TiffPage p;
    p.width = 160, p.height = 120, p.photometric = PHOTOMETRIC_PALETTE;
    p.compression = COMPRESSION_PACKBITS, p.rowsPerStrip = 24;
    p.description = "palette rings, PackBits";
    p.colourMap.resize(3 * 256);
    for (uint32_t i = 0; i < 256; ++i) { // a hue wheel, stored as 16-bit values
        const double h = i / 256.0 * 6.0;
        const double f = h - std::floor(h);
        double r = 0, g = 0, b = 0;
        switch (int(h)) {
        case 0: r = 1, g = f; break;
        case 1: r = 1 - f, g = 1; break;
        case 2: g = 1, b = f; break;
        case 3: g = 1 - f, b = 1; break;
        case 4: r = f, b = 1; break;
        default: r = 1, b = 1 - f; break;
        }
        p.colourMap[i] = uint16_t(std::lround(r * 255) * 257);
        p.colourMap[256 + i] = uint16_t(std::lround(g * 255) * 257);
        p.colourMap[512 + i] = uint16_t(std::lround(b * 255) * 257);
    }
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const double dx = double(x) - p.width / 2.0, dy = double(y) - p.height / 2.0;
            const uint32_t ring = uint32_t(std::sqrt(dx * dx + dy * dy) / 6.0);
            p.pixels[size_t(y) * p.width + x] = uint8_t(ring * 23);
        }
    return p;
}

tjhost::TiffPage FaxPage() {
    tjhost::TiffPage p;
    p.width = 240, p.height = 180, p.bps = 1, p.photometric = PHOTOMETRIC_MINISWHITE;
    p.compression = COMPRESSION_CCITTFAX4, p.rowsPerStrip = 180, p.dpi = 200;
    p.description = "bilevel page, CCITT T.6";
    const uint32_t rowBytes = tjhost::TiffRowBytes(p);
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* row = &p.pixels[size_t(y) * rowBytes];
        for (uint32_t x = 0; x < p.width; ++x) {
            const bool frame = x < 4 || y < 4 || x >= p.width - 4 || y >= p.height - 4;
            const bool checker = x >= 20 && x < 100 && y >= 20 && y < 100 && (((x - 20) / 10 + (y - 20) / 10) & 1);
            const double dx = double(x) - 170, dy = double(y) - 60;
            const double d = std::sqrt(dx * dx + dy * dy);
            const bool circle = d > 30 && d < 36;
            const bool lines = y >= 120 && y < 160 && x >= 20 && x < 220 && (y - 120) % 8 < 2 && x < 20 + (y - 120) * 5;
            SetBit(row, x, frame || checker || circle || lines); // 1 = black here
        }
    }
    return p;
}

tjhost::TiffPage GreyWedge() {
    tjhost::TiffPage p;
    p.width = 128, p.height = 96, p.compression = COMPRESSION_ADOBE_DEFLATE, p.rowsPerStrip = 32;
    p.description = "grey wedge, Deflate";
    p.pixels.resize(size_t(p.width) * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            p.pixels[size_t(y) * p.width + x] = uint8_t((x * 2) ^ ((y / 12) % 2 ? 0x80 : 0));
    return p;
}

tjhost::TiffPage AlphaDisc() {
    tjhost::TiffPage p;
    p.width = 128, p.height = 96, p.spp = 4, p.photometric = PHOTOMETRIC_RGB;
    p.compression = COMPRESSION_LZW, p.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    p.description = "RGB with unassociated alpha, LZW";
    p.pixels.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
            const double dx = double(x) - 64, dy = double(y) - 48;
            const double d = std::sqrt(dx * dx + dy * dy);
            px[0] = uint8_t(200), px[1] = uint8_t(x * 2), px[2] = uint8_t(y * 2);
            px[3] = d < 40 ? 255 : d < 46 ? uint8_t((46 - d) / 6 * 255) : 0;
        }
    return p;
}

tjhost::TiffPage CmykBars() {
    tjhost::TiffPage p;
    p.width = 120, p.height = 80, p.spp = 4, p.photometric = PHOTOMETRIC_SEPARATED;
    p.description = "CMYK bars, uncompressed";
    p.pixels.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
            const uint32_t bar = x / 20;
            px[0] = (bar == 0 || bar == 3 || bar == 4) ? 255 : 0;
            px[1] = (bar == 1 || bar == 3 || bar == 5) ? 255 : 0;
            px[2] = (bar == 2 || bar == 4 || bar == 5) ? 255 : 0;
            px[3] = uint8_t(y * 255 / (p.height - 1) / 2);
            (void)bar;
        }
    return p;
}

tjhost::TiffPage BottomUpGrey4() {
    tjhost::TiffPage p;
    p.width = 64, p.height = 48, p.bps = 4, p.photometric = PHOTOMETRIC_MINISWHITE;
    p.orientation = ORIENTATION_BOTLEFT, p.rowsPerStrip = 48;
    p.description = "4-bit grey, white is zero, stored bottom row first";
    const uint32_t rowBytes = tjhost::TiffRowBytes(p);
    p.pixels.assign(size_t(rowBytes) * p.height, 0);
    // Stored bottom row first: the darkest band (value 15) ends up at the top.
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t v = uint8_t(y * 16 / p.height);
            p.pixels[size_t(y) * rowBytes + x / 2] |= uint8_t(x % 2 ? v : v << 4);
        }
    return p;
}

// A binary EPS file whose TIFF preview lies at the offset held in byte 20.
bool WriteEpsWithPreview(const std::string& path, const std::string& tiffPath) {
    std::ifstream in(tiffPath, std::ios::binary);
    std::vector<uint8_t> tiff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (tiff.empty()) return false;
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n"
                           "0.5 setgray 0 0 64 48 rectfill\nshowpage\n%%EOF\n";
    std::vector<uint8_t> out(30, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    out[0] = 0xC5, out[1] = 0xD0, out[2] = 0xD3, out[3] = 0xC6;
    put32(4, 30);
    put32(8, uint32_t(ps.size()));
    put32(20, uint32_t(30 + ps.size()));
    put32(24, uint32_t(tiff.size()));
    out[28] = out[29] = 0xFF; // no checksum
    out.insert(out.end(), ps.begin(), ps.end());
    out.insert(out.end(), tiff.begin(), tiff.end());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

int Demo(const Options& o, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tiffjfif: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    struct Sample {
        std::string name;
        std::vector<tjhost::TiffPage> pages;
    };
    tjhost::TiffPage rgbaPage = AlphaDisc();
    const std::vector<Sample> samples = {
        {"gradient-rgb-lzw", {GradientRgb()}},
        {"rings-palette-packbits", {RingsPalette()}},
        {"fax-g4", {FaxPage()}},
        {"two-page-grey-rgba", {GreyWedge(), rgbaPage}},
        {"cmyk-bars", {CmykBars()}},
        {"bottom-up-grey4", {BottomUpGrey4()}},
    };
    std::vector<std::string> inputs;
    for (const Sample& s : samples) {
        const std::string path = dir + "/" + s.name + ".tif";
        if (!WriteSampleTiff(path, s.pages)) {
            std::fprintf(stderr, "tiffjfif: writing %s failed\n", path.c_str());
            return 1;
        }
        inputs.push_back(path);
    }
    const std::string eps = dir + "/preview.eps";
    if (!WriteEpsWithPreview(eps, dir + "/bottom-up-grey4.tif")) {
        std::fprintf(stderr, "tiffjfif: writing %s failed\n", eps.c_str());
        return 1;
    }
    inputs.push_back(eps);

    int status = 0;
    for (const std::string& input : inputs) {
        const size_t dot = input.find_last_of('.');
        const std::string output = input.substr(0, dot) + ".png";
        std::vector<tjtool::PageWritten> written;
        if (tjtool::ConvertSingle(o, input, output, false, &written) != 0) status = 1;
        const std::string from = input.substr(dir.size() + 1);
        for (const tjtool::PageWritten& w : written) {
            std::printf("%-28s -> %-30s %4ux%-4u %-40s %7llu bytes\n", from.c_str(),
                        w.path.substr(dir.size() + 1).c_str(), w.width, w.height,
                        w.description.c_str(), static_cast<unsigned long long>(w.bytes));
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before any file is opened: the host's guard for mapped inputs, set up
    // with the first one, then passes other faults on to this handler.
    tjtool::RemoveTemporariesOnSignals();
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "tiffjfif: %s (see tiffjfif --help)\n", error.c_str());
        return tjtool::kExitUsage;
    }
    if (o.command == "version" || o.command == "--version") {
        const std::string stamp = ModuleStamp(o);
        std::printf("tiffjfif %s\n", TJ_VERSION);
        if (!stamp.empty()) std::printf("module built %s\n", stamp.c_str());
        return stamp.empty() ? tjtool::kExitFailed : tjtool::kExitOk;
    }
    if (o.command == "help" || o.command == "-h" || o.command == "--help") {
        PrintHelp(o.args.empty() ? "" : o.args[0]);
        return tjtool::kExitOk;
    }
    if (o.help) {
        PrintHelp(o.command);
        return tjtool::kExitOk;
    }
    auto oneInput = [&](const char* what) {
        if (o.args.size() == 1) return true;
        std::fprintf(stderr, "tiffjfif: %s takes one INPUT, %zu given (see tiffjfif %s --help)\n", what,
                     o.args.size(), what);
        return false;
    };
    if (o.command == "convert") return tjtool::ConvertCommand(o);
    if (o.command == "info") return oneInput("info") ? Info(o, o.args[0]) : tjtool::kExitUsage;
    if (o.command == "trace") return oneInput("trace") ? Trace(o, o.args[0]) : tjtool::kExitUsage;
    if (o.command == "demo") {
        if (o.args.size() == 1) return Demo(o, o.args[0]);
        std::fprintf(stderr, "tiffjfif: demo takes one DIR (see tiffjfif demo --help)\n");
        return tjtool::kExitUsage;
    }
    std::fprintf(stderr, "tiffjfif: unknown command '%s' (see tiffjfif --help)\n", o.command.c_str());
    return tjtool::kExitUsage;
}
