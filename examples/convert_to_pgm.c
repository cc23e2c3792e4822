/* convert_to_pgm: a minimal host of the tiffjfif module, in C.
 *
 * Loads the module with dlopen, gives it a file object over a FILE*, installs
 * its output routines and writes the first image of a TIFF or JPEG/JFIF file
 * as a PGM (grey), PBM (bilevel) or PPM (colour, palette) file. With --info it
 * prints the image's description instead.
 *
 *   convert_to_pgm [--info] [--module PATH] INPUT OUTPUT
 *
 * The module is PATH, else the file named by the TJ_MODULE environment
 * variable, else TJ_EXAMPLE_MODULE as compiled (libtiffjfif.so.0 through the
 * dynamic loader's search unless the build names the installed file).
 *
 * What a host has to provide, all of it here:
 *   - the host services the module imports from the process that loads it:
 *     UTGetGlobalOption, UTGetOption, XMPSPutDocPropsImp and
 *     Win32VGetUseNewSBOHandler, exported from the executable (link with
 *     -rdynamic, or CMake's ENABLE_EXPORTS);
 *   - a file object (HostIO, tiffjfif/hostio.h) with its nine operations.
 *     Byte-range streams (kind 8) are made here; decoding streams (kind 19:
 *     Deflate and CCITT data) are refused, so such images fail with an error;
 *   - the output routines, installed with VwSetSoRtn.
 *
 * Build: cc $(pkg-config --cflags tiffjfif) convert_to_pgm.c -rdynamic -ldl
 * See docs/host-guide.md for the calls and their order.
 */
#define _POSIX_C_SOURCE 200809L /* fseeko, ftello */
#define _FILE_OFFSET_BITS 64

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "tiffjfif/tiffjfif.h"

/* The module loaded when neither --module nor TJ_MODULE names one: by default
 * the dynamic loader's search for the installed module. */
#ifndef TJ_EXAMPLE_MODULE
#define TJ_EXAMPLE_MODULE "libtiffjfif.so.0"
#endif

/* ---- host services the module imports -------------------------------------- */

/* Global options: only the input buffer size is answered (64 KiB); every
 * other option is unanswered (1), which the module reads as 0. */
int32_t UTGetGlobalOption(uint32_t optionId, void* value, uint32_t* size) {
    if (optionId == TJ_OPT_INPUT_BUFFER_KB && value != NULL && size != NULL && *size >= 4) {
        uint32_t kb = 64;
        memcpy(value, &kb, sizeof kb);
        return 0;
    }
    return 1;
}

/* Per-document options: none (the open record passes no option handle, so the
 * module does not ask; answering is harmless anyway). */
int32_t UTGetOption(void* optionHandle, uint32_t optionId, void* value, uint32_t* size) {
    (void)optionHandle;
    (void)optionId;
    (void)value;
    (void)size;
    return 1;
}

/* The XMP property service: this host keeps no properties. */
int32_t XMPSPutDocPropsImp(HostIO* stream, void* routines, uint64_t user1, uint64_t user2) {
    (void)stream;
    (void)routines;
    (void)user1;
    (void)user2;
    return 0;
}

/* Asked only when the module's stack check fails: 0 leaves the failure to the
 * C runtime's usual fatal report. */
int32_t Win32VGetUseNewSBOHandler(void) {
    return 0;
}

/* ---- the file object -------------------------------------------------------- */

/* A HostIO over a FILE*, or a byte range of another HostIO. The operations
 * come first, as the module expects. */
typedef struct FileIO {
    HostIO ops;
    FILE* fp;       /* the file, or NULL for a range stream */
    HostIO* source; /* range stream: the source and its byte range */
    uint64_t first, length, position;
} FileIO;

static int32_t IoRelease(HostIO* self) {
    FileIO* io = (FileIO*)self;
    if (io->fp != NULL) return -1; /* the file object itself is the host's */
    free(io);
    return 0;
}

