/* tiffjfif: TIFF and JPEG/JFIF import module, public C interface.
 *
 * The host loads libtiffjfif.so, calls VwGetRtns once to obtain the routine
 * table and then drives every stream through the entry points below. All
 * records the host reads or keeps are plain little-endian structs with fixed
 * sizes; the static_asserts at the end pin them down.
 *
 * Per stream, in this order (docs/host-guide.md has the details):
 *   VwAllocProc, VwSetUser, VwLocalUp, VwSetSoRtn (each output routine),
 *   VwStreamOpen, then VwStreamSection / VwStreamRead as often as needed
 *   (VwGetData, VwSetData + VwStreamSeek to save and restore a position),
 *   VwStreamClose, VwLocalDown, VwFreeProc.
 * Every call runs on the calling thread. The module starts no threads and
 * keeps no process-wide mutable state: different streams (each with its own
 * instance block) may run on different threads at the same time; one stream
 * is used by one thread at a time.
 */
#ifndef TIFFJFIF_TIFFJFIF_H
#define TIFFJFIF_TIFFJFIF_H

#include <stddef.h>
#include <stdint.h>

#include "tiffjfif/hostio.h"
#include "tiffjfif/routines.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TJ_EXPORT __attribute__((visibility("default")))
#else
#define TJ_EXPORT
#endif

/* ---- file types --------------------------------------------------------- */
typedef uint16_t FileTypeId;
enum {
    TJ_FILE_TIFF = 1501,           /* a TIFF file */
    TJ_FILE_TIFF_AT_OFFSET = 1504, /* TIFF data at the offset held in byte 20 */
    TJ_FILE_JFIF = 1535            /* JPEG File Interchange Format */
};

/* ---- routine table ------------------------------------------------------
 * Slot indexes of the table VwGetRtns fills; slots 15, 16 and 19 to 35 are
 * null. */
enum {
    TJ_RTN_STREAM_OPEN = 0,
    TJ_RTN_STREAM_SECTION = 1,
    TJ_RTN_STREAM_READ = 2,
    TJ_RTN_STREAM_TELL = 3,
    TJ_RTN_STREAM_SEEK = 4,
    TJ_RTN_GET_INFO = 5,
    TJ_RTN_GET_DATA = 6,
    TJ_RTN_SET_DATA = 7,
    TJ_RTN_LOCAL_UP = 8,
    TJ_RTN_LOCAL_DOWN = 9,
    TJ_RTN_ALLOC_PROC = 10,
    TJ_RTN_FREE_PROC = 11,
    TJ_RTN_SET_USER = 12,
    TJ_RTN_SET_SO_RTN = 13,
    TJ_RTN_STREAM_CLOSE = 14,
    TJ_RTN_STREAM_READ_RECORD = 17,
    TJ_RTN_DO_SPECIAL = 18,
    TJ_RTN_TABLE_SLOTS = 36
};

/* ---- VwGetInfo ids ------------------------------------------------------
 * VwGetInfo(buffer, id) returns 1 when it wrote an answer, 0 for an id outside
 * 1 to 13 (nothing written). Ids 2 to 5 and 10 to 13 answer fixed numbers that
 * only hosts of this kind of module interpret. */
enum {
    TJ_INFO_SAVE_SIZE = 1,       /* 16-bit: bytes of the save block (100) */
    TJ_INFO_FILE_TYPE_COUNT = 6, /* 16-bit: number of file types (3) */
    TJ_INFO_FILE_TYPES = 7,      /* 16-bit each: 1501, 1504, 1535 */
    TJ_INFO_BUILD_DATE = 8,      /* 12 bytes: "Mmm dd yyyy" and a NUL */
    TJ_INFO_BUILD_TIME = 9       /* 9 bytes: "hh:mm:ss" and a NUL */
};

/* Size of the save block that VwGetData / VwSetData copy. */
#define TJ_SAVE_BLOCK_SIZE 100

/* ---- option ids (host option service) -----------------------------------
 * Asked through UTGetGlobalOption (global) or UTGetOption with the option
 * handle of the open record (per document). The module zeroes the value
 * before asking, so an unanswered option reads as 0. */
