// Rendering delivered lines, and the page-by-page document driver.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io_internal.h"
#include "sections.h"

namespace tjhost {
namespace {

// Sample k (of `samples`) of pixel p in a line of `bits`-bit samples packed
// most significant bit first.
inline uint32_t SampleAt(const uint8_t* line, uint32_t p, uint32_t k, uint32_t samples,
                         uint32_t bits) {
    const uint64_t bit = (uint64_t(p) * samples + k) * bits;
    if (bits == 8) return line[bit >> 3];
    // A sample of at most 8 bits lies within two bytes.
    const size_t byte = size_t(bit >> 3);
    const uint32_t shift = uint32_t(bit & 7);
    const uint32_t two = (uint32_t(line[byte]) << 8) |
                         (shift + bits > 8 ? uint32_t(line[byte + 1]) : 0u);
    return (two >> (16 - shift - bits)) & ((1u << bits) - 1u);
}

// A sample of `bits` bits scaled to 0..255, rounded to nearest.
inline uint8_t Scale(uint32_t v, uint32_t bits) {
    switch (bits) {
    case 8: return uint8_t(v);
    case 4: return uint8_t(v * 17);
    case 1: return v != 0 ? 255 : 0;
    default: {
        const uint32_t max = (1u << bits) - 1u;
        return uint8_t((v * 255 + max / 2) / max);
    }
    }
}

} // namespace

bool ChooseRenderFormat(const ImageInfo& info, RenderFormat* format, std::string* why) {
    RenderFormat f;
    f.width = info.width;
    f.height = info.height;
    f.bottomUp = (info.pixelType & TJ_PIX_BOTTOM_UP) != 0;
    f.whiteIsZero = (info.pixelType & TJ_PIX_WHITE_IS_ZERO) != 0;
    f.lineBytes = Recorder::LineBytes(info);
    if ((info.alphaFlags & 0x1000) != 0) f.alphaKind = info.alphaFlags & 0xFFF;
    const uint32_t bpp = info.bitsPerPixel;
    auto refuse = [&](const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (info.width == 0 || info.height == 0) return refuse("the image has no pixels");
    if (f.alphaKind != 0 && f.alphaKind != 1 && f.alphaKind != 32)
        return refuse("unknown alpha kind " + std::to_string(f.alphaKind));

    if ((info.pixelType & TJ_PIX_BILEVEL) != 0) {
        if (bpp != 1) return refuse("bilevel image with " + std::to_string(bpp) + " bits per pixel");
        f.kind = RenderKind::Grey1;
        f.sampleBits = 1;
        f.alphaKind = 0;
    } else if ((info.pixelType & TJ_PIX_GREY) != 0) {
        if (bpp == 4 || bpp == 6 || bpp == 8) {
            f.sampleBits = bpp;
        } else if (bpp == 16) { // two 8-bit samples that no ExtraSamples tag names
            f.sampleBits = 8;
            f.samples = 2;
        } else {
            return refuse("grey image with " + std::to_string(bpp) + " bits per pixel");
        }
        f.kind = RenderKind::Grey8;
        if (f.alphaKind == 32 && bpp == 8) f.kind = RenderKind::GreyAlpha8;
        else f.alphaKind = 0;
    } else if ((info.pixelType & TJ_PIX_PALETTE) != 0) {
        if (bpp != 1 && bpp != 4 && bpp != 6 && bpp != 8)
            return refuse("palette image with " + std::to_string(bpp) + " bits per pixel");
        f.kind = RenderKind::Indexed;
        f.sampleBits = bpp;
        f.indexBits = bpp == 6 ? 8 : bpp;
        f.alphaKind = 0;
        f.whiteIsZero = false;
    } else if ((info.pixelType & TJ_PIX_RGB) != 0) {
        switch (bpp) {
        case 12: f.sampleBits = 4, f.samples = 3; break;
        case 16: f.sampleBits = 4, f.samples = 4; break;
        case 18: f.sampleBits = 6, f.samples = 3; break;
        case 24: f.sampleBits = 8, f.samples = 3; break;
        case 32: f.sampleBits = 8, f.samples = 4; break;
        default: return refuse("three-colour image with " + std::to_string(bpp) + " bits per pixel");
        }
        f.kind = RenderKind::Rgb8;
        if (f.alphaKind == 1 && bpp == 24) f.kind = RenderKind::Rgba8;
        else f.alphaKind = 0;
        f.whiteIsZero = false;
    } else {
        return refuse("unknown pixel type 0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", info.pixelType);
            return std::string(hex);
        }());
    }
    *format = f;
    return true;
}

