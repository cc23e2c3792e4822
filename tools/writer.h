// The output formats of the command: a writer puts a rendered page into an
// open file, header first, then its rows; the formats are looked up by name
// (--format) or by an output's file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "render.h"

namespace tjtool {

// Writes one page at a time. Every call but End may fail (return false): the
// page is then not usable. End follows every page, written or not.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // The page's header, into `out` (open, nothing of this page written yet).
    virtual bool BeginPage(std::FILE* out, const tjhost::RenderFormat& format,
                           const tjhost::Palette& palette, uint32_t xDpi, uint32_t yDpi) = 0;
    // One rendered row, top to bottom.
    virtual bool Row(const uint8_t* row) = 0;
    // A row that stays valid until the document is closed: it may go out
    // from where it lies.
    virtual bool RowInPlace(const uint8_t* row) { return Row(row); }
    // Memory for the next row (`bytes` long) or null, as PageSink::LendRow.
    // *failed is set when writing out what was gathered failed meanwhile.
    virtual uint8_t* LendRow(size_t bytes, bool* failed) {
        (void)bytes;
        (void)failed;
        return nullptr;
    }
    // Whether a page may carry an ICC profile (SetIccProfile).
    virtual bool TakesIccProfile() const { return false; }
    // The ICC profile of the next BeginPage's page; empty for none.
    virtual void SetIccProfile(std::vector<uint8_t> profile) { (void)profile; }
    // Why the last page begun went without the profile it was given ("" when
    // it has it, or had none).
    virtual std::string IccProblem() const { return ""; }
    // Every row arrived: writes what the page still holds back.
    virtual bool FinishPage() = 0;
    // Drops the page's state.
    virtual void EndPage() = 0;
};

struct OutputFormat {
    std::string name;  // what --format takes: "png", "pnm"
    std::string label; // in messages: "PNG", "PNM"
    std::vector<std::string>
        extensions;             // file name endings that ask for it; the first names batch outputs
    bool severalImagesToStdout; // standard output may take more than one page
    std::unique_ptr<ImageWriter> (*newWriter)();
};

const OutputFormat& PngFormat(); // png_writer.cpp
const OutputFormat& PnmFormat(); // pnm_writer.cpp: PBM, PGM, PPM, or PAM with alpha

// The format --format NAME names, null for none.
const OutputFormat* WriterFor(const std::string& name);

// The format an output's extension asks for (any case), null for none.
const OutputFormat* WriterForFileName(const std::string& path);

// The extension of an output's name without its dot, "" for none (a name
// that only starts with a dot has none).
std::string FileNameExtension(const std::string& path);

// The extensions the command writes, for messages: ".png .pnm .pbm ...".
std::string KnownExtensions();

} // namespace tjtool
