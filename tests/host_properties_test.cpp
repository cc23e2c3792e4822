// The reference host's reading of property calls: values to UTF-8 in each
// character set, and numbers rendered from their formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "properties.h"

namespace {

using tjhost::ValueToUtf8;

// One decoding case: units holds the 16-bit character units as they are passed in, charSet picks
// how they are read, and want is the UTF-8 expected back, with undecodable units spelled out as
// visible backslash escapes.
struct TextCase {
    const char* name;
    std::vector<uint16_t> units;
    uint32_t charSet;
    const char* want;
};

// The surrogate pair works out as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the four bytes F0 9F
// 98 80. Both JIS rows reach the same character: the EUC bytes B0 A1 are the escaped form's 30 21
// with the high bit set. When adding rows, remember that a C++ \x escape swallows every hex digit
// after it, so a literal letter from a to f needs a split string.
const TextCase kTextCases[] = {
    {"SingleByteUtf8", {'c', 0xC3, 0xA9}, tjhost::kCharSetSingleByte, "c\xC3\xA9"},
    {"SingleByteInvalidEscaped", {'a', 0xE9, 'b'}, tjhost::kCharSetSingleByte, "a\\xE9b"},
    {"SingleByteEndsAtNul", {'a', 0, 'b'}, tjhost::kCharSetSingleByte, "a"},
    {"TruncatedSequenceEscaped", {'a', 0xE2, 0x82}, tjhost::kCharSetSingleByte, "a\\xE2\\x82"},
    {"Utf16", {0x41, 0x20AC}, tjhost::kCharSetUnicode, "A\xE2\x82\xAC"},
    {"Utf16SurrogatePair", {0xD83D, 0xDE00}, tjhost::kCharSetUnicode, "\xF0\x9F\x98\x80"},
    {"Utf16LoneSurrogateEscaped", {0xD83D, 0x41}, tjhost::kCharSetUnicode, "\\uD83DA"},
    {"Utf16EndsAtZero", {0x41, 0, 0x42}, tjhost::kCharSetUnicode, "A"},
    {"JisEscapes",
     {0x1B, '$', 'B', 0x30, 0x21, 0x1B, '(', 'B', 'x'},
     tjhost::kCharSetJis,
     "\xE4\xBA\x9Cx"},
    {"JisEucBytes", {0xB0, 0xA1}, tjhost::kCharSetJis, "\xE4\xBA\x9C"},
    {"JisPlainAscii", {'a', 'b'}, tjhost::kCharSetJis, "ab"},
    {"UnitAboveAByteInSingleByteText", {'a', 0x141, 'b'}, tjhost::kCharSetSingleByte, "a\\u0141b"},
};

class HostText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HostText, ToUtf8) {
    const TextCase& c = GetParam();
    EXPECT_EQ(ValueToUtf8(c.units, c.charSet), c.want);
}