uint32_t RenderedPixelBits(const RenderFormat& f) {
    switch (f.kind) {
    case RenderKind::Grey1: return 1;
    case RenderKind::Grey8: return 8;
    case RenderKind::Indexed: return f.indexBits;
    case RenderKind::Rgb8: return 24;
    case RenderKind::GreyAlpha8: return 16;
    case RenderKind::Rgba8: return 32;
    }
    return 8;
}

size_t RenderedRowBytes(const RenderFormat& f) {
    return size_t((uint64_t(RenderedPixelBits(f)) * f.width + 7) / 8);
}

std::string DescribeFormat(const RenderFormat& f) {
    std::string text;
    const std::string bits = std::to_string(f.sampleBits) + "-bit";
    switch (f.kind) {
    case RenderKind::Grey1: text = "bilevel"; break;
    case RenderKind::Grey8:
        text = "grey " + bits;
        if (f.samples == 2) text += " (second sample dropped)";
        break;
    case RenderKind::GreyAlpha8: text = "grey " + bits + " + alpha"; break;
    case RenderKind::Indexed: text = "palette " + bits; break;
    case RenderKind::Rgb8:
        text = "RGB " + bits;
        if (f.samples == 4) text += " (fourth sample dropped)";
        break;
    case RenderKind::Rgba8: text = "RGB " + bits + " + alpha"; break;
    }
    if (f.whiteIsZero) text += " (white is zero)";
    if (f.bottomUp) text += " (bottom-up)";
    return text;
}

void RenderLine(const RenderFormat& f, const LineView& line, uint8_t* row) {
    const uint8_t* in = line.colour;
    const uint32_t w = f.width;
    const uint8_t invert = f.whiteIsZero ? 0xFF : 0x00;
    switch (f.kind) {
    case RenderKind::Grey1: {
        const size_t n = RenderedRowBytes(f);
        for (size_t i = 0; i < n; ++i) row[i] = uint8_t(in[i] ^ invert);
        if ((w & 7) != 0) row[n - 1] &= uint8_t(0xFF00 >> (w & 7));
        break;
    }
    case RenderKind::Grey8:
    case RenderKind::GreyAlpha8: {
        const bool alpha = f.kind == RenderKind::GreyAlpha8;
        const size_t step = alpha ? 2 : 1;
        if (f.sampleBits == 8 && f.samples == 1 && !alpha) {
            // The common case: one byte a pixel, copied (or inverted) whole.
            if (invert == 0) std::memcpy(row, in, w);
            else for (uint32_t p = 0; p < w; ++p) row[p] = uint8_t(in[p] ^ 0xFF);
        } else if (f.sampleBits == 8 && f.samples == 1) {
            for (uint32_t p = 0; p < w; ++p) row[p * step] = uint8_t(in[p] ^ invert);
        } else {
            for (uint32_t p = 0; p < w; ++p)
                row[p * step] =
                    uint8_t(Scale(SampleAt(in, p, 0, f.samples, f.sampleBits), f.sampleBits) ^ invert);
        }
        if (alpha) {
            for (uint32_t p = 0; p < w; ++p) row[p * 2 + 1] = line.alpha != nullptr ? line.alpha[p] : 255;
        }
        break;
    }
    case RenderKind::Indexed: {
        if (f.sampleBits == f.indexBits) {
            std::memcpy(row, in, RenderedRowBytes(f));
            if (f.indexBits < 8 && (uint64_t(w) * f.indexBits) % 8 != 0) {
                const uint32_t used = uint32_t((uint64_t(w) * f.indexBits) % 8);
                row[RenderedRowBytes(f) - 1] &= uint8_t(0xFF00 >> used);
            }
        } else { // 6-bit indices widened to bytes
            for (uint32_t p = 0; p < w; ++p) row[p] = uint8_t(SampleAt(in, p, 0, 1, f.sampleBits));
        }
        break;
    }
    case RenderKind::Rgb8:
    case RenderKind::Rgba8: {
        const bool alpha = f.kind == RenderKind::Rgba8;
        const size_t step = alpha ? 4 : 3;
        if (f.sampleBits == 8 && f.samples == 3 && !alpha) {
            std::memcpy(row, in, size_t(w) * 3);
        } else if (f.sampleBits == 8) {
            for (uint32_t p = 0; p < w; ++p) {
                const uint8_t* px = in + size_t(p) * f.samples;
                uint8_t* out = row + p * step;
                out[0] = px[0], out[1] = px[1], out[2] = px[2];
            }
        } else {
            for (uint32_t p = 0; p < w; ++p)
                for (uint32_t k = 0; k < 3; ++k)
                    row[p * step + k] = Scale(SampleAt(in, p, k, f.samples, f.sampleBits), f.sampleBits);
        }
        if (alpha) {
            for (uint32_t p = 0; p < w; ++p) row[p * 4 + 3] = line.alpha != nullptr ? line.alpha[p] : 255;
        }
        break;
    }
    }
}

