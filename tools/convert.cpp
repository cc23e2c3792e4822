// tiffjfif convert: one input to PNG or PNM files, or many inputs into a
// folder on several threads. Outputs never replace an input, appear only
// once complete, and are named by the page's position in the file; skipped
// pages and damaged data are reported and change the exit code.
#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli.h"
#include "render.h"
#include "safe_output.h"
#include "tiff_pages.h"

namespace tjtool {

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;
using tjhost::RenderKind;

// ---- output names and formats ----------------------------------------------------

// The format an output name asks for: PNM (true), PNG (false), or none.
std::optional<bool> FormatOfName(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return false;
    if (ext == "pnm" || ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pam") return true;
    return std::nullopt;
}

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

// ---- PNG ---------------------------------------------------------------------------

// libpng reports errors by longjmp; these functions keep no objects with
// destructors alive across the setjmp.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

bool PngBegin(PngWriter* w, std::FILE* fp, const RenderFormat& f, const Palette& palette,
              uint32_t xDpi, uint32_t yDpi) {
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
        for (size_t i = 0; i < n; ++i) colours[i] = png_color{palette[i][0], palette[i][1], palette[i][2]};
        png_set_PLTE(w->png, w->info, colours, int(n));
    }
    // The resolution as pixels per metre.
    if (xDpi != 0 && yDpi != 0)
        png_set_pHYs(w->png, w->info, png_uint_32(std::lround(xDpi / 0.0254)),
                     png_uint_32(std::lround(yDpi / 0.0254)), PNG_RESOLUTION_METER);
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

// ---- the page sink -------------------------------------------------------------------

struct WrittenPage {
    uint32_t page = 0; // position in the file
    std::string path;
    RenderFormat format;
    uint64_t bytes = 0;
};

// Writes every page as PNG or PNM, row by row, each to its own safe output.
class FileSink : public tjhost::PageSink {
public:
    FileSink(std::string output, bool pnm, FileId input)
        : output_(std::move(output)), pnm_(pnm), input_(input) {}
    ~FileSink() override { PngDestroy(&png_); }

    // The page that the next BeginPage starts: its position and resolution.
    void NextPage(uint32_t position, uint32_t xDpi, uint32_t yDpi) {
        position_ = position;
        xDpi_ = xDpi;
        yDpi_ = yDpi;
    }

    bool BeginPage(uint32_t, const RenderFormat& format, const Palette& palette) override {
        format_ = format;
        palette_ = palette;
        rows_ = 0;
        const std::string path = PageFileName(output_, position_);
        if (output_ == "-" && !pnm_ && begun_ > 0) {
            error_ = "standard output takes one PNG image and this file has more pages: use "
                     "--format pnm for a multi-image stream, or name an output file";
            return false;
        }
        if (path != "-" && FileId::Of(path).Same(input_)) {
            error_ = path + " is the input file: it is not written over";
            return false;
        }
        ++begun_;
        if (!file_.Open(path)) {
            error_ = file_.error();
            return false;
        }
        if (pnm_) return PnmHeader();
        PngDestroy(&png_);
        if (!PngBegin(&png_, file_.fp(), format_, palette_, xDpi_, yDpi_)) {
            error_ = "writing " + path + " failed";
            return false;
        }
        return true;
    }

    bool Row(const uint8_t* row) override {
        if (!pnm_) {
            if (PngRow(&png_, row)) return true;
            error_ = "writing " + file_.path() + " failed";
            return false;
        }
        return PnmRow(row, false);
    }

    bool RowInPlace(const uint8_t* row) override {
        if (!pnm_) return Row(row);
        return PnmRow(row, true);
    }

    // PNM rows of grey or RGB bytes are written as they come: the next one may
    // be decoded straight into the gathered output.
    uint8_t* LendRow(size_t bytes) override {
        const RenderKind kind = format_.kind;
        if (!pnm_ || rows_ == 0 || (kind != RenderKind::Grey8 && kind != RenderKind::Rgb8) ||
            bytes != tjhost::RenderedRowBytes(format_) || bytes > capacity_)
            return nullptr;
        if (used_ + bytes > capacity_ && !FlushPnm()) return nullptr;
        return pending_.get() + used_;
    }

    bool EndPage(bool complete) override {
        bool ok = complete;
        if (complete) ok = pnm_ ? FlushPnm() : PngEnd(&png_);
        used_ = queued_ = 0;
        queue_.clear();
        PngDestroy(&png_);
        const std::string path = file_.path();
        if (!complete) {
            // A page cut short is not left behind as if it were whole.
            file_.Abandon();
            incomplete_ = position_;
            return true; // the caller reports why the page ended early
        }
        if (!ok) {
            file_.Abandon();
            error_ = "writing " + path + " failed";
            return false;
        }
        if (!file_.Commit()) {
            error_ = file_.error();
            return false;
        }
        WrittenPage w{position_, path, format_, 0};
        struct stat st {};
        if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) w.bytes = uint64_t(st.st_size);
        written_.push_back(w);
        return true;
    }

    const std::vector<WrittenPage>& written() const { return written_; }
    const std::string& error() const { return error_; }
    uint32_t incomplete() const { return incomplete_; }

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
            n = std::fprintf(file_.fp(), "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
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

    // `inPlace`: the row stays valid until the document is closed, and goes
    // out from where it is.
    bool PnmRow(const uint8_t* row, bool inPlace) {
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
            for (uint32_t p = 0; p < f.width; ++p) std::memmove(&scratch_[p * 3], &scratch_[p * 4], 3);
            bytes = size_t(f.width) * 3;
            out = scratch_.data();
        }
        // Rows are gathered into writes of about 256 KB, straight to the file
        // descriptor: a system call per row costs more than the copy into a
        // buffer that stays in cache. Rows that stay valid are written from
        // where they lie, without that copy. What the stream holds (the
        // header) goes first.
        if (rows_++ == 0) {
            used_ = queued_ = 0;
            queue_.clear();
            if (capacity_ < std::max(kPnmChunk, bytes)) {
                capacity_ = std::max(kPnmChunk, bytes);
                pending_.reset(new uint8_t[capacity_]); // not cleared: every byte is written before it goes out
            }
            if (std::fflush(file_.fp()) != 0) {
                error_ = "writing " + file_.path() + " failed";
                return false;
            }
        }
        if (inPlace && out == row) return Queue(out, bytes);
        // A row decoded into the memory LendRow gave is in place already.
        uint8_t* at = pending_.get() + used_;
        if (out != at || used_ + bytes > capacity_) {
            if (used_ + bytes > capacity_ && !FlushPnm()) return false;
            at = pending_.get() + used_;
            std::memcpy(at, out, bytes);
        }
        used_ += bytes;
        return Queue(at, bytes);
    }

    // Adds `bytes` bytes at `at` to the rows to be written, and writes them
    // all once about 256 KB are gathered.
    bool Queue(const uint8_t* at, size_t bytes) {
        if (!queue_.empty() && static_cast<const uint8_t*>(queue_.back().iov_base) + queue_.back().iov_len == at)
            queue_.back().iov_len += bytes;
        else
            queue_.push_back({const_cast<uint8_t*>(at), bytes});
        queued_ += bytes;
        if (queued_ >= kPnmChunk || queue_.size() >= kMaxPieces) return FlushPnm();
        return true;
    }

    // Writes the gathered rows.
    bool FlushPnm() {
        const int fd = fileno(file_.fp());
        for (size_t i = 0; i < queue_.size();) {
            const int pieces = int(std::min(queue_.size() - i, kMaxPieces));
            ssize_t n = ::writev(fd, queue_.data() + i, pieces);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = "writing " + file_.path() + " failed";
                return false;
            }
            // Past what was written, partly written pieces included.
            for (; i < queue_.size() && size_t(n) >= queue_[i].iov_len; ++i) n -= ssize_t(queue_[i].iov_len);
            if (n > 0) {
                queue_[i].iov_base = static_cast<uint8_t*>(queue_[i].iov_base) + n;
                queue_[i].iov_len -= size_t(n);
            }
        }
        queue_.clear();
        queued_ = 0;
        used_ = 0;
        return true;
    }

