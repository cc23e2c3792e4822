// tiffjfif: converts TIFF and JPEG files to PNG
// or PNM through the import module, the way a document host would load it.
//
//   tiffjfif convert [options] INPUT OUTPUT     one image file per page
//   tiffjfif info [options] INPUT               the module's calls, one per line
//   tiffjfif demo [--module PATH] DIR           makes sample images and converts them
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "render.h"
#include "tiff_writer.h"

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;
using tjhost::RenderKind;

const char* const kUsage =
    "usage: tiffjfif convert [options] INPUT OUTPUT\n"
    "       tiffjfif info [options] INPUT\n"
    "       tiffjfif demo [--module PATH] DIR\n"
    "\n"
    "convert writes one image per page: OUTPUT, then OUTPUT with -2, -3 ... before\n"
    "its extension. OUTPUT '-' writes to standard output.\n"
    "\n"
    "options:\n"
    "  --module PATH     the module to load (default: the one built with this tool)\n"
    "  --type N          file type: 1501 TIFF, 1504 TIFF inside EPS, 1535 JPEG\n"
    "                    (default: from the file's first bytes; JPEG also behind\n"
    "                    a 128-byte Macintosh header)\n"
    "  --format png|pnm  output format (default png); pnm writes PBM, PGM, PPM,\n"
    "                    or PAM for images with alpha\n"
    "  --buffer-kb N     the module's input buffer size in KiB\n"
    "  --no-lzw          refuse LZW-compressed images\n"
    "  --pass-through    ask for compressed strips instead of pixels and print them\n"
    "  --no-image-data   describe the pages without reading their pixels\n"
    "  --lines           info: also list every delivered line\n"
    "  -v, --verbose     convert: print a line for every file written\n";

// ---- options -----------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string modulePath;
    std::optional<uint16_t> fileType;
    bool pnm = false;
    std::optional<uint32_t> bufferKb;
    bool noLzw = false;
    bool passThrough = false;
    bool noImageData = false;
    bool lines = false;
    bool verbose = false;
};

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
        *error = "no command";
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
            if (v == "png") o->pnm = false;
            else if (v == "pnm") o->pnm = true;
            else {
                *error = "--format takes png or pnm";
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
        } else if (a == "-h" || a == "--help") {
            o->command = "help";
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            *error = "unknown option " + a;
            return false;
        } else {
            o->args.push_back(a);
        }
    }
    return true;
}

// ---- file type -----------------------------------------------------------------

