// The property frame, number formats and text output shared by the emitters.
#pragma once

#include <cstdint>

#include "base/filter_proc.h"

namespace tj {

constexpr uint32_t kFormatWhole = 0xFFF00001;
constexpr uint32_t kFormatFloat = 0xFFF00002;
constexpr uint32_t kFormatExponent = 0xFFF00003;
constexpr uint32_t kFormatFixed = 0xFFF00004;

// Characters of property values the document may still send, over all its
// pages and readers: text values that overlap in the file, or directories
// that share them, could otherwise multiply a small file many times over.
struct TextBudget {
    uint64_t* left;
    // The document's budget (DocumentProperties, kept from open to close),
    // set at its first use for a file of `fileSize` bytes (0 or 0xFFFFFFFF
    // when unknown): every byte once, and room for short values.
    static TextBudget ForDocument(FilterProc* proc, uint32_t fileSize);
    // Takes `n` characters; when fewer are left, none are, and false.
    bool Take(uint64_t n = 1) {
        if (*left < n) {
            *left = 0;
            return false;
        }
        *left -= n;
        return true;
    }
};

// Characters a property's frame counts for in the document's budget, beside
// its name's.
constexpr uint64_t kPropertyFrameCost = 4;

// Opens a property: takes the next identifier into `*id`, sends the frame up
// to and including the name (at most 32 characters, up to a NUL). False, with
// nothing sent, when the document's budget has no room for the name: the
// property is left out.
[[nodiscard]] bool BeginProperty(FilterProc* proc, uint32_t* nextId, uint32_t* id, uint32_t charSet,
                                 const char* name);
void EndProperty(FilterProc* proc, const uint32_t* id);

// Sends `unit` as one character when the budget allows.
bool PutCharBudgeted(FilterProc* proc, TextBudget* budget, uint16_t unit);

// Pairs bytes into 16-bit units in the given order; an odd last byte is held
// back and a zero unit ends the text.
struct UnitPairer {
    bool bigEndian;
    bool ended = false;
    int held = -1;
    // Feeds one byte; sends a completed unit. False once the text has ended.
    bool Feed(FilterProc* proc, TextBudget* budget, uint8_t byte);
};

// Number formats: whole numbers (signed or not), and the float format with
// its two branches, the threshold as a float (kind 2) or a double (kind 4).
void DefineWholeFormat(FilterProc* proc, uint32_t formatId, bool signedValues);
void DefineFloatFormats(FilterProc* proc, bool doubleThreshold);

} // namespace tj
