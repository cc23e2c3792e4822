/*
 * Sends document properties to the host as nested elements and charges their names, frames and
 * budgeted characters to one count kept in the document. A caller opens a property with
 * BeginProperty, sends the value, and closes it with EndProperty and the same identifier, but only
 * if the opening returned true. Text goes through PutCharBudgeted, directly or by way of
 * UnitPairer, and stops when the count runs out. Number formats are sent as elements of their own,
 * built from digit, separator and exponent codes.
 */
#include "props/frame.h"

#include <cstring>

#include "base/output.h"

namespace tj {

// The size matters only at the document's first call: 5000 bytes give 5000 + 1048576 = 1053576
// characters. The result merely points at the count, so every copy draws on the same one.
TextBudget TextBudget::ForDocument(FilterProc* proc, uint32_t fileSize) {
    DocumentProperties& doc = proc->documentProperties;
    if (!doc.budgetSet) {
        constexpr uint64_t kRoom = 1u << 20;
        const uint64_t known = fileSize == 0xFFFFFFFFu ? 0 : fileSize;
        doc.charactersLeft = known + kRoom;
        doc.budgetSet = true;
    }
    return TextBudget{&doc.charactersLeft};
}

bool BeginProperty(FilterProc* proc, uint32_t* nextId, uint32_t* id, uint32_t charSet,
                   const char* name) {
    // The name and the frame count against the document's budget as the
    // value's characters do: directories shared by many pages could
    // otherwise repeat them without end.
    TextBudget budget = TextBudget::ForDocument(proc, proc->fileSize);
    // "Make" costs 4 + 4 = 8. A refusal also empties the budget, so later properties are refused
    // too, even those with shorter names.
    if (!budget.Take(strnlen(name, 32) + kPropertyFrameCost)) return false;
    *id = (*nextId)++;
    // The identifier is passed by value and by address, so whatever the call leaves in `*id` is
    // what the name element and EndProperty use.
    so::BeginElement(proc, SO_ELEMENT_PROPERTY, *id, id);
    so::SetCharSet(proc, charSet);
    so::BeginElement(proc, SO_ELEMENT_PROPERTY_NAME, *id, id);
    for (size_t i = 0; i < 32 && name[i] != '\0'; ++i)
        so::PutChar(proc, static_cast<uint8_t>(name[i]));
    so::EndElement(proc, SO_ELEMENT_PROPERTY_NAME, 0xFFFFFFFFu);
    return true;
}

void EndProperty(FilterProc* proc, const uint32_t* id) {
    so::EndElement(proc, SO_ELEMENT_PROPERTY, *id);
}

bool PutCharBudgeted(FilterProc* proc, TextBudget* budget, uint16_t unit) {
    if (!budget->Take()) return false;
    so::PutChar(proc, unit);
    return true;
}

// The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian. A held value of -1
// means no byte is waiting, which no real byte can be mistaken for.
bool UnitPairer::Feed(FilterProc* proc, TextBudget* budget, uint8_t byte) {
    if (ended) return false;
    if (held < 0) {
        held = byte;
        return true;
    }
    const uint16_t unit = bigEndian ? static_cast<uint16_t>(held << 8 | byte)
                                    : static_cast<uint16_t>(byte << 8 | held);
    held = -1;
    if (unit == 0 || !PutCharBudgeted(proc, budget, unit)) ended = true;
    return !ended;
}

namespace {

constexpr uint16_t kDigit = 0x101;
constexpr uint16_t kSeparator = 0x103;
constexpr uint16_t kExponent = 0x10B;

void PutDigits(FilterProc* proc, int n) {
    for (int i = 0; i < n; ++i) so::PutFormatCode(proc, kDigit);
}

} // namespace

void DefineWholeFormat(FilterProc* proc, uint32_t formatId, bool signedValues) {
    so::BeginElement(proc, SO_ELEMENT_NUMBER_FORMAT, formatId, nullptr);
    if (signedValues) so::DescribeData(proc, 128, 0, 1, 0);
    PutDigits(proc, 13);
    so::EndElement(proc, SO_ELEMENT_NUMBER_FORMAT, formatId);
}

void DefineFloatFormats(FilterProc* proc, bool doubleThreshold) {
    const float floatThreshold = 1e10f;
    const double doubleValue = 99999999999999.0;
    uint8_t doubleBytes[8]; // little-endian bytes, as value kind 4 expects
    uint64_t bits = 0;
    std::memcpy(&bits, &doubleValue, 8);
    // Shifting the bits out gives the same byte order on any machine, which copying the double
    // would not.
    for (int i = 0; i < 8; ++i) doubleBytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    auto threshold = [&] {
        if (doubleThreshold)
            so::PutNumber(proc, 4, doubleBytes);
        else
            so::PutNumber(proc, 2, &floatThreshold);
    };
    // This format has no digits of its own: it names the exponent and fixed formats by identifier,
    // each followed by the threshold, so their elements below must keep those identifiers.
    so::BeginElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatFloat, nullptr);
    so::DescribeData(proc, 128, 2, 1, kFormatExponent);
    threshold();
    so::DescribeData(proc, 128, 4, 1, kFormatFixed);
    threshold();
    so::EndElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatFloat);

    so::BeginElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatExponent, nullptr);
    PutDigits(proc, 1);
    so::PutFormatCode(proc, kSeparator);
    PutDigits(proc, 13);
    so::PutFormatCode(proc, kExponent);
    PutDigits(proc, 2);
    so::EndElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatExponent);

    so::BeginElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatFixed, nullptr);
    PutDigits(proc, 13);
    so::PutFormatCode(proc, kSeparator);
    PutDigits(proc, 13);
    so::EndElement(proc, SO_ELEMENT_NUMBER_FORMAT, kFormatFixed);
}

} // namespace tj