enum {
    TJ_OPT_INPUT_BUFFER_KB = 112,    /* global: input buffer = value * 1024 */
    TJ_OPT_FULL_PROPERTIES = 273250, /* global: use the full property reader */
    TJ_OPT_REFUSE_JFIF = 273247,     /* global: refuse JFIF files */
    TJ_OPT_REFUSE_LZW = 273246,      /* global: refuse LZW images */
    TJ_OPT_NO_IMAGE_DATA = 338781,   /* per document, bit 0: deliver no lines */
    TJ_OPT_PASS_THROUGH = 87547,     /* per document: hand over compressed strips */
    /* global, at open: the most memory, in KiB, the DCT coefficients of one
     * progressive or multi-scan JPEG image may take (they are held for the
     * whole frame: 129 bytes per 8x8 block, about 2 per sample); an image
     * needing more is refused with TJ_STATUS_OVER_LIMIT. 0 (unanswered)
     * means the default, 1048576 (1 GiB: a 4:2:0 photograph of about 350
     * megapixels, a 4:4:4 one of about 180). */
    TJ_OPT_MAX_JPEG_COEFFICIENT_KB = 273251,
    /* global or per document, at open: non-zero interpolates subsampled
     * JPEG chroma (half width, half height or both) smoothly from the
     * neighbouring samples instead of repeating each sample; other
     * factors are still repeated. 0 (unanswered): repeated. */
    TJ_OPT_SMOOTH_CHROMA = 273252,
    /* global or per document (the document's value first), at open: the
     * most pixels (width x height) of one image. An image within it delivers
     * every line however little of its data the file holds (lines whose
     * data are missing are zeros and the read reports TJ_STATUS_DAMAGED); a
     * larger one is refused at its section start with
     * TJ_STATUS_OVER_PIXEL_LIMIT (the next section start goes on with the
     * next image). 0 (unanswered) means the default, 178956970 (the size at
     * which Pillow refuses an image as a decompression bomb: a 4:3 image of
     * about 15400 x 11600, a 1200 dpi A4 scan, a 150-megapixel photograph);
     * 0xFFFFFFFF, any size. */
    TJ_OPT_MAX_IMAGE_PIXELS = 273253,
    /* global or per document (the document's value first), at open, with
     * TJ_OPT_MIN_DELIVERY_KB: what the images of one document may deliver in
     * all, in bytes of lines, is this many bytes for each byte of the file
     * plus TJ_OPT_MIN_DELIVERY_KB. A line delivered again (after a seek back
     * or a section start on an image already read) is not counted twice. The
     * read that would pass it fails with TJ_STATUS_OVER_DELIVERY_LIMIT, and
     * so does the section start of every later image. It bounds files whose
     * strips overlap or whose pages share one stream, which decode the same
     * bytes again and again. 0 (unanswered) means the default, 4096 (more
     * than Deflate, at most 1032 bytes per byte, LZW, about 1300, or JPEG
     * make of real images; only CCITT pages wider than 4096 pixels and
     * nearly blank pass it, one bit a row); 0xFFFFFFFF, no bound. */
    TJ_OPT_MAX_DELIVERY_RATIO = 273254,
    /* global or per document (the document's value first), at open: the
     * KiB of lines any document may deliver whatever its size (see
     * TJ_OPT_MAX_DELIVERY_RATIO). 0 (unanswered) means the default, 16384
     * (16 MiB); 0xFFFFFFFF, no bound. */
    TJ_OPT_MIN_DELIVERY_KB = 273255,
    /* global or per document (the document's value first), at open: the
     * most scans of one progressive or multi-scan JPEG image. The scans
     * are decoded in order up to this many; a later one ends them, the
     * image is delivered from the scans decoded, and the read that ends it
     * reports TJ_STATUS_DAMAGED. 0 (unanswered) means the default, 100
     * (encoders write a few dozen at most: the common progressions have 10
     * scans for colour, 6 for grey); 0xFFFFFFFF, no bound. */
    TJ_OPT_MAX_JPEG_SCANS = 273256,
    /* global or per document (the document's value first), at open: the
     * most 8x8 blocks the scans of one progressive or multi-scan JPEG image
     * may visit in all (a scan visits every block of its components, however
     * few bytes it has), per byte of the file from the image's first scan
     * on. The scan that would pass it ends the scans as TJ_OPT_MAX_JPEG_SCANS
     * does. 0 (unanswered) means the default, 128 (real images make at most
     * about 48, blank ones: the common progressions visit each block 4 to 6
     * times, and a frame has at most 8 blocks per byte); 0xFFFFFFFF, no
     * bound. */
    TJ_OPT_MAX_JPEG_SCAN_RATIO = 273257
};

