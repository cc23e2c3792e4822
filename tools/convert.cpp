// tiffjfif convert: one input to PNG or PNM files. Outputs never replace an
// input, appear only once complete, and are named by the page's position in
// the file; skipped pages and damaged data are reported and change the exit
// code. Many inputs into a folder are batch.cpp's.
#include "convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "safe_output.h"
#include "tiff_pages.h"

namespace tjtool {

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;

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

// ---- the page sink -------------------------------------------------------------------

// Writes every page in one output format, row by row, each to its own safe
// output.
class FileSink : public tjhost::PageSink {
public:
    FileSink(std::string output, const OutputFormat& format, FileId input)
        : output_(std::move(output)), format_(format), writer_(format.newWriter()), input_(input) {}

    // The page that the next BeginPage starts: its position and resolution.
    void NextPage(uint32_t position, uint32_t xDpi, uint32_t yDpi) {
        position_ = position;
        xDpi_ = xDpi;
        yDpi_ = yDpi;
    }

    bool BeginPage(uint32_t, const RenderFormat& format, const Palette& palette) override {
        page_ = format;
        const std::string path = PageFileName(output_, position_);
        if (output_ == "-" && !format_.severalImagesToStdout && begun_ > 0) {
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
        return Written(writer_->BeginPage(file_.fp(), format, palette, xDpi_, yDpi_));
    }

    bool Row(const uint8_t* row) override { return Written(writer_->Row(row)); }
    bool RowInPlace(const uint8_t* row) override { return Written(writer_->RowInPlace(row)); }

    uint8_t* LendRow(size_t bytes) override {
        bool failed = false;
        uint8_t* at = writer_->LendRow(bytes, &failed);
        if (failed) Written(false);
        return at;
    }

    bool EndPage(bool complete) override {
        const bool ok = complete && writer_->FinishPage();
        writer_->EndPage();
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
        WrittenPage w{position_, path, page_, 0};
        struct stat st {};
        if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            w.bytes = uint64_t(st.st_size);
        written_.push_back(w);
        return true;
    }

    const std::vector<WrittenPage>& written() const { return written_; }
    const std::string& error() const { return error_; }
    uint32_t incomplete() const { return incomplete_; }

private:
    // `ok` passed on; a failed write is noted as the error.
    bool Written(bool ok) {
        if (!ok) error_ = "writing " + file_.path() + " failed";
        return ok;
    }

    std::string output_;
    const OutputFormat& format_;
    std::unique_ptr<ImageWriter> writer_;
    FileId input_;
    SafeOutput file_;
    RenderFormat page_; // the format of the page being written
    uint32_t position_ = 1, xDpi_ = 0, yDpi_ = 0;
    uint32_t begun_ = 0;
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
        const size_t begunEnd =
            i + 1 < notes.size() ? notes[i + 1].stripsBegunFrom : recorder.stripsBegun.size();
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
        std::snprintf(line, sizeof line,
                      "page %u: StripsBegin size=%u colour=%u compression=%u fill=%u strips=%u\n",
                      notes[i].page, s.size, s.colourCode, s.compressionCode, s.fillOrderFlag,
                      s.stripCount);
        out += line;
        for (size_t k = notes[i].stripsFrom; k < end; ++k) {
            const StripRecord& r = recorder.strips[k];
            std::snprintf(line, sizeof line, "  StripEntry %zu: lines=%u width=%u id=%u",
                          k - notes[i].stripsFrom + 1, r.lines, r.width, r.dataId);
            out += line;
            if (k < ranges.size()) {
                std::snprintf(line, sizeof line, " offset=%u bytes=%u", ranges[k].first,
                              ranges[k].second);
                out += line;
            }
            out += "\n";
        }
    }
    return out;
}

// The checks before the module sees the file: the input readable and not
// the output, standard output not asked for more pages than the format takes.
// False with the problem noted in *result.
bool CheckBeforeOpening(const Options& o, const std::string& input, const std::string& output,
                        const OutputFormat& format, uint16_t* type, FileId* inputId,
                        TiffChain* chain, FileResult* result) {
    const std::string bad = CheckInput(o, input, type);
    if (!bad.empty()) {
        Problem(*result, kExitFailed,
                bad.rfind("not a TIFF", 0) == 0 ? "not a TIFF or JPEG file" : bad, bad);
        return false;
    }
    *inputId = FileId::Of(input);
    if (output != "-" &&
        (FileId::Of(output).Same(*inputId) || FileId::Of(PageFileName(output, 1)).Same(*inputId))) {
        Problem(*result, kExitFailed, "output is the input",
                output + " is the input file: it is not written over");
        return false;
    }
    if (*type != TJ_FILE_JFIF) *chain = ReadTiffChain(input, *type == TJ_FILE_TIFF_AT_OFFSET);
    uint32_t readable = 0;
    for (const TiffDirectory& d : chain->directories) readable += d.notRead.empty();
    if (output == "-" && !format.severalImagesToStdout && readable > 1 && !o.passThrough &&
        !o.noImageData) {
        Problem(*result, kExitFailed, "several pages to standard output",
                "standard output takes one PNG image and this file has " +
                    std::to_string(readable) +
                    " pages: use --format pnm for a multi-image stream, or name an output file");
        return false;
    }
    return true;
}

// Runs the document into the sink and closes `io`; every page described is
// noted, by its position in the directory chain.
tjhost::RenderResult RenderFile(const Options& o, const tjhost::ModuleApi& api, HostIO* io,
                                uint16_t type, const TiffChain& chain, tjhost::Recorder& recorder,
                                FileSink& sink, std::vector<ImageNote>* notes) {
    tjhost::DocumentOptions doc;
    if (o.passThrough) doc.Set(TJ_OPT_PASS_THROUGH, 1);
    if (o.noImageData) doc.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    if (o.smoothChroma) doc.Set(TJ_OPT_SMOOTH_CHROMA, 1);
    tjhost::RenderOptions run;
    run.fileType = type;
    run.options = &doc;
    run.onPage = [&](uint32_t, const ImageInfo& info, uint32_t directory) {
        uint32_t position = type == TJ_FILE_JFIF ? 1 : chain.Position(directory);
        if (position == 0) position = uint32_t(notes->size()) + 1;
        sink.NextPage(position, info.xDpi, info.yDpi);
        notes->push_back({position, info, recorder.strips.size(), recorder.stripsBegun.size()});
    };
    const tjhost::RenderResult r = tjhost::RenderDocument(api, io, recorder, sink, run);
    tjhost::CloseIO(io);
    return r;
}

// What --no-image-data prints: each page's size and format.
std::string DescriptionsText(const std::vector<ImageNote>& notes) {
    std::string out;
    char line[256];
    for (const ImageNote& n : notes) {
        RenderFormat f;
        std::string why;
        const bool known = tjhost::ChooseRenderFormat(n.info, &f, &why);
        std::snprintf(line, sizeof line,
                      "page %u: %ux%u %s, %u bits per pixel; no image data (by option)\n", n.page,
                      n.info.width, n.info.height,
                      known ? tjhost::DescribeFormat(f).c_str() : why.c_str(), n.info.bitsPerPixel);
        out += line;
    }
    return out;
}

// The problems of a run the module opened: pages skipped, where and why it
// stopped, pages not written, damaged data.
void NoteRunProblems(const Options& o, uint16_t type, const TiffChain& chain,
                     const tjhost::RenderResult& r, const FileSink& sink,
                     const std::vector<ImageNote>& notes, FileResult& result) {
    std::set<uint32_t> described;
    for (const ImageNote& n : notes) described.insert(n.page);
    // Where the module stopped, when it did: the first page after the last one described.
    const uint32_t lastDescribed = described.empty() ? 0 : *described.rbegin();
    const uint32_t stopPage = lastDescribed + 1;
    for (uint32_t p = 1; p <= chain.directories.size(); ++p) {
        if (described.count(p) || (r.aborted && p >= stopPage)) continue;
        const std::string& why = chain.directories[p - 1].notRead;
        Problem(result, kExitIncomplete, "skipped pages",
                "page " + std::to_string(p) +
                    " skipped: " + (why.empty() ? "the module could not read it" : why));
    }
    if (r.aborted) {
        const uint32_t page = type == TJ_FILE_JFIF ? 1 : stopPage;
        std::string why = tjhost::AbortCodeMeaning(r.abortCode);
        if (page <= chain.directories.size() && !chain.directories[page - 1].notRead.empty())
            why = chain.directories[page - 1].notRead;
        Problem(result, kExitFailed, why,
                "page " + std::to_string(page) + ": error " + std::to_string(r.abortCode) + ": " +
                    why);
    }
    if (r.renderFailed) {
        const std::string why = !sink.error().empty() ? sink.error() : r.renderError;
        Problem(result, kExitFailed, "cannot write",
                "page " + std::to_string(stopPage - 1) + ": " + why);
    } else if (r.stuck) {
        Problem(result, kExitFailed, "the module stopped",
                "page " + std::to_string(lastDescribed) + ": the module stopped delivering lines");
    }
    if (sink.incomplete() != 0)
        Problem(result, kExitFailed, "page cut short",
                "page " + std::to_string(sink.incomplete()) +
                    " ended before its last line; it was not written");
    if (r.damaged)
        Problem(result, kExitIncomplete, "damaged",
                "damaged data: lines that the file does not hold were filled in");
    if (r.pages == 0 && result.status == kExitOk && !o.passThrough)
        Problem(result, kExitFailed, "no image", "the file holds no image");
    if (result.written.empty() && result.status == kExitIncomplete && !o.passThrough &&
        !o.noImageData)
        result.status = kExitFailed;
}

} // namespace

