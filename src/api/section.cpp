// Section start: read the next directory, prepare decoding, describe the image.
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "base/output.h"
#include "api/stream.h"
#include "api/work_limits.h"
#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"
#include "strips/strip_lines.h"
#include "props/props.h"
#include "tiff/directory.h"

using namespace tj;

namespace {

uint32_t ColourSamples(const ImageDirectory& d) {
    uint16_t samples = d.shortValue(kSamplesPerPixel);
    if (d.present(kExtraSamples))
        samples = static_cast<uint16_t>(samples - d.slot(kExtraSamples).count);
    return samples;
}

// Index of the first extra sample that is alpha, associated (value 1) or
// unassociated (2), or kNoAlpha. Only elements that exist count: the unused
// half of a one-element value field is padding.
uint32_t FindAlphaSample(const ImageDirectory& d) {
    const TagRecord& extra = d.slot(kExtraSamples);
    for (uint32_t i = 0; i < extra.count; ++i) {
        uint32_t v = 0;
        GetTagElement(&d, kExtraSamples, i, &v);
        if (v == 1 || v == 2) return i;
    }
    return kNoAlpha;
}

// Makes alphaBuffer hold `width` bytes; false when memory is short.
bool ReserveAlpha(FilterProc* proc, uint32_t width) {
    if (proc->alphaCapacity == 0 || proc->alphaCapacity < width) {
        auto* grown = static_cast<uint8_t*>(std::realloc(proc->alphaBuffer, width ? width : 1));
        if (!grown) {
            std::free(proc->alphaBuffer);
            proc->alphaBuffer = nullptr;
            proc->alphaCapacity = 0;
            return false;
        }
        proc->alphaBuffer = grown;
    }
    proc->alphaCapacity = width;
    return true;
}

void PixelFormat(const ImageDirectory& d, ImageInfo* info) {
    const uint32_t bps = DeliveredBitsPerSample(d);
    const uint32_t colours = ColourSamples(d);
    uint32_t type = 0;
    uint32_t bits = bps * colours;
    switch (d.shortValue(kPhotometric)) {
    case photometric::kWhiteIsZero:
        type = (bits == 1 ? TJ_PIX_BILEVEL : TJ_PIX_GREY) | TJ_PIX_WHITE_IS_ZERO;
        break;
    case photometric::kBlackIsZero: type = bits == 1 ? TJ_PIX_BILEVEL : TJ_PIX_GREY; break;
    case photometric::kRgb: type = TJ_PIX_RGB; break;
    case photometric::kPalette: type = TJ_PIX_PALETTE; break;
    case photometric::kSeparated:
        type = TJ_PIX_RGB;
        bits = 24;
        break;
    case photometric::kYCbCr: type = TJ_PIX_RGB; break;
    default: type = 0; break;
    }
    if (bps == 1 && colours == 3) bits = 24;
    if (d.present(kOrientation) && d.shortValue(kOrientation) == 4) type |= TJ_PIX_BOTTOM_UP;
    if (IsJpeg(d.shortValue(kCompression))) type |= TJ_PIX_JPEG;
    info->pixelType = type;
    info->bitsPerPixel = bits;
}

void Resolution(const ImageDirectory& d, ImageInfo* info) {
    info->xDpi = info->yDpi = 0;
    if (!d.present(kXResolution) || !d.present(kYResolution)) return;
    const uint32_t x = d.value(kXResolution), y = d.value(kYResolution);
    const uint16_t unit = d.present(kResolutionUnit) ? d.shortValue(kResolutionUnit) : 2;
    if (unit == 2) {
        info->xDpi = x;
        info->yDpi = y;
    } else if (unit == 3) {
        info->xDpi = x * 254 / 100;
        info->yDpi = y * 254 / 100;
    }
}

constexpr uint32_t ColourCode(uint16_t code) {
    switch (code) {
    case photometric::kWhiteIsZero:
    case photometric::kBlackIsZero: return 1;
    case photometric::kRgb:
    case photometric::kPalette: return 6;
    case photometric::kSeparated: return 2;
    case photometric::kYCbCr: return 3;
    default: return 0;
    }
}

// The pass-through record's code of the page's compression.
uint32_t CompressionCode(const ImageDirectory& d) {
    const Compression& c = CompressionOf(d.shortValue(kCompression));
    return c.passThroughCode2d != 0 && (d.value(kT4Options) & 1) ? c.passThroughCode2d
                                                                 : c.passThroughCode;
}

bool KeepsPassThrough(const ImageDirectory& d) {
    // The strips record lists strips; tiles are decoded here.
    if (d.tileWidth != 0) return false;
    switch (CompressionOf(d.shortValue(kCompression)).passThrough) {
    case PassThrough::kRgb: return d.shortValue(kPhotometric) == photometric::kRgb;
    case PassThrough::kFillOrder1: return d.present(kFillOrder) && d.shortValue(kFillOrder) == 1;
    case PassThrough::kNever: return false;
    }
    return false;
}

void HandOverStrips(FilterProc* proc) {
    const ImageDirectory& d = proc->directory;
    StripsRecord strips{20, ColourCode(d.shortValue(kPhotometric)), CompressionCode(d),
                        d.present(kFillOrder) && d.shortValue(kFillOrder) == 2 ? 2u : 0u,
                        d.stripCount};
    so::StripsBegin(proc, &strips);
    const uint32_t rows = d.value(kRowsPerStrip);
    const uint32_t length = d.value(kImageLength);
    for (uint32_t i = 0; i < d.stripCount; ++i) {
        uint32_t offset = 0, bytes = 0, id = 0;
        GetTagElement(&d, kStripOffsets, i, &offset);
        GetTagElement(&d, kStripByteCounts, i, &bytes);
        so::ObtainDataId(proc, &id);
        so::DescribeData(proc, SO_DATA_FILE_BYTES, 8, offset + proc->baseOffset, bytes);
        so::DescribeData(proc, SO_DATA_END, 0, 0, 0);
        const uint64_t before = static_cast<uint64_t>(rows) * i;
        const uint64_t left = before < length ? length - before : 0;
        StripRecord strip{static_cast<uint32_t>(left < rows ? left : rows), d.value(kImageWidth),
                          id};
        so::StripEntry(proc, &strip);
    }
}

uint16_t ColorMapValue(const TagRecord& map, uint32_t i) {
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(map.values) + 2 * static_cast<size_t>(i), 2);
    return v;
}