/* ---- records handed to the host ----------------------------------------- */

/* pixelType bits of ImageInfo */
enum {
    TJ_PIX_BOTTOM_UP = 0x01,     /* lines arrive bottom line first (Orientation 4) */
    TJ_PIX_GREY = 0x02,          /* grey levels, more than 1 bit per pixel */
    TJ_PIX_BILEVEL = 0x04,       /* 1 bit per pixel, most significant bit first */
    TJ_PIX_PALETTE = 0x08,       /* palette indices (the palette follows DescribeImage) */
    TJ_PIX_RGB = 0x10,           /* red, green, blue samples in that order */
    TJ_PIX_WHITE_IS_ZERO = 0x40, /* with GREY or BILEVEL: the smallest value is white */
    TJ_PIX_JPEG = 0x80           /* the source data are JPEG-compressed */
};

/* alphaFlags of ImageInfo: TJ_ALPHA_PRESENT + the alpha kind that
 * DeliverLineWithAlpha will pass (1 with RGB lines, 32 with grey lines; 0 when
 * the image has an alpha sample that is not delivered, e.g. palette images). */
enum { TJ_ALPHA_PRESENT = 0x1000, TJ_ALPHA_KIND_RGB = 1, TJ_ALPHA_KIND_GREY = 32 };

/* What DescribeImage receives, once per section before its lines. A line of
 * the image is (bitsPerPixel * width + 7) / 8 bytes. */
typedef struct ImageInfo {
    uint32_t size;         /* 52, the size of this record */
    uint32_t pixelType;    /* TJ_PIX_* bits */
    uint32_t width;        /* pixels per line */
    uint32_t height;       /* lines in the image */
    uint32_t width2;       /* pixels per line again (the same as width) */
    uint32_t linesPerUnit; /* lines the module decodes together: 1, or RowsPerStrip
                              for other compressions, or 8 x the vertical sampling
                              factor for old-style JPEG in TIFF */
    uint32_t bitsPerPixel; /* bits of one delivered pixel (1, 4, 6, 8, 24, ...) */
    uint32_t one;          /* always 1 */
    uint32_t xDpi;         /* horizontal resolution, dots per inch; 0 when unknown */
    uint32_t yDpi;         /* vertical resolution, dots per inch; 0 when unknown */
    uint32_t alphaFlags;   /* 0, or TJ_ALPHA_PRESENT + alpha kind */
    uint32_t reserved1;    /* 0 */
    uint32_t reserved2;    /* 0 */
} ImageInfo;

/* What StripsBegin receives when the host asked for compressed strips
 * (TJ_OPT_PASS_THROUGH) and the image allows it: one StripEntry follows for
 * each strip, whose bytes were described by DescribeData(193, ...). */
typedef struct StripsRecord {
    uint32_t size;            /* 20, the size of this record */
    uint32_t colourCode;      /* PhotometricInterpretation 0, 1: 1; 2, 3: 6; 5: 2;
                                 6: 3; any other: 0 */
    uint32_t compressionCode; /* Compression 1: 1; 2: 2; 3: 3 (4 with 2-D T4Options);
                                 4: 5; 5: 6; 6: 7; 7: 8; 8: 9; 32773: 10; other: 0 */
    uint32_t fillOrderFlag;   /* 2 for FillOrder 2, else 0 */
    uint32_t stripCount;      /* number of StripEntry calls that follow */
} StripsRecord;

/* What StripEntry receives for one compressed strip. */
typedef struct StripRecord {
    uint32_t lines;  /* image lines in the strip */
    uint32_t width;  /* image width in pixels */
    uint32_t dataId; /* the identifier ObtainDataId gave the strip's bytes */
} StripRecord;

