// Fuzz target: the property readers. A document's sections are started
// without image data (TJ_OPT_NO_IMAGE_DATA), so that the run goes to the
// directories, EXIF, GPS and interoperability entries, JPEG comments and
// segments, the XMP hand-over (to the host's service or as data) and ICC
// profiles. The property calls are checked as they come:
//   - frames: a property opens and closes with its identifier, its name in
//     a name element, never inside another property; the module's
//     identifiers start at 500 and are never used twice; the service's lie
//     in its own space, inside the hand-over element;
//   - the document's value text stays within its budget (the file's bytes
//     once and 1 MiB, plus the separator of a rational per property);
//   - the XMP packets handed over take at most the file's bytes in all, and
//     each at most the service's characters; described runs lie in the file.
//
// Input: byte 0 the run, then the file.
//   bits 0-1  0 TIFF (1501), 1 TIFF at an offset (1504), 2-3 JPEG (1535)
//   bit 2     the full property reader
//   bit 3     XMP to the host's service (TJ_OPEN_XMP_TO_SERVICE)
//   bit 4     XMP as data (TJ_OPEN_XMP_AS_DATA)
//   bit 5     ICC profiles as data (TJ_OPEN_ICC_AS_DATA)
//   bit 6     the file object offers no memory view
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "harness.h"
#include "tiffjfif/routines.h"
#include "xmp_service.h"