// The host file type from the first bytes of a file; 0 when it is none of ours.
uint16_t SniffFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t b[132] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    const std::streamsize got = in.gcount();
    if (got >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                     (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
        return TJ_FILE_TIFF;
    if (got >= 24 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6)
        return TJ_FILE_TIFF_AT_OFFSET;
    if (got >= 2 && b[0] == 0xFF && b[1] == 0xD8) return TJ_FILE_JFIF;
    // JPEG behind a 128-byte Macintosh header: file type and creator "JPEG8BIM"
    // at bytes 65..72, the JPEG data from byte 128 (the module skips the header).
    if (got >= 130 && std::memcmp(b + 65, "JPEG8BIM", 8) == 0 && b[128] == 0xFF && b[129] == 0xD8)
        return TJ_FILE_JFIF;
    return 0;
}

// ---- output files -------------------------------------------------------------

// OUTPUT for page 1, OUTPUT with "-N" before its extension for page N.
std::string PageFileName(const std::string& output, uint32_t page) {
    if (page <= 1 || output == "-") return output;
    const size_t slash = output.find_last_of('/');
    const size_t dot = output.find_last_of('.');
    const std::string suffix = "-" + std::to_string(page);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return output + suffix;
    return output.substr(0, dot) + suffix + output.substr(dot);
}

// One output file: a path, or standard output.
class OutputFile {
public:
    bool Open(const std::string& path) {
        path_ = path;
        if (path == "-") {
            fp_ = stdout;
            return true;
        }
        fp_ = std::fopen(path.c_str(), "wb");
        return fp_ != nullptr;
    }
    // Closes the file; `keep` false removes it.
    bool Close(bool keep) {
        if (fp_ == nullptr) return true;
        bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
        if (fp_ != stdout) {
            ok = std::fclose(fp_) == 0 && ok;
            if (!keep || !ok) std::remove(path_.c_str());
        }
        fp_ = nullptr;
        return ok;
    }
    ~OutputFile() { Close(false); }
    std::FILE* fp() const { return fp_; }
    const std::string& path() const { return path_; }

private:
    std::FILE* fp_ = nullptr;
    std::string path_;
};

// libpng reports errors by longjmp; these functions keep no objects with
// destructors alive across the setjmp.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void PngError(png_structp png, png_const_charp message) {
    std::fprintf(stderr, "tiffjfif: PNG: %s\n", message);
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

bool PngBegin(PngWriter* w, std::FILE* fp, const RenderFormat& f, const Palette& palette) {
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (w->png == nullptr) return false;
    w->info = png_create_info_struct(w->png);
    if (w->info == nullptr) return false;
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_init_io(w->png, fp);
    int depth = 8, type = PNG_COLOR_TYPE_GRAY;
    switch (f.kind) {
    case RenderKind::Grey1: depth = 1, type = PNG_COLOR_TYPE_GRAY; break;
    case RenderKind::Grey8: type = PNG_COLOR_TYPE_GRAY; break;
    case RenderKind::GreyAlpha8: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case RenderKind::Indexed: depth = int(f.indexBits), type = PNG_COLOR_TYPE_PALETTE; break;
    case RenderKind::Rgb8: type = PNG_COLOR_TYPE_RGB; break;
    case RenderKind::Rgba8: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }
    png_set_IHDR(w->png, w->info, f.width, f.height, depth, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (f.kind == RenderKind::Indexed) {
        png_color colours[256];
        const size_t n = palette.size() < 256 ? palette.size() : 256;
        for (size_t i = 0; i < n; ++i)
            colours[i] = png_color{palette[i][0], palette[i][1], palette[i][2]};
        png_set_PLTE(w->png, w->info, colours, int(n));
    }
    png_write_info(w->png, w->info);
    return true;
}

bool PngRow(PngWriter* w, const uint8_t* row) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_write_row(w->png, const_cast<png_bytep>(row));
    return true;
}

bool PngEnd(PngWriter* w) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_write_end(w->png, w->info);
    return true;
}

void PngDestroy(PngWriter* w) {
    if (w->png != nullptr) png_destroy_write_struct(&w->png, w->info != nullptr ? &w->info : nullptr);
    w->png = nullptr;
    w->info = nullptr;
}

// What was written for one page.
struct WrittenPage {
    uint32_t page = 0;
    std::string path;
    RenderFormat format;
    uint64_t bytes = 0;
};

// Writes every page as PNG or PNM, row by row.
class FileSink : public tjhost::PageSink {
public:
    FileSink(std::string output, bool pnm) : output_(std::move(output)), pnm_(pnm) {}
    ~FileSink() override { PngDestroy(&png_); }