static int32_t IoRead(HostIO* self, void* buffer, uint32_t count, uint32_t* got) {
    FileIO* io = (FileIO*)self;
    *got = 0;
    if (io->fp != NULL) {
        size_t n = fread(buffer, 1, count, io->fp);
        *got = (uint32_t)n;
        return n < count && ferror(io->fp) ? -1 : 0;
    }
    /* range stream: read the source at first + position */
    if (io->position >= io->length) return 0;
    if (count > io->length - io->position) count = (uint32_t)(io->length - io->position);
    if (io->source->seek64 != NULL) {
        if (io->source->seek64(io->source, HOSTIO_SEEK_SET, (int64_t)(io->first + io->position)) !=
            0)
            return -1;
    } else if (io->first + io->position > UINT32_MAX ||
               io->source->seek(io->source, HOSTIO_SEEK_SET,
                                (uint32_t)(io->first + io->position)) != 0) {
        return -1;
    }
    int32_t status = io->source->read(io->source, buffer, count, got);
    io->position += *got;
    return status;
}

static int32_t IoUnused(HostIO* self) {
    (void)self;
    return 0;
}

static int32_t IoSeek64(HostIO* self, uint16_t origin, int64_t offset) {
    FileIO* io = (FileIO*)self;
    if (io->fp != NULL) {
        int whence = origin == HOSTIO_SEEK_SET   ? SEEK_SET
                     : origin == HOSTIO_SEEK_END ? SEEK_END
                                                 : SEEK_CUR;
        return fseeko(io->fp, (off_t)offset, whence) == 0 ? 0 : -1;
    }
    int64_t base = origin == HOSTIO_SEEK_SET   ? 0
                   : origin == HOSTIO_SEEK_END ? (int64_t)io->length
                                               : (int64_t)io->position;
    if (base + offset < 0) return -1;
    io->position = (uint64_t)(base + offset);
    return 0;
}

/* Origin 0 takes the offset as unsigned, the others as a signed distance. */
static int32_t IoSeek(HostIO* self, uint16_t origin, uint32_t offset) {
    return IoSeek64(self, origin,
                    origin == HOSTIO_SEEK_SET ? (int64_t)offset : (int64_t)(int32_t)offset);
}

static int32_t IoTell64(HostIO* self, uint64_t* position) {
    FileIO* io = (FileIO*)self;
    if (io->fp == NULL) {
        *position = io->position;
        return 0;
    }
    off_t at = ftello(io->fp);
    if (at < 0) return -1;
    *position = (uint64_t)at;
    return 0;
}

static int32_t IoTell(HostIO* self, uint32_t* position) {
    uint64_t at = 0;
    if (IoTell64(self, &at) != 0 || at > UINT32_MAX) return -1;
    *position = (uint32_t)at;
    return 0;
}

/* Item 24: may the module use the 64-bit seek and tell? Yes. */
static int32_t IoQuery(HostIO* self, uint32_t item, void* data) {
    (void)self;
    (void)data;
    return item == HOSTIO_QUERY_64BIT ? 0 : -1;
}

static int32_t IoOpenDerived(HostIO** result, uint32_t kind, void* params, uint32_t flag);

static const HostIO kFileOps = {IoRelease, IoRead,        IoUnused, IoSeek,  IoTell,
                                IoQuery,   IoOpenDerived, IoSeek64, IoTell64};

/* Kind 8, a byte range of a source: made. Kind 19, a decoding stream: this
 * host has no decoders and refuses it; the module then reports the image as
 * unreadable. */
static int32_t IoOpenDerived(HostIO** result, uint32_t kind, void* params, uint32_t flag) {
    (void)flag;
    *result = NULL;
    if (kind != HOSTIO_KIND_RANGE || params == NULL) return -1;
    const HostRangeParams* range = (const HostRangeParams*)params;
    if (range->source == NULL) return -1;
    FileIO* io = calloc(1, sizeof *io);
    if (io == NULL) return -1;
    io->ops = kFileOps;
    io->source = range->source;
    io->first = range->first;
    io->length = range->last >= range->first ? range->last - range->first + 1 : 0;
    *result = &io->ops;
    return 0;
}

/* ---- the output routines ----------------------------------------------------- */

