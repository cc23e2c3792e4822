// Turning pages as their Orientation tag says (orient.h).
#include "orient.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tjtool {

namespace {

using tjhost::RenderFormat;

// Output rows made at once from a held page turned by 90 degrees: each
// stored row gives a run of neighbouring pixels to all of them.
constexpr uint32_t kBandRows = 16;

// Copies pixel x of row `from` to pixel u of row `to` (bits per pixel: 1, 4,
// or whole bytes).
inline void CopyPixel(const uint8_t* from, uint32_t x, uint8_t* to, uint32_t u, uint32_t bits) {
    if (bits >= 8) {
        const uint32_t n = bits / 8;
        std::memcpy(to + size_t(u) * n, from + size_t(x) * n, n);
        return;
    }
    const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
    const uint32_t v = (from[x / perByte] >> (8 - bits - (x % perByte) * bits)) & mask;
    const uint32_t shift = 8 - bits - (u % perByte) * bits;
    uint8_t& at = to[u / perByte];
    at = uint8_t((at & ~(mask << shift)) | (v << shift));
}

// Row `from` of `width` pixels, right to left, into `to` (cleared first, so
// that the bits past the last pixel stay zero).
void MirrorRow(const uint8_t* from, uint8_t* to, size_t bytes, uint32_t width, uint32_t bits) {
    std::memset(to, 0, bytes);
    for (uint32_t u = 0; u < width; ++u) CopyPixel(from, width - 1 - u, to, u, bits);
}

} // namespace

const char* OrientationName(uint16_t orientation) {
    static const char* const kNames[] = {"top-left", "top-right", "bottom-right", "bottom-left",
                                         "left-top", "right-top", "right-bottom", "left-bottom"};
    return orientation >= 1 && orientation <= 8 ? kNames[orientation - 1] : "unknown";
}

const char* OrientationTurn(uint16_t orientation) {
    static const char* const kTurns[] = {
        "none",      "mirror left-right", "rotate 180", "mirror top-bottom",
        "transpose", "rotate 90 CW",      "transverse", "rotate 90 CCW"};
    return orientation >= 1 && orientation <= 8 ? kTurns[orientation - 1] : "none";
}

std::vector<uint16_t> PageOrientations(uint16_t type, const TiffChain& chain,
                                       const std::string& path) {
    if (type == TJ_FILE_JFIF) return {JpegOrientation(path)};
    std::vector<uint16_t> out;
    for (const TiffDirectory& d : chain.directories) out.push_back(d.orientation);
    return out;
}

void Orienter::NextPage(uint32_t position, const ImageInfo& info) {
    const uint16_t stated =
        position >= 1 && position <= orientations_.size() ? orientations_[position - 1] : 1;
    position_ = position;
    turn_ = stated >= 1 && stated <= 8 ? stated : 1;
    // The renderer already puts bottom-up pages (orientation 4) the right way up.
    if (turn_ == 4 && (info.pixelType & TJ_PIX_BOTTOM_UP) != 0) turn_ = 1;
    if (turn_ < 3) return;
    RenderFormat f;
    if (!tjhost::ChooseRenderFormat(info, &f, nullptr)) {
        turn_ = 1; // the page is not shown at all
        return;
    }
    const uint64_t need = uint64_t(f.height) * tjhost::RenderedRowBytes(f);
    if (need <= limit_) return;
    notTurned_.push_back(
        "page " + std::to_string(position) + ": written as stored, not " + OrientationTurn(turn_) +
        " as its orientation (" + OrientationName(turn_) + ") asks: that holds the page whole, " +
        std::to_string((need + (1u << 20) - 1) >> 20) +
        " MiB, more than --orient-limit-mb allows (" + std::to_string(limit_ >> 20) + " MiB)");
    turn_ = 1;
}

