/* The host's file object as the module sees it.
 *
 * A HostIO begins with nine operations in a fixed order. Each returns 0 for
 * success. All but open-derived receive the object itself first; a derived
 * stream names its source in its parameter block.
 */
#ifndef TIFFJFIF_HOSTIO_H
#define TIFFJFIF_HOSTIO_H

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
    HostIORelease release;         /* 1: frees a derived stream */
    HostIORead read;               /* 2 */
    HostIOUnused unused;           /* 3 */
    HostIOSeek seek;               /* 4: origin 0 start, 2 end */
    HostIOTell tell;               /* 5 */
    HostIOQuery query;             /* 6: (24, null) answers 0 when 7/8 may be used */
    HostIOOpenDerived openDerived; /* 7 */
    HostIOSeek64 seek64;           /* 8, may be null */
    HostIOTell64 tell64;           /* 9, may be null */
};

enum {
    HOSTIO_SEEK_SET = 0,
    HOSTIO_SEEK_END = 2,
    HOSTIO_QUERY_64BIT = 24,
    HOSTIO_KIND_RANGE = 8,   /* a stream over a byte range of a source */
    HOSTIO_KIND_DECODE = 19, /* a decoding stream over a source */
    HOSTIO_DATA_ERROR = -9   /* a decoding stream met damaged data */
};

/* Parameter block of a byte-range stream: source, first and last byte
 * (inclusive) as file offsets of the source. last < first is an empty range. */
typedef struct HostRangeParams {
    HostIO* source;
    uint64_t first;
    uint64_t last;
} HostRangeParams;

/* Parameter block of a decoding stream (40 bytes). */
enum { HOSTIO_METHOD_DEFLATE = 1, HOSTIO_METHOD_CCITT = 11 };
enum {
    HOSTIO_CCITT_ALWAYS = 0x01,
    HOSTIO_CCITT_T6 = 0x02,
    HOSTIO_CCITT_MH = 0x04,          /* modified Huffman (compression 2) */
    HOSTIO_CCITT_FILL_BITS = 0x08,   /* T.4 rows are byte-aligned by fill bits */
    HOSTIO_CCITT_WHITE_IS_ZERO = 0x10,
    HOSTIO_CCITT_LSB_FIRST = 0x20,   /* FillOrder 2 */
    HOSTIO_CCITT_BYTE_ALIGNED = 0x40 /* compression 2 rows start on bytes */
};
typedef struct HostDecodeParams {
    HostIO* source;
    uint32_t zero;
    uint32_t method;    /* HOSTIO_METHOD_* */
    int32_t k;          /* CCITT: 0 MH/1-D, 1 T.4 2-D, -1 T.6 */
    uint32_t flags;     /* HOSTIO_CCITT_* */
    uint32_t geometry;  /* width (low 16 bits) | height << 16 */
    uint8_t reserved[12];
} HostDecodeParams;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(HostIO) == 9 * sizeof(void*), "HostIO holds nine operations");
static_assert(sizeof(HostRangeParams) == 24, "range parameter block");
static_assert(sizeof(HostDecodeParams) == 40, "decoding parameter block");
#endif

#endif /* TIFFJFIF_HOSTIO_H */