void Problem(FileResult& r, int status, const std::string& category, const std::string& message) {
    r.messages.push_back(message);
    if (r.reason.empty()) r.reason = message;
    if (status > r.status || (status == kExitFailed && r.status == kExitIncomplete)) {
        r.status = status;
        r.category = category;
    }
}

FileResult ConvertFile(const Options& o, const tjhost::ModuleApi& api, const std::string& input,
                       const std::string& output, const OutputFormat& format) {
    FileResult result;
    result.input = input;
    result.category = "converted";
    uint16_t type = 0;
    FileId inputId;
    TiffChain chain;
    if (!CheckBeforeOpening(o, input, output, format, &type, &inputId, &chain, &result))
        return result;

    HostIO* io = tjhost::OpenFileIO(input);
    if (io == nullptr) {
        Problem(result, kExitFailed, "cannot open",
                std::string("cannot open: ") + std::strerror(errno));
        return result;
    }
    tjhost::Recorder recorder;
    FileSink sink(output, format, inputId);
    std::vector<ImageNote> notes;
    const tjhost::RenderResult r = RenderFile(o, api, io, type, chain, recorder, sink, &notes);
    result.written = sink.written();
    result.pages = std::max<uint32_t>(r.pages, uint32_t(chain.directories.size()));

    // Another process shortened the input: what was read from there on is
    // zeros, and whatever else went wrong followed from that.
    if (r.inputChanged) {
        std::string message = "the file changed while it was read: it is shorter now";
        if (sink.incomplete() != 0)
            message += "; page " + std::to_string(sink.incomplete()) + " was not written";
        Problem(result, kExitFailed, "the file changed while it was read", message);
        return result;
    }
    if (r.openStatus != 0) {
        const std::string why = OpenFailure(type, r.openStatus);
        Problem(result, kExitFailed, why, why);
        return result;
    }
    if (o.passThrough) result.standardOutput += StripsText(recorder, notes);
    if (o.noImageData) result.standardOutput += DescriptionsText(notes);
    NoteRunProblems(o, type, chain, r, sink, notes, result);
    return result;
}