    static constexpr size_t kPnmChunk = 256 * 1024;
    std::string output_;
    bool pnm_;
    FileId input_;
    SafeOutput file_;
    PngWriter png_;
    RenderFormat format_;
    Palette palette_;
    uint32_t position_ = 1, xDpi_ = 0, yDpi_ = 0;
    uint32_t begun_ = 0;
    uint64_t rows_ = 0;
    std::vector<uint8_t> scratch_;
    static constexpr size_t kMaxPieces = 512; // within the system's limit of pieces a write takes
    std::unique_ptr<uint8_t[]> pending_; // copied PNM rows not yet written: used_ of capacity_ bytes
    size_t used_ = 0, capacity_ = 0;
    std::vector<iovec> queue_; // rows to write, copied ones in pending_, in order
    size_t queued_ = 0;        // their bytes
    std::vector<WrittenPage> written_;
    std::string error_;
    uint32_t incomplete_ = 0;
};

// ---- one file --------------------------------------------------------------------

struct ImageNote {
    uint32_t page;
    ImageInfo info;
    size_t stripsFrom; // first of this page's entries in the recorder's strip list
    size_t stripsBegunFrom;
};

// Strip hand-over records of a page, with the file ranges described for them.
std::string StripsText(const tjhost::Recorder& recorder, const std::vector<ImageNote>& notes) {
    std::string out;
    char line[256];
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // DescribeData 193: offset, bytes
    for (const std::string& t : recorder.trace()) {
        unsigned a = 0, b = 0, off = 0, n = 0;
        if (std::sscanf(t.c_str(), "DescribeData %u %u %u %u", &a, &b, &off, &n) == 4 && a == 193)
            ranges.emplace_back(off, n);
    }
    for (size_t i = 0; i < notes.size(); ++i) {
        const size_t begunEnd = i + 1 < notes.size() ? notes[i + 1].stripsBegunFrom : recorder.stripsBegun.size();
        const size_t end = i + 1 < notes.size() ? notes[i + 1].stripsFrom : recorder.strips.size();
        if (notes[i].stripsBegunFrom == begunEnd) {
            std::snprintf(line, sizeof line,
                          "page %u: strips not handed over (only CCITT images with FillOrder 1 and "
                          "JPEG RGB images are); pixels converted instead\n",
                          notes[i].page);
            out += line;
            continue;
        }
        const StripsRecord& s = recorder.stripsBegun[notes[i].stripsBegunFrom];
        std::snprintf(line, sizeof line, "page %u: StripsBegin size=%u colour=%u compression=%u fill=%u strips=%u\n",
                      notes[i].page, s.size, s.colourCode, s.compressionCode, s.fillOrderFlag, s.stripCount);
        out += line;
        for (size_t k = notes[i].stripsFrom; k < end; ++k) {
            const StripRecord& r = recorder.strips[k];
            std::snprintf(line, sizeof line, "  StripEntry %zu: lines=%u width=%u id=%u", k - notes[i].stripsFrom + 1,
                          r.lines, r.width, r.dataId);
            out += line;
            if (k < ranges.size()) {
                std::snprintf(line, sizeof line, " offset=%u bytes=%u", ranges[k].first, ranges[k].second);
                out += line;
            }
            out += "\n";
        }
    }
    return out;
}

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
};

