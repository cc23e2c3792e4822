// The PNG writer, through libpng.
#include <png.h>

#include <cmath>
#include <csetjmp>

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
        for (size_t i = 0; i < n; ++i)
            colours[i] = png_color{palette[i][0], palette[i][1], palette[i][2]};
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
    if (w->png != nullptr)
        png_destroy_write_struct(&w->png, w->info != nullptr ? &w->info : nullptr);
    w->png = nullptr;
    w->info = nullptr;
}

class PngImageWriter : public ImageWriter {
public:
    ~PngImageWriter() override { PngDestroy(&png_); }

    bool BeginPage(std::FILE* out, const RenderFormat& format, const Palette& palette,
                   uint32_t xDpi, uint32_t yDpi) override {
        PngDestroy(&png_);
        return PngBegin(&png_, out, format, palette, xDpi, yDpi);
    }
    bool Row(const uint8_t* row) override { return PngRow(&png_, row); }
    bool FinishPage() override { return PngEnd(&png_); }
    void EndPage() override { PngDestroy(&png_); }

private:
    PngWriter png_;
};

} // namespace

const OutputFormat& PngFormat() {
    static const OutputFormat format{"png", "PNG", {"png"}, false, [] {
                                         return std::unique_ptr<ImageWriter>(new PngImageWriter);
                                     }};
    return format;
}

} // namespace tjtool
