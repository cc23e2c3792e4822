// Rendering delivered lines: the pixel format an image is shown in, and its
// lines turned into rows of that format. The document driver that feeds it is
// render_document.cpp.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tjhost {
namespace {

// Sample k (of `samples`) of pixel p in a line of `bits`-bit samples packed
// most significant bit first.
inline uint32_t SampleAt(const uint8_t* line, uint32_t p, uint32_t k, uint32_t samples,
                         uint32_t bits) {
    // The product is taken in 64 bits because pixel index times samples times bits can exceed 32
    // bits on very wide lines. For p = 1, k = 2, samples = 3 and bits = 4 it is (3 + 2) * 4 = 20,
    // so the sample starts at bit 4 of byte 2.
    const uint64_t bit = (uint64_t(p) * samples + k) * bits;
    if (bits == 8) return line[bit >> 3];
    // A sample of at most 8 bits lies within two bytes.
    const size_t byte = size_t(bit >> 3);
    const uint32_t shift = uint32_t(bit & 7);
    // The second byte is read only when the sample crosses into it, so the last sample of a line
    // never touches memory past the line's end. For pixel 1 of a 6-bit line, shift is 6 and the
    // result joins the low two bits of byte 0 to the top four of byte 1.
    const uint32_t two =
        (uint32_t(line[byte]) << 8) | (shift + bits > 8 ? uint32_t(line[byte + 1]) : 0u);
    return (two >> (16 - shift - bits)) & ((1u << bits) - 1u);
}

// A sample of `bits` bits scaled to 0..255, rounded to nearest.
inline uint8_t Scale(uint32_t v, uint32_t bits) {
    switch (bits) {
    case 8: return uint8_t(v);
    // 255 / 15 is exactly 17, so no rounding is needed.
    case 4: return uint8_t(v * 17);
    case 1: return v != 0 ? 255 : 0;
    default: {
        const uint32_t max = (1u << bits) - 1u;
        // Adding half of max before dividing rounds to nearest: for 6 bits, v = 32 gives (8160 +
        // 31) / 63 = 130, where plain division would give 129.
        return uint8_t((v * 255 + max / 2) / max);
    }
    }
}

} // namespace