void SendPalette(FilterProc* proc, uint32_t bitsPerPixel) {
    const TagRecord& map = proc->directory.slot(kColorMap);
    const uint32_t n = map.count / 3;
    so::PaletteBegin(proc);
    uint32_t sent = 0;
    if (n > 0 && map.ownsValues) {
        bool wide = false;
        for (uint32_t i = 0; i < 3 * n && !wide; ++i) wide = ColorMapValue(map, i) > 255;
        const int shift = wide ? 8 : 0;
        for (uint32_t e = 0; e < n; ++e, ++sent)
            so::PaletteEntry(proc, static_cast<uint8_t>(ColorMapValue(map, e) >> shift),
                             static_cast<uint8_t>(ColorMapValue(map, n + e) >> shift),
                             static_cast<uint8_t>(ColorMapValue(map, 2 * n + e) >> shift));
    }
    // Pad the palette to the full index range; it never exceeds 65536 entries.
    const uint32_t full = 1u << (bitsPerPixel < 16 ? bitsPerPixel : 16);
    for (; sent < full; ++sent) so::PaletteEntry(proc, 0, 0, 0);
    so::PaletteEnd(proc);
}

void ReadOptionsOnce(FilterProc* proc) {
    if (proc->save.optionsRead) return;
    if (proc->openContext[3] != 0) {
        if (DocumentOption(proc, TJ_OPT_NO_IMAGE_DATA) & 1) proc->noImageData = 1;
        proc->passThrough = DocumentOption(proc, TJ_OPT_PASS_THROUGH);
    }
    proc->save.optionsRead = 1;
}

} // namespace

bool tj::SetUpAlpha(FilterProc* proc) {
    ImageDirectory& d = proc->directory;
    d.alphaKind = 0;
    if (!d.present(kExtraSamples)) return true;
    d.alphaSample = FindAlphaSample(d);
    if (d.alphaSample == kNoAlpha) return true;
    if (!ReserveAlpha(proc, d.value(kImageWidth))) return false;
    ImageInfo info{};
    PixelFormat(d, &info);
    if (info.pixelType & TJ_PIX_GREY)
        d.alphaKind = 32;
    else if (info.pixelType & TJ_PIX_RGB)
        d.alphaKind = 1;
    return true;
}

