// Calls of the host's output routines; each gets user1 and user2 last.
#pragma once

#include <utility>

#include "base/filter_proc.h"

namespace tj::so {

// Calls routine `id` with the stream's user values appended. A slot holding
// SODummy (or nothing) is not called: SODummy takes no arguments, so calling
// it through the routine's own type would be undefined; the call answers 0.
template <class Fn, class... Args>
inline auto Call(const FilterProc* p, int id, Args... args) {
    using Result = decltype(std::declval<Fn>()(args..., p->user1, p->user2));
    void* routine = p->routines.slot[id];
    if (routine == nullptr || routine == reinterpret_cast<void*>(&SODummy)) return Result();
    return reinterpret_cast<Fn>(routine)(args..., p->user1, p->user2);
}

inline int16_t NotifyBoundary(FilterProc* p, uint16_t code) {
    return Call<SoNotifyBoundaryFn>(p, SO_NOTIFY_BOUNDARY, code, 0);
}
inline void DeclareSectionKind(FilterProc* p) {
    Call<SoDeclareSectionKindFn>(p, SO_DECLARE_SECTION_KIND, 4, 0, 0);
}
inline void AbortWithError(FilterProc* p, AbortCode code) {
    Call<SoAbortWithErrorFn>(p, SO_ABORT_WITH_ERROR, ToInt(code));
}
inline void DescribeImage(FilterProc* p, const ImageInfo* info) {
    Call<SoDescribeImageFn>(p, SO_DESCRIBE_IMAGE, info);
}
inline void PaletteBegin(FilterProc* p) {
    Call<SoPaletteBeginFn>(p, SO_PALETTE_BEGIN);
}
inline void PaletteEntry(FilterProc* p, uint8_t r, uint8_t g, uint8_t b) {
    Call<SoPaletteEntryFn>(p, SO_PALETTE_ENTRY, r, g, b);
}
inline void PaletteEnd(FilterProc* p) {
    Call<SoPaletteEndFn>(p, SO_PALETTE_END);
}
// A line goes out only when it is exactly the line the image was announced
// with (`bytes` of colour, with or without alpha): false, and nothing sent,
// otherwise. The host reads the announced length from the pointer, so a
// shorter line would be read past its end.
bool LineMismatch(FilterProc* p);
inline bool DeliverLine(FilterProc* p, const uint8_t* line, uint32_t bytes) {
    if (bytes != p->lineBytes || p->lineHasAlpha) return LineMismatch(p);
    Call<SoDeliverLineFn>(p, SO_DELIVER_LINE, line);
    return true;
}
inline bool DeliverLineWithAlpha(FilterProc* p, const uint8_t* colour, const uint8_t* alpha,
                                 uint32_t kind, uint32_t bytes) {
    if (bytes != p->lineBytes || !p->lineHasAlpha) return LineMismatch(p);
    Call<SoDeliverLineWithAlphaFn>(p, SO_DELIVER_LINE_WITH_ALPHA, colour, alpha, kind);
    return true;
}
inline void StripsBegin(FilterProc* p, const StripsRecord* r) {
    Call<SoStripsBeginFn>(p, SO_STRIPS_BEGIN, r);
}
inline void StripEntry(FilterProc* p, const StripRecord* r) {
    Call<SoStripEntryFn>(p, SO_STRIP_ENTRY, r);
}
inline void ObtainDataId(FilterProc* p, uint32_t* id) {
    Call<SoObtainDataIdFn>(p, SO_OBTAIN_DATA_ID, id);
}
inline void DescribeData(FilterProc* p, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
    Call<SoDescribeDataFn>(p, SO_DESCRIBE_DATA, code, a, b, c);
}
inline void BeginElement(FilterProc* p, uint32_t kind, uint32_t id, uint32_t* idVar) {
    Call<SoBeginElementFn>(p, SO_BEGIN_ELEMENT, kind, id, idVar);
}
inline void EndElement(FilterProc* p, uint32_t kind, uint32_t id) {
    Call<SoEndElementFn>(p, SO_END_ELEMENT, kind, id);
}
inline void AttachData(FilterProc* p, uint32_t id, uint32_t kind = SO_ATTACH_XMP) {
    Call<SoAttachDataFn>(p, SO_ATTACH_DATA, id, kind);
}
inline void PutChar(FilterProc* p, uint16_t ch) {
    Call<SoPutCharFn>(p, SO_PUT_CHAR, ch);
}
inline void PutFormatCode(FilterProc* p, uint16_t code) {
    Call<SoPutFormatCodeFn>(p, SO_PUT_FORMAT_CODE, code);
}
inline void SelectFormat(FilterProc* p, uint32_t formatId) {
    Call<SoSelectFormatFn>(p, SO_SELECT_FORMAT, 2, 0, formatId);
}
inline void PutNumber(FilterProc* p, uint16_t kind, const void* value) {
    Call<SoPutNumberFn>(p, SO_PUT_NUMBER, kind, 0, value);
}
inline void SetCharSet(FilterProc* p, uint32_t charSet) {
    Call<SoSetCharSetFn>(p, SO_SET_CHAR_SET, charSet);
}

} // namespace tj::so