typedef struct Output {
    FILE* out;
    int info; /* --info: describe, deliver no file */
    ImageInfo image;
    int haveImage;
    uint8_t palette[256][3];
    uint32_t paletteCount;
    uint32_t lineBytes; /* bytes of one delivered line */
    uint8_t* row;       /* one converted output row */
    uint32_t rowBytes;
    uint8_t* bottomUp; /* whole image, for bottom-up images */
    uint32_t linesDone;
    int endCode;       /* 2: document ends, 3: another image follows */
    int32_t abortCode; /* first AbortWithError code, 0 for none */
    int failed;        /* a write failed, or the format is not handled */
} Output;

static Output* Out(SoUser user1) {
    return (Output*)(uintptr_t)user1;
}

static int16_t SoNotifyBoundary(uint16_t code, uint32_t zero, SoUser u1, SoUser u2) {
    (void)zero;
    (void)u2;
    Output* o = Out(u1);
    if (code == SO_BOUNDARY_END || code == SO_BOUNDARY_NEXT_SECTION) o->endCode = code;
    /* after a line (8): 0 goes on; a host that wants the read to return now
     * answers non-zero and calls VwStreamRead again later */
    return 0;
}

/* The module stops the operation in progress once this returns. */
static int32_t SoAbortWithError(int32_t code, SoUser u1, SoUser u2) {
    (void)u2;
    Output* o = Out(u1);
    if (o->abortCode == 0) o->abortCode = code;
    return 0;
}

static int32_t SoDescribeImage(const struct ImageInfo* info, SoUser u1, SoUser u2) {
    (void)u2;
    Output* o = Out(u1);
    if (o->haveImage) return 0; /* the first image only */
    o->image = *info;
    o->haveImage = 1;
    o->lineBytes = (uint32_t)(((uint64_t)info->bitsPerPixel * info->width + 7) / 8);
    return 0;
}

static int32_t SoPaletteBegin(SoUser u1, SoUser u2) {
    (void)u2;
    Out(u1)->paletteCount = 0;
    return 0;
}

static int32_t SoPaletteEntry(uint8_t red, uint8_t green, uint8_t blue, SoUser u1, SoUser u2) {
    (void)u2;
    Output* o = Out(u1);
    if (o->paletteCount < 256) {
        o->palette[o->paletteCount][0] = red;
        o->palette[o->paletteCount][1] = green;
        o->palette[o->paletteCount][2] = blue;
        o->paletteCount++;
    }
    return 0;
}

static int32_t SoPaletteEnd(SoUser u1, SoUser u2) {
    (void)u1;
    (void)u2;
    return 0;
}

enum OutKind { OUT_NONE, OUT_PBM, OUT_PGM, OUT_PPM };

/* The output format of an image, or OUT_NONE for one this example does not
 * convert (16-bit samples, 12- and 18-bit colour). */
static enum OutKind KindOf(const ImageInfo* image) {
    uint32_t type = image->pixelType, bits = image->bitsPerPixel;
    if (type & TJ_PIX_BILEVEL) return bits == 1 ? OUT_PBM : OUT_NONE;
    if (type & TJ_PIX_GREY) return bits == 4 || bits == 6 || bits == 8 ? OUT_PGM : OUT_NONE;
    if (type & TJ_PIX_PALETTE) return bits == 1 || bits == 4 || bits == 8 ? OUT_PPM : OUT_NONE;
    if (type & TJ_PIX_RGB) return bits == 24 || bits == 32 ? OUT_PPM : OUT_NONE;
    return OUT_NONE;
}

static uint32_t Bits(const uint8_t* line, uint32_t index, uint32_t bits) {
    uint32_t bit = index * bits, value = 0;
    for (uint32_t i = 0; i < bits; ++i, ++bit)
        value = value << 1 | ((line[bit / 8] >> (7 - bit % 8)) & 1u);
    return value;
}

