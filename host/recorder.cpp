// The output-routine recorder: one C routine per routine id, each turning its
// call into a trace line on the Recorder named by user1. Also the host's XMP
// property service, which records what it was handed on the same trace.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>

#include "host.h"
#include "xmp_service.h"

namespace tjhost {

// Receives a module's output calls and records them as trace lines, images, strips and properties.
// Install hands the C routines to the module; each call carries a Recorder's address in user1,
// which OnRecorder looks up among the live recorders before it runs the body. The bodies feed the
// property assembler or the Recorder's own fields and then, as a rule, add a trace line. The set
// of live recorders is shared by all threads under one lock, and constructor and destructor keep
// it current. The XMP service at the end uses the same lookup and trace.
struct RecorderAccess {
    static void RestartBreakCount(Recorder& r) { r.linesSinceBreak_ = 0; }
};

// Lets code outside the class restart the count, so that the next break answered by Boundary is a
// full breakEvery_ lines away.
void RestartBreakCount(Recorder& r) {
    RecorderAccess::RestartBreakCount(r);
}

namespace {

std::mutex g_recordersLock;
// The set is created on first use, so a Recorder with static storage in another file can register
// whatever the order of initialisation. Callers hold g_recordersLock.
std::set<const Recorder*>& LiveRecorders() {
    static std::set<const Recorder*> live;
    return live;
}

// Bumped whenever a recorder goes away, so that no thread trusts a recorder
// it looked up before.
std::atomic<uint64_t> g_recordersGone{0};

// Every routine call asks this; streams on many threads would queue on the
// lock for each line, so each thread remembers the last recorder it found
// live until some recorder is destroyed.
bool IsLiveRecorder(uint64_t user1) {
    thread_local uint64_t lastFound = 0;
    // Starts at a value the counter does not have at the beginning, so a new thread takes the slow
    // path first.
    thread_local uint64_t lastGeneration = ~uint64_t(0);
    const uint64_t generation = g_recordersGone.load(std::memory_order_acquire);
    if (user1 != 0 && user1 == lastFound && generation == lastGeneration) return true;
    std::lock_guard<std::mutex> lock(g_recordersLock);
    // The address is only compared, not dereferenced, so any number can be looked up.
    const bool live = LiveRecorders().count(reinterpret_cast<const Recorder*>(user1)) != 0;
    // Misses are not remembered: a recorder built later at that address would not change the
    // generation, and the thread would go on refusing it.
    if (live) {
        lastFound = user1;
        // Read again under the lock, which destructors also hold while they raise the counter, so
        // the number belongs to the set just searched. The lock gives the ordering, hence the
        // relaxed load.
        lastGeneration = g_recordersGone.load(std::memory_order_relaxed);
    }
    return live;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // vsnprintf returns the length without the terminating zero: 255 characters still fit here,
    // 256 need the second pass.
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started afresh.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(size_t(n));
    return big;
}

// Runs a routine body on the Recorder named by user1 (when it is one); no
// exception leaves it.
template <class Result, class Body>
Result OnRecorder(SoUser user1, Body body) {
    // An unknown user1 gets the same 0 as a normal call, so the module carries on as if the call
    // had been handled.
    if (user1 == 0 || !IsLiveRecorder(user1)) return 0;
    try {
        return body(*reinterpret_cast<Recorder*>(user1));
    } catch (...) {
        // The routines are called through plain C pointers, so a failure such as running out of
        // memory ends here; the call's trace line may then be absent.
        return 0;
    }
}

int32_t RtPutChar(uint16_t ch, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // The assembler drops characters outside a property, but the trace line is added either
        // way.
        r.assembler().PutChar(ch);
        r.Add(Format("PutChar 0x%x", unsigned(ch)));
        return 0;
    });
}

int32_t RtPutFormatCode(uint16_t code, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.assembler().PutFormatCode(code);
        r.Add(Format("PutFormatCode 0x%x", unsigned(code)));
        return 0;
    });
}

int16_t RtNotifyBoundary(uint16_t code, uint32_t zero, SoUser u1, SoUser) {
    // Unlike the other routines, this one has an answer that matters: Boundary may return 1. It
    // also writes the trace line itself.
    return OnRecorder<int16_t>(u1, [&](Recorder& r) -> int16_t { return r.Boundary(code, zero); });
}

