/* tiffjfif: TIFF and JPEG/JFIF import module, public C interface.
 *
 * The host loads libtiffjfif.so, calls VwGetRtns once to obtain the routine
 * table and then drives every stream through the entry points below. All
 * records the host reads or keeps are plain little-endian structs with fixed
 * sizes; the static_asserts at the end pin them down.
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
    TJ_FILE_TIFF = 1501,          /* a TIFF file */
    TJ_FILE_TIFF_AT_OFFSET = 1504, /* TIFF data at the offset held in byte 20 */
    TJ_FILE_JFIF = 1535           /* JPEG File Interchange Format */
};

/* ---- routine table ------------------------------------------------------ */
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

/* ---- VwGetInfo ids ------------------------------------------------------ */
enum {
    TJ_INFO_SAVE_SIZE = 1,
    TJ_INFO_FILE_TYPE_COUNT = 6,
    TJ_INFO_FILE_TYPES = 7,
    TJ_INFO_BUILD_DATE = 8,
    TJ_INFO_BUILD_TIME = 9
};

/* Size of the save block that VwGetData / VwSetData copy. */
#define TJ_SAVE_BLOCK_SIZE 100

/* ---- option ids (host option service) ----------------------------------- */
enum {
    TJ_OPT_INPUT_BUFFER_KB = 112,    /* global: input buffer = value * 1024 */
    TJ_OPT_FULL_PROPERTIES = 273250, /* global: use the full property reader */
    TJ_OPT_REFUSE_JFIF = 273247,     /* global: refuse JFIF files */
    TJ_OPT_REFUSE_LZW = 273246,      /* global: refuse LZW images */
    TJ_OPT_NO_IMAGE_DATA = 338781,   /* per document, bit 0: deliver no lines */
    TJ_OPT_PASS_THROUGH = 87547      /* per document: hand over compressed strips */
};

/* ---- records handed to the host ----------------------------------------- */

/* pixelType bits of ImageInfo */
enum {
    TJ_PIX_BOTTOM_UP = 0x01,
    TJ_PIX_GREY = 0x02,
    TJ_PIX_BILEVEL = 0x04,
    TJ_PIX_PALETTE = 0x08,
    TJ_PIX_RGB = 0x10,
    TJ_PIX_WHITE_IS_ZERO = 0x40,
    TJ_PIX_JPEG = 0x80
};

typedef struct ImageInfo {
    uint32_t size;         /* 52 */
    uint32_t pixelType;    /* TJ_PIX_* bits */
    uint32_t width;
    uint32_t height;
    uint32_t width2;
    uint32_t linesPerUnit;
    uint32_t bitsPerPixel;
    uint32_t one;
    uint32_t xDpi;
    uint32_t yDpi;
    uint32_t alphaFlags;   /* 0, or 0x1000 + alpha kind */
    uint32_t reserved1;
    uint32_t reserved2;
} ImageInfo;

typedef struct StripsRecord {
    uint32_t size;        /* 20 */
    uint32_t colourCode;
    uint32_t compressionCode;
    uint32_t fillOrderFlag; /* 2 for FillOrder 2 */
    uint32_t stripCount;
} StripsRecord;

typedef struct StripRecord {
    uint32_t lines;
    uint32_t width;
    uint32_t dataId;
} StripRecord;

/* The host's open record. */
#define TJ_OPEN_NAME_SIZE 128
typedef struct OpenInfo {
    uint32_t flags;       /* in: bits 0x80 and 0x100; out: 4 */
    uint32_t answer;      /* out: 0x10100 */
    uint64_t reserved;
    uint64_t* context;    /* in: four 64-bit values, the 4th an option handle */
    char name[TJ_OPEN_NAME_SIZE]; /* out: the file type's name */
} OpenInfo;

enum { TJ_OPEN_FLAG_80 = 0x80, TJ_OPEN_FLAG_100 = 0x100 };

/* ---- statuses of the stream entry points --------------------------------
 * 0 is success. Besides the statuses of the directory, strip and JPEG code:
 *   TJ_STATUS_DAMAGED   VwStreamRead: the last line read in the call held
 *                       data the file did not have (delivered as zeros), or
 *                       the image ended early because its data ran out.
 *   TJ_STATUS_UNREADABLE the file or image cannot be read; also a read on a
 *                       stream whose last section start, read or seek failed
 *                       (a section start or a seek may then recover it).
 *   TJ_STATUS_OUT_OF_ORDER the call does not fit the stream's state: no open
 *                       stream (never opened, open failed, closed), no image
 *                       loaded, or the image or document has already ended.
 *                       Nothing was done and nothing was sent.
 */
enum {
    TJ_STATUS_DAMAGED = -3,
    TJ_STATUS_UNREADABLE = 9,
    TJ_STATUS_OUT_OF_ORDER = 50
};

/* ---- entry points ------------------------------------------------------- */
typedef void* VwHandle; /* the stream's file handle, made by VwLocalUp */

/* The routine table is TJ_RTN_TABLE_SLOTS (36) slots by definition: slots 34
 * and 35 are always written (null), whatever slotCount says; slotCount only
 * decides which of slots 0 to 33 are written. */
TJ_EXPORT void VwGetRtns(void** table, uint16_t slotCount);
TJ_EXPORT uint16_t VwGetInfo(void* buffer, uint16_t infoId);
TJ_EXPORT void* VwAllocProc(void);
TJ_EXPORT void VwFreeProc(void* proc);
TJ_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, void* proc);
TJ_EXPORT void VwLocalUp(HostIO* io, VwHandle* handle, void* proc);
TJ_EXPORT void VwLocalDown(VwHandle handle, HostIO** io);
TJ_EXPORT int16_t VwSetSoRtn(int16_t routineId, void* routine, void* proc);
TJ_EXPORT int16_t VwStreamOpen(VwHandle handle, uint16_t fileType, void* unused, OpenInfo* info,
                               void* proc);
TJ_EXPORT int16_t VwStreamSection(VwHandle handle, void* proc);
TJ_EXPORT int16_t VwStreamRead(VwHandle handle, void* proc);
TJ_EXPORT int16_t VwStreamTell(VwHandle handle, void* proc);
TJ_EXPORT int16_t VwStreamSeek(VwHandle handle, void* proc);
TJ_EXPORT int16_t VwStreamClose(VwHandle handle, void* proc);
TJ_EXPORT void VwGetData(void* saveArea, void* proc);
TJ_EXPORT void VwSetData(const void* saveArea, void* proc);
TJ_EXPORT int16_t VwDoSpecial(void);
TJ_EXPORT void VwStreamReadRecord(void);
TJ_EXPORT void VwGetSectionData(void);
TJ_EXPORT void VwSetSectionData(void);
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

/* ---- host services the module calls (the host defines them) -------------- */
int32_t UTGetGlobalOption(uint32_t optionId, void* value, uint32_t* size);
int32_t UTGetOption(void* optionHandle, uint32_t optionId, void* value, uint32_t* size);
int32_t XMPSPutDocPropsImp(HostIO* stream, void* routines, uint64_t user1, uint64_t user2);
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
