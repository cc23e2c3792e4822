// Properties rebuilt from the property routine calls, numbers rendered from
// their formats, and values converted to UTF-8.
#include "properties.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tjhost {

namespace {

// Builds Property records from a stream of routine calls and turns their values into UTF-8 on
// request. PropertyAssembler holds one open property at a time: a begin call resets it, characters
// and numbers append to its units, and the end call settles its kind and moves it to the finished
// list. Numbers pass through NumberFormats, whose formats are defined by the same call stream and
// must be complete before a number is rendered with them. ValueToUtf8 works apart from that state,
// on stored units and a character set.
constexpr uint16_t kExponentCode = 0x10B;
constexpr uint16_t kSeparatorCode = 0x103;

// Makes no check for surrogates or for values above 0x10FFFF; ValueToUtf8 sorts lone surrogates
// out first. For example 0xE9 takes the two-byte branch and gives C3 A9.
void AppendCodePoint(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendEscaped(std::string& out, const char* form, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

// Length of the valid UTF-8 sequence at `s` (0 when there is none).
size_t Utf8SequenceLength(const uint8_t* s, size_t left) {
    // Read before `left` is looked at, so callers must pass at least one byte.
    const uint8_t b = s[0];
    size_t n = 0;
    uint32_t c = 0, min = 0;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0)
        n = 2, c = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0)
        n = 3, c = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0)
        n = 4, c = b & 0x07, min = 0x10000;
    else
        return 0;
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 AF, for instance, yields
    // 0x2F, which is below the two-byte minimum of 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

std::string BytesAsUtf8(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = Utf8SequenceLength(&bytes[i], bytes.size() - i);
        if (n == 0) {
            // Only one byte is given up, so decoding picks up again at the very next one: E3 41
            // becomes \xE3 followed by A.
            AppendEscaped(out, "\\x%02X", bytes[i]);
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(&bytes[i]), n);
            i += n;
        }
    }
    return out;
}

bool Convert(const char* from, const std::vector<uint8_t>& bytes, std::string* out) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a pointer to non-const input, hence the copy.
    std::vector<char> in(bytes.begin(), bytes.end());
    // Four output bytes per input byte plus some slack; should that ever be too little, iconv
    // reports an error and the conversion counts as failed.
    std::string result(bytes.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = result.data();
    size_t outLeft = result.size();
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    const bool ok = rc != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    // On failure *out keeps its old content, so the caller can try the next encoding with the same
    // string.
    if (!ok || inLeft != 0) return false;
    result.resize(result.size() - outLeft);
    *out = std::move(result);
    return true;
}

std::string JisAsUtf8(const std::vector<uint8_t>& bytes) {
    bool escape = false, high = false;
    for (uint8_t b : bytes) {
        escape = escape || b == 0x1B;
        high = high || b >= 0x80;
    }
    std::string out;
    if (escape && Convert("ISO-2022-JP", bytes, &out)) return out;
    // Order matters, since many byte pairs are valid in both encodings: A4 A2 is one hiragana in
    // EUC-JP but two half-width characters in Shift_JIS, and the first success wins.
    if (high && (Convert("EUC-JP", bytes, &out) || Convert("SHIFT_JIS", bytes, &out))) return out;
    return BytesAsUtf8(bytes);
}

// Significant digits that give `v` back (as a float for value kind 2).
int RoundTripDigits(double v, bool single) {
    // Nine and seventeen significant digits are enough for any float and double, so the last count
    // is returned without a test.
    const int most = single ? 9 : 17;
    for (int p = 1; p < most; ++p) {
        char text[400];
        std::snprintf(text, sizeof text, "%.*g", p, v);
        const double back = std::strtod(text, nullptr);
        // A float is compared as a float: 0.1f gives itself back with one digit, whereas its
        // widened double value would need many more.
        if (single ? static_cast<float>(back) == static_cast<float>(v) : back == v) return p;
    }
    return most;
}

void TrimFraction(std::string& s);

// `v` with up to 13 digits after the point and an exponent, trailing zeros dropped.
std::string ExponentForm(double v, int digits) {
    char text[400];
    // %e counts only the digits after the point, hence one less than the significant digits.
    std::snprintf(text, sizeof text, "%.*e", std::min(digits - 1, 13), v);
    std::string s = text;
    const size_t e = s.find('e');
    // The exponent is split off first, because trimming the whole of 1.5e+10 would eat the last
    // zero of the exponent.
    std::string mantissa = s.substr(0, e);
    TrimFraction(mantissa);
    return mantissa + s.substr(e);
}

// Turns 2.500 into 2.5 and 3.00 into 3; text without a point, such as 100, keeps its zeros.
void TrimFraction(std::string& s) {
    const size_t dot = s.find('.');
    if (dot == std::string::npos) return;
    size_t end = s.size();
    while (end > dot + 1 && s[end - 1] == '0') --end;
    if (end == dot + 1) --end;
    s.resize(end);
}

} // namespace

