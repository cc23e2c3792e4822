// tiffjfif convert: one input to PNG or PNM files. Outputs never replace an
// input, appear only once complete, and are named by the page's position in
// the file; skipped pages and damaged data are reported and change the exit
// code. Many inputs into a folder are batch.cpp's.
#include "convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "orient.h"
#include "unassociate.h"
#include "output_names.h"
#include "safe_output.h"
#include "tiff_pages.h"

namespace tjtool {

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;

// Why OUTPUT, a stream, does not take a file of `pages` pages in `format`.
std::string OneImageOnly(const std::string& output, const OutputFormat& format,
                         const std::string& pages) {
    return (output == "-" ? std::string("standard output")
                          : output + " is a stream (a device, a pipe or a descriptor): it") +
           " takes one " + format.label + " image and this file has " + pages +
           ": use --format pnm for a multi-image stream, or name an output file";
}

// ---- the page sink -------------------------------------------------------------------

// "writing PATH failed", with the system's reason when a write gave one.
std::string WriteFailure(const std::string& path, int error) {
    return "writing " + path + " failed" +
           (error != 0 ? ": " + std::string(std::strerror(error)) : "");
}

// Writes every page in one output format, row by row, each to its own safe
// output, or all of them into one stream output. With claims, a page whose
// name another input holds is read but not written.
class FileSink : public tjhost::PageSink {
public:
    FileSink(std::string output, const OutputFormat& format, FileId input, std::string inputName,
             OutputClaims* claims, size_t claimant)
        : output_(std::move(output)), format_(format), writer_(format.newWriter()), input_(input),
          stream_(IsStreamOutput(output_)), inputName_(std::move(inputName)), claims_(claims),
          claimant_(claimant) {}

    // The page that the next BeginPage starts: its position and resolution.
    void NextPage(uint32_t position, uint32_t xDpi, uint32_t yDpi) {
        position_ = position;
        xDpi_ = xDpi;
        yDpi_ = yDpi;
    }

    bool BeginPage(uint32_t, const RenderFormat& format, const Palette& palette) override {
        page_ = format;
        const std::string path = stream_ ? output_ : PageFileName(output_, position_);
        if (stream_ && !format_.severalImagesToStdout && begun_ > 0) {
            error_ = OneImageOnly(output_, format_, "more pages");
            return false;
        }
        if (stream_ && begun_ > 0 && file_.fp() == nullptr) {
            error_ = "an earlier page into " + output_ + " was cut short: the stream ends there";
            return false;
        }
        if (path != "-" && FileId::Of(path).Same(input_)) {
            error_ = path + " is the input file: it is not written over";
            return false;
        }
        if (claims_ != nullptr) {
            const std::string holder = claims_->Claim(path, claimant_, inputName_, position_);
            if (!holder.empty()) {
                declined_ = true;
                refused_.push_back("page " + std::to_string(position_) + ": its output name " +
                                   path + " is taken by " + holder + "; it was not written");
                return true;
            }
        }
        ++begun_;
        if ((!stream_ || file_.fp() == nullptr) && !file_.Open(path)) {
            error_ = file_.error();
            return false;
        }
        if (writer_->TakesIccProfile()) writer_->SetIccProfile(PageProfile());
        errno = 0; // a write that fails sets it, for the message
        if (!Written(writer_->BeginPage(file_.fp(), format, palette, xDpi_, yDpi_))) return false;
        if (const std::string why = writer_->IccProblem(); !why.empty())
            warnings_.push_back("page " + std::to_string(position_) + ": " + why);
        return true;
    }

    bool Row(const uint8_t* row) override {
        errno = 0;
        return declined_ || Written(writer_->Row(row));
    }
    bool RowInPlace(const uint8_t* row) override {
        errno = 0;
        return declined_ || Written(writer_->RowInPlace(row));
    }

    uint8_t* LendRow(size_t bytes) override {
        if (declined_) return nullptr;
        bool failed = false;
        errno = 0;
        uint8_t* at = writer_->LendRow(bytes, &failed);
        if (failed) Written(false);
        return at;
    }

