// The page-by-page document driver: runs a document through the module and
// hands its pages, rendered, to a page sink in top-to-bottom order.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "io_internal.h"
#include "render.h"
#include "sections.h"

namespace tjhost {

bool RendersAsDelivered(const RenderFormat& f); // render.cpp

std::string AbortCodeMeaning(int32_t code) {
    switch (code) {
    case SO_ERR_UNREADABLE:
        return "the file or image cannot be read: damaged data, or something this module does "
               "not read (a compression other than none, PackBits, LZW, Deflate, CCITT and JPEG; "
               "samples of other than 1, 2, 4, 6, 8 or 16 bits; CCITT data in separate planes; a "
               "decoding stream the host refused)";
    case SO_ERR_NO_MEMORY: return "out of memory for the alpha channel";
    case SO_ERR_TILE_LAYOUT:
        return "unsupported tile layout (tiles narrower than the image) or unsupported JPEG frame";
    case SO_ERR_NO_MEMORY_JPEG: return "out of memory (JPEG decoder)";
    case SO_ERR_LZW_REFUSED: return "LZW-compressed image refused (LZW is switched off by option)";
    case SO_ERR_PHOTOMETRIC: return "unsupported colour model (photometric interpretation)";
    default: return "unknown error";
    }
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};

// State of the page being delivered.
class PageRenderer {
public:
    PageRenderer(Recorder& recorder, PageSink& sink, RenderResult& result, HostIO* io, bool fill)
        : recorder_(recorder), sink_(sink), result_(result), io_(io), fill_(fill) {}

    void Image(uint32_t page, const ImageInfo& info, uint32_t directory) {
        Finish(); // a page that never ended (should not happen)
        page_ = page;
        directory_ = directory;
        described_ = true;
        lines_ = 0;
        begun_ = false;
        noFill_ = false;
        formatOk_ = ChooseRenderFormat(info, &format_, &why_);
    }

    // Memory of the sink's for the next line, when that line will be a row as
    // delivered: the module may decode it there, and the sink need not copy it.
    void* LendRow(uint32_t bytes) {
        if (!described_ || failed() || !formatOk_ || !begun_ || format_.bottomUp ||
            lines_ >= format_.height || !RendersAsDelivered(format_) ||
            bytes != RenderedRowBytes(format_))
            return nullptr;
        return sink_.LendRow(bytes);
    }

    void Line(const LineView& line) {
        recorder_.ClearTrace(); // lines stream; the trace must not grow with the height
        if (!described_ || failed()) return;
        if (!formatOk_) {
            Fail("cannot show this image: " + why_);
            return;
        }
        if (lines_ >= format_.height) {
            lines_++;
            return;
        }
        if (!begun_) {
            begun_ = true;
            palette_ = RenderPalette(format_, recorder_.palette);
            row_.assign(RenderedRowBytes(format_), 0);
            if (format_.bottomUp) {
                held_.reset(std::tmpfile());
                if (!held_) {
                    Fail("no temporary file for a bottom-up image");
                    return;
                }
            } else if (!sink_.BeginPage(page_, format_, palette_)) {
                Fail("the output failed");
                return;
            }
        }
        // A line already in the rendered form goes out as it came.
        const uint8_t* row = AsRendered(format_, line);
        if (row == nullptr) {
            RenderLine(format_, line, row_.data());
            row = row_.data();
        }
        lines_++;
        if (format_.bottomUp) {
            if (std::fwrite(row, 1, row_.size(), held_.get()) != row_.size())
                Fail("writing the temporary file failed");
        } else if (!(row == line.colour && HoldsInView(io_, row, row_.size())
                         ? sink_.RowInPlace(row)
                         : sink_.Row(row))) {
            Fail("the output failed");
        }
        // The module, or the sink reading a row in place, may just have met
        // pages of a file shortened meanwhile: that row and the rest are zeros.
        if (detail::ShortenedSeen(io_)) result_.inputChanged = true;
    }

    // Ends the current page (after its last line, an abort or a stop).
    void Finish() {
        if (!described_) return;
        described_ = false;
        if (!begun_) return; // no lines: nothing was handed to the sink
        // A page the module ended early is completed with filled rows.
        const bool filled = fill_ && !noFill_ && lines_ < format_.height && !failed();
        if (filled) result_.filledPages.push_back({page_, directory_, lines_, format_.height});
        const bool complete = (lines_ == format_.height || filled) && !failed();
        if (format_.bottomUp && !failed()) {
            if (!sink_.BeginPage(page_, format_, palette_)) {
                Fail("the output failed");
            } else if (complete) {
                // The lines that never arrived are the top rows.
                if (filled) FillRows(format_.height - lines_);
                // The first line that arrived is the bottom row.
                for (uint64_t i = lines_; i-- > 0 && !failed();) {
                    if (std::fseek(held_.get(), long(i * row_.size()), SEEK_SET) != 0 ||
                        std::fread(row_.data(), 1, row_.size(), held_.get()) != row_.size()) {
                        Fail("reading the temporary file failed");
                    } else if (!sink_.Row(row_.data())) {
                        Fail("the output failed");
                    }
                }
            }
        } else if (filled) {
            FillRows(format_.height - lines_);
        }
        held_.reset();
        if (!sink_.EndPage(complete && !failed()) && !failed()) Fail("the output failed");
        if (lines_ > format_.height && !failed())
            Fail("the module delivered " + std::to_string(lines_) + " lines for an image of " +
                 std::to_string(format_.height));
    }