namespace {

// A JPEG page's lines are what its decoder makes of the data, whatever the
// directory says: one byte per pixel is grey, three are RGB; an alpha line
// goes with them only where the decoder delivers one.
void FollowJpegOutput(const FilterProc* proc, ImageInfo* info, const LineShape& line) {
    const JpegDecoder* decoder = CurrentDecoder(proc);
    const uint32_t kept = info->pixelType & (TJ_PIX_BOTTOM_UP | TJ_PIX_JPEG);
    if (decoder->outputComponents == 1) {
        const bool grey = (info->pixelType & (TJ_PIX_GREY | TJ_PIX_BILEVEL)) != 0;
        info->pixelType = kept | TJ_PIX_GREY | (grey ? info->pixelType & TJ_PIX_WHITE_IS_ZERO : 0);
        info->bitsPerPixel = 8;
    } else if (decoder->outputComponents == 3) {
        info->pixelType = kept | TJ_PIX_RGB;
        info->bitsPerPixel = 24;
    }
    if (!line.alpha) info->alphaFlags = 0;
}

// The description of a TIFF page from its directory.
void DescribeDirectory(const FilterProc* proc, ImageInfo* info) {
    const ImageDirectory& d = proc->directory;
    info->size = sizeof(ImageInfo);
    info->width = info->width2 = d.value(kImageWidth);
    info->height = d.value(kImageLength);
    info->one = 1;
    PixelFormat(d, info);
    Resolution(d, info);
    switch (CompressionOf(d.shortValue(kCompression)).linesPerUnit) {
    case LinesPerUnit::kOne: info->linesPerUnit = 1; break;
    case LinesPerUnit::kStrip: info->linesPerUnit = d.value(kRowsPerStrip); break;
    case LinesPerUnit::kMcuRows:
        info->linesPerUnit = 8u * static_cast<uint32_t>(CurrentDecoder(proc)->maxVSamp);
        break;
    }
    if (d.alphaSample != kNoAlpha && proc->alphaBuffer)
        info->alphaFlags = TJ_ALPHA_PRESENT + d.alphaKind;
}

// Whether lines of `info` come with an alpha line (DeliverLineWithAlpha).
bool AnnouncesAlpha(const ImageInfo& info) {
    const uint32_t kind = info.alphaFlags & 0xFFF;
    return (info.alphaFlags & TJ_ALPHA_PRESENT) != 0 &&
           (kind == TJ_ALPHA_KIND_RGB || kind == TJ_ALPHA_KIND_GREY);
}

} // namespace

bool tj::DescribeLoadedImage(FilterProc* proc, ImageInfo* info) {
    *info = ImageInfo{};
    proc->lineBytes = 0;
    proc->lineHasAlpha = 0;
    const ImageDirectory& d = proc->directory;
    const bool jpegStream =
        proc->fileType == TJ_FILE_JFIF ||
        (d.shortValue(kCompression) == compression::kOldJpeg && d.present(kJpegInterchangeFormat));
    const bool jpeg = proc->fileType == TJ_FILE_JFIF || IsJpeg(d.shortValue(kCompression));
    if (jpeg && !CurrentDecoder(proc)) return false;
    const LineShape line = jpeg ? JpegLineShape(proc) : StripLineShape(proc);
    if (jpegStream) {
        DescribeJpegStream(proc, info);
        // A TIFF page's own resolution and orientation stand above the stream's.
        if (proc->fileType != TJ_FILE_JFIF) {
            if (d.present(kXResolution) && d.present(kYResolution)) Resolution(d, info);
            if (d.present(kOrientation) && d.shortValue(kOrientation) == 4)
                info->pixelType |= TJ_PIX_BOTTOM_UP;
        }
    } else {
        DescribeDirectory(proc, info);
        if (jpeg) FollowJpegOutput(proc, info, line);
    }
    // The host takes (bitsPerPixel x width + 7) / 8 bytes from every line.
    const uint64_t announced = (static_cast<uint64_t>(info->bitsPerPixel) * info->width + 7) / 8;
    if (announced != line.bytes || announced == 0 || announced > 0xFFFFFFFFu ||
        AnnouncesAlpha(*info) != line.alpha)
        return false;
    proc->lineBytes = static_cast<uint32_t>(announced);
    proc->lineHasAlpha = line.alpha ? 1 : 0;
    return true;
}