std::string ValueToUtf8(const std::vector<uint16_t>& units, uint32_t charSet) {
    if (charSet == kCharSetUnicode) {
        std::string out;
        for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
            const uint32_t u = units[i];
            if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] < 0xE000) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                AppendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u < 0xE000) {
                AppendEscaped(out, "\\u%04X", u);
            } else {
                AppendCodePoint(out, u);
            }
        }
        return out;
    }
    // Runs of bytes are decoded together; a unit above 0xFF is no byte and is
    // kept as its code rather than cut to eight bits.
    auto decode = [charSet](const std::vector<uint8_t>& run) {
        return charSet == kCharSetJis ? JisAsUtf8(run) : BytesAsUtf8(run);
    };
    std::string out;
    std::vector<uint8_t> bytes;
    for (uint16_t u : units) {
        if (u == 0) break;
        if (u > 0xFF) {
            // The pending run goes out before the escape to keep the order, so no multi-byte
            // character is joined across such a unit.
            out += decode(bytes);
            bytes.clear();
            AppendEscaped(out, "\\u%04X", u);
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(u));
    }
    return out + decode(bytes);
}

std::string Property::Utf8() const {
    return ValueToUtf8(units, charSet);
}

// ---- number formats ----------------------------------------------------------

void NumberFormats::Begin(uint32_t id) {
    // Defining an id again drops its earlier codes and conditions.
    formats_[id] = Format{};
    current_ = id;
    defining_ = true;
}

void NumberFormats::End() {
    defining_ = false;
}

void NumberFormats::Code(uint16_t code) {
    if (defining_) formats_[current_].codes.push_back(code);
}

void NumberFormats::Describe(uint32_t code, uint32_t a, uint32_t, uint32_t c) {
    // Of all data descriptions only code 128 inside a definition adds a condition: `a` is the
    // test, `c` the id of the format to switch to.
    if (!defining_ || code != 128) return;
    Format& f = formats_[current_];
    if (a != 0) f.conditions.push_back({a, c, 0});
}

void NumberFormats::Threshold(double value) {
    if (!defining_) return;
    Format& f = formats_[current_];
    // The threshold arrives after its condition, so it belongs to the last one added; with no
    // condition yet it is ignored.
    if (!f.conditions.empty()) f.conditions.back().threshold = value;
}

// Needs a non-null value with 4 bytes for kinds 0 to 2 and 8 for kinds 4 and 5. *whole is set only
// when *integral comes back true.
bool NumberFormats::Decode(uint16_t kind, const void* value, double* out, bool* integral,
                           int64_t* whole) {
    uint8_t b[8];
    *integral = false;
    switch (kind) {
    case 0: {
        int32_t v;
        std::memcpy(&v, value, 4);
        *out = v, *whole = v, *integral = true;
        return true;
    }
    case 1: {
        uint32_t v;
        std::memcpy(&v, value, 4);
        *out = v, *whole = v, *integral = true;
        return true;
    }
    case 2: {
        float v;
        std::memcpy(&v, value, 4);
        *out = v;
        return true;
    }
    case 4:
    case 5: {
        std::memcpy(b, value, 8);
        uint64_t bits = 0;
        // Kind 4 has its least significant byte first, kind 5 its most significant. 1.0 ends in F0
        // 3F as kind 4 and starts with 3F F0 as kind 5; both build the same bits.
        for (int i = 0; i < 8; ++i) bits = bits << 8 | b[kind == 4 ? 7 - i : i];
        std::memcpy(out, &bits, 8);
        return true;
    }
    default: return false;
    }
}

std::string NumberFormats::Render(uint32_t id, uint16_t kind, const void* value) const {
    double v = 0;
    bool integral = false;
    int64_t whole = 0;
    if (value == nullptr || !Decode(kind, value, &v, &integral, &whole)) return "?";
    // Whole numbers ignore the format and are printed from the integer, not from the double.
    if (integral) return std::to_string(whole);
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The format's conditions choose the form; without any, the shorter one.
    const Format* target = nullptr;
    if (auto f = formats_.find(id); f != formats_.end()) {
        for (const Format::Condition& c : f->second.conditions) {
            const bool match = c.test == 2   ? std::fabs(v) >= c.threshold
                               : c.test == 4 ? std::fabs(v) < c.threshold
                                             : false;
            if (!match) continue;
            // The first matching condition ends the search even if its target was never defined;
            // the value then takes the short %g form.
            if (auto t = formats_.find(c.target); t != formats_.end()) target = &t->second;
            break;
        }
    }
    const int digits = RoundTripDigits(v, kind == 2);
    char text[400];
    if (target == nullptr) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        return text;
    }
    // The target's form: an exponent mark, and the digits after the separator.
    bool exponent = false, seenSeparator = false;
    int decimals = 0;
    for (uint16_t code : target->codes) {
        if (code == kExponentCode)
            exponent = true, seenSeparator = false;
        else if (code == kSeparatorCode)
            seenSeparator = true;
        else if (seenSeparator && !exponent)
            ++decimals;
    }
    // Zero is set apart because log10 of it is minus infinity, which cannot be cast to int.
    const int magnitude = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // A value whose digits the fixed form's decimals cannot hold (a very
    // small one) is shown in exponent form rather than cut to zeros.
    if (exponent || digits - 1 - magnitude > decimals) return ExponentForm(v, digits);
    // Large round values go negative here: 1500 has 2 digits and magnitude 3, giving -2, so it is
    // printed with no decimals.
    const int wanted = std::max(0, digits - 1 - magnitude);
    std::snprintf(text, sizeof text, "%.*f", wanted, v);
    std::string s = text;
    TrimFraction(s);
    return s;
}