// The format is built in a local and stored only on success, so a refusal leaves the caller's
// format untouched. The pixel type flags are tested in a fixed order, bilevel, grey, palette, RGB,
// and the first one set decides. The reason for a refusal is dropped when why is null.
bool ChooseRenderFormat(const ImageInfo& info, RenderFormat* format, std::string* why) {
    RenderFormat f;
    f.width = info.width;
    f.height = info.height;
    f.bottomUp = (info.pixelType & TJ_PIX_BOTTOM_UP) != 0;
    f.whiteIsZero = (info.pixelType & TJ_PIX_WHITE_IS_ZERO) != 0;
    f.lineBytes = Recorder::LineBytes(info);
    // Bit 0x1000 says that an alpha kind is present, and the low 12 bits hold it: 0x1020 yields
    // kind 32. Without that bit the kind stays 0.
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
        if (bpp != 1)
            return refuse("bilevel image with " + std::to_string(bpp) + " bits per pixel");
        f.kind = RenderKind::Grey1;
        f.sampleBits = 1;
        f.alphaKind = 0;
    } else if ((info.pixelType & TJ_PIX_GREY) != 0) {
        if (bpp == 4 || bpp == 6 || bpp == 8) {
            f.sampleBits = bpp;
        } else if (bpp == 16) { // two 8-bit samples that no ExtraSamples tag names
            // RenderLine reads sample 0 of each pair and steps over the other, so samples must be
            // 2 for the pixel positions to come out right.
            f.sampleBits = 8;
            f.samples = 2;
        } else {
            return refuse("grey image with " + std::to_string(bpp) + " bits per pixel");
        }
        f.kind = RenderKind::Grey8;
        // Alpha is kept only when its kind suits the colour model and the samples are plain 8-bit
        // ones. Otherwise alphaKind is cleared, so that kind and alphaKind always agree; the
        // driver sizes its zero-filled alpha line from alphaKind.
        if (f.alphaKind == 32 && bpp == 8)
            f.kind = RenderKind::GreyAlpha8;
        else
            f.alphaKind = 0;
    } else if ((info.pixelType & TJ_PIX_PALETTE) != 0) {
        if (bpp != 1 && bpp != 4 && bpp != 6 && bpp != 8)
            return refuse("palette image with " + std::to_string(bpp) + " bits per pixel");
        f.kind = RenderKind::Indexed;
        f.sampleBits = bpp;
        f.indexBits = bpp == 6 ? 8 : bpp;
        f.alphaKind = 0;
        // Inverting an index would select a different palette entry, so the flag is cleared, which
        // also keeps it out of DescribeFormat's text.
        f.whiteIsZero = false;
    } else if ((info.pixelType & TJ_PIX_RGB) != 0) {
        switch (bpp) {
        case 12: f.sampleBits = 4, f.samples = 3; break;
        case 16: f.sampleBits = 4, f.samples = 4; break;
        case 18: f.sampleBits = 6, f.samples = 3; break;
        case 24: f.sampleBits = 8, f.samples = 3; break;
        case 32: f.sampleBits = 8, f.samples = 4; break;
        default:
            return refuse("three-colour image with " + std::to_string(bpp) + " bits per pixel");
        }
        f.kind = RenderKind::Rgb8;
        // With 32 bits per pixel the fourth sample is not taken as alpha: the image stays Rgb8 and
        // that sample is skipped.
        if (f.alphaKind == 1 && bpp == 24)
            f.kind = RenderKind::Rgba8;
        else
            f.alphaKind = 0;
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
    // Rows are padded to whole bytes: a 1-bit row of 10 pixels takes (10 + 7) / 8 = 2 bytes. The
    // 64-bit product keeps wide 32-bit rows from overflowing.
    return size_t((uint64_t(RenderedPixelBits(f)) * f.width + 7) / 8);
}

std::string DescribeFormat(const RenderFormat& f) {
    std::string text;
    // This is the depth as delivered, not as rendered, so a 4-bit grey image is described as 4-bit
    // although its rows hold 8-bit samples.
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
    // XOR with 0xFF equals 255 - v. For grey it is applied after scaling, so a 4-bit sample 3
    // becomes 51 and then 204.
    const uint8_t invert = f.whiteIsZero ? 0xFF : 0x00;
    switch (f.kind) {
    case RenderKind::Grey1: {
        const size_t n = RenderedRowBytes(f);
        for (size_t i = 0; i < n; ++i) row[i] = uint8_t(in[i] ^ invert);
        // Clears the padding bits after the last pixel, which inversion may have set to 1, so
        // equal images give equal rows. For w = 10 the mask is the low byte of 0xFF00 >> 2, 0xC0,
        // keeping two pixels.
        if ((w & 7) != 0) row[n - 1] &= uint8_t(0xFF00 >> (w & 7));
        break;
    }
    case RenderKind::Grey8:
    case RenderKind::GreyAlpha8: {
        const bool alpha = f.kind == RenderKind::GreyAlpha8;
        const size_t step = alpha ? 2 : 1;
        if (f.sampleBits == 8 && f.samples == 1 && !alpha) {
            // The common case: one byte a pixel, copied (or inverted) whole.
            if (invert == 0)
                std::memcpy(row, in, w);
            else
                for (uint32_t p = 0; p < w; ++p) row[p] = uint8_t(in[p] ^ 0xFF);
        } else if (f.sampleBits == 8 && f.samples == 1) {
            for (uint32_t p = 0; p < w; ++p) row[p * step] = uint8_t(in[p] ^ invert);
        } else {
            for (uint32_t p = 0; p < w; ++p)
                row[p * step] = uint8_t(
                    Scale(SampleAt(in, p, 0, f.samples, f.sampleBits), f.sampleBits) ^ invert);
        }
        if (alpha) {
            // Alpha goes into the odd bytes the grey loop left free; a line without alpha is made
            // opaque.
            for (uint32_t p = 0; p < w; ++p)
                row[p * 2 + 1] = line.alpha != nullptr ? line.alpha[p] : 255;
        }
        break;
    }
    case RenderKind::Indexed: {
        if (f.sampleBits == f.indexBits) {
            std::memcpy(row, in, RenderedRowBytes(f));
            // As for bilevel rows, unused low bits of the last byte are zeroed: three 4-bit
            // indices use 12 bits, so used is 4 and the mask 0xF0.
            if (f.indexBits < 8 && (uint64_t(w) * f.indexBits) % 8 != 0) {
                const uint32_t used = uint32_t((uint64_t(w) * f.indexBits) % 8);
                row[RenderedRowBytes(f) - 1] &= uint8_t(0xFF00 >> used);
            }
        } else { // 6-bit indices widened to bytes
            // Indices are widened without scaling, since 63 must still name entry 63.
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
                // The input advances by f.samples bytes, so a fourth sample is passed over, while
                // the output advances by step, leaving byte 3 for alpha in Rgba8 rows.
                const uint8_t* px = in + size_t(p) * f.samples;
                uint8_t* out = row + p * step;
                out[0] = px[0], out[1] = px[1], out[2] = px[2];
            }
        } else {
            for (uint32_t p = 0; p < w; ++p)
                for (uint32_t k = 0; k < 3; ++k)
                    row[p * step + k] =
                        Scale(SampleAt(in, p, k, f.samples, f.sampleBits), f.sampleBits);
        }
        if (alpha) {
            for (uint32_t p = 0; p < w; ++p)
                row[p * 4 + 3] = line.alpha != nullptr ? line.alpha[p] : 255;
        }
        break;
    }
    }
}