/* One delivered line into one output row. */
static void Convert(Output* o, const uint8_t* line) {
    const ImageInfo* im = &o->image;
    const int whiteIsZero = (im->pixelType & TJ_PIX_WHITE_IS_ZERO) != 0;
    uint32_t x, w = im->width;
    switch (KindOf(im)) {
    case OUT_PBM: /* PBM: 1 is black; the module's bits mean white unless white-is-zero */
        for (x = 0; x < o->rowBytes; ++x) o->row[x] = whiteIsZero ? line[x] : (uint8_t)~line[x];
        if (w % 8) o->row[o->rowBytes - 1] &= (uint8_t)(0xFF << (8 - w % 8));
        break;
    case OUT_PGM: {
        uint32_t max = (1u << im->bitsPerPixel) - 1;
        for (x = 0; x < w; ++x) {
            uint32_t v = Bits(line, x, im->bitsPerPixel);
            v = (v * 255 + max / 2) / max;
            o->row[x] = (uint8_t)(whiteIsZero ? 255 - v : v);
        }
        break;
    }
    case OUT_PPM:
        if (im->pixelType & TJ_PIX_PALETTE) {
            for (x = 0; x < w; ++x) {
                uint32_t index = Bits(line, x, im->bitsPerPixel);
                const uint8_t black[3] = {0, 0, 0};
                memcpy(o->row + 3 * x, index < o->paletteCount ? o->palette[index] : black, 3);
            }
        } else {
            uint32_t step = im->bitsPerPixel / 8; /* 32 bits: the first three samples */
            for (x = 0; x < w; ++x) memcpy(o->row + 3 * x, line + step * x, 3);
        }
        break;
    case OUT_NONE: break;
    }
}

static int WriteHeader(Output* o) {
    const ImageInfo* im = &o->image;
    switch (KindOf(im)) {
    case OUT_PBM:
        o->rowBytes = (im->width + 7) / 8;
        return fprintf(o->out, "P4\n%u %u\n", im->width, im->height) > 0;
    case OUT_PGM:
        o->rowBytes = im->width;
        return fprintf(o->out, "P5\n%u %u\n255\n", im->width, im->height) > 0;
    case OUT_PPM:
        o->rowBytes = 3 * im->width;
        return fprintf(o->out, "P6\n%u %u\n255\n", im->width, im->height) > 0;
    case OUT_NONE: break;
    }
    return 0;
}

/* Colour lines arrive here; alpha lines too (the alpha is dropped). */
static int32_t Line(Output* o, const uint8_t* line) {
    if (o->info || o->failed || !o->haveImage || o->endCode != 0) return 0;
    if (o->row == NULL) {
        if (!WriteHeader(o)) {
            o->failed = 1;
            return 0;
        }
        o->row = malloc(o->rowBytes ? o->rowBytes : 1);
        if ((o->image.pixelType & TJ_PIX_BOTTOM_UP) && o->row != NULL)
            o->bottomUp = malloc((size_t)o->rowBytes * o->image.height + 1);
        if (o->row == NULL || ((o->image.pixelType & TJ_PIX_BOTTOM_UP) && o->bottomUp == NULL)) {
            o->failed = 1;
            return 0;
        }
    }
    if (o->linesDone >= o->image.height) return 0;
    Convert(o, line);
    if (o->bottomUp != NULL) { /* the last line of the picture comes first */
        memcpy(o->bottomUp + (size_t)(o->image.height - 1 - o->linesDone) * o->rowBytes, o->row,
               o->rowBytes);
    } else if (fwrite(o->row, 1, o->rowBytes, o->out) != o->rowBytes) {
        o->failed = 1;
    }
    o->linesDone++;
    return 0;
}

static int32_t SoDeliverLine(const uint8_t* line, SoUser u1, SoUser u2) {
    (void)u2;
    return Line(Out(u1), line);
}

static int32_t SoDeliverLineWithAlpha(const uint8_t* colour, const uint8_t* alpha,
                                      uint32_t alphaKind, SoUser u1, SoUser u2) {
    (void)alpha;
    (void)alphaKind;
    (void)u2;
    return Line(Out(u1), colour);
}

/* ---- driving one stream ---------------------------------------------------------- */