// Lines of this format are already rendered rows.
bool RendersAsDelivered(const RenderFormat& f) {
    return f.sampleBits == 8 && ((f.kind == RenderKind::Rgb8 && f.samples == 3) ||
                                 (f.kind == RenderKind::Grey8 && f.samples == 1 && !f.whiteIsZero));
}

const uint8_t* AsRendered(const RenderFormat& f, const LineView& line) {
    if (!RendersAsDelivered(f) || line.colour == nullptr || line.colourBytes < RenderedRowBytes(f))
        return nullptr;
    return line.colour;
}

Palette RenderPalette(const RenderFormat& f, const Palette& sent) {
    if (f.kind != RenderKind::Indexed) return {};
    const size_t entries = size_t(1) << f.indexBits;
    Palette palette;
    if (sent.empty()) {
        // No colour map: the indices are shown as evenly spaced greys.
        const uint32_t max = (1u << f.sampleBits) - 1u;
        palette.resize(entries, {0, 0, 0});
        for (uint32_t i = 0; i <= max && i < entries; ++i) {
            const uint8_t g = uint8_t((i * 255 + max / 2) / max);
            palette[i] = {g, g, g};
        }
        return palette;
    }
    palette.assign(sent.begin(), sent.begin() + std::min(sent.size(), entries));
    palette.resize(entries, {0, 0, 0});
    return palette;
}

void RowToRgba(const RenderFormat& f, const Palette& palette, const uint8_t* row, uint8_t* rgba) {
    const uint32_t w = f.width;
    for (uint32_t p = 0; p < w; ++p) {
        uint8_t* out = rgba + size_t(p) * 4;
        switch (f.kind) {
        case RenderKind::Grey1: {
            const uint8_t g = (row[p >> 3] >> (7 - (p & 7))) & 1 ? 255 : 0;
            out[0] = out[1] = out[2] = g, out[3] = 255;
            break;
        }
        case RenderKind::Grey8: out[0] = out[1] = out[2] = row[p], out[3] = 255; break;
        case RenderKind::GreyAlpha8:
            out[0] = out[1] = out[2] = row[2 * p], out[3] = row[2 * p + 1];
            break;
        case RenderKind::Indexed: {
            const uint32_t index = SampleAt(row, p, 0, 1, f.indexBits);
            const auto& c = index < palette.size() ? palette[index] : std::array<uint8_t, 3>{0, 0, 0};
            out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = 255;
            break;
        }
        case RenderKind::Rgb8:
            out[0] = row[3 * p], out[1] = row[3 * p + 1], out[2] = row[3 * p + 2], out[3] = 255;
            break;
        case RenderKind::Rgba8: std::memcpy(out, row + 4 * size_t(p), 4); break;
        }
    }
}