// Lines of this format are already rendered rows.
bool RendersAsDelivered(const RenderFormat& f) {
    // These conditions must stay in step with the plain copies in RenderLine. The driver also
    // relies on them before a line exists, to let the module decode straight into the sink's
    // memory.
    return f.sampleBits == 8 && ((f.kind == RenderKind::Rgb8 && f.samples == 3) ||
                                 (f.kind == RenderKind::Grey8 && f.samples == 1 && !f.whiteIsZero));
}

const uint8_t* AsRendered(const RenderFormat& f, const LineView& line) {
    if (!RendersAsDelivered(f) || line.colour == nullptr || line.colourBytes < RenderedRowBytes(f))
        return nullptr;
    // No copy is made, so the result is valid only as long as the line's own memory.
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
        // The ramp spans the delivered depth, not the rendered one: 6-bit images get 64 greys from
        // 0 to 255, and the other 192 of their 256 entries stay black.
        for (uint32_t i = 0; i <= max && i < entries; ++i) {
            const uint8_t g = uint8_t((i * 255 + max / 2) / max);
            palette[i] = {g, g, g};
        }
        return palette;
    }
    // Cutting and then padding gives exactly 2^indexBits entries, so every index a row can hold
    // has a colour.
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
            // Pixel 10 is in byte 1, shifted right by 5, because the leftmost pixel is the top
            // bit.
            const uint8_t g = (row[p >> 3] >> (7 - (p & 7))) & 1 ? 255 : 0;
            out[0] = out[1] = out[2] = g, out[3] = 255;
            break;
        }
        case RenderKind::Grey8: out[0] = out[1] = out[2] = row[p], out[3] = 255; break;
        case RenderKind::GreyAlpha8:
            out[0] = out[1] = out[2] = row[2 * p], out[3] = row[2 * p + 1];
            break;
        case RenderKind::Indexed: {
            // The row is already rendered, so indices are unpacked at indexBits, not at the
            // delivered sampleBits.
            const uint32_t index = SampleAt(row, p, 0, 1, f.indexBits);
            const auto& c =
                index < palette.size() ? palette[index] : std::array<uint8_t, 3>{0, 0, 0};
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

} // namespace tjhost