void Problem(FileResult& r, int status, const std::string& category, const std::string& message) {
    r.messages.push_back(message);
    if (r.reason.empty()) r.reason = message;
    if (status > r.status || (status == kExitFailed && r.status == kExitIncomplete)) {
        r.status = status;
        r.category = category;
    }
}

FileResult ConvertFile(const Options& o, const tjhost::ModuleApi& api, const std::string& input,
                       const std::string& output, bool pnm) {
    FileResult result;
    result.input = input;
    result.category = "converted";
    uint16_t type = 0;
    const std::string bad = CheckInput(o, input, &type);
    if (!bad.empty()) {
        Problem(result, kExitFailed, bad.rfind("not a TIFF", 0) == 0 ? "not a TIFF or JPEG file" : bad, bad);
        return result;
    }
    const FileId inputId = FileId::Of(input);
    if (output != "-" && (FileId::Of(output).Same(inputId) || FileId::Of(PageFileName(output, 1)).Same(inputId))) {
        Problem(result, kExitFailed, "output is the input", output + " is the input file: it is not written over");
        return result;
    }
    TiffChain chain;
    if (type != TJ_FILE_JFIF) chain = ReadTiffChain(input, type == TJ_FILE_TIFF_AT_OFFSET);
    uint32_t readable = 0;
    for (const TiffDirectory& d : chain.directories) readable += d.notRead.empty();
    if (output == "-" && !pnm && readable > 1 && !o.passThrough && !o.noImageData) {
        Problem(result, kExitFailed, "several pages to standard output",
                "standard output takes one PNG image and this file has " + std::to_string(readable) +
                    " pages: use --format pnm for a multi-image stream, or name an output file");
        return result;
    }

    HostIO* io = tjhost::OpenFileIO(input);
    if (io == nullptr) {
        Problem(result, kExitFailed, "cannot open", std::string("cannot open: ") + std::strerror(errno));
        return result;
    }
    tjhost::DocumentOptions doc;
    if (o.passThrough) doc.Set(TJ_OPT_PASS_THROUGH, 1);
    if (o.noImageData) doc.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    tjhost::Recorder recorder;
    FileSink sink(output, pnm, inputId);
    std::vector<ImageNote> notes;
    std::vector<uint32_t> positions; // of the described pages
    tjhost::RenderOptions run;
    run.fileType = type;
    run.options = &doc;
    run.onPage = [&](uint32_t, const ImageInfo& info, uint32_t directory) {
        uint32_t position = type == TJ_FILE_JFIF ? 1 : chain.Position(directory);
        if (position == 0) position = uint32_t(positions.size()) + 1;
        positions.push_back(position);
        sink.NextPage(position, info.xDpi, info.yDpi);
        notes.push_back({position, info, recorder.strips.size(), recorder.stripsBegun.size()});
    };
    const tjhost::RenderResult r = tjhost::RenderDocument(api, io, recorder, sink, run);
    tjhost::CloseIO(io);
    result.written = sink.written();
    result.pages = std::max<uint32_t>(r.pages, uint32_t(chain.directories.size()));

    // Another process shortened the input: what was read from there on is
    // zeros, and whatever else went wrong followed from that.
    if (r.inputChanged) {
        std::string message = "the file changed while it was read: it is shorter now";
        if (sink.incomplete() != 0) message += "; page " + std::to_string(sink.incomplete()) + " was not written";
        Problem(result, kExitFailed, "the file changed while it was read", message);
        return result;
    }
    if (r.openStatus != 0) {
        const std::string why = OpenFailure(type, r.openStatus);
        Problem(result, kExitFailed, why, why);
        return result;
    }
    if (o.passThrough) result.standardOutput += StripsText(recorder, notes);
    if (o.noImageData) {
        char line[256];
        for (const ImageNote& n : notes) {
            RenderFormat f;
            std::string why;
            const bool known = tjhost::ChooseRenderFormat(n.info, &f, &why);
            std::snprintf(line, sizeof line, "page %u: %ux%u %s, %u bits per pixel; no image data (by option)\n",
                          n.page, n.info.width, n.info.height, known ? tjhost::DescribeFormat(f).c_str() : why.c_str(),
                          n.info.bitsPerPixel);
            result.standardOutput += line;
        }
    }
    // Where the module stopped, when it did: the first page after the last one described.
    const uint32_t lastDescribed = positions.empty() ? 0 : *std::max_element(positions.begin(), positions.end());
    const uint32_t stopPage = lastDescribed + 1;
    const std::set<uint32_t> described(positions.begin(), positions.end());
    for (uint32_t p = 1; p <= chain.directories.size(); ++p) {
        if (described.count(p) || (r.aborted && p >= stopPage)) continue;
        const std::string& why = chain.directories[p - 1].notRead;
        Problem(result, kExitIncomplete, "skipped pages",
                "page " + std::to_string(p) + " skipped: " + (why.empty() ? "the module could not read it" : why));
    }
    if (r.aborted) {
        const uint32_t page = type == TJ_FILE_JFIF ? 1 : stopPage;
        std::string why = tjhost::AbortCodeMeaning(r.abortCode);
        if (page <= chain.directories.size() && !chain.directories[page - 1].notRead.empty())
            why = chain.directories[page - 1].notRead;
        Problem(result, kExitFailed, why,
                "page " + std::to_string(page) + ": error " + std::to_string(r.abortCode) + ": " + why);
    }
    if (r.renderFailed) {
        const std::string why = !sink.error().empty() ? sink.error() : r.renderError;
        Problem(result, kExitFailed, "cannot write", "page " + std::to_string(stopPage - 1) + ": " + why);
    } else if (r.stuck) {
        Problem(result, kExitFailed, "the module stopped", "page " + std::to_string(lastDescribed) +
                                                               ": the module stopped delivering lines");
    }
    if (sink.incomplete() != 0)
        Problem(result, kExitFailed, "page cut short",
                "page " + std::to_string(sink.incomplete()) + " ended before its last line; it was not written");
    if (r.damaged)
        Problem(result, kExitIncomplete, "damaged",
                "damaged data: lines that the file does not hold were filled in");
    if (r.pages == 0 && result.status == kExitOk && !o.passThrough)
        Problem(result, kExitFailed, "no image", "the file holds no image");
    if (result.written.empty() && result.status == kExitIncomplete && !o.passThrough && !o.noImageData)
        result.status = kExitFailed;
    return result;
}

