// The PNG writer: the header chunks through libpng, the image data through
// the band compressor (png_deflate.h).
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "png_deflate.h"
#include "writer.h"

namespace tjtool {

namespace {

using tjhost::Palette;
using tjhost::RenderFormat;
using tjhost::RenderKind;

// libpng reports errors by longjmp; these functions keep no objects with
// destructors alive across the setjmp.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::vector<uint8_t>* icc = nullptr; // the page's ICC profile, or null
    bool iccLeftOut = false;                   // libpng refused it
    char warning[256] = {};                    // libpng's last warning
};

void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void PngWarning(png_structp png, png_const_charp message) {
    auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
    if (w != nullptr) std::snprintf(w->warning, sizeof w->warning, "%s", message);
}

// The page's ICC profile as an iCCP chunk. libpng checks it against the
// image (its length, signature, colour space: RGB for colour and palette
// images, grey for grey ones); a profile it refuses is left out, with its
// reason, instead of failing the page.
void PngProfile(PngWriter* w) {
    if (w->icc == nullptr || w->icc->empty()) return;
    w->warning[0] = '\0';
    png_set_benign_errors(w->png, 1);
    png_set_iCCP(w->png, w->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, w->icc->data(),
                 png_uint_32(w->icc->size()));
    w->iccLeftOut = png_get_valid(w->png, w->info, PNG_INFO_iCCP) == 0;
}

bool PngBegin(PngWriter* w, std::FILE* fp, const RenderFormat& f, const Palette& palette,
              uint32_t xDpi, uint32_t yDpi) {
    w->iccLeftOut = false;
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, PngError, PngWarning);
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
    // The resolution as pixels per metre.
    if (xDpi != 0 && yDpi != 0)
        png_set_pHYs(w->png, w->info, png_uint_32(std::lround(xDpi / 0.0254)),
                     png_uint_32(std::lround(yDpi / 0.0254)), PNG_RESOLUTION_METER);
    PngProfile(w);
    png_write_info(w->png, w->info);
    return true;
}

// The distance PNG's filters look left: bytes per pixel, 1 below 8 bits.
uint32_t FilterDistance(const RenderFormat& f) {
    switch (f.kind) {
    case RenderKind::GreyAlpha8: return 2;
    case RenderKind::Rgb8: return 3;
    case RenderKind::Rgba8: return 4;
    default: return 1;
    }
}

void PngDestroy(PngWriter* w) {
    if (w->png != nullptr)
        png_destroy_write_struct(&w->png, w->info != nullptr ? &w->info : nullptr);
    w->png = nullptr;
    w->info = nullptr;
}

class PngImageWriter : public ImageWriter {
public:
    ~PngImageWriter() override { EndPage(); }

    // libpng writes the chunks before the image data; the rows go to the
    // band compressor, which writes IDAT and IEND.
    bool BeginPage(std::FILE* out, const RenderFormat& format, const Palette& palette,
                   uint32_t xDpi, uint32_t yDpi) override {
        EndPage();
        png_.icc = &icc_;
        if (!PngBegin(&png_, out, format, palette, xDpi, yDpi)) return false;
        rowBytes_ = tjhost::RenderedRowBytes(format);
        BandPool& pool = SharedBandPool();
        data_ =
            std::make_unique<PngDataWriter>(out, rowBytes_, FilterDistance(format), format.height,
                                            PngDataOptionsFor(PngOutput(), pool.threads()), pool);
        return true;
    }
    bool TakesIccProfile() const override { return true; }
    void SetIccProfile(std::vector<uint8_t> profile) override { icc_ = std::move(profile); }
    std::string IccProblem() const override {
        if (!png_.iccLeftOut) return "";
        return std::string("its ICC profile (") + std::to_string(icc_.size()) +
               " bytes) was left out: " +
               (png_.warning[0] != '\0' ? png_.warning : "libpng refused it");
    }
    bool Row(const uint8_t* row) override { return data_ != nullptr && data_->Row(row); }
    // Rows are decoded straight into the band that gathers them.
    uint8_t* LendRow(size_t bytes, bool* failed) override {
        if (data_ == nullptr || bytes != rowBytes_) return nullptr;
        uint8_t* at = data_->RowMemory();
        if (at == nullptr && data_->failed()) *failed = true;
        return at;
    }
    bool FinishPage() override { return data_ != nullptr && data_->Finish(); }
    void EndPage() override {
        data_.reset(); // waits for the bands still being compressed
        PngDestroy(&png_);
    }

private:
    PngWriter png_;
    std::unique_ptr<PngDataWriter> data_;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> icc_;
};

} // namespace

const OutputFormat& PngFormat() {
    static const OutputFormat format{"png", "PNG", {"png"}, false, [] {
                                         return std::unique_ptr<ImageWriter>(new PngImageWriter);
                                     }};
    return format;
}

} // namespace tjtool