INSTANTIATE_TEST_SUITE_P(HostProperties, HostText, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& i) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and keep to letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// A property assembled from the calls the module makes for a float and a
// double: the threshold conditions pick fixed or exponent form.
std::string RenderFloat(uint16_t kind, double value) {
    tjhost::PropertyAssembler a;
    // These ids tie the calls together: the chooser's conditions refer to the exponent and fixed
    // formats before either has been defined, and SelectFormat later names only the chooser.
    const uint32_t fixed = 0xFFF00004, exponent = 0xFFF00003, chooser = 0xFFF00002;
    a.BeginElement(0xA0010004, 500, nullptr);
    a.BeginElement(0xA0100000, chooser, nullptr);
    const float floatThreshold = 1e10f;
    uint8_t doubleThreshold[8];
    const double d = 99999999999999.0;
    std::memcpy(doubleThreshold, &d, 8); // little-endian machine: kind 4 bytes
    // The threshold has the width of the value under test. A double threshold goes in machine byte
    // order as kind 4, while the double value itself goes as kind 5.
    const void* threshold = kind == 2 ? static_cast<const void*>(&floatThreshold) : doubleThreshold;
    const uint16_t thresholdKind = kind == 2 ? 2 : 4;
    // Each condition takes two calls, the description naming the format and then the number to
    // compare with, so the pairs must stay together.
    a.DescribeData(128, 2, 1, exponent);
    a.PutNumber(thresholdKind, threshold);
    a.DescribeData(128, 4, 1, fixed);
    a.PutNumber(thresholdKind, threshold);
    a.EndElement(0xA0100000, chooser);
    a.BeginElement(0xA0100000, exponent, nullptr);
    for (uint16_t code : {0x101, 0x103}) a.PutFormatCode(code);
    for (int i = 0; i < 13; ++i) a.PutFormatCode(0x101);
    for (uint16_t code : {0x10B, 0x101, 0x101}) a.PutFormatCode(code);
    a.EndElement(0xA0100000, exponent);
    a.BeginElement(0xA0100000, fixed, nullptr);
    for (int i = 0; i < 13; ++i) a.PutFormatCode(0x101);
    a.PutFormatCode(0x103);
    for (int i = 0; i < 13; ++i) a.PutFormatCode(0x101);
    a.EndElement(0xA0100000, fixed);
    a.SelectFormat(chooser);
    const float f = float(value);
    uint8_t big[8];
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // Most significant byte first, whatever the machine's order: 1.5 is 0x3FF8000000000000, so big
    // starts 3F F8.
    for (int i = 0; i < 8; ++i) big[i] = uint8_t(bits >> (56 - 8 * i));
    if (kind == 2)
        a.PutNumber(2, &f);
    else
        a.PutNumber(5, big);
    a.EndElement(0xA0010004, 500);
    EXPECT_EQ(a.properties().size(), 1u);
    EXPECT_EQ(a.properties()[0].kind, tjhost::Property::Kind::kNumber);
    return a.properties()[0].Utf8();
}

TEST(HostNumbers, FixedBelowTheThresholdExponentAbove) {
    EXPECT_EQ(RenderFloat(2, 1.5), "1.5");
    EXPECT_EQ(RenderFloat(2, 0.1), "0.1");
    EXPECT_EQ(RenderFloat(2, -2.25), "-2.25");
    EXPECT_EQ(RenderFloat(2, 3e10), "3e+10");
    // Floats here are 1024 apart, and 9999999488 lies midway between 9999998976 and 10000000000.
    // The tie goes to the even significand, the lower one, which stays under the 1e10 threshold
    // and so prints in fixed form.
    EXPECT_EQ(RenderFloat(2, 9999999488.0), "9999998976"); // the nearest float
    EXPECT_EQ(RenderFloat(5, 0.1), "0.1");
    EXPECT_EQ(RenderFloat(5, 12345.678), "12345.678");
    EXPECT_EQ(RenderFloat(5, 1e-7), "0.0000001");
    // In fixed form this would need 15 decimals.
    EXPECT_EQ(RenderFloat(5, 1.234567e-9), "1.234567e-09"); // more digits than 13 decimals hold
    EXPECT_EQ(RenderFloat(5, 1.25e-300), "1.25e-300");
    EXPECT_EQ(RenderFloat(5, 123456789012345.0),
              "1.2345678901234e+14"); // 13 decimals, as the format has
    EXPECT_EQ(RenderFloat(5, 99999999999998.0), "99999999999998");
}

// Whole numbers and a rational as the full reader sends them.
TEST(HostNumbers, WholeNumbersAndRationals) {
    tjhost::PropertyAssembler a;
    const int32_t minus = -7;
    // 4000000000 is above the int32_t maximum, so reading kind 1 as signed would show -294967296.
    const uint32_t big = 4000000000u, one = 1;
    a.BeginElement(0xA0010004, 500, nullptr);
    a.PutNumber(0, &minus);
    a.EndElement(0xA0010004, 500);
    a.BeginElement(0xA0010004, 501, nullptr);
    a.PutNumber(1, &big);
    // The slash between two numbers in one element makes the property a rational rather than a
    // plain number.
    a.PutChar('/');
    a.PutNumber(1, &one);
    a.EndElement(0xA0010004, 501);
    ASSERT_EQ(a.properties().size(), 2u);
    EXPECT_EQ(a.properties()[0].Utf8(), "-7");
    EXPECT_EQ(a.properties()[1].Utf8(), "4000000000/1");
    EXPECT_EQ(a.properties()[1].kind, tjhost::Property::Kind::kRational);
}

} // namespace