void PrintMessages(const FileResult& r) {
    for (const std::string& m : r.messages) std::fprintf(stderr, "tiffjfif: %s: %s\n", r.input.c_str(), m.c_str());
}

// ---- many files -------------------------------------------------------------------

struct Job {
    std::string input;
    std::string output; // without the page suffix
};

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files under `folder`, sorted, relative to it ("" prefix at the top).
void ListFolder(const std::string& folder, const std::string& relative, std::vector<std::string>* out) {
    DIR* d = ::opendir((folder + relative).c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name[0] == '.') continue;
        names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string rel = relative + name;
        if (IsFolder(folder + rel)) ListFolder(folder, rel + "/", out);
        else out->push_back(rel);
    }
}

std::string WithoutExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return path;
    return path.substr(0, dot);
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Makes the folders of `path` below `root`.
bool MakeFolders(const std::string& root, const std::string& relative) {
    size_t at = 0;
    while ((at = relative.find('/', at)) != std::string::npos) {
        const std::string folder = root + "/" + relative.substr(0, at);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
        ++at;
    }
    return true;
}

std::string ReportLine(const FileResult& r) {
    std::string out = "{\"input\": " + JsonString(r.input) + ", \"outputs\": [";
    for (size_t i = 0; i < r.written.size(); ++i) out += (i ? ", " : "") + JsonString(r.written[i].path);
    const char* status = r.status == kExitOk ? "ok" : r.status == kExitIncomplete ? "incomplete" : "failed";
    out += "], \"pages\": " + std::to_string(r.pages) + ", \"written\": " + std::to_string(r.written.size()) +
           ", \"status\": \"" + status + "\", \"reason\": " + (r.reason.empty() ? "null" : JsonString(r.reason)) +
           "}\n";
    return out;
}