/* The host's open record, passed to VwStreamOpen. */
#define TJ_OPEN_NAME_SIZE 128
typedef struct OpenInfo {
    uint32_t flags;               /* in: TJ_OPEN_XMP_* (how an embedded XMP packet is handed
                                     over; 0: it is not), TJ_OPEN_ICC_AS_DATA; out: the
                                     module writes 4 */
    uint32_t answer;              /* out: the module writes 0x10100 */
    uint64_t reserved;            /* not used */
    uint64_t* context;            /* in: null, or four 64-bit values; the 4th is the option
                                     handle passed to UTGetOption (null: no per-document
                                     options) */
    char name[TJ_OPEN_NAME_SIZE]; /* out: the file type's name, NUL-terminated:
                                     "TIFF" or "JPEG File Interchange Format" */
} OpenInfo;

/* Open flags: how an embedded XMP packet (TIFF tag 700, JPEG APP1) is handed
 * over. TJ_OPEN_FLAG_80: described as a run of file bytes (ObtainDataId,
 * DescribeData(193, 8, offset, length), DescribeData(194, 0, 0, 0),
 * AttachData). TJ_OPEN_FLAG_100: given to the host's XMP service
 * XMPSPutDocPropsImp over a byte-range stream, between BeginElement and
 * EndElement(0x80400000, 0x10000000). When both are set, 0x100 wins.
 * TJ_OPEN_ICC_AS_DATA: each image's ICC profile (TIFF tag 34675, the APP2
 * "ICC_PROFILE" chunks of a JPEG file) is described after DescribeImage as
 * the runs of file bytes that make it, in order (ObtainDataId, one
 * DescribeData(193, 8, offset, length) per run, DescribeData(194, 0, 0, 0),
 * AttachData(id, SO_ATTACH_ICC_PROFILE)); a profile the file holds but
 * that is broken (chunks missing, repeated or disagreeing on their count,
 * bytes past the end of the file) is described with no run at all. */
enum {
    TJ_OPEN_FLAG_80 = 0x80,
    TJ_OPEN_FLAG_100 = 0x100,
    TJ_OPEN_XMP_AS_DATA = TJ_OPEN_FLAG_80,
    TJ_OPEN_XMP_TO_SERVICE = TJ_OPEN_FLAG_100,
    TJ_OPEN_ICC_AS_DATA = 0x200
};

/* ---- statuses of the stream entry points --------------------------------
 * 0 is success. Besides the statuses of the directory, strip and JPEG code:
 *   TJ_STATUS_DAMAGED   VwStreamRead: a line read in the call held data the
 *                       file did not have (delivered as zeros), or the image
 *                       ended early because its data ran out; the read that
 *                       ends an image also when any earlier line, strip or
 *                       tile of it was damaged.
 *   TJ_STATUS_UNREADABLE the file or image cannot be read; also a read on a
 *                       stream whose last section start, read or seek failed
 *                       (a section start then goes on with the next image, a
 *                       seek may recover the position).
 *   TJ_STATUS_OUT_OF_ORDER the call does not fit the stream's state: no open
 *                       stream (never opened, open failed, closed), no image
 *                       loaded, or the image or document has already ended.
 *                       Nothing was done and nothing was sent.
 *   TJ_STATUS_REFUSED   VwStreamOpen of a JFIF file: refused by the host's
 *                       option, or a JPEG frame that is not decoded
 *                       (lossless or hierarchical coding, 12-bit samples).
 *   TJ_STATUS_NO_MEMORY memory for the JPEG decoder ran out.
 *   TJ_STATUS_OVER_LIMIT a progressive or multi-scan JPEG image whose
 *                       coefficients would take more memory than
 *                       TJ_OPT_MAX_JPEG_COEFFICIENT_KB allows, or more
 *                       blocks than its file could code (8 per byte).
 *   TJ_STATUS_OVER_PIXEL_LIMIT VwStreamSection: an image of more pixels
 *                       than TJ_OPT_MAX_IMAGE_PIXELS allows, refused.
 *   TJ_STATUS_OVER_DELIVERY_LIMIT VwStreamRead: the line to deliver would
 *                       pass what TJ_OPT_MAX_DELIVERY_RATIO and
 *                       TJ_OPT_MIN_DELIVERY_KB allow the document;
 *                       VwStreamSection: an image after such a read.
 * Errors met while a section is described or read also reach the host through
 * the AbortWithError routine (SO_ERR_* codes in routines.h).
 */