    bool EndPage(bool complete) override {
        if (declined_) {
            declined_ = false;
            return true;
        }
        errno = 0;
        const bool ok = complete && writer_->FinishPage();
        const int writeError = errno;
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
            error_ = WriteFailure(path, writeError);
            return false;
        }
        if (!(stream_ ? file_.Flush() : file_.Commit())) {
            error_ = file_.error();
            return false;
        }
        WrittenPage w{position_, path, page_, 0};
        struct stat st {};
        if (!stream_ && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            w.bytes = uint64_t(st.st_size);
        written_.push_back(w);
        return true;
    }

    // Closes a stream output once every page is in; false with error() set
    // when that fails.
    bool Finish() {
        if (!stream_ || file_.fp() == nullptr) return true;
        if (file_.Commit()) return true;
        // The first failure is the cause; closing after it fails again.
        if (error_.empty()) error_ = file_.error();
        return false;
    }

    const std::vector<WrittenPage>& written() const { return written_; }
    const std::string& error() const { return error_; }
    uint32_t incomplete() const { return incomplete_; }
    // The ICC profiles of the pages come from what `recorder` received, their
    // bytes from `io` (the document's file object).
    void ProfilesFrom(const tjhost::Recorder* recorder, HostIO* io) {
        recorder_ = recorder;
        io_ = io;
    }
    // "page N: ..." for what was left out of a page written (its ICC profile).
    const std::vector<std::string>& warnings() const { return warnings_; }
    // "page N: ..." for each page whose output name another input holds.
    const std::vector<std::string>& refused() const { return refused_; }

private:
    // The current page's ICC profile, empty when it has none or it cannot be
    // read (a warning says why).
    std::vector<uint8_t> PageProfile() {
        std::vector<uint8_t> bytes;
        if (recorder_ == nullptr || !recorder_->iccProfile().present) return bytes;
        std::string why = "the file's profile is broken (chunks missing, repeated or "
                          "miscounted, or bytes past the end of the file)";
        if (recorder_->iccProfile().runs.empty() ||
            !tjhost::ReadAttachedData(io_, recorder_->iccProfile(), tjhost::kMaxIccProfileBytes,
                                      &bytes, &why))
            warnings_.push_back("page " + std::to_string(position_) +
                                ": its ICC profile was left out: " + why);
        return bytes;
    }

    // `ok` passed on; a failed write is noted as the error.
    bool Written(bool ok) {
        if (!ok) error_ = WriteFailure(file_.path(), errno);
        return ok;
    }

