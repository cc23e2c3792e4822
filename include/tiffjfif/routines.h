/* Output routines the host installs with VwSetSoRtn, by routine id.
 *
 * Every routine receives the two values given to VwSetUser as its last two
 * arguments (user1, user2). A slot the host never fills holds SODummy, which
 * does nothing and returns 0. Routines are called on the thread that called
 * the entry point, during that call; pointers they receive (records, lines)
 * are valid only for the call. Results are not used except NotifyBoundary's
 * answer and the identifier ObtainDataId stores.
 *
 * Order within one TIFF section: DescribeData(27, 16384, 0, 0);
 * DeclareSectionKind(4, 0, 0); DescribeImage; (StripsBegin, then per strip
 * ObtainDataId, DescribeData(193 ...), DescribeData(194 ...), StripEntry);
 * the document properties; with TJ_OPEN_ICC_AS_DATA the ICC profile
 * (ObtainDataId, DescribeData(193 ...) per run, DescribeData(194 ...),
 * AttachData(id, SO_ATTACH_ICC_PROFILE)); PaletteBegin, PaletteEntry...,
 * PaletteEnd; then, over one or more VwStreamRead calls, DeliverLine or
 * DeliverLineWithAlpha followed by NotifyBoundary(8) for each line, and
 * after the last line NotifyBoundary(3) (another section follows) or (2)
 * (the document ends).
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
    SO_PUT_CHAR = 1,              /* one character of a property name or text */
    SO_PUT_FORMAT_CODE = 2,       /* one code of a number format */
    SO_NOTIFY_BOUNDARY = 5,       /* a line, a section or the document ended */
    SO_DECLARE_SECTION_KIND = 18, /* (4, 0, 0): the section is a raster image */
    SO_ABORT_WITH_ERROR = 20,     /* the operation failed: SO_ERR_* code */
    SO_DESCRIBE_IMAGE = 26,       /* the section's ImageInfo */
    SO_PALETTE_BEGIN = 27,
    SO_PALETTE_ENTRY = 28, /* red, green, blue, 0 to 255 */
    SO_PALETTE_END = 29,
    SO_DELIVER_LINE = 30,             /* one scan line */
    SO_BEGIN_ELEMENT = 49,            /* opens a property, a name, a number format */
    SO_END_ELEMENT = 50,              /* closes it */
    SO_SELECT_FORMAT = 61,            /* (2, 0, format id): format of the next number */
    SO_PUT_NUMBER = 62,               /* one number value of a property */
    SO_SET_CHAR_SET = 90,             /* character set of the text that follows */
    SO_OBTAIN_DATA_ID = 96,           /* the host stores an identifier for file bytes */
    SO_DESCRIBE_DATA = 99,            /* describes file bytes or a number format */
    SO_DELIVER_LINE_WITH_ALPHA = 109, /* one scan line and its alpha line */
    SO_ATTACH_DATA = 123,             /* places described bytes in the output */
    SO_STRIPS_BEGIN = 135,            /* compressed strips follow (pass-through) */
    SO_STRIP_ENTRY = 136,             /* one compressed strip */
    SO_FIRST_ID = 1,
    SO_LAST_ID = 141
};

/* NotifyBoundary codes. After code 8 a non-zero answer makes VwStreamRead
 * return now (a break); the next VwStreamRead goes on with the next line. The
 * answers to 2 and 3 are not looked at. */
enum { SO_BOUNDARY_END = 2, SO_BOUNDARY_NEXT_SECTION = 3, SO_BOUNDARY_LINE = 8 };

/* AbortWithError codes. The routine may return: the entry point in progress
 * then returns at once, and the host should give up the section (or the
 * stream) and close it. */
enum {
    SO_ERR_UNREADABLE = 9,      /* the file or the image cannot be read */
    SO_ERR_NO_MEMORY = 13,      /* out of memory (alpha line) */
    SO_ERR_TILE_LAYOUT = 14,    /* unsupported layout or JPEG frame (the directory
                                   failed with its status 37) */
    SO_ERR_NO_MEMORY_JPEG = 30, /* out of memory (JPEG sample clamping table) */
    SO_ERR_LZW_REFUSED = 270,   /* an LZW image while TJ_OPT_REFUSE_LZW is set */
    SO_ERR_PHOTOMETRIC = 833    /* an image no directory of which can be read */
};

/* BeginElement / EndElement kinds (unsigned 32-bit, so macros rather than
 * enumerators) */