bool Orienter::BeginPage(uint32_t page, const RenderFormat& format,
                         const tjhost::Palette& palette) {
    page_ = page;
    format_ = format;
    rowBytes_ = tjhost::RenderedRowBytes(format);
    rows_ = 0;
    if (turn_ == 2) out_.assign(rowBytes_, 0);
    if (turn_ < 3) return next_.BeginPage(page, format, palette);
    palette_ = palette;
    try {
        held_.assign(size_t(format.height) * rowBytes_, 0);
    } catch (const std::bad_alloc&) {
        notTurned_.push_back("page " + std::to_string(position_) +
                             ": written as stored: no memory to hold it for turning");
        turn_ = 1;
        return next_.BeginPage(page, format, palette);
    }
    return true;
}

bool Orienter::Row(const uint8_t* row) {
    if (turn_ == 1) return next_.Row(row);
    if (turn_ == 2) {
        MirrorRow(row, out_.data(), rowBytes_, format_.width, tjhost::RenderedPixelBits(format_));
        return next_.Row(out_.data());
    }
    if (rows_ < format_.height)
        std::memcpy(held_.data() + size_t(rows_++) * rowBytes_, row, rowBytes_);
    return true;
}

bool Orienter::RowInPlace(const uint8_t* row) {
    return turn_ == 1 ? next_.RowInPlace(row) : Row(row);
}

uint8_t* Orienter::LendRow(size_t bytes) {
    return turn_ == 1 ? next_.LendRow(bytes) : nullptr;
}

bool Orienter::EndPage(bool complete) {
    const bool ok = turn_ < 3 ? next_.EndPage(complete) : SendHeld(complete);
    std::vector<uint8_t>().swap(held_); // a page's memory goes with it
    return ok;
}

bool Orienter::SendHeld(bool complete) {
    const uint32_t w = format_.width, h = format_.height;
    const uint32_t bits = tjhost::RenderedPixelBits(format_);
    RenderFormat turned = format_;
    if (Transposes()) {
        turned.width = h;
        turned.height = w;
    }
    // Rows that never arrived stay zeros, as the held page was made.
    if (!next_.BeginPage(page_, turned, palette_)) return false;
    const auto heldRow = [&](uint32_t y) { return held_.data() + size_t(y) * rowBytes_; };
    if (turn_ == 3 || turn_ == 4) {
        out_.assign(rowBytes_, 0);
        for (uint32_t v = 0; v < h; ++v) {
            const uint8_t* from = heldRow(h - 1 - v);
            if (turn_ == 4) {
                if (!next_.Row(from)) return false;
                continue;
            }
            MirrorRow(from, out_.data(), rowBytes_, w, bits);
            if (!next_.Row(out_.data())) return false;
        }
        return next_.EndPage(complete);
    }
    // Output row v is stored column x, output column u stored row y:
    // 5 x = v, y = u; 6 x = v, y = h-1-u; 7 x = w-1-v, y = h-1-u; 8 x = w-1-v, y = u.
    const size_t outBytes = tjhost::RenderedRowBytes(turned);
    const bool columnsForward = turn_ == 5 || turn_ == 6, rowsForward = turn_ == 5 || turn_ == 8;
    for (uint32_t v0 = 0; v0 < w; v0 += kBandRows) {
        const uint32_t band = std::min(kBandRows, w - v0);
        out_.assign(size_t(band) * outBytes, 0);
        for (uint32_t u = 0; u < h; ++u) {
            const uint8_t* from = heldRow(rowsForward ? u : h - 1 - u);
            for (uint32_t k = 0; k < band; ++k) {
                const uint32_t v = v0 + k;
                CopyPixel(from, columnsForward ? v : w - 1 - v, out_.data() + k * outBytes, u,
                          bits);
            }
        }
        for (uint32_t k = 0; k < band; ++k)
            if (!next_.Row(out_.data() + k * outBytes)) return false;
    }
    return next_.EndPage(complete);
}

} // namespace tjtool
