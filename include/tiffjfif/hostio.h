/* The host's file object as the module sees it.
 *
 * A HostIO begins with nine operations in a fixed order; the host may keep
 * its own data after them. Each returns 0 for success and non-zero for
 * failure. All but open-derived receive the object itself first; a derived
 * stream names its source in its parameter block. The module calls them on
 * the thread that called the entry point.
 *
 * Derived streams are HostIO objects too: the module opens a byte-range
 * stream (kind 8) over each CCITT or Deflate strip, and a decoding stream
 * (kind 19) over that; it reads decoded rows (seeking to row * row bytes
 * first) and releases both with their release operation. It also opens a
 * byte-range stream over an XMP packet for the host's XMP service.
 */
#ifndef TIFFJFIF_HOSTIO_H
#define TIFFJFIF_HOSTIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostIO HostIO;

typedef int32_t (*HostIORelease)(HostIO* self);
typedef int32_t (*HostIORead)(HostIO* self, void* buffer, uint32_t count, uint32_t* got);
typedef int32_t (*HostIOUnused)(HostIO* self);
typedef int32_t (*HostIOSeek)(HostIO* self, uint16_t origin, uint32_t offset);
typedef int32_t (*HostIOTell)(HostIO* self, uint32_t* position);
typedef int32_t (*HostIOQuery)(HostIO* self, uint32_t item, void* data);
typedef int32_t (*HostIOOpenDerived)(HostIO** result, uint32_t kind, void* params, uint32_t flag);
typedef int32_t (*HostIOSeek64)(HostIO* self, uint16_t origin, int64_t offset);
typedef int32_t (*HostIOTell64)(HostIO* self, uint64_t* position);

struct HostIO {
    HostIORelease release;         /* 1: frees a derived stream; the module never
                                      releases the file object it was given */
    HostIORead read;               /* 2: up to count bytes (at most 65535 for the
                                      module's own reads), *got = bytes delivered,
                                      0 at the end; fewer at any time (the module
                                      asks again for the rest); a decoding stream
                                      may fail with HOSTIO_DATA_ERROR */
    HostIOUnused unused;           /* 3: never called */
    HostIOSeek seek;               /* 4: origin HOSTIO_SEEK_SET (offset unsigned)
                                      or HOSTIO_SEEK_END (offset 0); an object that
                                      cannot seek to its end is measured by reads,
                                      past its end too */
    HostIOTell tell;               /* 5: the position as 32 bits */
    HostIOQuery query;             /* 6: (HOSTIO_QUERY_64BIT, null) answers 0 when
                                      seek64 and tell64 may be used;
                                      (HOSTIO_QUERY_VIEW, HostIOView*) and
                                      (HOSTIO_QUERY_LINE, HostIOLine*) see below;
                                      any other item: non-zero */
    HostIOOpenDerived openDerived; /* 7: (&result, kind, params, 1): a new stream in
                                    *result and 0, or non-zero (and null) */
    HostIOSeek64 seek64;           /* 8: as seek, 64-bit offset; may be null */
    HostIOTell64 tell64;           /* 9: as tell, 64-bit position; may be null */
};

enum {
    HOSTIO_SEEK_SET = 0,
    HOSTIO_SEEK_END = 2,
    HOSTIO_QUERY_64BIT = 24,
    HOSTIO_QUERY_VIEW = 25,
    HOSTIO_QUERY_LINE = 26,
    HOSTIO_KIND_RANGE = 8,   /* a stream over a byte range of a source */
    HOSTIO_KIND_DECODE = 19, /* a decoding stream over a source */
    HOSTIO_DATA_ERROR = -9   /* a decoding stream met damaged data */
};

/* Answer to query(HOSTIO_QUERY_VIEW): the object's bytes in memory, byte 0
 * at position 0, `size` of them (a mapped file, a memory buffer). The module
 * fills the record with zeros and asks; it uses the view only when the answer
 * is 0 and `bytes` is not null, and then takes uncompressed and PackBits strip
 * bytes from it instead of reading them: a read and its copy are saved. The
 * bytes must stay readable and unchanged for as long as the module may use
 * the object. A host that cannot promise that answers non-zero, and every
 * byte is read as before. Bytes past `size` are treated as past the end. */