int32_t RtDeclareSectionKind(uint32_t kind, uint32_t a, uint32_t b, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.Add(Format("DeclareSectionKind %u %u %u", kind, a, b));
        return 0;
    });
}

int32_t RtAbortWithError(int32_t code, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.aborts.push_back(code);
        // Pushed together with the code, so the same index in both lists describes one abort.
        r.abortDirectories.push_back(r.StreamDirectory());
        r.Add(Format("AbortWithError %d", int(code)));
        return 0;
    });
}

int32_t RtDescribeImage(const ImageInfo* info, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        if (info == nullptr)
            r.Add("DescribeImage null");
        else
            r.Image(*info);
        return 0;
    });
}

int32_t RtPaletteBegin(SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // The palette holds only the entries sent since the latest begin.
        r.palette.clear();
        r.Add("PaletteBegin");
        return 0;
    });
}

int32_t RtPaletteEntry(uint8_t red, uint8_t green, uint8_t blue, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.palette.push_back({red, green, blue});
        r.Add(Format("PaletteEntry %u %u %u", unsigned(red), unsigned(green), unsigned(blue)));
        return 0;
    });
}

int32_t RtPaletteEnd(SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.Add("PaletteEnd");
        return 0;
    });
}

int32_t RtDeliverLine(const uint8_t* line, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.Line(line, nullptr, 0);
        return 0;
    });
}

int32_t RtBeginElement(uint32_t kind, uint32_t id, uint32_t* idVar, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // Must come before BeginElement, which copies the noted directory into the new property.
        // Other element kinds skip it and save the call into the module.
        if (kind == SO_ELEMENT_PROPERTY) r.assembler().NoteDirectory(r.StreamDirectory());
        r.assembler().BeginElement(kind, id, idVar);
        if (idVar == nullptr)
            r.Add(Format("BeginElement 0x%x %u var=null", kind, id));
        else
            r.Add(Format("BeginElement 0x%x %u var=%u", kind, id, *idVar));
        return 0;
    });
}

int32_t RtEndElement(uint32_t kind, uint32_t id, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.assembler().EndElement(kind, id);
        r.Add(Format("EndElement 0x%x %u", kind, id));
        return 0;
    });
}

int32_t RtSelectFormat(uint32_t two, uint32_t zero, uint32_t formatId, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.assembler().SelectFormat(formatId);
        r.Add(Format("SelectFormat %u %u %u", two, zero, formatId));
        return 0;
    });
}

int32_t RtPutNumber(uint16_t kind, uint32_t, const void* value, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // The assembler also gets null values, which it renders as a question mark.
        r.assembler().PutNumber(kind, value);
        if (value == nullptr) {
            r.Add(Format("PutNumber %u null", unsigned(kind)));
            return 0;
        }
        uint8_t bytes[8];
        switch (kind) {
        case 0: {
            int32_t v;
            std::memcpy(&v, value, 4);
            r.Add(Format("PutNumber 0 %d", int(v)));
            break;
        }
        case 1: {
            uint32_t v;
            std::memcpy(&v, value, 4);
            r.Add(Format("PutNumber 1 %u", unsigned(v)));
            break;
        }
        case 2: {
            float v;
            std::memcpy(&v, value, 4);
            // The trace ignores number formats and prints 9 digits for a float and 17 for a
            // double, enough to tell any two values apart.
            r.Add(Format("PutNumber 2 %.9g", double(v)));
            break;
        }
        case 4:
        case 5: {
            std::memcpy(bytes, value, 8);
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                const int at = kind == 4 ? 7 - i : i; // most significant byte first
                bits = (bits << 8) | bytes[at];
            }
            double v;
            std::memcpy(&v, &bits, 8);
            r.Add(Format("PutNumber %u %.17g", unsigned(kind), v));
            break;
        }
        // The size of an unknown kind is not known, so its bytes are left unread.
        default: r.Add(Format("PutNumber %u ?", unsigned(kind))); break;
        }
        return 0;
    });
}

int32_t RtSetCharSet(uint32_t charSet, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.assembler().SetCharSet(charSet);
        r.Add(Format("SetCharSet 0x%x", charSet));
        return 0;
    });
}

int32_t RtObtainDataId(uint32_t* id, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // A null pointer is traced but uses up no id.
        if (id == nullptr) {
            r.Add("ObtainDataId null");
            return 0;
        }
        *id = r.nextDataId++;
        r.DataBegun();
        r.Add(Format("ObtainDataId -> %u", *id));
        return 0;
    });
}

