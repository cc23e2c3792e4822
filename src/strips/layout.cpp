// Layout reader: tiles of any width and separate sample planes. Every plane
// and tile column is read as a strip-organised image of its own (a view of
// the directory whose strips are that column's tiles, or that plane's
// strips), so that every codec, the damage handling and the random access
// by line of the strip reader apply unchanged. A line is put together from
// one line of every view; each view holds one strip or tile at a time, so
// memory is bounded by one row of tiles (or one strip per plane).
#include "strips/layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "strips/strip_reader.h"
#include "tiff/directory.h"

namespace tj {

struct LayoutView {
    ImageDirectory dir;
    ImageDecode decode;
    uint32_t plane;
    uint32_t firstPixel; // of the image line
    uint32_t pixels;     // of the image line this view covers
    uint32_t segment;    // the strip or tile whose host streams may be open, kNoStrip for none
};

struct LayoutReader {
    uint32_t viewCount;
    LayoutView* views;
    LzwState* lzw; // one LZW state shared by all views: a strip is decoded at once
    Buffer line;   // one view's line, when the strip reader does not lend its own
};

namespace {

constexpr uint64_t kLayoutWindowBytes = 256 * 1024; // uncompressed rows read ahead, over all views

// Closes the host streams of a view's segment: a view keeps those of one
// segment open, so that a tiled image holds one row of tiles' streams, not
// the whole image's. A segment read again opens them anew.
void CloseSegmentStreams(LayoutView& v) {
    if (v.decode.streams && v.segment < v.decode.streamCount)
        ReleaseStripStreams(v.decode.streams[v.segment]);
    v.segment = kNoStrip;
}

void SetInline(TagRecord& r, uint16_t type, uint32_t value) {
    r.present = 1;
    r.ownsValues = 0;
    r.values = nullptr;
    r.type = type;
    r.count = 1;
    r.value = value;
}

// An owned LONG array of `count` elements of `slot` of `from`, taken at
// first + k * step.
bool CopyElements(const ImageDirectory* from, int slot, uint64_t first, uint64_t step,
                  uint32_t count, TagRecord& to) {
    auto* values = static_cast<uint32_t*>(std::calloc(count ? count : 1, sizeof(uint32_t)));
    if (!values) return false;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t index = first + k * step;
        if (index <= 0xFFFFFFFFu)
            GetTagElement(from, slot, static_cast<uint32_t>(index), &values[k]);
    }
    to.present = 1;
    to.ownsValues = 1;
    to.values = values;
    to.type = kTypeLong;
    to.count = count;
    to.value = values[0];
    return true;
}

// The view of plane `plane`, tile column `column`: its own image width, one
// sample per pixel for separate planes, and the segments of that column.
Status MakeView(FilterProc* proc, const ImageDirectory* dir, const LayoutGeometry& g,
                uint32_t plane, uint32_t column, LayoutView& v) {
    std::memcpy(&v.dir, dir, sizeof v.dir);
    // The copy shares no arrays with the directory: only inline values stay.
    for (TagRecord& r : v.dir.slots) {
        r.ownsValues = 0;
        r.values = nullptr;
    }
    SetInline(v.dir.slot(kImageWidth), kTypeLong, g.viewWidth);
    SetInline(v.dir.slot(kSamplesPerPixel), kTypeShort, g.samples);
    SetInline(v.dir.slot(kRowsPerStrip), kTypeLong, g.rows);
    // Grey, so that the view sets up no colour buffers.
    SetInline(v.dir.slot(kPhotometric), kTypeShort, photometric::kBlackIsZero);
    SetInline(v.dir.slot(kBitsPerSample), kTypeShort, dir->shortValue(kBitsPerSample));
    v.dir.slot(kExtraSamples).present = 0;
    v.dir.slot(kColorMap).present = 0;
    v.dir.tileWidth = v.dir.tileLength = 0;
    v.dir.planes = 1;
    v.dir.lineRows = 1;
    v.dir.subH = v.dir.subV = 1;
    v.dir.alphaKind = 0;
    v.dir.alphaSample = kNoAlpha;
    // AllocateLayout bounded the view's row.
    v.dir.rowBytes = static_cast<uint32_t>((g.rowBits + 7) / 8);
    // Segment (plane, tile row r, column): plane * across * down + r * across + column.
    const uint32_t across = g.across, down = g.down;
    const uint64_t first = static_cast<uint64_t>(plane) * across * down + column;
    v.dir.stripCount = down;
    if (!CopyElements(dir, kStripOffsets, first, across, down, v.dir.slot(kStripOffsets)) ||
        !CopyElements(dir, kStripByteCounts, first, across, down, v.dir.slot(kStripByteCounts)))
        return Status::kNoBufferMemory;
    v.plane = plane;
    v.firstPixel = column * g.viewWidth;
    v.pixels = std::min(g.viewWidth, dir->value(kImageWidth) - v.firstPixel);
    return AllocateDirectoryBuffers(proc, &v.dir, &v.decode);
}

// Each view holds a coded buffer of its largest segment and (LZW, PackBits)
// a decoded one of at most what that segment can decode to. Their sums must
// stay within what the file holds and can decode to, so that segments whose
// byte counts overlap or claim more than the file cannot multiply memory by
// the number of views.
Status CheckDataBounds(const FilterProc* proc, const ImageDirectory* dir, const LayoutGeometry& g,
                       uint64_t views, uint64_t viewRowBytes, uint64_t segmentBytes) {
    const uint32_t across = g.across, down = g.down;
    const uint16_t compression = dir->shortValue(kCompression);
    const uint64_t fileSize = KnownFileSize(proc);
    // One line of every view (the row padded to whole tiles) must be within
    // what the file can produce, as the image's own row is.
    if (views * viewRowBytes > LargestExpansion(compression, fileSize, dir->rowBytes))
        return Status::kNoBufferMemory;
    // Uncompressed views are read through windows, bounded below.
    if (compression == compression::kNone) return Status::kOk;
    uint64_t coded = 0, decoded = 0;
    for (uint64_t v = 0; v < views; ++v) {
        uint32_t largest = 0;
        for (uint32_t r = 0; r < down; ++r) {
            const uint64_t index = (v / across * down + r) * across + v % across;
            uint32_t bytes = 0;
            if (index <= 0xFFFFFFFFu)
                GetTagElement(dir, kStripByteCounts, static_cast<uint32_t>(index), &bytes);
            largest = std::max(largest, bytes);
        }
        coded += largest;
        if (!CompressionOf(compression).HostDecoded())
            decoded +=
                std::min(segmentBytes, LargestExpansion(compression, largest, dir->rowBytes));
    }
    if (coded > fileSize) return Status::kNoBufferMemory;
    if (decoded > LargestExpansion(compression, fileSize, dir->rowBytes))
        return Status::kNoBufferMemory;
    return Status::kOk;
}

} // namespace