std::string Duration(double seconds) {
    char text[32];
    if (seconds < 0 || !std::isfinite(seconds)) return "?";
    const long s = long(seconds + 0.5);
    if (s >= 3600) std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    return text;
}

int ConvertMany(const Options& o, const tjhost::ModuleApi& api, const std::vector<std::string>& inputs) {
    const bool pnm = o.formatGiven && o.pnm;
    const std::string extension = pnm ? ".pnm" : ".png";
    // Another process of the same batch (GNU parallel's workers) may make
    // the folder at the same moment.
    if (::mkdir(o.outputDir.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(o.outputDir))) {
        std::fprintf(stderr, "tiffjfif: cannot make the output folder %s: %s\n", o.outputDir.c_str(),
                     std::strerror(errno));
        return kExitFailed;
    }
    // The jobs: plain inputs by their base name, folder contents by their
    // path below the folder.
    std::vector<Job> jobs;
    std::vector<FileResult> early;
    std::map<std::string, std::string> taken; // output name -> input
    for (const std::string& input : inputs) {
        if (IsFolder(input)) {
            if (!o.recursive) {
                FileResult r;
                r.input = input;
                Problem(r, kExitFailed, "a folder", "is a folder (use -r to convert the files in it)");
                early.push_back(r);
                continue;
            }
            std::vector<std::string> files;
            std::string root = input;
            if (root.back() != '/') root += "/";
            ListFolder(root, "", &files);
            for (const std::string& f : files) jobs.push_back({root + f, WithoutExtension(f) + extension});
        } else {
            jobs.push_back({input, WithoutExtension(BaseName(input)) + extension});
        }
    }
    std::vector<FileResult> results(jobs.size());
    std::vector<bool> skip(jobs.size(), false);
    for (size_t i = 0; i < jobs.size(); ++i) {
        auto [it, fresh] = taken.emplace(jobs[i].output, jobs[i].input);
        if (!fresh) {
            results[i].input = jobs[i].input;
            Problem(results[i], kExitFailed, "output name in use",
                    "its output name " + jobs[i].output + " is already used by " + it->second);
            skip[i] = true;
        } else if (!MakeFolders(o.outputDir, jobs[i].output)) {
            results[i].input = jobs[i].input;
            Problem(results[i], kExitFailed, "cannot write", "cannot make the folder for " + jobs[i].output);
            skip[i] = true;
        }
    }

    std::FILE* report = nullptr;
    if (o.report == "-") report = stdout;
    else if (!o.report.empty() && (report = std::fopen(o.report.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "tiffjfif: cannot write the report %s: %s\n", o.report.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    std::mutex lock;
    std::atomic<size_t> next{0};
    size_t done = 0;
    uint64_t pagesDone = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool progress = !o.quiet && ::isatty(2);
    auto finished = [&](const FileResult& r) {
        std::lock_guard<std::mutex> guard(lock);
        ++done;
        pagesDone += r.written.size();
        if (report != nullptr) {
            const std::string line = ReportLine(r);
            std::fwrite(line.data(), 1, line.size(), report);
            std::fflush(report);
        }
        if (progress) std::fprintf(stderr, "\r\033[K");
        if (!o.quiet) PrintMessages(r);
        if (o.verbose)
            for (const WrittenPage& w : r.written)
                std::fprintf(stderr, "%s: %ux%u %s\n", w.path.c_str(), w.format.width, w.format.height,
                             tjhost::DescribeFormat(w.format).c_str());
        if (progress) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double rate = elapsed > 0 ? double(done) / elapsed : 0;
            const size_t total = jobs.size() + early.size();
            std::fprintf(stderr, "[%zu/%zu files, %llu pages] %.1f files/s, %s left", done, total,
                         static_cast<unsigned long long>(pagesDone), rate,
                         Duration(rate > 0 ? double(total - done) / rate : -1).c_str());
            std::fflush(stderr);
        }
    };
    for (const FileResult& r : early) finished(r);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (skip[i]) finished(results[i]);
    // The largest files first, so that no big file starts last and keeps
    // one thread busy after the others have run dry.
    std::vector<size_t> order(jobs.size());
    std::vector<uint64_t> sizes(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); ++i) {
        order[i] = i;
        struct stat st {};
        if (::stat(jobs[i].input.c_str(), &st) == 0) sizes[i] = uint64_t(st.st_size);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < jobs.size();) {
            const size_t i = order[k];
            if (skip[i]) continue;
            results[i] = ConvertFile(o, api, jobs[i].input, o.outputDir + "/" + jobs[i].output, pnm);
            finished(results[i]);
        }
    };
    const uint32_t threads = std::max<uint32_t>(1, std::min<uint32_t>(o.jobs, uint32_t(std::max<size_t>(jobs.size(), 1))));
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (report != nullptr && report != stdout) std::fclose(report);

    // The summary: converted, with problems, failed by reason.
    results.insert(results.end(), early.begin(), early.end());
    size_t ok = 0, incomplete = 0, failed = 0;
    std::map<std::string, size_t> reasons;
    for (const FileResult& r : results) {
        if (r.status == kExitOk) ++ok;
        else if (r.status == kExitIncomplete) ++incomplete, ++reasons["written, " + r.category];
        else ++failed, ++reasons[r.category];
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!o.quiet) {
        std::fprintf(stderr, "%zu files in %.1f s: %zu converted, %zu with problems, %zu failed\n", results.size(),
                     elapsed, ok, incomplete, failed);
        for (const auto& [why, n] : reasons) std::fprintf(stderr, "  %6zu  %s\n", n, why.c_str());
    }
    if (failed != 0) return kExitFailed;
    return incomplete != 0 ? kExitIncomplete : kExitOk;
}