    std::string output_;
    const OutputFormat& format_;
    std::unique_ptr<ImageWriter> writer_;
    FileId input_;
    const bool stream_; // every page into output_, kept open from page to page
    const std::string inputName_;
    OutputClaims* const claims_;
    const size_t claimant_;
    bool declined_ = false; // the page being read is not written: its name is taken
    std::vector<std::string> refused_;
    SafeOutput file_;
    RenderFormat page_; // the format of the page being written
    uint32_t position_ = 1, xDpi_ = 0, yDpi_ = 0;
    uint32_t begun_ = 0;
    std::vector<WrittenPage> written_;
    std::string error_;
    uint32_t incomplete_ = 0;
    const tjhost::Recorder* recorder_ = nullptr;
    HostIO* io_ = nullptr;
    std::vector<std::string> warnings_;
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
    if (!format.severalImagesToStdout && readable > 1 && !o.passThrough && !o.noImageData &&
        IsStreamOutput(output)) {
        Problem(*result, kExitFailed,
                output == "-" ? "several pages to standard output" : "several pages to a stream",
                OneImageOnly(output, format, std::to_string(readable) + " pages"));
        return false;
    }
    return true;
}

// Which pages (by position) have associated alpha, to be divided out for
// the writers: TIFF pages whose first alpha sample says so.
std::vector<bool> AssociatedAlphaPages(uint16_t type, const TiffChain& chain) {
    std::vector<bool> pages;
    if (type == TJ_FILE_JFIF) return pages;
    for (const TiffDirectory& d : chain.directories) pages.push_back(d.alpha == 1);
    return pages;
}

// Runs the document into the sink (through `turn` with --auto-orient, and
// `plain`, which divides associated alpha out) and closes `io`; every page
// described is noted, by its position in the directory chain.
tjhost::RenderResult RenderFile(const Options& o, const tjhost::ModuleApi& api, HostIO* io,
                                uint16_t type, const TiffChain& chain, tjhost::Recorder& recorder,
                                FileSink& sink, Unassociator& plain, Orienter& turn,
                                std::vector<ImageNote>* notes) {
    tjhost::DocumentOptions doc;
    if (o.passThrough) doc.Set(TJ_OPT_PASS_THROUGH, 1);
    if (o.noImageData) doc.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    if (o.smoothChroma) doc.Set(TJ_OPT_SMOOTH_CHROMA, 1);
    tjhost::RenderOptions run;
    run.fileType = type;
    run.options = &doc;
    run.openFlags = TJ_OPEN_ICC_AS_DATA; // the pages' profiles go into PNG files
    // A page that fails is reported and the pages after it are read; one that
    // ends early is written with the lines that arrived, the rest filled.
    run.goOnAfterFailedPage = true;
    run.fillShortPages = true;
    run.onPage = [&](uint32_t, const ImageInfo& info, uint32_t directory) {
        uint32_t position = type == TJ_FILE_JFIF ? 1 : chain.Position(directory);
        if (position == 0) position = uint32_t(notes->size()) + 1;
        turn.NextPage(position, info);
        plain.NextPage(position);
        const bool swap = o.autoOrient && turn.Transposes(); // the resolution turns too
        sink.NextPage(position, swap ? info.yDpi : info.xDpi, swap ? info.xDpi : info.yDpi);
        notes->push_back({position, info, recorder.strips.size(), recorder.stripsBegun.size()});
    };
    tjhost::PageSink& target = o.autoOrient ? static_cast<tjhost::PageSink&>(turn) : plain;
    const tjhost::RenderResult r = tjhost::RenderDocument(api, io, recorder, target, run);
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
    const uint32_t lastDescribed = described.empty() ? 0 : *described.rbegin();
    const uint32_t stopPage = lastDescribed + 1;
    // A page's position in the file, from the directory the module was on.
    auto positionOf = [&](uint32_t directory, uint32_t otherwise) {
        if (type == TJ_FILE_JFIF) return 1u;
        const uint32_t p = chain.Position(directory);
        return p != 0 ? p : otherwise;
    };
    std::set<uint32_t> failed;
    for (const tjhost::RenderResult::Failure& f : r.failures)
        failed.insert(positionOf(f.directory, f.described ? lastDescribed : stopPage));
    // Pages past the point where the run stopped were never reached.
    const uint32_t lastFailed = failed.empty() ? 0 : *failed.rbegin();
    const uint32_t reached =
        r.ended ? uint32_t(chain.directories.size()) : std::max(lastDescribed, lastFailed);
    for (uint32_t p = 1; p <= chain.directories.size() && p <= reached; ++p) {
        if (described.count(p) || failed.count(p)) continue;
        const std::string& why = chain.directories[p - 1].notRead;
        Problem(result, kExitIncomplete, "skipped pages",
                "page " + std::to_string(p) +
                    " skipped: " + (why.empty() ? "the module could not read it" : why));
    }
    auto writtenPage = [&](uint32_t page) {
        return std::any_of(sink.written().begin(), sink.written().end(),
                           [&](const WrittenPage& w) { return w.page == page; });
    };
    // What a page that ended early holds; it is written with it.
    auto filledText = [&](uint32_t page) -> std::string {
        for (const tjhost::RenderResult::FilledPage& f : r.filledPages)
            if (positionOf(f.directory, 0) == page)
                return "it was written with the " + std::to_string(f.lines) + " of its " +
                       std::to_string(f.height) + " lines that arrived, the rest filled with " +
                       "zeros as missing data are (black; white where zero is white)";
        return "";
    };
    for (const tjhost::RenderResult::Failure& f : r.failures) {
        const uint32_t page = positionOf(f.directory, f.described ? lastDescribed : stopPage);
        // What the page's directory holds that is not read, else what the
        // module's status says (a refusing check, a limit), else the code.
        const TiffDirectory* dir =
            page >= 1 && page <= chain.directories.size() ? &chain.directories[page - 1] : nullptr;
        const std::string why = AbortReason(f.code, f.status, dir);
        const std::string message = AbortMessage(page, f.code, why);
        // A page that failed partway is written with what arrived: damage.
        if (f.lines > 0 && writtenPage(page))
            Problem(result, kExitIncomplete, "damaged", message + "; " + filledText(page));
        else
            Problem(result, kExitFailed, why, message);
    }
    // Pages whose data ended early without a failure.
    for (const tjhost::RenderResult::FilledPage& f : r.filledPages) {
        const uint32_t page = positionOf(f.directory, lastDescribed);
        if (failed.count(page) || !writtenPage(page)) continue;
        Problem(result, kExitIncomplete, "damaged",
                "page " + std::to_string(page) + " ended early: " + filledText(page));
    }
    if (r.renderFailed) {
        // The page being written when the output failed: the last described.
        const std::string why = !sink.error().empty() ? sink.error() : r.renderError;
        Problem(result, kExitFailed, "cannot write",
                "page " + std::to_string(notes.empty() ? 1 : notes.back().page) + ": " + why);
    } else if (r.stuck) {
        Problem(result, kExitFailed, "the module stopped",
                "page " + std::to_string(lastDescribed) + ": the module stopped delivering lines");
    }
    // A page cut short by its own output failing has that one cause, said above.
    if (sink.incomplete() != 0 && !r.renderFailed)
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
                       const std::string& output, const OutputFormat& format, OutputClaims* claims,
                       size_t claimant) {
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
    FileSink sink(output, format, inputId, input, claims, claimant);
    sink.ProfilesFrom(&recorder, io);
    Unassociator plain(sink, AssociatedAlphaPages(type, chain));
    Orienter turn(plain,
                  o.autoOrient ? PageOrientations(type, chain, input) : std::vector<uint16_t>{},
                  uint64_t(o.orientLimitMb) << 20);
    std::vector<ImageNote> notes;
    tjhost::RenderResult r =
        RenderFile(o, api, io, type, chain, recorder, sink, plain, turn, &notes);
    if (!sink.Finish() && !r.renderFailed) r.renderFailed = true;
    for (const std::string& m : sink.refused())
        Problem(result, kExitFailed, "output name taken", m);
    result.written = sink.written();
    for (const std::string& m : turn.notTurned()) Problem(result, kExitIncomplete, "not turned", m);
    // Warnings: the page is written, only without what they name.
    result.messages.insert(result.messages.end(), sink.warnings().begin(), sink.warnings().end());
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
        const std::string why = OpenFailure(type, r.openStatus, input);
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
    if (!batch && o.format == nullptr && WriterForFileName(o.args[1]) == nullptr &&
        !FileNameExtension(o.args[1]).empty() &&
        !FileId::Of(o.args[1]).Same(FileId::Of(o.args[0]))) {
        // A name that asks for a format this command does not write (the
        // input itself is refused as that, below).
        std::fprintf(stderr,
                     "tiffjfif: %s: .%s files are not written (the command writes %s): name one "
                     "of those, or give --format\n",
                     o.args[1].c_str(), FileNameExtension(o.args[1]).c_str(),
                     KnownExtensions().c_str());
        return kExitUsage;
    }
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    ApplyGlobalOptions(o);
    if (batch) return ConvertBatch(o, module->api());
    const std::string& input = o.args[0];
    const std::string& output = o.args[1];
    // --format wins over the name, and says so where they differ; a name
    // without an extension (a device, "-") gets PNG.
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
    // Image bytes on a terminal are only noise, and may upset it.
    if (output == "-" && !o.passThrough && !o.noImageData && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "tiffjfif: standard output is a terminal: %s images are not written to it; "
                     "redirect it to a file or a pipe, or name an output file\n",
                     format->label.c_str());
        return kExitUsage;
    }
    return ConvertSingle(o, input, output, *format, nullptr);
}

int ConvertSingle(const Options& o, const std::string& input, const std::string& output,
                  const OutputFormat& format, std::vector<PageWritten>* written) {
    const tjhost::LoadedModule* module = LoadModule(o);
    if (module == nullptr) return kExitFailed;
    // Standard input is converted from the memory file that holds it.
    std::string source = input, error;
    if (input == "-") source = StandardInputPath(o, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "tiffjfif: standard input: %s\n", error.c_str());
        return kExitFailed;
    }
    FileResult r = ConvertFile(o, module->api(), source, output, format);
    if (input == "-") r.input = "standard input";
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