static const char* AbortMeaning(int32_t code) {
    switch (code) {
    case SO_ERR_UNREADABLE: return "the file or the image cannot be read";
    case SO_ERR_NO_MEMORY: return "out of memory";
    case SO_ERR_TILE_LAYOUT: return "unsupported layout (tiles, planes or sample size)";
    case SO_ERR_NO_MEMORY_JPEG: return "out of memory (JPEG)";
    case SO_ERR_LZW_REFUSED: return "LZW refused by the host";
    case SO_ERR_PHOTOMETRIC: return "unsupported image format";
    default: return "error";
    }
}

/* The file type from the first bytes: TIFF, JPEG, else TIFF data at an offset. */
static uint16_t FileTypeOf(FILE* fp) {
    unsigned char head[4] = {0};
    size_t n = fread(head, 1, sizeof head, fp);
    rewind(fp);
    if (n >= 3 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42) ||
                   (head[0] == 'M' && head[1] == 'M' && head[3] == 42)))
        return TJ_FILE_TIFF;
    if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return TJ_FILE_JFIF;
    return TJ_FILE_TIFF_AT_OFFSET;
}

int main(int argc, char** argv) {
    const char* modulePath = getenv("TJ_MODULE");
    const char *input = NULL, *output = NULL;
    int info = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--info") == 0)
            info = 1;
        else if (strcmp(argv[i], "--module") == 0 && i + 1 < argc)
            modulePath = argv[++i];
        else if (input == NULL)
            input = argv[i];
        else if (output == NULL)
            output = argv[i];
    }
    if (input == NULL || (output == NULL && !info)) {
        fprintf(stderr, "usage: %s [--info] [--module PATH] INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    if (modulePath == NULL || *modulePath == '\0') modulePath = TJ_EXAMPLE_MODULE;

    /* 1. Load the module and read its routine table. */
    void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load the module: %s\n", dlerror());
        return 1;
    }
    VwGetRtnsFn getRtns = (VwGetRtnsFn)dlsym(module, "VwGetRtns");
    if (getRtns == NULL) {
        fprintf(stderr, "%s: no VwGetRtns\n", modulePath);
        return 1;
    }
    void* table[TJ_RTN_TABLE_SLOTS] = {0};
    getRtns(table, TJ_RTN_TABLE_SLOTS);
    VwAllocProcFn allocProc;
    VwFreeProcFn freeProc;
    VwSetUserFn setUser;
    VwLocalUpFn localUp;
    VwLocalDownFn localDown;
    VwSetSoRtnFn setSoRtn;
    VwStreamOpenFn streamOpen;
    VwStreamFn streamSection, streamRead, streamClose;
    allocProc = (VwAllocProcFn)table[TJ_RTN_ALLOC_PROC];
    freeProc = (VwFreeProcFn)table[TJ_RTN_FREE_PROC];
    setUser = (VwSetUserFn)table[TJ_RTN_SET_USER];
    localUp = (VwLocalUpFn)table[TJ_RTN_LOCAL_UP];
    localDown = (VwLocalDownFn)table[TJ_RTN_LOCAL_DOWN];
    setSoRtn = (VwSetSoRtnFn)table[TJ_RTN_SET_SO_RTN];
    streamOpen = (VwStreamOpenFn)table[TJ_RTN_STREAM_OPEN];
    streamSection = (VwStreamFn)table[TJ_RTN_STREAM_SECTION];
    streamRead = (VwStreamFn)table[TJ_RTN_STREAM_READ];
    streamClose = (VwStreamFn)table[TJ_RTN_STREAM_CLOSE];

    FILE* in = fopen(input, "rb");
    if (in == NULL) {
        perror(input);
        return 1;
    }
    Output out;
    memset(&out, 0, sizeof out);
    out.info = info;
    if (!info) {
        out.out = strcmp(output, "-") == 0 ? stdout : fopen(output, "wb");
        if (out.out == NULL) {
            perror(output);
            return 1;
        }
    }
    FileIO file;
    memset(&file, 0, sizeof file);
    file.ops = kFileOps;
    file.fp = in;

    /* 2. One stream: instance block, user values, file handle, routines. */
    void* proc = allocProc();
    if (proc == NULL) return 1;
    setUser((uint64_t)(uintptr_t)&out, 0, proc);
    VwHandle handle = NULL;
    localUp(&file.ops, &handle, proc);
    if (handle == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    setSoRtn(SO_NOTIFY_BOUNDARY, (void*)SoNotifyBoundary, proc);
    setSoRtn(SO_ABORT_WITH_ERROR, (void*)SoAbortWithError, proc);
    setSoRtn(SO_DESCRIBE_IMAGE, (void*)SoDescribeImage, proc);
    setSoRtn(SO_PALETTE_BEGIN, (void*)SoPaletteBegin, proc);
    setSoRtn(SO_PALETTE_ENTRY, (void*)SoPaletteEntry, proc);
    setSoRtn(SO_PALETTE_END, (void*)SoPaletteEnd, proc);
    setSoRtn(SO_DELIVER_LINE, (void*)SoDeliverLine, proc);
    setSoRtn(SO_DELIVER_LINE_WITH_ALPHA, (void*)SoDeliverLineWithAlpha, proc);

    /* 3. Open, start the first section, read its lines. */
    uint64_t context[4] = {0, 0, 0, 0}; /* the 4th: no per-document options */
    OpenInfo openInfo;
    memset(&openInfo, 0, sizeof openInfo);
    openInfo.context = context;
    int result = 0;
    int16_t status = streamOpen(handle, FileTypeOf(in), NULL, &openInfo, proc);
    if (status != 0) {
        fprintf(stderr, "%s: not a readable TIFF or JPEG file (status %d)\n", input, status);
        result = 1;
    } else {
        status = streamSection(handle, proc);
        if (out.abortCode == 0 && !out.haveImage)
            fprintf(stderr, "%s: no image (status %d)\n", input, status), result = 1;
        else if (out.abortCode == 0 && !info && KindOf(&out.image) == OUT_NONE)
            fprintf(stderr,
                    "%s: %u bits per pixel, pixel type 0x%x: not converted by this example\n",
                    input, out.image.bitsPerPixel, out.image.pixelType),
                result = 1;
        else if (info && out.abortCode == 0)
            printf("%s: %s, %u x %u, %u bits per pixel, pixel type 0x%x, %u x %u dpi%s\n", input,
                   openInfo.name, out.image.width, out.image.height, out.image.bitsPerPixel,
                   out.image.pixelType, out.image.xDpi, out.image.yDpi,
                   out.image.alphaFlags ? ", alpha" : "");
        /* Read until the section ends (NotifyBoundary 2 or 3) or the module
         * aborts; a read that delivers nothing and ends nothing is the end. */
        while (result == 0 && !info && out.abortCode == 0 && out.endCode == 0 && !out.failed) {
            uint32_t before = out.linesDone;
            status = streamRead(handle, proc);
            if (out.linesDone == before && out.endCode == 0) break;
        }
        if (out.abortCode != 0) {
            fprintf(stderr, "%s: %s (error %d)\n", input, AbortMeaning(out.abortCode),
                    out.abortCode);
            result = 1;
        } else if (result == 0 && !info && out.linesDone < out.image.height) {
            fprintf(stderr, "%s: %u of %u lines\n", input, out.linesDone, out.image.height);
            result = 1;
        } else if (status == TJ_STATUS_DAMAGED) {
            fprintf(stderr, "%s: damaged data were delivered as zeros\n", input);
        }
    }
    if (result == 0 && out.bottomUp != NULL &&
        fwrite(out.bottomUp, 1, (size_t)out.rowBytes * out.image.height, out.out) !=
            (size_t)out.rowBytes * out.image.height)
        out.failed = 1;

    /* 4. Close the stream, give back the file handle, free the block. */
    streamClose(handle, proc);
    HostIO* back = NULL;
    localDown(handle, &back);
    freeProc(proc);
    dlclose(module);
    fclose(in);
    free(out.row);
    free(out.bottomUp);
    if (out.out != NULL && out.out != stdout && fclose(out.out) != 0) out.failed = 1;
    if (out.failed && result == 0) {
        fprintf(stderr, "%s: writing %s failed\n", input, output);
        result = 1;
    }
    return result;
}