int32_t RtDescribeData(uint32_t code, uint32_t a, uint32_t b, uint32_t c, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // A section start only advances the assembler's section number, which properties begun
        // afterwards carry; it is not offered to the number formats.
        if (code == SO_DATA_SECTION_START)
            r.assembler().SectionStarted();
        else
            r.assembler().DescribeData(code, a, b, c);
        r.DataRunDescribed(code, b, c);
        r.Add(Format("DescribeData %u %u %u %u", code, a, b, c));
        return 0;
    });
}

int32_t RtDeliverLineWithAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t kind,
                               SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        // Line decides by the alpha pointer, so a null alpha here is traced as a plain DeliverLine
        // and its kind does not appear.
        r.Line(colour, alpha, kind);
        return 0;
    });
}

int32_t RtAttachData(uint32_t id, uint32_t kind, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        r.DataAttached(kind);
        r.Add(Format("AttachData %u %u", id, kind));
        return 0;
    });
}

int32_t RtStripsBegin(const StripsRecord* s, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        if (s == nullptr) {
            r.Add("StripsBegin null");
            return 0;
        }
        // Stored by value, so the entry does not depend on the caller's record after the call
        // returns.
        r.stripsBegun.push_back(*s);
        r.Add(Format("StripsBegin size=%u colour=%u comp=%u fill=%u n=%u", s->size, s->colourCode,
                     s->compressionCode, s->fillOrderFlag, s->stripCount));
        return 0;
    });
}

int32_t RtStripEntry(const StripRecord* s, SoUser u1, SoUser) {
    return OnRecorder<int32_t>(u1, [&](Recorder& r) {
        if (s == nullptr) {
            r.Add("StripEntry null");
            return 0;
        }
        r.strips.push_back(*s);
        r.Add(Format("StripEntry lines=%u w=%u id=%u", s->lines, s->width, s->dataId));
        return 0;
    });
}

template <class Fn>
void* Routine(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

} // namespace

Recorder::Recorder() {
    std::lock_guard<std::mutex> lock(g_recordersLock);
    // From here on calls that carry this address are accepted.
    LiveRecorders().insert(this);
}

Recorder::~Recorder() {
    std::lock_guard<std::mutex> lock(g_recordersLock);
    LiveRecorders().erase(this);
    // Threads may still remember this address as live; the new generation sends them back to the
    // set. It also covers a later recorder that happens to get the same address.
    g_recordersGone.fetch_add(1, std::memory_order_release);
}

std::string Recorder::TraceText() const {
    // Line boundaries still being counted would otherwise be absent from the end of the text.
    FlushQuietBoundaries();
    std::string text;
    for (size_t i = 0; i < trace_.size(); ++i) {
        if (i != 0) text += '\n';
        text += trace_[i];
    }
    return text;
}

void Recorder::Add(std::string line) {
    // The counted boundaries came before this line and must be written before it.
    FlushQuietBoundaries();
    trace_.push_back(std::move(line));
}

uint32_t Recorder::LineBytes(const ImageInfo& info) {
    // The product is taken in 64 bits so that it cannot wrap, then rounded up to whole bytes: 10
    // pixels of 1 bit need 2 bytes. Results too large for 32 bits are held at the maximum.
    const uint64_t bits = uint64_t(info.bitsPerPixel) * info.width;
    return uint32_t(std::min<uint64_t>((bits + 7) / 8, UINT32_MAX));
}

void Recorder::Image(const ImageInfo& info) {
    image_ = info;
    haveImage_ = true;
    imagesDescribed++;
    icc_ = AttachedData{}; // a profile sent from now on is this image's
    std::string line = Format(
        "DescribeImage size=%u type=0x%x w=%u h=%u w2=%u lpu=%u bpp=%u one=%u xdpi=%u ydpi=%u "
        "alpha=0x%x",
        info.size, info.pixelType, info.width, info.height, info.width2, info.linesPerUnit,
        info.bitsPerPixel, info.one, info.xDpi, info.yDpi, info.alphaFlags);
    // The reserved fields show up only when one of them is set, which keeps the usual line short.
    if (info.reserved1 != 0 || info.reserved2 != 0)
        line += Format(" r1=%u r2=%u", info.reserved1, info.reserved2);
    Add(std::move(line));
    // Called last, when the stored image and the trace are already up to date.
    if (onImage_) onImage_(image_);
}