typedef struct HostIOView {
    uint64_t size;
    const void* bytes;
} HostIOView;

/* Answer to query(HOSTIO_QUERY_LINE): memory the host lends for the next
 * scan line, so that the module can decode the line straight into it. The
 * module sets `bytes` (the line's length), clears the rest and asks before it
 * decodes a line that goes out as decoded; a host that lends answers 0 with
 * `line` pointing at `bytes` writable bytes. The module then hands that
 * pointer to DeliverLine, and a host that sees its own memory there need not
 * copy the line. The memory must stay writable until the next line is
 * delivered or the module asks again; a line the module does not deliver
 * (the read fails first) leaves it unused, and the next answer may lend the
 * same memory again. A host that does not lend answers non-zero; so may a
 * host for any line, and the module then decodes into its own buffer. */
typedef struct HostIOLine {
    uint32_t bytes;
    uint32_t reserved;
    void* line;
} HostIOLine;

/* Parameter block of a byte-range stream: source, first and last byte
 * (inclusive) as file offsets of the source. last < first is an empty range. */
typedef struct HostRangeParams {
    HostIO* source;
    uint64_t first;
    uint64_t last;
} HostRangeParams;

/* Parameter block of a decoding stream (40 bytes): the stream delivers the
 * decoded bytes of its source (a byte-range stream over one strip). Deflate
 * (TIFF compression 8): zlib data, flags HOSTIO_DEFLATE_LSB_FIRST when the
 * writer reversed the bits of every coded byte (FillOrder 2), every other field
 * 0; the module undoes the horizontal predictor itself. CCITT (compressions 2, 3, 4): rows of
 * (width + 7) / 8 bytes, most significant bit first, as an uncompressed TIFF
 * of the same PhotometricInterpretation holds them: with
 * HOSTIO_CCITT_WHITE_IS_ZERO a 0 bit is white, otherwise a 0 bit is black. A
 * row that does not decode makes the reads that touch it fail with
 * HOSTIO_DATA_ERROR; the module delivers that line as zeros and goes on. */
enum { HOSTIO_METHOD_DEFLATE = 1, HOSTIO_METHOD_CCITT = 11 };
enum {
    HOSTIO_CCITT_ALWAYS = 0x01,
    HOSTIO_CCITT_T6 = 0x02,
    HOSTIO_CCITT_MH = 0x04,        /* modified Huffman (compression 2) */
    HOSTIO_CCITT_FILL_BITS = 0x08, /* T.4 rows are byte-aligned by fill bits */
    HOSTIO_CCITT_WHITE_IS_ZERO = 0x10,
    HOSTIO_CCITT_LSB_FIRST = 0x20,   /* FillOrder 2 */
    HOSTIO_CCITT_BYTE_ALIGNED = 0x40 /* compression 2 rows start on bytes */
};
enum { HOSTIO_DEFLATE_LSB_FIRST = 0x20 }; /* Deflate: FillOrder 2 */
typedef struct HostDecodeParams {
    HostIO* source;       /* the byte-range stream to decode */
    uint32_t zero;        /* 0 */
    uint32_t method;      /* HOSTIO_METHOD_* */
    int32_t k;            /* CCITT: 0 modified Huffman or T.4 1-D, 1 T.4 2-D
                             (T4Options bit 0), -1 T.6 */
    uint32_t flags;       /* HOSTIO_CCITT_*; Deflate: HOSTIO_DEFLATE_LSB_FIRST or 0 */
    uint32_t geometry;    /* CCITT: image width (low 16 bits) | image height << 16
                             (both truncated to 16 bits) */
    uint8_t reserved[12]; /* 0 */
} HostDecodeParams;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(HostIO) == 9 * sizeof(void*), "HostIO holds nine operations");
static_assert(sizeof(HostRangeParams) == 24, "range parameter block");
static_assert(offsetof(HostIOView, bytes) == 8, "view record: size, then bytes");
static_assert(offsetof(HostIOLine, line) == 8, "line record: bytes, reserved, then line");
static_assert(sizeof(HostDecodeParams) == 40, "decoding parameter block");
#endif

#endif /* TIFFJFIF_HOSTIO_H */