    // The current page stopped at the document's delivery limit: filling it
    // would do the very work the limit refused.
    void KeepUnfilled() { noFill_ = true; }

    bool failed() const { return result_.renderFailed || result_.inputChanged; }
    // The current page, when one was described and has not ended, and the
    // lines it delivered.
    bool described() const { return described_; }
    uint64_t lines() const { return lines_; }

private:
    // Hands `n` rows rendered from a line of zero samples (and zero alpha)
    // to the sink.
    void FillRows(uint64_t n) {
        const std::vector<uint8_t> zeros(std::max<size_t>(format_.lineBytes, format_.width), 0);
        const LineView line{zeros.data(), format_.lineBytes,
                            format_.alphaKind != 0 ? zeros.data() : nullptr,
                            format_.alphaKind != 0 ? format_.width : 0, format_.alphaKind};
        RenderLine(format_, line, row_.data());
        for (uint64_t i = 0; i < n && !failed(); ++i)
            if (!sink_.Row(row_.data())) Fail("the output failed");
    }

    void Fail(const std::string& why) {
        if (result_.renderFailed) return;
        result_.renderFailed = true;
        result_.renderError = why;
        // A write from the view fails (EFAULT) where the file lost its pages.
        if (detail::ShortenedSeen(io_, true)) result_.inputChanged = true;
    }

    Recorder& recorder_;
    PageSink& sink_;
    RenderResult& result_;
    HostIO* io_; // the document's file object: rows in its view stay valid
    uint32_t page_ = 0, directory_ = 0;
    bool described_ = false, formatOk_ = false, begun_ = false, noFill_ = false;
    RenderFormat format_;
    std::string why_;
    Palette palette_;
    std::vector<uint8_t> row_;
    uint64_t lines_ = 0;
    std::unique_ptr<std::FILE, FileCloser> held_;
    const bool fill_; // RenderOptions::fillShortPages
};

} // namespace

RenderResult RenderDocument(const ModuleApi& api, HostIO* io, Recorder& recorder, PageSink& sink,
                            const RenderOptions& options) {
    RenderResult result;
    const uint16_t fileType = OpenFileType(options.fileType, io);
    PageRenderer pages(recorder, sink, result, io, options.fillShortPages);
    uint32_t section = 0;
    Stream* current = nullptr;
    recorder.QuietLines(true);
    recorder.OnImage([&](const ImageInfo& info) {
        result.pages++;
        // The save block's second field is the directory of the section.
        uint32_t dir = 0;
        if (current != nullptr) {
            const std::vector<uint8_t> block = current->GetData();
            if (block.size() >= 8 && fileType != TJ_FILE_JFIF)
                dir = uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
                      uint32_t(block[7]) << 24;
        }
        result.pageDirectories.push_back(dir);
        if (options.onPage) options.onPage(section, info, dir);
        pages.Image(section, info, dir);
        if (options.onImage) options.onImage(section, info);
    });
    recorder.OnLine([&](const LineView& line) { pages.Line(line); });
    SetLineLender(io, [&](uint32_t bytes) { return pages.LendRow(bytes); });
    struct Unhook {
        Recorder& r;
        HostIO* io;
        ~Unhook() {
            r.OnImage(nullptr);
            r.OnLine(nullptr);
            SetLineLender(io, nullptr);
        }
    } unhook{recorder, io};

    const DamageWatch damage(io);
    Stream stream(api, io, recorder);
    current = &stream;
    const AbortWatch aborts(recorder);
    auto noteAbort = [&] {
        const bool first = !result.aborted;
        const bool aborted =
            aborts.Note(&result.aborted, &result.abortCode, &result.abortPage, section);
        // Right after the call that aborted, the stream still names its place.
        if (aborted && first) {
            result.abortStatus = stream.lastStatus();
            if (fileType != TJ_FILE_JFIF && section != 0)
                result.abortDirectory = stream.SectionDirectory();
        }
        return aborted;
    };

    result.openStatus = stream.Open(fileType, options.openFlags, options.options);
    if (result.openStatus != 0 || noteAbort()) return result;

    // Each abort fails its page; the run goes on after it when asked, unless
    // the module failed on the same directory again (it did not move on).
    size_t abortsNoted = recorder.aborts.size();
    auto stop = [&] {
        noteAbort();
        if (recorder.aborts.size() != abortsNoted) {
            const int32_t code = recorder.aborts[abortsNoted];
            abortsNoted = recorder.aborts.size();
            const uint32_t dir = fileType != TJ_FILE_JFIF ? stream.SectionDirectory() : 0;
            const bool again = !result.failures.empty() && result.failures.back().directory == dir;
            result.failures.push_back(
                {section, code, dir, pages.described(), pages.lines(), stream.lastStatus()});
            if (stream.lastStatus() == TJ_STATUS_OVER_DELIVERY_LIMIT) pages.KeepUnfilled();
            if (!options.goOnAfterFailedPage || again) return true;
        }
        return pages.failed();
    };
    const SectionsOutcome outcome =
        DriveSections(stream, recorder, options.maxPages, &section, stop, [&] { pages.Finish(); });
    pages.Finish();
    stream.Close();
    if (detail::ShortenedSeen(io)) result.inputChanged = true;
    result.ended = outcome.ended;
    result.stuck = outcome.stuck;
    result.readStatus = outcome.readStatus;
    result.damaged = outcome.damagedReads != 0 || damage.Any();
    return result;
}

} // namespace tjhost