bool ReadList(const std::string& path, std::vector<std::string>* out) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) return false;
        in = &file;
    }
    for (std::string line; std::getline(*in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out->push_back(line);
    }
    return true;
}

} // namespace

int ConvertCommand(const Options& o) {
    const bool batch = !o.outputDir.empty() || !o.filesFrom.empty();
    if (!batch && o.args.size() != 2) {
        std::fprintf(stderr, "tiffjfif: convert takes INPUT and OUTPUT, or INPUT... -o DIR (see tiffjfif convert --help)\n");
        return kExitUsage;
    }
    if (batch && o.outputDir.empty()) {
        std::fprintf(stderr, "tiffjfif: --files-from needs -o DIR (see tiffjfif convert --help)\n");
        return kExitUsage;
    }
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    ApplyGlobalOptions(o);
    if (batch) {
        std::vector<std::string> inputs = o.args;
        if (!o.filesFrom.empty() && !ReadList(o.filesFrom, &inputs)) {
            std::fprintf(stderr, "tiffjfif: cannot read the list %s: %s\n", o.filesFrom.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        if (inputs.empty()) {
            std::fprintf(stderr, "tiffjfif: no input files (see tiffjfif convert --help)\n");
            return kExitUsage;
        }
        return ConvertMany(o, module->api(), inputs);
    }
    const std::string& input = o.args[0];
    const std::string& output = o.args[1];
    bool pnm = false;
    const std::optional<bool> named = FormatOfName(output);
    if (o.formatGiven) {
        pnm = o.pnm;
        if (named && *named != pnm)
            std::fprintf(stderr, "tiffjfif: %s: the name asks for %s, --format says %s: writing %s\n", output.c_str(),
                         *named ? "PNM" : "PNG", pnm ? "pnm" : "png", pnm ? "PNM" : "PNG");
    } else if (named) {
        pnm = *named;
    }
    return ConvertSingle(o, input, output, pnm, nullptr);
}

int ConvertSingle(const Options& o, const std::string& input, const std::string& output, bool pnm,
                  std::vector<PageWritten>* written) {
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    const FileResult r = ConvertFile(o, module->api(), input, output, pnm);
    std::fwrite(r.standardOutput.data(), 1, r.standardOutput.size(), stdout);
    if (!o.quiet || r.status == kExitFailed) PrintMessages(r);
    for (const WrittenPage& w : r.written) {
        const std::string description = tjhost::DescribeFormat(w.format);
        if (o.verbose)
            std::fprintf(stderr, "%s: %ux%u %s\n", w.path.c_str(), w.format.width, w.format.height,
                         description.c_str());
        if (written != nullptr) written->push_back({w.page, w.path, description, w.format.width, w.format.height, w.bytes});
    }
    return r.status;
}

} // namespace tjtool
