// Associated (premultiplied) alpha made unassociated on the way to the
// writers: PNG and PAM store colour apart from alpha, so a TIFF page whose
// ExtraSamples say its colour was multiplied by alpha has it divided back
// out, row by row, before it is written.
#pragma once

#include <cstdint>
#include <vector>

#include "render.h"

namespace tjtool {

// One rendered row of `width` pixels of `kind` (GreyAlpha8 or Rgba8; other
// kinds are left alone), its colour divided by its alpha, rounded to the
// nearest and at most 255; colour under alpha 0 is 0.
void UnassociateRow(tjhost::RenderKind kind, uint32_t width, uint8_t* row);

class Unassociator : public tjhost::PageSink {
public:
    // Pages go on to `next`; `associated[p - 1]` says whether page p's
    // alpha is associated (pages past the list are not).
    Unassociator(tjhost::PageSink& next, std::vector<bool> associated)
        : next_(next), associated_(std::move(associated)) {}

    // The position of the page the next BeginPage starts.
    void NextPage(uint32_t position) { position_ = position; }

    bool BeginPage(uint32_t page, const tjhost::RenderFormat& format,
                   const tjhost::Palette& palette) override;
    bool Row(const uint8_t* row) override;
    bool RowInPlace(const uint8_t* row) override;
    uint8_t* LendRow(size_t bytes) override;
    bool EndPage(bool complete) override { return next_.EndPage(complete); }

private:
    tjhost::PageSink& next_;
    std::vector<bool> associated_;
    uint32_t position_ = 0;
    bool active_ = false; // the current page is changed
    tjhost::RenderKind kind_ = tjhost::RenderKind::Grey8;
    uint32_t width_ = 0;
    std::vector<uint8_t> row_; // the changed copy of a row
};

} // namespace tjtool