// ---- assembling properties ---------------------------------------------------

void PropertyAssembler::BeginElement(uint32_t kind, uint32_t id, uint32_t*) {
    switch (kind) {
    case SO_ELEMENT_XMP: ++xmpDepth_; break;
    case SO_ELEMENT_PROPERTY:
        // A property still open at this point is discarded, not finished.
        open_ = Property{};
        open_.id = id;
        open_.section = section_;
        open_.directory = directory_;
        open_.fromXmp = xmpDepth_ > 0;
        open_.charSet = charSet_;
        inProperty_ = true;
        inName_ = false;
        numbers_ = chars_ = 0;
        // A selected format does not carry over, so each property must select its own after it
        // begins.
        selected_ = 0;
        break;
    case SO_ELEMENT_PROPERTY_NAME: inName_ = inProperty_; break;
    case SO_ELEMENT_NUMBER_FORMAT: formats_.Begin(id); break;
    default: break;
    }
}

void PropertyAssembler::EndElement(uint32_t kind, uint32_t) {
    switch (kind) {
    case SO_ELEMENT_XMP:
        // The counter is unsigned; an unmatched end would wrap it and mark later properties as
        // XMP.
        if (xmpDepth_ > 0) --xmpDepth_;
        break;
    case SO_ELEMENT_PROPERTY_NAME: inName_ = false; break;
    case SO_ELEMENT_NUMBER_FORMAT: formats_.End(); break;
    case SO_ELEMENT_PROPERTY: {
        if (!inProperty_) break;
        inProperty_ = inName_ = false;
        // chars_ counts only characters sent through PutChar, so 72, a slash and 1 make a
        // rational, while a number followed by a unit of measure stays text.
        const bool slash =
            open_.units.size() > 0 && chars_ == 1 &&
            std::find(open_.units.begin(), open_.units.end(), '/') != open_.units.end();
        if (numbers_ == 0)
            open_.kind = open_.units.empty() ? Property::Kind::kNone : Property::Kind::kText;
        else if (numbers_ == 1 && chars_ == 0)
            open_.kind = Property::Kind::kNumber;
        else if (numbers_ == 2 && slash)
            open_.kind = Property::Kind::kRational;
        else
            open_.kind = Property::Kind::kText;
        done_.push_back(std::move(open_));
        open_ = Property{};
        break;
    }
    default: break;
    }
}

void PropertyAssembler::PutChar(uint16_t unit) {
    if (!inProperty_) return;
    if (inName_) {
        open_.name += unit < 0x80 && unit >= 0x20 ? static_cast<char>(unit) : '?';
        return;
    }
    // The first piece of the value fixes its character set; a later change applies to the next
    // property.
    if (open_.units.empty() && numbers_ == 0) open_.charSet = charSet_;
    open_.units.push_back(unit);
    ++chars_;
}

void PropertyAssembler::PutNumber(uint16_t kind, const void* value) {
    double threshold = 0;
    bool integral = false;
    int64_t whole = 0;
    // Tested before the property state, because a number sent during a format definition is a
    // threshold and must not end up in a value.
    if (formats_.defining()) {
        if (value && NumberFormats::Decode(kind, value, &threshold, &integral, &whole))
            formats_.Threshold(threshold);
        return;
    }
    if (!inProperty_ || inName_) return;
    if (open_.units.empty() && numbers_ == 0) open_.charSet = charSet_;
    for (char c : formats_.Render(selected_, kind, value)) open_.units.push_back(uint8_t(c));
    ++numbers_;
}

void PropertyAssembler::SetCharSet(uint32_t charSet) {
    charSet_ = charSet;
    // Updates the open property only while its value is empty; a change made during the name is
    // picked up by the first character or number instead.
    if (inProperty_ && !inName_ && open_.units.empty() && numbers_ == 0) open_.charSet = charSet;
}

void PropertyAssembler::DescribeData(uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
    formats_.Describe(code, a, b, c);
}

} // namespace tjhost