Status AllocateLayout(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode) {
    const LayoutGeometry g = LayoutShape(*dir);
    if (g.rows == 0) return Status::kUnsupported;
    const uint64_t views = static_cast<uint64_t>(g.planes) * g.across;
    if (views > kMaxLayoutReaders) return Status::kUnsupported;
    // One row of segments: views * segment bytes, checked before it is held.
    const uint64_t viewRowBytes = (g.rowBits + 7) / 8;
    if (viewRowBytes > 0x7FFFFFFFu / 8) return Status::kNoBufferMemory;
    const uint64_t segmentBytes = viewRowBytes * g.rows; // below 2^28 * 2^32: no overflow
    if (segmentBytes > UINT64_MAX / views || segmentBytes * views > 0xFFFFFFFFu)
        return Status::kNoBufferMemory;
    if (Status status = CheckDataBounds(proc, dir, g, views, viewRowBytes, segmentBytes);
        !Ok(status))
        return status;

    auto* reader = static_cast<LayoutReader*>(std::calloc(1, sizeof(LayoutReader)));
    if (!reader) return Status::kNoBufferMemory;
    decode->layout = reader;
    reader->views = static_cast<LayoutView*>(std::calloc(views, sizeof(LayoutView)));
    if (!reader->views) return Status::kNoBufferMemory;
    if (!reader->line.Reserve(viewRowBytes, false)) return Status::kNoBufferMemory;
    if (dir->shortValue(kCompression) == compression::kLzw) {
        if (!Ok(AllocateLzwState(decode))) return Status::kNoBufferMemory;
        reader->lzw = decode->lzw;
        decode->lzw = nullptr;
    }
    for (uint32_t p = 0; p < g.planes; ++p)
        for (uint32_t c = 0; c < g.across; ++c) {
            LayoutView& v = reader->views[reader->viewCount++];
            v.decode.loadedStrip = kNoStrip;
            v.segment = kNoStrip;
            if (Status status = MakeView(proc, dir, g, p, c, v); !Ok(status)) return status;
            if (v.decode.lzw) {
                ReleaseLzwState(&v.decode);
                v.decode.lzw = reader->lzw;
            }
            // Uncompressed views share the read-ahead the strip reader has
            // alone: a window of at most kLayoutWindowBytes / views bytes, and
            // never less than one row.
            if (v.decode.window.held() && v.dir.rowBytes != 0) {
                const uint64_t share =
                    std::max<uint64_t>(kLayoutWindowBytes / views / v.dir.rowBytes, 1);
                if (share < v.decode.windowCapacity) {
                    v.decode.window.Release();
                    if (!v.decode.window.Reserve(static_cast<size_t>(share) * v.dir.rowBytes,
                                                 false))
                        return Status::kNoBufferMemory;
                    v.decode.windowCapacity = static_cast<uint32_t>(share);
                }
            }
        }
    return Status::kOk;
}