namespace {

bool SectionFits(StreamState state) {
    switch (state) {
    case StreamState::kOpened:
    case StreamState::kImageReady:
    case StreamState::kReading:
    case StreamState::kImageEnded:
    case StreamState::kFailed: return true;
    default: return false;
    }
}

} // namespace

namespace {

// The section start of a JPEG stream's own image (a JFIF file, a
// compression-6 interchange stream): it is described from the frame, with
// the file's properties, comments and XMP.
// The properties of a JPEG stream's image: the EXIF directory of a JFIF
// file (whose resolution stands in for missing densities) or the page's
// directory, then the comments.
void EmitJpegStreamProperties(FilterProc* proc, JpegDecoder* d) {
    const SaveBlock& s = proc->save;
    if (proc->fileType == TJ_FILE_JFIF) {
        if (s.exifBase != 0) {
            EmitDirectoryProperties(proc, s.exifBase, s.exifDirOffset, s.exifByteOrder);
            if (d->xDensity == 0 && d->yDensity == 0)
                ReadApp1Resolution(proc, s.exifBase, s.exifDirOffset, s.exifByteOrder);
        }
    } else {
        EmitDirectoryProperties(proc, proc->baseOffset, proc->loadedDirOffset, proc->byteOrder);
    }
    EmitComments(proc);
}

Status JfifSection(FilterProc* proc) {
    JpegDecoder* d = CurrentDecoder(proc);
    if (!d || !d->begun) return Status::kUnreadable;
    // The frame may declare more pixels than its page: the frame's size counts.
    if (!proc->noImageData && !WithinPixelLimit(proc, static_cast<uint32_t>(d->imageWidth),
                                                static_cast<uint32_t>(d->imageHeight))) {
        EmitJpegStreamProperties(proc, d);
        return FailImage(proc, AbortCode::kUnreadable, Status::kOverPixelLimit, false);
    }
    ImageInfo info{};
    if (!DescribeLoadedImage(proc, &info))
        return FailImage(proc, AbortCode::kUnreadable, Status::kUnreadable, false);
    so::DeclareSectionKind(proc);
    EmitJpegStreamProperties(proc, d);
    // The APP1 resolution read above may have set the densities; a page's
    // own resolution is kept.
    if (info.xDpi == 0 && info.yDpi == 0) {
        info.xDpi = d->xDensity;
        info.yDpi = d->yDensity;
    }
    so::DescribeImage(proc, &info);
    proc->passThrough = 0; // JPEG streams are always decoded here
    SaveJpegPosition(proc);
    if (proc->xmpOffset != 0) HandOverXmp(proc, proc->xmpOffset, proc->xmpLength);
    HandOverIccProfile(proc);
    return Status::kOk;
}

// A directory that was read but whose image cannot be set up fails that
// image; its properties go out first, as those of a directory that fails
// to read do.
Status FailReadImage(FilterProc* proc, AbortCode code, Status status) {
    EmitDirectoryProperties(proc, proc->baseOffset, proc->save.sectionDirOffset, proc->byteOrder);
    return FailImage(proc, code, status, true);
}

Status StartSection(FilterProc* proc) {
    // A block given back without a seek is checked before it is used.
    if (proc->restorePending) {
        if (const Status status = AdoptRestoredBlock(proc); !Ok(status)) return status;
    }
    if (!SectionFits(proc->state)) return Status::kOutOfOrder;
    so::DescribeData(proc, SO_DATA_SECTION_START, 16384, 0, 0);
    ReadOptionsOnce(proc);
    // A failed image is passed over: the section start goes on after it.
    if (proc->state == StreamState::kFailed && proc->imageFailed && !PassFailedImage(proc))
        return Status::kOk;
    if (proc->fileType == TJ_FILE_JFIF) {
        const Status status = JfifSection(proc);
        proc->state = Ok(status) ? StreamState::kImageReady : StreamState::kFailed;
        return status;
    }

    proc->save.linesDone = 0;
    proc->save.damagedLines = 0;
    proc->save.endCode = 0;
    proc->save.jpegDamaged = proc->save.stripDamaged = 0;
    ImageDirectory& d = proc->directory;
    const uint32_t failures = HostFailures(proc);
    Status status = ReadSectionDirectory(proc);
    while (!Ok(status)) {
        // A page the host failed to deliver, or one memory ran short for, is
        // not passed over as a broken directory: it fails.
        if (!PassesOver(status)) {
            const AbortCode code = AbortCodeFor(status);
            return FailImage(proc, code, StatusOf(code), true);
        }
        EmitDirectoryProperties(proc, proc->baseOffset, proc->save.sectionDirOffset,
                                proc->byteOrder);
        if (HostFailures(proc) != failures)
            return FailImage(proc, AbortCode::kUnreadable, Status::kUnreadable, true);
        ReleaseImage(proc);
        if (proc->save.nextDirOffset != 0) {
            proc->save.sectionDirOffset = proc->save.nextDirOffset;
            status = ReadSectionDirectory(proc);
            continue;
        }
        if (proc->sectionSeen) {
            proc->state = StreamState::kDocumentEnded;
            proc->save.endCode = SO_BOUNDARY_END;
            so::NotifyBoundary(proc, SO_BOUNDARY_END);
            return Status::kOk;
        }
        // An unreadable directory returns the status of the check that
        // refused it (a sample size, a limit, a missing tag), which says more
        // than the abort code.
        const AbortCode code = AbortCodeFor(status);
        const bool named = code == AbortCode::kUnreadable && ToInt(status) > 0;
        return FailImage(proc, code, named ? status : StatusOf(code), true);
    }
    proc->sectionSeen = 1;

    // An image beyond the pixel limit, and any image once the document has
    // delivered what it may, is refused before anything is set up for it.
    // Without lines to deliver neither costs anything.
    if (!proc->noImageData) {
        if (!WithinPixelLimit(proc, d.value(kImageWidth), d.value(kImageLength)))
            return FailReadImage(proc, AbortCode::kUnreadable, Status::kOverPixelLimit);
        if (proc->deliverySpent)
            return FailReadImage(proc, AbortCode::kUnreadable, Status::kOverDeliveryLimit);
    }
    const uint16_t compression = d.shortValue(kCompression);
    if (compression == compression::kLzw && GlobalOption(TJ_OPT_REFUSE_LZW) != 0)
        return FailReadImage(proc, AbortCode::kLzwRefused, Status::kLzwRefused);
    const bool jpeg = IsJpeg(compression);
    if (jpeg) {
        status = PrepareJpegSection(proc);
        if (!Ok(status)) return FailReadImage(proc, AbortCode::kUnreadable, status);
        if (!SetUpAlpha(proc)) return FailReadImage(proc, AbortCode::kNoMemory, Status::kNoMemory);
    } else if (const Status prepared = PrepareStripImage(proc); !Ok(prepared)) {
        return FailReadImage(proc, StripAbortCode(prepared), prepared);
    }
    MarkImageLoaded(proc);
    proc->state = StreamState::kImageReady;
    // A complete JPEG stream describes its own image.
    if (compression == compression::kOldJpeg && d.present(kJpegInterchangeFormat))
        return JfifSection(proc);

    ImageInfo info{};
    if (!DescribeLoadedImage(proc, &info))
        return FailReadImage(proc, AbortCode::kUnreadable, Status::kUnreadable);
    so::DeclareSectionKind(proc);
    so::DescribeImage(proc, &info);

    if (proc->passThrough && !KeepsPassThrough(d)) proc->passThrough = 0;
    if (proc->passThrough) HandOverStrips(proc);

    EmitDirectoryProperties(proc, proc->baseOffset, proc->loadedDirOffset, proc->byteOrder);
    HandOverIccProfile(proc);
    if (d.present(kColorMap) && d.shortValue(kPhotometric) == photometric::kPalette)
        SendPalette(proc, info.bitsPerPixel);
    return Status::kOk;
}

} // namespace

extern "C" int16_t VwStreamSection(VwHandle handle, void* block) {
    FilterProc* proc = AsProc(block);
    proc->hFile = static_cast<ByteReader*>(handle);
    const uint32_t failures = HostFailures(proc);
    const Status status = StartSection(proc);
    // What the host failed to deliver while the image was set up and
    // described (a table, a property, a profile) leaves it unreadable:
    // nothing read then can be taken for the file's.
    if (Ok(status) && proc->state == StreamState::kImageReady && HostFailures(proc) != failures)
        return ToInt(FailImage(proc, AbortCode::kUnreadable, Status::kUnreadable, true));
    return ToInt(status);
}
