// Associated alpha divided out of rendered rows.
#include "unassociate.h"

#include <cstring>

namespace tjtool {

namespace {

// c / (a / 255), rounded, at most 255; a > 0.
inline uint8_t Divide(uint8_t c, uint8_t a) {
    const uint32_t v = (uint32_t(c) * 255 + a / 2) / a;
    return uint8_t(v > 255 ? 255 : v);
}

} // namespace

void UnassociateRow(tjhost::RenderKind kind, uint32_t width, uint8_t* row) {
    uint32_t colours = 0;
    if (kind == tjhost::RenderKind::GreyAlpha8) colours = 1;
    if (kind == tjhost::RenderKind::Rgba8) colours = 3;
    if (colours == 0) return;
    const uint32_t step = colours + 1;
    for (uint32_t x = 0; x < width; ++x, row += step) {
        const uint8_t a = row[colours];
        if (a == 255) continue;
        for (uint32_t c = 0; c < colours; ++c) row[c] = a == 0 ? 0 : Divide(row[c], a);
    }
}

bool Unassociator::BeginPage(uint32_t page, const tjhost::RenderFormat& format,
                             const tjhost::Palette& palette) {
    const bool associated =
        position_ >= 1 && position_ <= associated_.size() && associated_[position_ - 1];
    active_ = associated && (format.kind == tjhost::RenderKind::GreyAlpha8 ||
                             format.kind == tjhost::RenderKind::Rgba8);
    kind_ = format.kind;
    width_ = format.width;
    if (active_) row_.assign(size_t(width_) * (kind_ == tjhost::RenderKind::Rgba8 ? 4 : 2), 0);
    return next_.BeginPage(page, format, palette);
}

bool Unassociator::Row(const uint8_t* row) {
    if (!active_) return next_.Row(row);
    // A lent row is ours to change; any other is copied first.
    if (row != row_.data()) std::memcpy(row_.data(), row, row_.size());
    UnassociateRow(kind_, width_, row_.data());
    return next_.Row(row_.data());
}

bool Unassociator::RowInPlace(const uint8_t* row) {
    // The row lies in the input's memory view: it is changed in a copy.
    return active_ ? Row(row) : next_.RowInPlace(row);
}

uint8_t* Unassociator::LendRow(size_t bytes) {
    if (!active_) return next_.LendRow(bytes);
    return bytes == row_.size() ? row_.data() : nullptr;
}

} // namespace tjtool