// Changes the image that line lengths are computed from, without a trace line, a count or a
// callback.
void Recorder::Reannounce(const ImageInfo& info) {
    image_ = info;
    haveImage_ = true;
}

// Lines that arrive before the next description are taken as 0 bytes long.
void Recorder::ForgetImage() {
    image_ = ImageInfo{};
    haveImage_ = false;
}

void Recorder::Line(const uint8_t* colour, const uint8_t* alpha, uint32_t kind) {
    lineCount++;
    const bool withAlpha = alpha != nullptr;
    // The call carries no length, so it follows from the current image, and the sender's buffer
    // must hold that much. A 100 pixel line of 24 bits has 300 colour bytes, and 100 alpha bytes
    // at one per pixel.
    const uint32_t len = haveImage_ ? LineBytes(image_) : 0;
    const uint32_t alen = withAlpha && haveImage_ ? image_.width : 0;
    if (colour == nullptr) {
        if (keepLines_) {
            // An empty entry stands in for a null line, so the index in lines_ still matches the
            // order of delivery.
            lines_.emplace_back();
            if (withAlpha) alphaLines_.emplace_back();
        }
        if (!quietLines_) Add(withAlpha ? "DeliverLineWithAlpha null" : "DeliverLine null");
        return;
    }
    if (keepLines_) {
        lines_.emplace_back(colour, colour + len);
        if (withAlpha) alphaLines_.emplace_back(alpha, alpha + alen);
    }
    // The view points into the sender's buffer, so a callback that needs the bytes later has to
    // copy them. Null lines do not reach it.
    if (onLine_) onLine_(LineView{colour, len, alpha, alen, kind});
    // Quiet mode leaves out only the trace line and its checksums; counting, keeping and the
    // callback have already happened.
    if (quietLines_) return;
    if (withAlpha)
        Add(Format("DeliverLineWithAlpha len=%u crc=%08x alen=%u acrc=%08x kind=%u", len,
                   Crc32(colour, len), alen, Crc32(alpha, alen), kind));
    else
        Add(Format("DeliverLine len=%u crc=%08x", len, Crc32(colour, len)));
}

int16_t Recorder::Boundary(uint16_t code, uint32_t arg) {
    boundaryCalls++;
    int16_t answer = 0;
    if (code == SO_BOUNDARY_LINE) {
        // With breakEvery_ at 3 the answers run 0, 0, 1, 0, 0, 1; at 0 no break is ever asked for.
        if (breakEvery_ != 0 && ++linesSinceBreak_ >= breakEvery_) {
            linesSinceBreak_ = 0;
            answer = 1;
        }
    } else if (code == SO_BOUNDARY_END || code == SO_BOUNDARY_NEXT_SECTION) {
        lastEndCode = code;
    }
    // Quiet, a run of line boundaries answered 0 is counted and written as
    // one trace line when the run ends: no string is made per line.
    if (quietLines_ && code == SO_BOUNDARY_LINE && answer == 0 && arg == 0) {
        ++quietBoundaries_;
        return answer;
    }
    if (arg != 0)
        Add(Format("NotifyBoundary %u arg=%u -> %d", unsigned(code), unsigned(arg), int(answer)));
    else
        Add(Format("NotifyBoundary %u -> %d", unsigned(code), int(answer)));
    return answer;
}

void Recorder::FlushQuietBoundaries() const {
    if (quietBoundaries_ == 0) return;
    const uint64_t n = quietBoundaries_;
    quietBoundaries_ = 0;
    // Written straight to trace_, since Add itself calls this method. Three boundaries become one
    // line ending in x3. The 8 is spelled out here and has to agree with SO_BOUNDARY_LINE.
    trace_.push_back(
        n == 1 ? std::string("NotifyBoundary 8 -> 0")
               : Format("NotifyBoundary 8 -> 0 x%llu", static_cast<unsigned long long>(n)));
}

uint32_t Recorder::StreamDirectory() const {
    if (getData_ == nullptr || proc_ == nullptr) return 0;
    // Zeroed so that a getData that fills in nothing yields directory 0.
    uint8_t block[TJ_SAVE_BLOCK_SIZE] = {};
    getData_(block, proc_);
    // Bytes 4 to 7 hold the offset, least significant first: 08 01 00 00 is 0x108, or 264.
    return uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
           uint32_t(block[7]) << 24;
}