namespace {

using tjfuzz::Api;
using tjfuzz::Require;

struct Frames {
    bool inProperty = false, inName = false, inXmp = false;
    uint32_t property = 0;
    std::unordered_set<uint32_t> moduleIds, xmpIds;
    uint64_t properties = 0;
    uint64_t valueUnits = 0;   // of the module's own properties
    uint64_t xmpUnits = 0;     // of the current hand-over
    uint64_t mostXmpUnits = 0; // of any hand-over
    uint64_t xmpHandOvers = 0;
};

Frames* Of(SoUser u2) {
    return reinterpret_cast<Frames*>(u2);
}

int32_t PutChar(uint16_t, SoUser, SoUser u2) {
    Frames* f = Of(u2);
    Require(f->inProperty);
    if (f->inXmp) {
        ++f->xmpUnits;
        if (f->xmpUnits > f->mostXmpUnits) f->mostXmpUnits = f->xmpUnits;
    } else if (!f->inName) {
        ++f->valueUnits;
    }
    return 0;
}

int32_t BeginElement(uint32_t kind, uint32_t id, uint32_t*, SoUser, SoUser u2) {
    Frames* f = Of(u2);
    switch (kind) {
    case SO_ELEMENT_XMP:
        Require(!f->inXmp && !f->inProperty && id == SO_ELEMENT_XMP_ID);
        f->inXmp = true;
        f->xmpUnits = 0;
        f->xmpIds.clear();
        ++f->xmpHandOvers;
        break;
    case SO_ELEMENT_PROPERTY:
        Require(!f->inProperty);
        if (f->inXmp)
            Require(id > SO_ELEMENT_XMP_ID && f->xmpIds.insert(id).second);
        else
            Require(id >= 500 && id < SO_ELEMENT_XMP_ID && f->moduleIds.insert(id).second);
        f->inProperty = true;
        f->property = id;
        ++f->properties;
        break;
    case SO_ELEMENT_PROPERTY_NAME:
        Require(f->inProperty && !f->inName && id == f->property);
        f->inName = true;
        break;
    default: break;
    }
    return 0;
}

int32_t EndElement(uint32_t kind, uint32_t id, SoUser, SoUser u2) {
    Frames* f = Of(u2);
    switch (kind) {
    case SO_ELEMENT_XMP:
        Require(f->inXmp && !f->inProperty && id == SO_ELEMENT_XMP_ID);
        f->inXmp = false;
        break;
    case SO_ELEMENT_PROPERTY:
        Require(f->inProperty && !f->inName && id == f->property);
        f->inProperty = false;
        break;
    case SO_ELEMENT_PROPERTY_NAME:
        Require(f->inName);
        f->inName = false;
        break;
    default: break;
    }
    return 0;
}

// "XMPSPutDocPropsImp len=N ..." and "DescribeData 193 8 POSITION N" lines of
// the recorder's trace: bytes handed over, and runs that must lie in the file.
void CheckHandOvers(const std::vector<std::string>& trace, uint64_t fileSize) {
    uint64_t serviceBytes = 0, runBytes = 0, xmpDataBytes = 0;
    for (const std::string& line : trace) {
        unsigned long long position = 0, bytes = 0;
        if (std::sscanf(line.c_str(), "XMPSPutDocPropsImp len=%llu", &bytes) == 1) {
            serviceBytes += bytes;
        } else if (std::sscanf(line.c_str(), "DescribeData 193 8 %llu %llu", &position, &bytes) ==
                   2) {
            Require(position + bytes <= fileSize);
            runBytes += bytes;
        } else if (line.rfind("ObtainDataId", 0) == 0) {
            runBytes = 0;
        } else if (line.rfind("AttachData ", 0) == 0 && line.size() > 2 &&
                   line.compare(line.size() - 2, 2, " 0") == 0) {
            xmpDataBytes += runBytes;
        }
    }
    Require(serviceBytes <= fileSize);
    Require(xmpDataBytes <= fileSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tjfuzz::BoundWork();
    if (size < 2) return 0;
    const uint8_t run = data[0];
    const uint16_t type = (run & 3) == 0   ? TJ_FILE_TIFF
                          : (run & 3) == 1 ? TJ_FILE_TIFF_AT_OFFSET
                                           : TJ_FILE_JFIF;
    if (run & 4)
        tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    else
        tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    const uint32_t flags = ((run & 8) ? TJ_OPEN_XMP_TO_SERVICE : 0) |
                           ((run & 16) ? TJ_OPEN_XMP_AS_DATA : 0) |
                           ((run & 32) ? TJ_OPEN_ICC_AS_DATA : 0);
    tjhost::IoFaults faults;
    faults.noView = (run & 64) != 0;
    const uint64_t fileSize = size - 1;
    HostIO* io = tjhost::OpenMemoryIO(std::vector<uint8_t>(data + 1, data + size), faults);
    if (io == nullptr) return 0;
    Frames frames;
    {
        tjhost::Recorder recorder;
        recorder.QuietLines(true);
        tjhost::DocumentOptions options;
        options.Set(TJ_OPT_NO_IMAGE_DATA, 1);
        tjhost::Stream stream(Api(), io, recorder);
        // The recorder keeps the other routines (boundaries, aborts, data
        // runs, the service's trace line); the property calls come here,
        // with the frames as the second user value. The service sends its
        // properties only for a live recorder as the first one.
        const tjhost::ModuleApi& api = Api();
        api.setUser(reinterpret_cast<uint64_t>(&recorder), reinterpret_cast<uint64_t>(&frames),
                    stream.proc());
        api.setSoRtn(SO_PUT_CHAR, reinterpret_cast<void*>(&PutChar), stream.proc());
        api.setSoRtn(SO_BEGIN_ELEMENT, reinterpret_cast<void*>(&BeginElement), stream.proc());
        api.setSoRtn(SO_END_ELEMENT, reinterpret_cast<void*>(&EndElement), stream.proc());
        if (stream.Open(type, flags, &options) == 0) {
            for (int section = 0; section < 64; ++section) {
                recorder.lastEndCode = 0;
                stream.Section();
                Require(!frames.inProperty && !frames.inXmp);
                if (!recorder.aborts.empty() || recorder.lastEndCode == SO_BOUNDARY_END) break;
                if (!tjfuzz::ReadSection(stream, recorder, 4)) break;
            }
        }
        Require(frames.valueUnits <= fileSize + (1u << 20) + 2 * frames.properties);
        Require(frames.mostXmpUnits <= tjhost::XmpServiceLimits().maxCharacters);
        CheckHandOvers(recorder.trace(), fileSize);
    }
    tjhost::CloseIO(io);
    return 0;
}