enum {
    TJ_STATUS_DAMAGED = -3,
    TJ_STATUS_UNREADABLE = 9,
    TJ_STATUS_NO_MEMORY = 13,
    TJ_STATUS_REFUSED = 14,
    TJ_STATUS_OVER_LIMIT = 15,
    TJ_STATUS_OVER_PIXEL_LIMIT = 42,
    TJ_STATUS_OVER_DELIVERY_LIMIT = 43,
    TJ_STATUS_OUT_OF_ORDER = 50
};

/* ---- entry points ------------------------------------------------------- */
typedef void* VwHandle; /* the stream's file handle, made by VwLocalUp */

/* The routine table is TJ_RTN_TABLE_SLOTS (36) slots by definition: slots 34
 * and 35 are always written (null), whatever slotCount says; slotCount only
 * decides which of slots 0 to 33 are written. */
TJ_EXPORT void VwGetRtns(void** table, uint16_t slotCount);
/* Answers a TJ_INFO_* question into `buffer`; 1 when answered, else 0. */
TJ_EXPORT uint16_t VwGetInfo(void* buffer, uint16_t infoId);
/* A new, zeroed instance block for one stream (`proc` below); null when memory
 * is short. */
TJ_EXPORT void* VwAllocProc(void);
/* Frees an instance block (after VwStreamClose and VwLocalDown). */
TJ_EXPORT void VwFreeProc(void* proc);
/* The two values every output routine receives as its last arguments. */
TJ_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, void* proc);
/* Wraps the host's file object in the module's buffered input and stores the
 * stream's file handle in *handle (null when memory is short); also puts
 * SODummy in every output routine slot. Asks global option
 * TJ_OPT_INPUT_BUFFER_KB (default 2 KiB). */
TJ_EXPORT void VwLocalUp(HostIO* io, VwHandle* handle, void* proc);
/* Frees the file handle and gives back the host's file object in *io. */
TJ_EXPORT void VwLocalDown(VwHandle handle, HostIO** io);
/* Installs an output routine (routines.h) under its id; null installs SODummy;
 * ids outside 1 to 141, and 119 and 120, are ignored. Routines installed before
 * VwStreamOpen stay installed. The result means nothing. */
TJ_EXPORT int16_t VwSetSoRtn(int16_t routineId, void* routine, void* proc);
/* Starts a stream over the file: fileType is a TJ_FILE_* id (any other is read
 * as TIFF); `unused` is not read; `info` must not be null. 0, or
 * TJ_STATUS_UNREADABLE (not a readable file of the type), TJ_STATUS_REFUSED
 * (JFIF refused by TJ_OPT_REFUSE_JFIF, or a JPEG frame this module does not
 * decode), TJ_STATUS_NO_MEMORY. */
TJ_EXPORT int16_t VwStreamOpen(VwHandle handle, uint16_t fileType, void* unused, OpenInfo* info,
                               void* proc);
/* Starts the next section (image, TIFF page): DescribeImage, the image's
 * properties and palette; or NotifyBoundary(2) when no image is left. After
 * an image that failed (AbortWithError in its section start or a read), the
 * next section is the one after that image. */
TJ_EXPORT int16_t VwStreamSection(VwHandle handle, void* proc);
/* Delivers lines of the current section until it ends (NotifyBoundary 3 or 2)
 * or the host's NotifyBoundary(8) answer asks for a break. */
TJ_EXPORT int16_t VwStreamRead(VwHandle handle, void* proc);
/* Does nothing and returns 0 (positions are taken with VwGetData). */
TJ_EXPORT int16_t VwStreamTell(VwHandle handle, void* proc);
/* After VwSetData: brings the stream to the restored position. */
TJ_EXPORT int16_t VwStreamSeek(VwHandle handle, void* proc);
/* Frees everything the stream holds except the instance block and the file
 * handle; safe after a failed open, and twice. Returns 0. */
TJ_EXPORT int16_t VwStreamClose(VwHandle handle, void* proc);
/* Copies the stream's position (TJ_SAVE_BLOCK_SIZE bytes) out, and back. */
TJ_EXPORT void VwGetData(void* saveArea, void* proc);
TJ_EXPORT void VwSetData(const void* saveArea, void* proc);
/* Entry points that do nothing (VwDoSpecial returns 0). */
TJ_EXPORT int16_t VwDoSpecial(void);
TJ_EXPORT void VwStreamReadRecord(void);
TJ_EXPORT void VwGetSectionData(void);
TJ_EXPORT void VwSetSectionData(void);
/* The routine in every output routine slot the host has not filled: does
 * nothing and returns 0. */