void Recorder::Install(const ModuleApi& api, void* proc) {
    // Only the per-stream state starts over; the trace and the collected lines, strips and
    // properties stay, so one Recorder can follow several streams.
    lastEndCode = 0;
    linesSinceBreak_ = 0;
    getData_ = api.getData;
    proc_ = proc;
    // getData_ and proc_ are already set, so StreamDirectory works even when no routines can be
    // installed.
    if (api.setSoRtn == nullptr) return;
    const std::pair<int16_t, void*> routines[] = {
        {SO_PUT_CHAR, Routine(&RtPutChar)},
        {SO_PUT_FORMAT_CODE, Routine(&RtPutFormatCode)},
        {SO_NOTIFY_BOUNDARY, Routine(&RtNotifyBoundary)},
        {SO_DECLARE_SECTION_KIND, Routine(&RtDeclareSectionKind)},
        {SO_ABORT_WITH_ERROR, Routine(&RtAbortWithError)},
        {SO_DESCRIBE_IMAGE, Routine(&RtDescribeImage)},
        {SO_PALETTE_BEGIN, Routine(&RtPaletteBegin)},
        {SO_PALETTE_ENTRY, Routine(&RtPaletteEntry)},
        {SO_PALETTE_END, Routine(&RtPaletteEnd)},
        {SO_DELIVER_LINE, Routine(&RtDeliverLine)},
        {SO_BEGIN_ELEMENT, Routine(&RtBeginElement)},
        {SO_END_ELEMENT, Routine(&RtEndElement)},
        {SO_SELECT_FORMAT, Routine(&RtSelectFormat)},
        {SO_PUT_NUMBER, Routine(&RtPutNumber)},
        {SO_SET_CHAR_SET, Routine(&RtSetCharSet)},
        {SO_OBTAIN_DATA_ID, Routine(&RtObtainDataId)},
        {SO_DESCRIBE_DATA, Routine(&RtDescribeData)},
        {SO_DELIVER_LINE_WITH_ALPHA, Routine(&RtDeliverLineWithAlpha)},
        {SO_ATTACH_DATA, Routine(&RtAttachData)},
        {SO_STRIPS_BEGIN, Routine(&RtStripsBegin)},
        {SO_STRIP_ENTRY, Routine(&RtStripEntry)},
    };
    for (const auto& [id, fn] : routines) api.setSoRtn(id, fn, proc);
}

} // namespace tjhost

// The host's XMP property service: reads the whole packet and records it.
extern "C" int32_t XMPSPutDocPropsImp(HostIO* stream, void* routines, uint64_t user1,
                                      uint64_t user2) {
    using namespace tjhost;
    if (stream == nullptr || stream->read == nullptr) return -1;
    try {
        std::vector<uint8_t> packet;
        int32_t status = 0;
        uint8_t chunk[4096];
        constexpr size_t kMaxPacket = size_t(1) << 28; // stops a stream that never ends
        // Tested before each read, so the packet can exceed the limit by less than one chunk.
        while (packet.size() < kMaxPacket) {
            uint32_t got = 0;
            status = stream->read(stream, chunk, sizeof chunk, &got);
            // A stream that reports more than it was asked for must not make the insert read
            // beyond the chunk.
            if (got > sizeof chunk) got = sizeof chunk;
            packet.insert(packet.end(), chunk, chunk + got);
            // Checked after the insert, so bytes that arrive together with an error status are
            // kept.
            if (status != 0 || got == 0) break;
        }
        // For an unknown user1 the stream has still been read, but nothing is recorded or
        // delivered.
        if (IsLiveRecorder(user1)) {
            std::string line = Format("XMPSPutDocPropsImp len=%zu crc=%08x", packet.size(),
                                      Crc32(packet.data(), packet.size()));
            if (status != 0) line += Format(" status=%d", int(status));
            // Added before delivery, so the packet's line precedes any that delivering its
            // properties adds.
            reinterpret_cast<Recorder*>(user1)->Add(std::move(line));
            DeliverXmpProperties(packet, routines, user1, user2);
        }
    } catch (...) {}
    // Read errors and exceptions also end in 0; a bad read status shows only in the trace line.
    // The -1 is kept for a stream that cannot be read at all.
    return 0;
}
