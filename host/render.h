// Rendering what the module delivers: the pixel format announced by
// DescribeImage, the palette and the scan lines turned into rows that an image
// writer (PNG, PNM) or a pixel comparison can use, and a driver that runs a
// document through a module page by page with rows in top-to-bottom order.
//
// Rules, the same for every consumer of this host:
//   - bilevel (0x04) stays one bit per pixel, 1 = white; white-is-zero (0x40)
//     images are inverted so that the rendered values always mean "more is
//     lighter";
//   - grey samples of 4 and 6 bits are scaled to 8 bits (v * 255 / max,
//     rounded to nearest);
//   - palette indices of 1, 4 and 8 bits are kept, 6-bit indices are widened
//     to 8-bit indices; the palette is the one sent by PaletteEntry, padded with
//     black to 2^bits entries (a grey ramp when the image sends none);
//   - three-colour lines of 12 and 18 bits per pixel are scaled to 8 bits per
//     sample; 32 bits per pixel (four 8-bit samples that no ExtraSamples tag
//     names) keep the first three;
//   - alpha lines (DeliverLineWithAlpha) add an 8-bit alpha sample: kind 1 to
//     RGB, kind 32 to grey;
//   - bottom-up images (0x01) are flipped by the driver.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host.h"

namespace tjhost {

using Palette = std::vector<std::array<uint8_t, 3>>;

enum class RenderKind {
    Grey1,      // 1 bit per pixel, most significant bit first, 1 = white
    Grey8,      // 8 bits per pixel
    Indexed,    // palette indices of `indexBits` (1, 4 or 8) bits
    Rgb8,       // 3 bytes per pixel
    GreyAlpha8, // grey byte, alpha byte
    Rgba8       // 4 bytes per pixel
};

struct RenderFormat {
    RenderKind kind = RenderKind::Grey8;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bottomUp = false;
    bool whiteIsZero = false;
    uint32_t sampleBits = 8; // bits of one delivered sample (1, 4, 6 or 8)
    uint32_t samples = 1;    // delivered samples per pixel in the colour line
    uint32_t indexBits = 8;  // Indexed: rendered index depth (1, 4 or 8)
    uint32_t alphaKind = 0;  // 1 or 32 when lines come with alpha
    uint32_t lineBytes = 0;  // bytes of one delivered colour line
};

// Works out how an image's lines are rendered. False (and `why`) when this
// host cannot show the announced format.
bool ChooseRenderFormat(const ImageInfo& info, RenderFormat* format, std::string* why);

// Bytes of one rendered row.
size_t RenderedRowBytes(const RenderFormat& format);

// Bits per pixel of a rendered row (1, 4, 8, 16, 24 or 32).
uint32_t RenderedPixelBits(const RenderFormat& format);

// A short description of the delivered format: "RGB 8-bit", "grey 4-bit
// (white is zero)", "palette 8-bit", "bilevel", "RGB 8-bit + alpha", ...
std::string DescribeFormat(const RenderFormat& format);

// Renders one delivered line (colour bytes and, for alpha lines, alpha bytes).
void RenderLine(const RenderFormat& format, const LineView& line, uint8_t* row);
// The line itself when RenderLine would copy it unchanged, else null.
const uint8_t* AsRendered(const RenderFormat& format, const LineView& line);

// The palette a rendered Indexed image is shown with: the entries sent, cut
// or padded with black to 2^indexBits entries; a grey ramp when none was sent.
Palette RenderPalette(const RenderFormat& format, const Palette& sent);

// A rendered row as RGBA, 8 bits per sample (alpha 255 without alpha).
void RowToRgba(const RenderFormat& format, const Palette& palette, const uint8_t* row,
               uint8_t* rgba);

// ---- driving a document page by page ---------------------------------------------

// Receives the rendered pages of a document. Every call may fail (return
// false), which stops the run.
class PageSink {
public:
    virtual ~PageSink() = default;
    // A page's format and palette (already through RenderPalette for Indexed
    // images), before its first row. Not called for a page that delivers no lines.
    virtual bool BeginPage(uint32_t page, const RenderFormat& format, const Palette& palette) = 0;
    // One rendered row; rows come top to bottom.
    virtual bool Row(const uint8_t* row) = 0;
    // A row in memory that stays readable and unchanged until the document
    // is closed (it lies in the input's memory view): a sink may keep the
    // pointer instead of copying the row.
    virtual bool RowInPlace(const uint8_t* row) { return Row(row); }
    // Memory for the next row of the current page (`bytes` long), or null.
    // The module may decode the row straight into it; Row then gets this
    // pointer. A row lent but never handed to Row is simply not written, and
    // the next call may lend the same memory again.
    virtual uint8_t* LendRow(size_t bytes) {
        (void)bytes;
        return nullptr;
    }
    // The page ended: `complete` when every row arrived (rows filled in for
    // RenderOptions::fillShortPages count as arrived).
    virtual bool EndPage(bool complete) = 0;
};

struct RenderOptions {
    uint16_t fileType = 0; // 0: from the file's first bytes (OpenFileType)
    DocumentOptions* options = nullptr;
    uint32_t maxPages = 10000;
    // The open record's flags: TJ_OPEN_ICC_AS_DATA makes Recorder::iccProfile
    // hold each page's profile when its rows arrive.
    uint32_t openFlags = 0;
    // Called with every DescribeImage (page number 1-based), also for pages
    // that deliver no lines.
    std::function<void(uint32_t page, const ImageInfo&)> onImage;
    // The same, with the directory offset of RenderResult::pageDirectories.
    std::function<void(uint32_t page, const ImageInfo&, uint32_t directory)> onPage;
    // A page that fails (the module aborts in its section start or while
    // its lines are read) is noted in RenderResult::failures and the run
    // goes on with the next section start, where the module passes over the
    // failed image. Off: the run stops at the first abort. A module that
    // fails twice in a row on the same directory stops the run either way.
    bool goOnAfterFailedPage = false;
    // A page the module ends after some but not all of its lines (its data
    // ended early, or it failed partway) is completed with rows rendered from
    // zero samples, as the module fills missing data itself: black for most
    // images, white for white-is-zero ones, palette index 0, alpha 0
    // (transparent). It then ends with EndPage(true) and is listed in
    // RenderResult::filledPages. Off: it ends with EndPage(false). A page
    // that delivered no line is never begun. A page that failed for the
    // document's delivery limit (TJ_STATUS_OVER_DELIVERY_LIMIT) is never
    // filled: that would do the very work the limit refused.
    bool fillShortPages = false;
};

struct RenderResult {
    int16_t openStatus = 0;
    uint32_t pages = 0;   // sections described with DescribeImage
    bool aborted = false; // AbortWithError was called
    int32_t abortCode = 0;
    // Where the module was when it aborted, as RunResult::abortStatus and
    // RunResult::abortDirectory.
    int16_t abortStatus = 0;
    uint32_t abortDirectory = 0;
    uint32_t abortPage = 0;    // 1-based page in which it came (0: section start before any image)
    bool renderFailed = false; // the format cannot be shown, or the sink failed
    std::string renderError;
    bool stuck = false;     // the module stopped delivering without ending the page
    int16_t readStatus = 0; // as RunResult::readStatus
    bool damaged = false;   // as RunResult::damaged
    // As RunResult::inputChanged, also when the sink failed on a file that is
    // shorter now (a write from the view met the missing pages). The run
    // stops there and the page being rendered ends incomplete.
    bool inputChanged = false;
    // For each described page, in order: the file offset of the directory
    // the module read it from (relative to the TIFF data; 0 for JPEG files).
    // A host that walks the directory chain itself learns from it which
    // pages the module passed over.
    std::vector<uint32_t> pageDirectories;
    // Every page that failed, in order; the first is also the one of
    // aborted, abortCode and abortPage. More than one only with
    // goOnAfterFailedPage.
    struct Failure {
        uint32_t page = 0;      // 1-based section in which the module aborted
        int32_t code = 0;       // the AbortWithError code
        uint32_t directory = 0; // the directory the module was on (0 for JPEG files)
        bool described = false; // the page was described before it failed
        uint64_t lines = 0;     // the lines it delivered before it failed
        int16_t status = 0;     // what the call that aborted returned
    };
    std::vector<Failure> failures;
    // Pages completed with filled rows (fillShortPages): the section, its
    // directory (as pageDirectories), the lines the module delivered and
    // the page's height.
    struct FilledPage {
        uint32_t page = 0;
        uint32_t directory = 0;
        uint64_t lines = 0;
        uint32_t height = 0;
    };
    std::vector<FilledPage> filledPages;
    // The module ended the document itself (NotifyBoundary(2)); false when
    // the run stopped before that.
    bool ended = false;
};

// Opens the document with `recorder` installed and renders every page into
// the sink. The recorder's trace is kept short while lines stream (only the
// trace of section starts and ends is left), so memory does not grow with
// the image height; bottom-up pages are held in a temporary file.
RenderResult RenderDocument(const ModuleApi& api, HostIO* io, Recorder& recorder, PageSink& sink,
                            const RenderOptions& options = {});

// Plain-language meaning of an AbortWithError code.
std::string AbortCodeMeaning(int32_t code);

} // namespace tjhost