TJ_EXPORT int32_t SODummy(void);

/* Function types of the routine table slots, for hosts that call through it. */
typedef void (*VwGetRtnsFn)(void**, uint16_t);
typedef uint16_t (*VwGetInfoFn)(void*, uint16_t);
typedef void* (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(void*);
typedef void (*VwSetUserFn)(uint64_t, uint64_t, void*);
typedef void (*VwLocalUpFn)(HostIO*, VwHandle*, void*);
typedef void (*VwLocalDownFn)(VwHandle, HostIO**);
typedef int16_t (*VwSetSoRtnFn)(int16_t, void*, void*);
typedef int16_t (*VwStreamOpenFn)(VwHandle, uint16_t, void*, OpenInfo*, void*);
typedef int16_t (*VwStreamFn)(VwHandle, void*);
typedef void (*VwGetDataFn)(void*, void*);
typedef void (*VwSetDataFn)(const void*, void*);

/* ---- host services the module calls (the host defines them) --------------
 * The module imports these four symbols from the process that loads it: the
 * host program (or a library loaded before the module with RTLD_GLOBAL) must
 * define and export them (an executable: link with -rdynamic). */

/* Answers global option `optionId`: writes the value (32 bits for every id the
 * module asks; *size is the buffer's size) and returns 0; non-zero when it
 * does not answer. */
int32_t UTGetGlobalOption(uint32_t optionId, void* value, uint32_t* size);
/* The same for the options of one document; optionHandle is the 4th value of
 * the open record's context. */
int32_t UTGetOption(void* optionHandle, uint32_t optionId, void* value, uint32_t* size);
/* XMP property service (open flag TJ_OPEN_FLAG_100): reads the packet from
 * `stream` (a byte-range stream holding exactly the packet, released by the
 * module after the call) and sends its properties through `routines` (the
 * stream's output routine table, indexed by routine id) with user1 and user2.
 * The result is not used. */
int32_t XMPSPutDocPropsImp(HostIO* stream, void* routines, uint64_t user1, uint64_t user2);
/* Asked only when the module's stack check finds a damaged stack frame, just
 * before the process ends: non-zero ends it with SIGSYS (a signal a host can
 * tell apart), 0 leaves it to the C runtime's stack-smashing report. */
int32_t Win32VGetUseNewSBOHandler(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ImageInfo) == 52, "ImageInfo is 52 bytes");
static_assert(offsetof(ImageInfo, pixelType) == 4 && offsetof(ImageInfo, width) == 8 &&
                  offsetof(ImageInfo, height) == 12 && offsetof(ImageInfo, width2) == 16 &&
                  offsetof(ImageInfo, linesPerUnit) == 20 &&
                  offsetof(ImageInfo, bitsPerPixel) == 24 && offsetof(ImageInfo, one) == 28 &&
                  offsetof(ImageInfo, xDpi) == 32 && offsetof(ImageInfo, yDpi) == 36 &&
                  offsetof(ImageInfo, alphaFlags) == 40 && offsetof(ImageInfo, reserved2) == 48,
              "ImageInfo layout");
static_assert(sizeof(StripsRecord) == 20 && offsetof(StripsRecord, colourCode) == 4 &&
                  offsetof(StripsRecord, compressionCode) == 8 &&
                  offsetof(StripsRecord, fillOrderFlag) == 12 &&
                  offsetof(StripsRecord, stripCount) == 16,
              "StripsRecord layout");
static_assert(sizeof(StripRecord) == 12 && offsetof(StripRecord, width) == 4 &&
                  offsetof(StripRecord, dataId) == 8,
              "StripRecord layout");
static_assert(offsetof(OpenInfo, answer) == 4 && offsetof(OpenInfo, context) == 16 &&
                  offsetof(OpenInfo, name) == 24,
              "OpenInfo layout");
#endif

#endif /* TIFFJFIF_TIFFJFIF_H */