void PrintMessages(const FileResult& r) {
    for (const std::string& m : r.messages)
        std::fprintf(stderr, "tiffjfif: %s: %s\n", r.input.c_str(), m.c_str());
}

void PrintWritten(const WrittenPage& w) {
    std::fprintf(stderr, "%s: %ux%u %s\n", w.path.c_str(), w.format.width, w.format.height,
                 tjhost::DescribeFormat(w.format).c_str());
}

int ConvertCommand(const Options& o) {
    const bool batch = !o.outputDir.empty() || !o.filesFrom.empty();
    if (!batch && o.args.size() != 2) {
        std::fprintf(stderr, "tiffjfif: convert takes INPUT and OUTPUT, or INPUT... -o DIR (see "
                             "tiffjfif convert --help)\n");
        return kExitUsage;
    }
    if (batch && o.outputDir.empty()) {
        std::fprintf(stderr, "tiffjfif: --files-from needs -o DIR (see tiffjfif convert --help)\n");
        return kExitUsage;
    }
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    ApplyGlobalOptions(o);
    if (batch) return ConvertBatch(o, module->api());
    const std::string& input = o.args[0];
    const std::string& output = o.args[1];
    // --format wins over the name, and says so where they differ.
    const OutputFormat* format = &PngFormat();
    const OutputFormat* named = WriterForFileName(output);
    if (o.format != nullptr) {
        format = o.format;
        if (named != nullptr && named != format)
            std::fprintf(
                stderr, "tiffjfif: %s: the name asks for %s, --format says %s: writing %s\n",
                output.c_str(), named->label.c_str(), format->name.c_str(), format->label.c_str());
    } else if (named != nullptr) {
        format = named;
    }
    return ConvertSingle(o, input, output, *format, nullptr);
}

int ConvertSingle(const Options& o, const std::string& input, const std::string& output,
                  const OutputFormat& format, std::vector<PageWritten>* written) {
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    const FileResult r = ConvertFile(o, module->api(), input, output, format);
    std::fwrite(r.standardOutput.data(), 1, r.standardOutput.size(), stdout);
    if (!o.quiet || r.status == kExitFailed) PrintMessages(r);
    for (const WrittenPage& w : r.written) {
        if (o.verbose) PrintWritten(w);
        if (written != nullptr)
            written->push_back({w.page, w.path, tjhost::DescribeFormat(w.format), w.format.width,
                                w.format.height, w.bytes});
    }
    return r.status;
}

} // namespace tjtool
