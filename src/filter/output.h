// Calls of the host's output routines; each gets user1 and user2 last.
#pragma once

#include "filter/filter_proc.h"

namespace tj::so {

// Turns typed C++ calls into calls through the stream's table of host routines. Routine picks a
// slot by id and gives it its function type back; each wrapper below pairs one id with one type,
// fills in the arguments that stay constant, and passes the stream's user values on. No state is
// kept here, so the order of calls is up to the callers.
template <class Fn>
inline Fn Routine(const FilterProc* p, int id) {
    // The slot is untyped, so the compiler cannot check this cast: Fn must be the signature of the
    // routine stored under `id`, and the slot must hold a callable routine by the time a wrapper
    // runs.
    return reinterpret_cast<Fn>(p->routines.slot[id]);
}

// The host's answer comes back unchanged; after a line, a nonzero answer makes the read loop stop
// with the image unfinished.
inline int16_t NotifyBoundary(FilterProc* p, uint16_t code) {
    return Routine<SoNotifyBoundaryFn>(p, SO_NOTIFY_BOUNDARY)(code, 0, p->user1, p->user2);
}
inline void DeclareSectionKind(FilterProc* p) {
    Routine<SoDeclareSectionKindFn>(p, SO_DECLARE_SECTION_KIND)(4, 0, 0, p->user1, p->user2);
}
// Only reports the code. Control returns to the caller, which still has to end its own work and
// return a status.
inline void AbortWithError(FilterProc* p, int32_t code) {
    Routine<SoAbortWithErrorFn>(p, SO_ABORT_WITH_ERROR)(code, p->user1, p->user2);
}
inline void DescribeImage(FilterProc* p, const ImageInfo* info) {
    Routine<SoDescribeImageFn>(p, SO_DESCRIBE_IMAGE)(info, p->user1, p->user2);
}
inline void PaletteBegin(FilterProc* p) {
    Routine<SoPaletteBeginFn>(p, SO_PALETTE_BEGIN)(p->user1, p->user2);
}
inline void PaletteEntry(FilterProc* p, uint8_t r, uint8_t g, uint8_t b) {
    Routine<SoPaletteEntryFn>(p, SO_PALETTE_ENTRY)(r, g, b, p->user1, p->user2);
}
inline void PaletteEnd(FilterProc* p) {
    Routine<SoPaletteEndFn>(p, SO_PALETTE_END)(p->user1, p->user2);
}
// No length goes along, so `line` must hold a full line as announced for the image.
inline void DeliverLine(FilterProc* p, const uint8_t* line) {
    Routine<SoDeliverLineFn>(p, SO_DELIVER_LINE)(line, p->user1, p->user2);
}
inline void DeliverLineWithAlpha(FilterProc* p, const uint8_t* colour, const uint8_t* alpha,
                                 uint32_t kind) {
    Routine<SoDeliverLineWithAlphaFn>(p, SO_DELIVER_LINE_WITH_ALPHA)(colour, alpha, kind,
                                                                     p->user1, p->user2);
}
inline void StripsBegin(FilterProc* p, const StripsRecord* r) {
    Routine<SoStripsBeginFn>(p, SO_STRIPS_BEGIN)(r, p->user1, p->user2);
}
inline void StripEntry(FilterProc* p, const StripRecord* r) {
    Routine<SoStripEntryFn>(p, SO_STRIP_ENTRY)(r, p->user1, p->user2);
}
inline void ObtainDataId(FilterProc* p, uint32_t* id) {
    Routine<SoObtainDataIdFn>(p, SO_OBTAIN_DATA_ID)(id, p->user1, p->user2);
}
inline void DescribeData(FilterProc* p, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
    Routine<SoDescribeDataFn>(p, SO_DESCRIBE_DATA)(code, a, b, c, p->user1, p->user2);
}
inline void BeginElement(FilterProc* p, uint32_t kind, uint32_t id, uint32_t* idVar) {
    Routine<SoBeginElementFn>(p, SO_BEGIN_ELEMENT)(kind, id, idVar, p->user1, p->user2);
}
inline void EndElement(FilterProc* p, uint32_t kind, uint32_t id) {
    Routine<SoEndElementFn>(p, SO_END_ELEMENT)(kind, id, p->user1, p->user2);
}
// The second argument is fixed at 0; callers choose only the id.
inline void AttachData(FilterProc* p, uint32_t id) {
    Routine<SoAttachDataFn>(p, SO_ATTACH_DATA)(id, 0, p->user1, p->user2);
}
inline void PutChar(FilterProc* p, uint16_t ch) {
    Routine<SoPutCharFn>(p, SO_PUT_CHAR)(ch, p->user1, p->user2);
}
inline void PutFormatCode(FilterProc* p, uint16_t code) {
    Routine<SoPutFormatCodeFn>(p, SO_PUT_FORMAT_CODE)(code, p->user1, p->user2);
}
inline void SelectFormat(FilterProc* p, uint32_t formatId) {
    Routine<SoSelectFormatFn>(p, SO_SELECT_FORMAT)(2, 0, formatId, p->user1, p->user2);
}
// `value` is passed on as an untyped pointer, so what it points at has to match `kind`.
inline void PutNumber(FilterProc* p, uint16_t kind, const void* value) {
    Routine<SoPutNumberFn>(p, SO_PUT_NUMBER)(kind, 0, value, p->user1, p->user2);
}
inline void SetCharSet(FilterProc* p, uint32_t charSet) {
    Routine<SoSetCharSetFn>(p, SO_SET_CHAR_SET)(charSet, p->user1, p->user2);
}

} // namespace tj::so
