// Pages turned the way their Orientation tag says they are shown (convert
// --auto-orient): a page sink in front of the one that writes. A page that is
// only mirrored left to right goes through row by row; every other turn
// needs rows in another order, so the page is held whole in memory (its
// rendered rows, height x row bytes), within a limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render.h"
#include "tiff_pages.h"

namespace tjtool {

// The TIFF name of an orientation: where row 0 and column 0 of the stored
// image are shown ("top-left", "right-top", ...); "unknown" outside 1 to 8.
const char* OrientationName(uint16_t orientation);

// What showing a page of that orientation takes: "none", "mirror
// left-right", "rotate 180", "mirror top-bottom", "transpose", "rotate 90
// CW", "transverse", "rotate 90 CCW" ("none" outside 1 to 8).
const char* OrientationTurn(uint16_t orientation);

// The orientation of every page of a file, by position (page 1 first): a
// TIFF page's Orientation tag, a JPEG file's EXIF Orientation.
std::vector<uint16_t> PageOrientations(uint16_t type, const TiffChain& chain,
                                       const std::string& path);

class Orienter : public tjhost::PageSink {
public:
    // Pages go on to `next`, turned as `orientations` (by position) say; a
    // page held to be turned may take at most `limitBytes`.
    Orienter(tjhost::PageSink& next, std::vector<uint16_t> orientations, uint64_t limitBytes)
        : next_(next), orientations_(std::move(orientations)), limit_(limitBytes) {}

    // The page the next BeginPage starts: its position and description.
    // Decides how it is turned: not at all when it is already shown the
    // right way up (bottom-up pages are flipped by the renderer), or when
    // holding it would pass the limit (noted).
    void NextPage(uint32_t position, const ImageInfo& info);
    // Whether the next page's width and height trade places (orientations
    // 5 to 8), and its resolution with them.
    bool Transposes() const { return turn_ >= 5; }

    bool BeginPage(uint32_t page, const tjhost::RenderFormat& format,
                   const tjhost::Palette& palette) override;
    bool Row(const uint8_t* row) override;
    bool RowInPlace(const uint8_t* row) override;
    uint8_t* LendRow(size_t bytes) override;
    bool EndPage(bool complete) override;

    // "page N: ..." for each page written as stored although it should
    // have been turned.
    const std::vector<std::string>& notTurned() const { return notTurned_; }

private:
    // Sends the held page on, turned.
    bool SendHeld(bool complete);

    tjhost::PageSink& next_;
    const std::vector<uint16_t> orientations_;
    const uint64_t limit_;
    uint16_t turn_ = 1;                // the orientation the page being passed on is turned from
    uint32_t page_ = 0, position_ = 0; // the renderer's page number, its position in the file
    tjhost::RenderFormat format_;
    tjhost::Palette palette_;
    size_t rowBytes_ = 0;
    uint32_t rows_ = 0; // rows of the held page so far
    std::vector<uint8_t> held_, out_;
    std::vector<std::string> notTurned_;
};

} // namespace tjtool