#define SO_ELEMENT_PROPERTY 0xA0010004u      /* a property; the id is its identifier */
#define SO_ELEMENT_PROPERTY_NAME 0x201C0000u /* the property's name (PutChar text) */
#define SO_ELEMENT_NUMBER_FORMAT 0xA0100000u /* a number format */
#define SO_ELEMENT_XMP                                                                             \
    0x80400000u /* with id SO_ELEMENT_XMP_ID: an XMP                                               \
                   packet handed to XMPSPutDocPropsImp */
#define SO_ELEMENT_XMP_ID 0x10000000u

/* SetCharSet codes */
#define SO_CHARSET_SINGLE_BYTE 0x30100u /* 8-bit text */
#define SO_CHARSET_UNICODE 0x14B00000u  /* 16-bit Unicode code units */
#define SO_CHARSET_JIS 0x0F0C0000u      /* JIS */

/* DescribeData codes: (27, 16384, 0, 0) at the start of every section start;
 * (193, 8, file offset, byte count) describes a run of file bytes for the
 * identifier ObtainDataId just gave, (194, 0, 0, 0) ends that description. */
enum { SO_DATA_SECTION_START = 27, SO_DATA_FILE_BYTES = 193, SO_DATA_END = 194 };

/* AttachData's second argument: what the described bytes are. */
enum { SO_ATTACH_XMP = 0, SO_ATTACH_ICC_PROFILE = 1 };

typedef uint64_t SoUser;

typedef int32_t (*SoPutCharFn)(uint16_t ch, SoUser u1, SoUser u2);
typedef int32_t (*SoPutFormatCodeFn)(uint16_t code, SoUser u1, SoUser u2);
/* code: SO_BOUNDARY_*; the answer to SO_BOUNDARY_LINE: non-zero for a break. */
typedef int16_t (*SoNotifyBoundaryFn)(uint16_t code, uint32_t zero, SoUser u1, SoUser u2);
typedef int32_t (*SoDeclareSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, SoUser u1,
                                          SoUser u2);
typedef int32_t (*SoAbortWithErrorFn)(int32_t code, SoUser u1, SoUser u2);
typedef int32_t (*SoDescribeImageFn)(const struct ImageInfo* info, SoUser u1, SoUser u2);
typedef int32_t (*SoPaletteBeginFn)(SoUser u1, SoUser u2);
typedef int32_t (*SoPaletteEntryFn)(uint8_t red, uint8_t green, uint8_t blue, SoUser u1, SoUser u2);
typedef int32_t (*SoPaletteEndFn)(SoUser u1, SoUser u2);
/* line: (bitsPerPixel * width + 7) / 8 bytes of the current ImageInfo, in the
 * module's buffer, which is reused after the call. */
typedef int32_t (*SoDeliverLineFn)(const uint8_t* line, SoUser u1, SoUser u2);
typedef int32_t (*SoBeginElementFn)(uint32_t kind, uint32_t id, uint32_t* idVar, SoUser u1,
                                    SoUser u2);
typedef int32_t (*SoEndElementFn)(uint32_t kind, uint32_t id, SoUser u1, SoUser u2);
typedef int32_t (*SoSelectFormatFn)(uint32_t two, uint32_t zero, uint32_t formatId, SoUser u1,
                                    SoUser u2);
/* kind 0: a signed 32-bit integer; 1: an unsigned one; 2: a float; 4, 5: an
 * IEEE double as 8 bytes, little- and big-endian. */
typedef int32_t (*SoPutNumberFn)(uint16_t kind, uint32_t zero, const void* value, SoUser u1,
                                 SoUser u2);
typedef int32_t (*SoSetCharSetFn)(uint32_t charSet, SoUser u1, SoUser u2);
/* The host stores an identifier of its choice in *id (0 stays when it does not). */
typedef int32_t (*SoObtainDataIdFn)(uint32_t* id, SoUser u1, SoUser u2);
typedef int32_t (*SoDescribeDataFn)(uint32_t code, uint32_t a, uint32_t b, uint32_t c, SoUser u1,
                                    SoUser u2);
/* colour: the line as DeliverLine would give it; alpha: one byte per pixel;
 * alphaKind: 1 (RGB lines) or 32 (grey lines). */
typedef int32_t (*SoDeliverLineWithAlphaFn)(const uint8_t* colour, const uint8_t* alpha,
                                            uint32_t alphaKind, SoUser u1, SoUser u2);
/* kind: SO_ATTACH_XMP (an XMP packet) or SO_ATTACH_ICC_PROFILE. */
typedef int32_t (*SoAttachDataFn)(uint32_t id, uint32_t kind, SoUser u1, SoUser u2);
typedef int32_t (*SoStripsBeginFn)(const struct StripsRecord* strips, SoUser u1, SoUser u2);
typedef int32_t (*SoStripEntryFn)(const struct StripRecord* strip, SoUser u1, SoUser u2);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TIFFJFIF_ROUTINES_H */