void ReleaseLayout(ImageDecode* decode) {
    LayoutReader* reader = decode->layout;
    if (!reader) return;
    decode->layout = nullptr;
    for (uint32_t i = 0; i < reader->viewCount; ++i) {
        LayoutView& v = reader->views[i];
        if (v.decode.lzw == reader->lzw) v.decode.lzw = nullptr;
        ReleaseImageDecode(&v.decode);
        ReleaseDirectory(&v.dir);
    }
    std::free(reader->views);
    reader->line.Release();
    if (reader->lzw) {
        decode->lzw = reader->lzw;
        ReleaseLzwState(decode);
    }
    std::free(reader);
}

Status ReadLayoutLine(FilterProc* proc, const ImageDirectory* dir, ImageDecode* decode,
                      uint32_t line, uint32_t byteCount, uint8_t* row) {
    LayoutReader* reader = decode->layout;
    if (!reader || !reader->line.held()) return Status::kIoFailed;
    const uint32_t bps = dir->shortValue(kBitsPerSample);
    const uint32_t samples = dir->shortValue(kSamplesPerPixel);
    Status result = Status::kOk;
    for (uint32_t i = 0; i < reader->viewCount; ++i) {
        LayoutView& v = reader->views[i];
        const uint32_t rows = v.dir.value(kRowsPerStrip);
        const uint32_t segment = rows != 0 ? line / rows : kNoStrip;
        if (segment != v.segment) {
            CloseSegmentStreams(v);
            v.segment = segment;
        }
        const uint8_t* source = reader->line.data;
        const Status status = ReadStripLine(proc, &v.dir, &v.decode, line, v.dir.rowBytes,
                                            reader->line.data, &source);
        if (!Ok(status) && status != Status::kDamaged) return status;
        if (!Ok(status)) result = status;
        if (dir->planes > 1) {
            // One sample (one or two bytes) of every pixel into its place,
            // for the pixels whose sample lies within the row.
            const size_t size = bps / 8, step = size * samples;
            const size_t first = v.firstPixel * step + v.plane * size;
            const size_t fit =
                byteCount >= first + size ? (byteCount - first - size) / step + 1 : 0;
            const size_t pixels = std::min<size_t>(v.pixels, fit);
            uint8_t* to = row + first;
            if (size == 1) {
                for (size_t p = 0; p < pixels; ++p) to[p * step] = source[p];
            } else {
                for (size_t p = 0; p < pixels; ++p) {
                    to[p * step] = source[2 * p];
                    to[p * step + 1] = source[2 * p + 1];
                }
            }
        } else {
            // Whole bytes of the column: tile widths put columns on byte boundaries.
            const uint64_t bits = static_cast<uint64_t>(samples) * bps;
            const uint64_t start = v.firstPixel * bits / 8;
            const uint64_t bytes = (v.pixels * bits + 7) / 8;
            if (start < byteCount)
                std::memcpy(row + start, source, std::min<uint64_t>(bytes, byteCount - start));
        }
    }
    return result;
}

} // namespace tj