std::string AbortCodeMeaning(int32_t code) {
    switch (code) {
    case SO_ERR_UNREADABLE:
        return "the file or image cannot be read (damaged data, or a feature this module does not "
               "read, such as 16-bit samples, separate colour planes or an unknown compression)";
    case SO_ERR_NO_MEMORY: return "out of memory for the alpha channel";
    case SO_ERR_TILE_LAYOUT:
        return "unsupported tile layout (tiles narrower than the image) or unsupported JPEG frame";
    case SO_ERR_NO_MEMORY_JPEG: return "out of memory (JPEG decoder)";
    case SO_ERR_LZW_REFUSED: return "LZW-compressed image refused (LZW is switched off by option)";
    case SO_ERR_PHOTOMETRIC: return "unsupported colour model (photometric interpretation)";
    default: return "unknown error";
    }
}

// ---- the document driver -------------------------------------------------------

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};

// State of the page being delivered.
class PageRenderer {
public:
    PageRenderer(Recorder& recorder, PageSink& sink, RenderResult& result, HostIO* io)
        : recorder_(recorder), sink_(sink), result_(result), io_(io) {}

    void Image(uint32_t page, const ImageInfo& info) {
        Finish(); // a page that never ended (should not happen)
        page_ = page;
        described_ = true;
        lines_ = 0;
        begun_ = false;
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
        } else if (!(row == line.colour && HoldsInView(io_, row, row_.size()) ? sink_.RowInPlace(row)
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
        const bool complete = lines_ == format_.height && !failed();
        if (format_.bottomUp && !failed()) {
            if (!sink_.BeginPage(page_, format_, palette_)) {
                Fail("the output failed");
            } else if (complete) {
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
        }
        held_.reset();
        if (!sink_.EndPage(complete && !failed()) && !failed()) Fail("the output failed");
        if (lines_ > format_.height && !failed())
            Fail("the module delivered " + std::to_string(lines_) + " lines for an image of " +
                 std::to_string(format_.height));
    }

    bool failed() const { return result_.renderFailed || result_.inputChanged; }

private:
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
    uint32_t page_ = 0;
    bool described_ = false, formatOk_ = false, begun_ = false;
    RenderFormat format_;
    std::string why_;
    Palette palette_;
    std::vector<uint8_t> row_;
    uint64_t lines_ = 0;
    std::unique_ptr<std::FILE, FileCloser> held_;
};

} // namespace

RenderResult RenderDocument(const ModuleApi& api, HostIO* io, Recorder& recorder, PageSink& sink,
                            const RenderOptions& options) {
    RenderResult result;
    PageRenderer pages(recorder, sink, result, io);
    uint32_t section = 0;
    Stream* current = nullptr;
    recorder.QuietLines(true);
    recorder.OnImage([&](const ImageInfo& info) {
        result.pages++;
        // The save block's second field is the directory of the section.
        uint32_t dir = 0;
        if (current != nullptr) {
            const std::vector<uint8_t> block = current->GetData();
            if (block.size() >= 8 && options.fileType != TJ_FILE_JFIF)
                dir = uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
                      uint32_t(block[7]) << 24;
        }
        result.pageDirectories.push_back(dir);
        if (options.onPage) options.onPage(section, info, dir);
        pages.Image(section, info);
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
    auto noteAbort = [&] { return aborts.Note(&result.aborted, &result.abortCode, &result.abortPage, section); };

    result.openStatus = stream.Open(options.fileType, 0, options.options);
    if (result.openStatus != 0 || noteAbort()) return result;

    const SectionsOutcome outcome = DriveSections(
        stream, recorder, options.maxPages, &section, [&] { return noteAbort() || pages.failed(); },
        [&] { pages.Finish(); });
    pages.Finish();
    stream.Close();
    if (detail::ShortenedSeen(io)) result.inputChanged = true;
    result.stuck = outcome.stuck;
    result.readStatus = outcome.readStatus;
    result.damaged = outcome.damagedReads != 0 || damage.DecodeErrors() != 0 ||
                     damage.DecodeShortReads() != 0;
    return result;
}

} // namespace tjhost
