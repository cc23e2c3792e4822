/* Output routines the host installs with VwSetSoRtn, by routine id.
 *
 * Every routine receives the two values given to VwSetUser as its last two
 * arguments (user1, user2). A slot the host never fills holds SODummy, which
 * does nothing and returns 0.
 */
#ifndef TIFFJFIF_ROUTINES_H
#define TIFFJFIF_ROUTINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ImageInfo;
struct StripsRecord;
struct StripRecord;

enum {
    SO_PUT_CHAR = 1,
    SO_PUT_FORMAT_CODE = 2,
    SO_NOTIFY_BOUNDARY = 5,
    SO_DECLARE_SECTION_KIND = 18,
    SO_ABORT_WITH_ERROR = 20,
    SO_DESCRIBE_IMAGE = 26,
    SO_PALETTE_BEGIN = 27,
    SO_PALETTE_ENTRY = 28,
    SO_PALETTE_END = 29,
    SO_DELIVER_LINE = 30,
    SO_BEGIN_ELEMENT = 49,
    SO_END_ELEMENT = 50,
    SO_SELECT_FORMAT = 61,
    SO_PUT_NUMBER = 62,
    SO_SET_CHAR_SET = 90,
    SO_OBTAIN_DATA_ID = 96,
    SO_DESCRIBE_DATA = 99,
    SO_DELIVER_LINE_WITH_ALPHA = 109,
    SO_ATTACH_DATA = 123,
    SO_STRIPS_BEGIN = 135,
    SO_STRIP_ENTRY = 136,
    SO_FIRST_ID = 1,
    SO_LAST_ID = 141
};

/* NotifyBoundary codes */
enum { SO_BOUNDARY_END = 2, SO_BOUNDARY_NEXT_SECTION = 3, SO_BOUNDARY_LINE = 8 };

/* AbortWithError codes */
enum {
    SO_ERR_UNREADABLE = 9,
    SO_ERR_NO_MEMORY = 13,
    SO_ERR_TILE_LAYOUT = 14,
    SO_ERR_NO_MEMORY_JPEG = 30,
    SO_ERR_LZW_REFUSED = 270,
    SO_ERR_PHOTOMETRIC = 833
};

typedef uint64_t SoUser;

typedef int32_t (*SoPutCharFn)(uint16_t ch, SoUser u1, SoUser u2);
typedef int32_t (*SoPutFormatCodeFn)(uint16_t code, SoUser u1, SoUser u2);
typedef int16_t (*SoNotifyBoundaryFn)(uint16_t code, uint32_t zero, SoUser u1, SoUser u2);
typedef int32_t (*SoDeclareSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, SoUser u1,
                                          SoUser u2);
typedef int32_t (*SoAbortWithErrorFn)(int32_t code, SoUser u1, SoUser u2);
typedef int32_t (*SoDescribeImageFn)(const struct ImageInfo* info, SoUser u1, SoUser u2);
typedef int32_t (*SoPaletteBeginFn)(SoUser u1, SoUser u2);
typedef int32_t (*SoPaletteEntryFn)(uint8_t red, uint8_t green, uint8_t blue, SoUser u1,
                                    SoUser u2);
typedef int32_t (*SoPaletteEndFn)(SoUser u1, SoUser u2);
typedef int32_t (*SoDeliverLineFn)(const uint8_t* line, SoUser u1, SoUser u2);
typedef int32_t (*SoBeginElementFn)(uint32_t kind, uint32_t id, uint32_t* idVar, SoUser u1,
                                    SoUser u2);
typedef int32_t (*SoEndElementFn)(uint32_t kind, uint32_t id, SoUser u1, SoUser u2);
typedef int32_t (*SoSelectFormatFn)(uint32_t two, uint32_t zero, uint32_t formatId, SoUser u1,
                                    SoUser u2);
typedef int32_t (*SoPutNumberFn)(uint16_t kind, uint32_t zero, const void* value, SoUser u1,
                                 SoUser u2);
typedef int32_t (*SoSetCharSetFn)(uint32_t charSet, SoUser u1, SoUser u2);
typedef int32_t (*SoObtainDataIdFn)(uint32_t* id, SoUser u1, SoUser u2);
typedef int32_t (*SoDescribeDataFn)(uint32_t code, uint32_t a, uint32_t b, uint32_t c, SoUser u1,
                                    SoUser u2);
typedef int32_t (*SoDeliverLineWithAlphaFn)(const uint8_t* colour, const uint8_t* alpha,
                                            uint32_t alphaKind, SoUser u1, SoUser u2);
typedef int32_t (*SoAttachDataFn)(uint32_t id, uint32_t zero, SoUser u1, SoUser u2);
typedef int32_t (*SoStripsBeginFn)(const struct StripsRecord* strips, SoUser u1, SoUser u2);
typedef int32_t (*SoStripEntryFn)(const struct StripRecord* strip, SoUser u1, SoUser u2);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TIFFJFIF_ROUTINES_H */