    bool BeginPage(uint32_t page, const RenderFormat& format, const Palette& palette) override {
        format_ = format;
        palette_ = palette;
        page_ = page;
        rows_ = 0;
        const std::string path = PageFileName(output_, page);
        if (!file_.Open(path)) {
            error_ = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        if (pnm_) return PnmHeader();
        PngDestroy(&png_);
        if (!PngBegin(&png_, file_.fp(), format_, palette_)) {
            error_ = "writing " + path + " failed";
            return false;
        }
        return true;
    }

    bool Row(const uint8_t* row) override {
        rows_++;
        if (!pnm_) {
            if (PngRow(&png_, row)) return true;
            error_ = "writing " + file_.path() + " failed";
            return false;
        }
        return PnmRow(row);
    }

    bool EndPage(bool complete) override {
        bool ok = complete;
        if (complete && !pnm_) ok = PngEnd(&png_);
        PngDestroy(&png_);
        const std::string path = file_.path();
        const bool closed = file_.Close(ok);
        if (!complete) {
            incomplete_ = true;
            return true; // the driver reports why the page ended early
        }
        if (!ok || !closed) {
            error_ = "writing " + path + " failed";
            return false;
        }
        WrittenPage w{page_, path, format_, 0};
        struct stat st {};
        if (path != "-" && ::stat(path.c_str(), &st) == 0) w.bytes = uint64_t(st.st_size);
        written_.push_back(w);
        return true;
    }

    const std::vector<WrittenPage>& written() const { return written_; }
    const std::string& error() const { return error_; }
    bool incomplete() const { return incomplete_; }

private:
    bool PnmHeader() {
        const RenderFormat& f = format_;
        int n = 0;
        switch (f.kind) {
        case RenderKind::Grey1: n = std::fprintf(file_.fp(), "P4\n%u %u\n", f.width, f.height); break;
        case RenderKind::Grey8: n = std::fprintf(file_.fp(), "P5\n%u %u\n255\n", f.width, f.height); break;
        case RenderKind::Indexed:
        case RenderKind::Rgb8: n = std::fprintf(file_.fp(), "P6\n%u %u\n255\n", f.width, f.height); break;
        case RenderKind::GreyAlpha8:
        case RenderKind::Rgba8:
            n = std::fprintf(file_.fp(),
                             "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                             f.width, f.height, f.kind == RenderKind::Rgba8 ? 4u : 2u,
                             f.kind == RenderKind::Rgba8 ? "RGB_ALPHA" : "GRAYSCALE_ALPHA");
            break;
        }
        if (n < 0) {
            error_ = "writing " + file_.path() + " failed";
            return false;
        }
        return true;
    }

    bool PnmRow(const uint8_t* row) {
        const RenderFormat& f = format_;
        const uint8_t* out = row;
        size_t bytes = tjhost::RenderedRowBytes(f);
        if (f.kind == RenderKind::Grey1) { // PBM: 1 is black
            scratch_.assign(row, row + bytes);
            for (auto& b : scratch_) b = uint8_t(~b);
            if ((f.width & 7) != 0) scratch_[bytes - 1] &= uint8_t(0xFF00 >> (f.width & 7));
            out = scratch_.data();
        } else if (f.kind == RenderKind::Indexed) {
            scratch_.resize(size_t(f.width) * 4);
            tjhost::RowToRgba(f, palette_, row, scratch_.data());
            for (uint32_t p = 0; p < f.width; ++p)
                std::memmove(&scratch_[p * 3], &scratch_[p * 4], 3);
            bytes = size_t(f.width) * 3;
            out = scratch_.data();
        }
        // Rows go straight to the file, one write each, rather than through
        // the stream's small buffer (a copy and about two writes a row); what
        // the stream holds (the header) goes first.
        if (rows_ == 1 && std::fflush(file_.fp()) != 0) {
            error_ = "writing " + file_.path() + " failed";
            return false;
        }
        const int fd = fileno(file_.fp());
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = ::write(fd, out + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = "writing " + file_.path() + " failed";
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

    std::string output_;
    bool pnm_;
    OutputFile file_;
    PngWriter png_;
    RenderFormat format_;
    Palette palette_;
    uint32_t page_ = 0;
    uint64_t rows_ = 0;
    std::vector<uint8_t> scratch_;
    std::vector<WrittenPage> written_;
    std::string error_;
    bool incomplete_ = false;
};

// ---- convert --------------------------------------------------------------------

void ApplyGlobalOptions(const Options& o) {
    if (o.bufferKb) tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, *o.bufferKb);
    if (o.noLzw) tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
}

// The file type to open INPUT with, or 0 after printing why there is none.
uint16_t FileTypeFor(const Options& o, const std::string& input) {
    if (o.fileType) return *o.fileType;
    const uint16_t type = SniffFileType(input);
    if (type == 0)
        std::fprintf(stderr, "tiffjfif: %s: not a TIFF file (nor an EPS file with a TIFF preview, nor JPEG)\n",
                     input.c_str());
    return type;
}

std::string OpenFailure(uint16_t type, int16_t status) {
    if (type == TJ_FILE_JFIF && status == 14)
        return "a JPEG process this module does not read (progressive, lossless or arithmetic coding), a "
               "frame it refuses, or JPEG files refused by option (status 14)";
    if (type == TJ_FILE_JFIF) return "not a readable JPEG file (status " + std::to_string(status) + ")";
    if (type == TJ_FILE_TIFF_AT_OFFSET && status == 9) return "no readable TIFF data at the offset in byte 20";
    if (status == 9) return "not a readable TIFF file";
    if (status == 14) return "JPEG files are refused by option";
    return "the module cannot open it (status " + std::to_string(status) + ")";
}

// What convert and info start from: INPUT's file type, the module, a file
// object over INPUT and the options for the document. ok() is false after
// printing why one of them is missing.
class Input {
public:
    Input(const Options& o, const std::string& path) {
        type_ = FileTypeFor(o, path);
        if (type_ == 0) return;
        module_.emplace(o.modulePath.empty() ? tjhost::DefaultModulePath() : o.modulePath);
        if (!module_->ok()) {
            std::fprintf(stderr, "tiffjfif: cannot load the module: %s\n", module_->error().c_str());
            return;
        }
        io_ = tjhost::OpenFileIO(path);
        if (io_ == nullptr) {
            std::fprintf(stderr, "tiffjfif: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        ApplyGlobalOptions(o);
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
    std::optional<tjhost::LoadedModule> module_;
    HostIO* io_ = nullptr;
    tjhost::DocumentOptions doc_;
};

struct ImageNote {
    uint32_t page;
    ImageInfo info;
    size_t stripsFrom; // first of this page's entries in the recorder's strip list
    size_t stripsBegunFrom;
};

// Strip hand-over records of a page, with the file ranges described for them.
void PrintStrips(const tjhost::Recorder& recorder, const std::vector<ImageNote>& notes) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // DescribeData 193: offset, bytes
    for (const std::string& line : recorder.trace()) {
        unsigned a = 0, b = 0, off = 0, n = 0;
        if (std::sscanf(line.c_str(), "DescribeData %u %u %u %u", &a, &b, &off, &n) == 4 && a == 193)
            ranges.emplace_back(off, n);
    }
    for (size_t i = 0; i < notes.size(); ++i) {
        const size_t begunEnd = i + 1 < notes.size() ? notes[i + 1].stripsBegunFrom : recorder.stripsBegun.size();
        const size_t end = i + 1 < notes.size() ? notes[i + 1].stripsFrom : recorder.strips.size();
        if (notes[i].stripsBegunFrom == begunEnd) {
            std::printf("page %u: strips not handed over (only CCITT images with FillOrder 1 and "
                        "JPEG RGB images are); pixels converted instead\n",
                        notes[i].page);
            continue;
        }
        const StripsRecord& s = recorder.stripsBegun[notes[i].stripsBegunFrom];
        std::printf("page %u: StripsBegin size=%u colour=%u compression=%u fill=%u strips=%u\n",
                    notes[i].page, s.size, s.colourCode, s.compressionCode, s.fillOrderFlag,
                    s.stripCount);
        for (size_t k = notes[i].stripsFrom; k < end; ++k) {
            const StripRecord& r = recorder.strips[k];
            std::printf("  StripEntry %zu: lines=%u width=%u id=%u", k - notes[i].stripsFrom + 1,
                        r.lines, r.width, r.dataId);
            if (k < ranges.size()) std::printf(" offset=%u bytes=%u", ranges[k].first, ranges[k].second);
            std::printf("\n");
        }
    }
}

int Convert(const Options& o, const std::string& input, const std::string& output,
            std::vector<WrittenPage>* writtenOut = nullptr) {
    Input in(o, input);
    if (!in.ok()) return 1;
    const uint16_t type = in.type();

    tjhost::Recorder recorder;
    FileSink sink(output, o.pnm);
    std::vector<ImageNote> notes;
    tjhost::RenderOptions run;
    run.fileType = type;
    run.options = &in.doc();
    run.onImage = [&](uint32_t page, const ImageInfo& info) {
        notes.push_back({page, info, recorder.strips.size(), recorder.stripsBegun.size()});
    };
    const tjhost::RenderResult r = tjhost::RenderDocument(in.api(), in.io(), recorder, sink, run);
    in.Close();

    int status = 0;
    if (r.openStatus != 0) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(), OpenFailure(type, r.openStatus).c_str());
        return 1;
    }
    if (o.passThrough) PrintStrips(recorder, notes);
    if (o.noImageData) {
        for (const ImageNote& n : notes) {
            RenderFormat f;
            std::string why;
            const bool known = tjhost::ChooseRenderFormat(n.info, &f, &why);
            std::printf("page %u: %ux%u %s, %u bits per pixel; no image data (by option)\n", n.page,
                        n.info.width, n.info.height, known ? tjhost::DescribeFormat(f).c_str() : why.c_str(),
                        n.info.bitsPerPixel);
        }
    }
    if (r.aborted) {
        std::fprintf(stderr, "tiffjfif: %s: page %u: error %d: %s\n", input.c_str(),
                     r.abortPage, int(r.abortCode), tjhost::AbortCodeMeaning(r.abortCode).c_str());
        status = 1;
    }
    if (r.renderFailed) {
        const std::string why = !sink.error().empty() ? sink.error() : r.renderError;
        std::fprintf(stderr, "tiffjfif: %s: page %u: %s\n", input.c_str(), r.pages, why.c_str());
        status = 1;
    } else if (r.stuck) {
        std::fprintf(stderr, "tiffjfif: %s: page %u: the module stopped delivering lines\n",
                     input.c_str(), r.pages);
        status = 1;
    }
    if (sink.incomplete() && status == 0) {
        std::fprintf(stderr, "tiffjfif: %s: a page ended before its last line\n", input.c_str());
        status = 1;
    }
    if (r.pages == 0 && status == 0) {
        std::fprintf(stderr, "tiffjfif: %s: the file holds no image\n", input.c_str());
        status = 1;
    }
    if (o.verbose) {
        for (const WrittenPage& w : sink.written())
            std::fprintf(stderr, "%s: %ux%u %s\n", w.path.c_str(), w.format.width, w.format.height,
                         tjhost::DescribeFormat(w.format).c_str());
    }
    if (writtenOut != nullptr) *writtenOut = sink.written();
    return status;
}

// ---- info -------------------------------------------------------------------------

int Info(const Options& o, const std::string& input) {
    Input in(o, input);
    if (!in.ok()) return 1;
    const uint16_t type = in.type();
    tjhost::Recorder recorder;
    recorder.QuietLines(!o.lines);
    tjhost::RunOptions run;
    run.fileType = type;
    run.options = &in.doc();
    const tjhost::RunResult r = tjhost::RunDocument(in.api(), in.io(), recorder, run);
    in.Close();
    uint64_t quietBoundaries = 0;
    for (const std::string& line : recorder.trace()) {
        // Without --lines, the per-line boundary calls are counted, not listed.
        if (!o.lines && line == "NotifyBoundary 8 -> 0") {
            quietBoundaries++;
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
    if (r.openStatus != 0) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(), OpenFailure(type, r.openStatus).c_str());
        return 1;
    }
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
    TIFFSetWarningHandler(nullptr);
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
        std::vector<WrittenPage> written;
        if (Convert(o, input, output, &written) != 0) status = 1;
        const std::string from = input.substr(dir.size() + 1);
        for (const WrittenPage& w : written) {
            std::printf("%-28s -> %-30s %4ux%-4u %-40s %7llu bytes\n", from.c_str(),
                        w.path.substr(dir.size() + 1).c_str(), w.format.width, w.format.height,
                        tjhost::DescribeFormat(w.format).c_str(), static_cast<unsigned long long>(w.bytes));
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "tiffjfif: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (o.command == "help" || o.command == "-h" || o.command == "--help") {
        std::printf("%s", kUsage);
        return 0;
    }
    if (o.command == "convert" && o.args.size() == 2) return Convert(o, o.args[0], o.args[1]);
    if (o.command == "info" && o.args.size() == 1) return Info(o, o.args[0]);
    if (o.command == "demo" && o.args.size() == 1) return Demo(o, o.args[0]);
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}
