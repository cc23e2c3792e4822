// Document properties as a host sees them: the property routine calls of a
// stream turned back into properties (identifier, name, character set and
// value), and their values as UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tiffjfif/routines.h"

namespace tjhost {

constexpr uint32_t kCharSetSingleByte = SO_CHARSET_SINGLE_BYTE;
constexpr uint32_t kCharSetUnicode = SO_CHARSET_UNICODE;
constexpr uint32_t kCharSetJis = SO_CHARSET_JIS;

struct Property {
    enum class Kind { kNone, kText, kNumber, kRational };
    uint32_t id = 0;
    uint32_t section = 0; // 1-based section start during which it came
    // The TIFF directory whose entries it shows (its offset, relative to the
    // TIFF data); 0 for JPEG files and where the stream is not known.
    uint32_t directory = 0;
    std::string name;     // the name's characters (ASCII)
    uint32_t charSet = 0; // character set of the value (the last one set before it)
    Kind kind = Kind::kNone;
    // The value's characters as sent; numbers are rendered into it as ASCII
    // (a rational as numerator, '/', denominator).
    std::vector<uint16_t> units;
    bool fromXmp = false;     // delivered by the XMP service
    std::string Utf8() const; // the value as UTF-8 (see ValueToUtf8)
};

// A value's characters as UTF-8. Single-byte text ends at its first NUL and
// is taken as UTF-8 where valid; 16-bit text is UTF-16 (ending at a zero
// unit); JIS text is decoded as ISO-2022-JP when it holds escape sequences,
// else as EUC-JP or Shift_JIS when it holds 8-bit bytes, else as ASCII.
// Bytes or units that do not decode are written as \xNN or \uNNNN, never
// dropped.
std::string ValueToUtf8(const std::vector<uint16_t>& units, uint32_t charSet);

// Renders a number as the host would, by its number format: whole numbers,
// and floats in fixed or exponent form by the format's threshold conditions.
class NumberFormats {
public:
    struct Format {
        std::vector<uint16_t> codes;
        struct Condition {
            uint32_t test; // 2: magnitude at least the threshold, 4: below it
            uint32_t target;
            double threshold = 0;
        };
        std::vector<Condition> conditions;
    };
    void Begin(uint32_t id);
    void End();
    bool defining() const { return defining_; }
    void Code(uint16_t code);
    void Describe(uint32_t code, uint32_t a, uint32_t b, uint32_t c);
    void Threshold(double value);
    // The text of a number of value kind `kind` (0 signed, 1 unsigned, 2
    // float, 4 and 5 doubles) under format `id` (0: none selected).
    std::string Render(uint32_t id, uint16_t kind, const void* value) const;
    static bool Decode(uint16_t kind, const void* value, double* out, bool* integral,
                       int64_t* whole);

private:
    std::map<uint32_t, Format> formats_;
    uint32_t current_ = 0;
    bool defining_ = false;
};

// Turns the property routine calls of a stream into properties.
class PropertyAssembler {
public:
    void SectionStarted() { ++section_; }
    // The directory the stream is on, for the properties that begin next.
    void NoteDirectory(uint32_t directory) { directory_ = directory; }
    void BeginElement(uint32_t kind, uint32_t id, uint32_t* idVar);
    void EndElement(uint32_t kind, uint32_t id);
    void PutChar(uint16_t unit);
    void PutFormatCode(uint16_t code) { formats_.Code(code); }
    void SelectFormat(uint32_t id) { selected_ = id; }
    void PutNumber(uint16_t kind, const void* value);
    void SetCharSet(uint32_t charSet);
    void DescribeData(uint32_t code, uint32_t a, uint32_t b, uint32_t c);

    const std::vector<Property>& properties() const { return done_; }

private:
    std::vector<Property> done_;
    Property open_;
    bool inProperty_ = false, inName_ = false;
    uint32_t xmpDepth_ = 0;
    uint32_t charSet_ = kCharSetSingleByte;
    uint32_t selected_ = 0;
    uint32_t numbers_ = 0, chars_ = 0;
    uint32_t section_ = 0;
    uint32_t directory_ = 0;
    NumberFormats formats_;
};

} // namespace tjhost
