// The module under a failing host: every read, seek, tell, allocation and
// derived-stream open that reading a document makes is failed, one at a
// time, and reads are cut short. Each run must end in a reported failure or
// deliver exactly what the run without faults delivered, leak nothing, and a
// position of the page start given back after the failure must deliver the
// page as the clean run did.
//
// TJ_FAULT_DOCUMENT=text in the environment limits the runs over every
// document to those whose name holds the text.
//
// The module is the built shared library, loaded here: its imports of
// malloc, calloc, realloc and free are pointed at counting wrappers that can
// fail, and it reads through a file object that wraps the reference host's.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "jpeg_peer.h"
#include "libtiff_writer.h"
#include "tiff_builder.h"

namespace {

// ---- the injector ----------------------------------------------------------------

enum class Call { kRead, kSeek, kTell, kAlloc, kOpen };
constexpr int kCallKinds = 5;
constexpr const char* kCallNames[kCallKinds] = {"read", "seek", "tell", "allocation",
                                                "stream open"};

// What the host does to the module's calls during a run, and what it counted.
// One per process: the allocation wrappers are plain functions.
struct Injector {
    bool armed = false;
    Call failKind = Call::kRead;
    uint64_t failAt = 0;     // the call of failKind, from 1, that fails; 0: none
    int64_t failReadAt = -1; // the first read of the file from this offset fails
    uint32_t cap = 0;        // reads deliver at most this many bytes; 0: all asked
    bool half = false;       // reads deliver half of what was asked (at least 1)
    bool view = false;       // the file object offers its memory view
    uint64_t counts[kCallKinds] = {};
    bool fired = false;           // the fault was met
    int64_t liveBlocks = 0;       // module allocations not yet freed
    int64_t liveStreams = 0;      // derived streams not yet released
    size_t largestAllocation = 0; // bytes the module asked for at once, at most

    void Start() {
        std::fill(std::begin(counts), std::end(counts), 0);
        fired = false;
        armed = true;
    }
    bool Fails(Call c) {
        if (!armed) return false;
        const uint64_t n = ++counts[int(c)];
        if (fired || failAt == 0 || c != failKind || n != failAt) return false;
        fired = true;
        return true;
    }
    uint32_t Ask(uint32_t count) const {
        if (count == 0) return 0;
        uint32_t ask = count;
        if (half) ask = std::max<uint32_t>(1, count / 2);
        if (cap != 0) ask = std::min(ask, cap);
        return ask;
    }
};

Injector g;

// ---- allocations of the loaded module ------------------------------------------------

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
MallocFn realMalloc = nullptr;
CallocFn realCalloc = nullptr;
ReallocFn realRealloc = nullptr;
FreeFn realFree = nullptr;

void* ModuleMalloc(size_t n) {
    g.largestAllocation = std::max(g.largestAllocation, n);
    if (g.Fails(Call::kAlloc)) return nullptr;
    void* p = realMalloc(n);
    if (p != nullptr) ++g.liveBlocks;
    return p;
}
void* ModuleCalloc(size_t n, size_t size) {
    g.largestAllocation = std::max(g.largestAllocation, n * size);
    if (g.Fails(Call::kAlloc)) return nullptr;
    void* p = realCalloc(n, size);
    if (p != nullptr) ++g.liveBlocks;
    return p;
}
void* ModuleRealloc(void* p, size_t n) {
    g.largestAllocation = std::max(g.largestAllocation, n);
    if (g.Fails(Call::kAlloc)) return nullptr;
    void* q = realRealloc(p, n);
    if (p == nullptr && q != nullptr) ++g.liveBlocks;
    if (p != nullptr && q == nullptr && n == 0) --g.liveBlocks;
    return q;
}
void ModuleFree(void* p) {
    if (p != nullptr) --g.liveBlocks;
    realFree(p);
}

// Points the module's relocated imports of the four allocation functions at
// the wrappers above. False with *why when the module's dynamic section
// cannot be read so.
bool WrapModuleAllocations(void* handle, std::string* why) {
#if defined(__x86_64__)
    constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
    constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobData = R_AARCH64_GLOB_DAT;
#else
    *why = "the allocation wrappers know x86-64 and AArch64 relocations only";
    return false;
#endif
    realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_DEFAULT, "malloc"));
    realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_DEFAULT, "calloc"));
    realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_DEFAULT, "realloc"));
    realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "free"));
    link_map* map = nullptr;
    if (!realMalloc || !realCalloc || !realRealloc || !realFree ||
        dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        *why = "no link map of the module";
        return false;
    }
    // Entries of the dynamic section are relocated in place by the loader
    // on most systems; one that is not is an offset from the load address.
    const auto at = [&](ElfW(Addr) p) { return p < map->l_addr ? p + map->l_addr : p; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela) * tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
        case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
        case DT_RELA: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[0] = d->d_un.d_val; break;
        case DT_JMPREL: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[1] = d->d_un.d_val; break;
        default: break;
        }
    }
    if (symbols == nullptr || names == nullptr) {
        *why = "the module has no dynamic symbols";
        return false;
    }
    const struct {
        const char* name;
        void* wrapper;
    } wrappers[] = {{"malloc", reinterpret_cast<void*>(&ModuleMalloc)},
                    {"calloc", reinterpret_cast<void*>(&ModuleCalloc)},
                    {"realloc", reinterpret_cast<void*>(&ModuleRealloc)},
                    {"free", reinterpret_cast<void*>(&ModuleFree)}};
    int patched = 0;
    const long page = sysconf(_SC_PAGESIZE);
    for (int t = 0; t < 2; ++t) {
        for (size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            const uint32_t type = uint32_t(ELF64_R_TYPE(r.r_info));
            if (type != kJumpSlot && type != kGlobData) continue;
            const char* name = names + symbols[ELF64_R_SYM(r.r_info)].st_name;
            for (const auto& w : wrappers) {
                if (std::strcmp(name, w.name) != 0) continue;
                auto* slot = reinterpret_cast<void**>(map->l_addr + r.r_offset);
                auto* first = reinterpret_cast<void*>(uintptr_t(slot) & ~uintptr_t(page - 1));
                if (mprotect(first, size_t(page) * 2, PROT_READ | PROT_WRITE) != 0) {
                    *why = "the module's import table cannot be written";
                    return false;
                }
                *slot = w.wrapper;
                ++patched;
            }
        }
    }
    if (patched == 0) {
        *why = "the module imports none of the allocation functions";
        return false;
    }
    return true;
}

// The built module, loaded once, its allocations wrapped.
struct FaultModule {
    tjhost::ModuleApi api;
    bool allocationsWrapped = false;
    std::string why;

    FaultModule() {
        void* handle = dlopen(TJ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            why = dlerror();
            return;
        }
        api = tjhost::ApiFromGetRtns(reinterpret_cast<VwGetRtnsFn>(dlsym(handle, "VwGetRtns")));
        allocationsWrapped = WrapModuleAllocations(handle, &why);
    }
};

const FaultModule& Module() {
    static const FaultModule module;
    return module;
}

// ---- the file object -------------------------------------------------------------

// A HostIO over one of the reference host's, whose calls the injector may
// fail or cut short. Derived streams are wrapped likewise; they read their
// source through it.
struct Wrapped {
    HostIO ops; // first: the module holds its address
    HostIO* inner;
    bool derived;
};

HostIOOpenDerived hostOpenDerived = nullptr;

Wrapped* Of(HostIO* io) {
    return reinterpret_cast<Wrapped*>(io);
}

HostIO* Wrap(HostIO* inner, bool derived);

int32_t WrapRelease(HostIO* self) {
    Wrapped* w = Of(self);
    if (!w->derived) return -1;
    const int32_t rc = w->inner->release(w->inner);
    delete w;
    --g.liveStreams;
    return rc;
}
int32_t WrapRead(HostIO* self, void* buffer, uint32_t count, uint32_t* got) {
    Wrapped* w = Of(self);
    if (got != nullptr) *got = 0;
    if (g.armed && !w->derived && g.failReadAt >= 0 && !g.fired) {
        uint64_t at = 0;
        if (w->inner->tell64(w->inner, &at) == 0 && at == uint64_t(g.failReadAt)) {
            g.fired = true;
            return -1;
        }
    }
    if (g.Fails(Call::kRead)) return -1;
    return w->inner->read(w->inner, buffer, g.Ask(count), got);
}
int32_t WrapUnused(HostIO*) {
    return -1;
}
int32_t WrapSeek(HostIO* self, uint16_t origin, uint32_t offset) {
    if (g.Fails(Call::kSeek)) return -1;
    return Of(self)->inner->seek(Of(self)->inner, origin, offset);
}
int32_t WrapTell(HostIO* self, uint32_t* position) {
    if (g.Fails(Call::kTell)) return -1;
    return Of(self)->inner->tell(Of(self)->inner, position);
}
int32_t WrapQuery(HostIO* self, uint32_t item, void* data) {
    if (item == HOSTIO_QUERY_LINE || (item == HOSTIO_QUERY_VIEW && !g.view)) return -1;
    return Of(self)->inner->query(Of(self)->inner, item, data);
}
int32_t WrapOpenDerived(HostIO** result, uint32_t kind, void* params, uint32_t flag) {
    if (result != nullptr) *result = nullptr;
    if (g.Fails(Call::kOpen)) return -1;
    // The parameters name the module's source, a wrapped object: the new
    // stream reads through it.
    HostIO* made = nullptr;
    const int32_t rc = hostOpenDerived(&made, kind, params, flag);
    if (rc != 0 || made == nullptr) return rc != 0 ? rc : -1;
    *result = Wrap(made, true);
    return 0;
}
int32_t WrapSeek64(HostIO* self, uint16_t origin, int64_t offset) {
    if (g.Fails(Call::kSeek)) return -1;
    return Of(self)->inner->seek64(Of(self)->inner, origin, offset);
}
int32_t WrapTell64(HostIO* self, uint64_t* position) {
    if (g.Fails(Call::kTell)) return -1;
    return Of(self)->inner->tell64(Of(self)->inner, position);
}

HostIO* Wrap(HostIO* inner, bool derived) {
    auto* w = new Wrapped{{&WrapRelease, &WrapRead, &WrapUnused, &WrapSeek, &WrapTell, &WrapQuery,
                           &WrapOpenDerived, inner->seek64 ? &WrapSeek64 : nullptr,
                           inner->tell64 ? &WrapTell64 : nullptr},
                          inner,
                          derived};
    if (derived) ++g.liveStreams;
    return &w->ops;
}

// ---- documents ---------------------------------------------------------------------

struct Doc {
    std::string name;
    std::vector<uint8_t> bytes;
    uint16_t type = TJ_FILE_TIFF;
    uint32_t openFlags = 0;
    bool fullProperties = false;
    bool smoothChroma = false;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::vector<uint8_t> TempFileBytes(const std::function<bool(const std::string&)>& write) {
    char path[] = "/tmp/tjfaultXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    std::vector<uint8_t> bytes;
    if (write(path)) bytes = ReadFile(path);
    std::remove(path);
    return bytes;
}

// Values and directories in a file's byte order, for sub-directories and
// segments the builders do not make.
struct Order {
    bool big;
    void Put16(std::vector<uint8_t>& v, uint32_t x) const {
        tjtest::TiffBuilder(big).Put16(v, uint16_t(x));
    }
    void Put32(std::vector<uint8_t>& v, uint32_t x) const { tjtest::TiffBuilder(big).Put32(v, x); }
    std::vector<uint8_t> Shorts(std::initializer_list<uint32_t> xs) const {
        std::vector<uint8_t> v;
        for (uint32_t x : xs) Put16(v, x);
        return v;
    }
    std::vector<uint8_t> Longs(std::initializer_list<uint32_t> xs) const {
        std::vector<uint8_t> v;
        for (uint32_t x : xs) Put32(v, x);
        return v;
    }
};

std::vector<uint8_t> Text(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

struct SubEntry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value; // in the file's byte order
};

// A directory placed at `at` (an offset in the TIFF data): entries, a next
// offset of 0, then the values that do not fit their entries.
std::vector<uint8_t> SubDirectory(uint32_t at, const Order& o, std::vector<SubEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const SubEntry& a, const SubEntry& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out, values;
    o.Put16(out, uint32_t(entries.size()));
    const uint32_t valuesAt = at + 2 + 12 * uint32_t(entries.size()) + 4;
    for (const SubEntry& e : entries) {
        o.Put16(out, e.tag);
        o.Put16(out, e.type);
        o.Put32(out, e.count);
        if (e.value.size() <= 4) {
            std::vector<uint8_t> v = e.value;
            v.resize(4, 0);
            out.insert(out.end(), v.begin(), v.end());
        } else {
            o.Put32(out, valuesAt + uint32_t(values.size()));
            values.insert(values.end(), e.value.begin(), e.value.end());
            if (values.size() & 1) values.push_back(0);
        }
    }
    o.Put32(out, 0);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

std::vector<uint8_t> Rational(const Order& o, uint32_t n, uint32_t d) {
    return o.Longs({n, d});
}

std::vector<uint8_t> Ucs2(const std::string& s) {
    std::vector<uint8_t> v;
    for (char c : s) v.insert(v.end(), {uint8_t(c), 0});
    v.insert(v.end(), {0, 0});
    return v;
}

const std::string kXmpPacket =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>"
    "Fault</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='r'?>";

std::vector<uint8_t> Grey(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> v(size_t(width) * height);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 37 + seed * 11 + (i / width) * 5);
    return v;
}

// `data` (one row) in PackBits: runs of three or more, literals of up to 128.
std::vector<uint8_t> PackBits(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(257 - run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        const size_t n = std::min<size_t>(128, data.size() - i);
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
        i += n;
    }
    return out;
}

// Two pages, grey and PackBits palette, with the text, resolution, EXIF,
// GPS, interoperability, XP and XMP tags the property readers take.
std::vector<uint8_t> PropertyPages(bool big) {
    const Order o{big};
    tjtest::TiffBuilder b(big);
    // The EXIF, interoperability and GPS directories right after the header;
    // the EXIF directory is made once to learn its size, then with the
    // interoperability directory's offset.
    const uint32_t exifAt = 8;
    auto exif = [&](uint32_t interopAt) {
        std::vector<uint8_t> comment = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
        for (char c : std::string("a user comment")) comment.push_back(uint8_t(c));
        return SubDirectory(exifAt, o,
                            {{36867, 2, 20, Text("2024:01:02 03:04:05")},
                             {37510, 7, uint32_t(comment.size()), comment},
                             {40962, 4, 1, o.Longs({20})},
                             {40965, 4, 1, o.Longs({interopAt})}});
    };
    const uint32_t interopAt = exifAt + uint32_t(exif(0).size());
    const std::vector<uint8_t> exifDir = exif(interopAt);
    const std::vector<uint8_t> interop = SubDirectory(interopAt, o, {{1, 2, 4, Text("R98")}});
    const uint32_t gpsAt = interopAt + uint32_t(interop.size());
    const std::vector<uint8_t> gps =
        SubDirectory(gpsAt, o, {{0, 1, 4, {2, 3, 0, 0}}, {1, 2, 2, Text("N")}});
    std::vector<uint8_t> prefix = exifDir;
    prefix.insert(prefix.end(), interop.begin(), interop.end());
    prefix.insert(prefix.end(), gps.begin(), gps.end());
    b.Prefix(prefix);

    const uint32_t w = 20, h = 12;
    const std::vector<uint8_t> grey = Grey(w, h, 1);
    b.Image(w, h, 8, 1, 1)
        .Long(278, {6})
        .Rational(282, {{72, 1}})
        .Rational(283, {{72, 1}})
        .Short(296, {2})
        .Ascii(270, "first page")
        .Ascii(305, "fault test")
        .Ascii(306, "2024:01:02 03:04:05")
        .Long(34665, {exifAt})
        .Long(34853, {gpsAt})
        .Bytes(40091, 1, Ucs2("A title"))
        .Bytes(700, 1, std::vector<uint8_t>(kXmpPacket.begin(), kXmpPacket.end()))
        .Bytes(34675, 7, std::vector<uint8_t>(48, 0x5A)) // an ICC profile's place
        .Strips({std::vector<uint8_t>(grey.begin(), grey.begin() + w * 6),
                 std::vector<uint8_t>(grey.begin() + w * 6, grey.end())});
    b.Page();
    const uint32_t pw = 18, ph = 10;
    std::vector<uint16_t> map;
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < 16; ++i) map.push_back(uint16_t((i * 4369 + c * 9000) & 0xFFFF));
    // Rows of 9 bytes (two 4-bit indices each), PackBits row by row.
    std::vector<uint8_t> strips[2];
    for (uint32_t y = 0; y < ph; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < (pw + 1) / 2; ++x) row.push_back(uint8_t((x * 3 + y) * 0x11));
        const std::vector<uint8_t> packed = PackBits(row);
        strips[y / 5].insert(strips[y / 5].end(), packed.begin(), packed.end());
    }
    b.Image(pw, ph, 4, 1, 3, 32773)
        .Long(278, {5})
        .Short(320, map)
        .Rational(282, {{300, 1}})
        .Rational(283, {{300, 1}})
        .Ascii(270, "second page")
        .Strips({strips[0], strips[1]});
    return b.Build();
}

// RGB in tiles smaller than the image, the tiles in the strip tags.
std::vector<uint8_t> RgbTiles() {
    tjtest::TiffBuilder b(true);
    const uint32_t w = 24, h = 20, t = 16;
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < h; ty += t)
        for (uint32_t tx = 0; tx < w; tx += t) {
            std::vector<uint8_t> tile(t * t * 3);
            for (size_t i = 0; i < tile.size(); ++i) tile[i] = uint8_t(i * 7 + tx + ty * 3);
            tiles.push_back(tile);
        }
    b.Image(w, h, 8, 3, 2).Long(322, {t}).Long(323, {t}).Strips(tiles);
    return b.Build();
}

// RGB in separate planes, two PackBits strips each.
std::vector<uint8_t> RgbPlanes() {
    tjtest::TiffBuilder b(false);
    const uint32_t w = 17, h = 8;
    std::vector<std::vector<uint8_t>> strips;
    for (int plane = 0; plane < 3; ++plane)
        for (int s = 0; s < 2; ++s) {
            std::vector<uint8_t> strip;
            for (uint32_t y = 0; y < 4; ++y) {
                std::vector<uint8_t> row;
                for (uint32_t x = 0; x < w; ++x)
                    row.push_back(uint8_t((y * w + x) * uint32_t(plane + 2) + uint32_t(s) * 40));
                const std::vector<uint8_t> packed = PackBits(row);
                strip.insert(strip.end(), packed.begin(), packed.end());
            }
            strips.push_back(strip);
        }
    b.Image(w, h, 8, 3, 2, 32773).Long(278, {4}).Short(284, {2}).Strips(strips);
    return b.Build();
}

// YCbCr 2 x 2, uncompressed, as an EPS file's TIFF preview (file type 1504).
std::vector<uint8_t> YcbcrAtOffset() {
    tjtest::TiffBuilder b(false);
    const uint32_t w = 12, h = 6;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < (w / 2) * (h / 2); ++i)
        for (int k = 0; k < 6; ++k) data.push_back(uint8_t(60 + i * 9 + k * 13));
    b.Image(w, h, 8, 3, 6).Short(530, {2, 2}).Long(278, {h}).Strips({data});
    const std::vector<uint8_t> tiff = b.Build();
    std::vector<uint8_t> file = {0xC5, 0xD0, 0xD3, 0xC6};
    file.resize(32, 0);
    const uint32_t at = 32, length = uint32_t(tiff.size());
    std::memcpy(&file[20], &at, 4);
    std::memcpy(&file[24], &length, 4);
    file.insert(file.end(), tiff.begin(), tiff.end());
    return file;
}

std::vector<uint8_t> Libtiff(const std::vector<tjtest::LibtiffPage>& pages, bool big = false) {
    return tjtest::WriteWithLibtiff(pages, big);
}

tjtest::LibtiffPage PatternPage(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp,
                                uint16_t photometric, uint16_t compression, uint32_t seed) {
    tjtest::LibtiffPage p;
    p.width = w, p.height = h, p.bps = bps, p.spp = spp, p.photometric = photometric;
    p.compression = compression;
    p.rowsPerStrip = 4;
    p.pixels = tjtest::PatternPixels(p, seed);
    return p;
}

// A bilevel page of shapes, which CCITT codes compactly.
tjtest::LibtiffPage FaxPage(uint16_t compression, uint32_t t4Options) {
    tjtest::LibtiffPage p;
    p.width = 40, p.height = 30, p.bps = 1, p.spp = 1;
    p.photometric = PHOTOMETRIC_MINISWHITE;
    p.compression = compression;
    p.t4Options = t4Options;
    p.rowsPerStrip = 10;
    p.pixels.assign(5 * 30, 0);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            if ((x / 5 + y / 4) % 3 == 0 || x == y)
                p.pixels[y * 5 + x / 8] |= uint8_t(0x80 >> (x % 8));
    return p;
}

// A JPEG stream with segments put in after SOI.
std::vector<uint8_t> WithSegments(std::vector<uint8_t> jpeg,
                                  const std::vector<std::vector<uint8_t>>& segments) {
    std::vector<uint8_t> all;
    for (const auto& s : segments) all.insert(all.end(), s.begin(), s.end());
    jpeg.insert(jpeg.begin() + 2, all.begin(), all.end());
    return jpeg;
}

std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& body) {
    const size_t n = body.size() + 2;
    std::vector<uint8_t> s = {0xFF, marker, uint8_t(n >> 8), uint8_t(n)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// An APP1 EXIF segment with the resolution and a date.
std::vector<uint8_t> ExifSegment() {
    const Order o{false};
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t exifAt = 8 + 2 + 12 * 4 + 4 + 16;
    const std::vector<uint8_t> ifd0 = SubDirectory(8, o,
                                                   {{282, 5, 1, Rational(o, 96, 1)},
                                                    {283, 5, 1, Rational(o, 96, 1)},
                                                    {296, 3, 1, o.Shorts({2})},
                                                    {34665, 4, 1, o.Longs({exifAt})}});
    tiff.insert(tiff.end(), ifd0.begin(), ifd0.end());
    const std::vector<uint8_t> exif =
        SubDirectory(uint32_t(tiff.size()), o, {{36867, 2, 20, Text("2023:05:06 07:08:09")}});
    tiff.insert(tiff.end(), exif.begin(), exif.end());
    std::vector<uint8_t> body = {'E', 'x', 'i', 'f', 0, 0};
    body.insert(body.end(), tiff.begin(), tiff.end());
    return Segment(0xE1, body);
}

std::vector<uint8_t> IccSegment() {
    std::vector<uint8_t> body = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    for (int i = 0; i < 40; ++i) body.push_back(uint8_t(i * 5));
    return Segment(0xE2, body);
}

std::vector<uint8_t> XmpSegment() {
    std::vector<uint8_t> body;
    const std::string ns = "http://ns.adobe.com/xap/1.0/";
    body.insert(body.end(), ns.begin(), ns.end());
    body.push_back(0);
    body.insert(body.end(), kXmpPacket.begin(), kXmpPacket.end());
    return Segment(0xE1, body);
}

std::vector<uint8_t> Jpeg(uint32_t w, uint32_t h, int components, tjjpeg::Encoding e,
                          uint32_t seed) {
    if (components == 1) e.jpegSpace = JCS_GRAYSCALE;
    return tjjpeg::Encode(tjjpeg::Photo(w, h, components, seed), e);
}

std::vector<uint8_t> JpegTiff(uint32_t w, uint32_t h, int components, tjjpeg::TiffJpeg t) {
    const tjjpeg::Image im = tjjpeg::Photo(w, h, components, 5);
    return TempFileBytes(
        [&](const std::string& path) { return tjjpeg::WriteTiffJpeg(path, im, t); });
}

// The offset of the first `pattern` in the file at or after `from`, or -1.
int64_t Find(const std::vector<uint8_t>& file, const std::vector<uint8_t>& pattern,
             size_t from = 0) {
    const auto at =
        std::search(file.begin() + long(from), file.end(), pattern.begin(), pattern.end());
    return at == file.end() ? -1 : int64_t(at - file.begin());
}

// A JFIF file whose Huffman tables straddle the decoder's first 4096-byte
// read area: the refill that fetches their second half comes in the middle
// of the segment.
std::vector<uint8_t> TablesAcrossARefill() {
    tjjpeg::Encoding e;
    std::vector<uint8_t> jpeg = Jpeg(32, 16, 3, e, 7);
    const int64_t dht = Find(jpeg, {0xFF, 0xC4});
    // An APP11 segment before the tables puts their start 40 bytes short of 4096.
    const std::vector<uint8_t> app = Segment(0xEB, std::vector<uint8_t>(size_t(4052 - dht), 'x'));
    jpeg.insert(jpeg.begin() + dht, app.begin(), app.end());
    return jpeg;
}

void AddCorpus(std::vector<Doc>* docs, const std::string& file, uint16_t type, uint32_t flags = 0,
               bool full = false) {
    std::vector<uint8_t> bytes = ReadFile(std::string(TJ_CORPUS_DIR) + "/" + file);
    if (!bytes.empty()) docs->push_back({file, std::move(bytes), type, flags, full, false});
}

// Every codec, layout, JPEG kind and property path, in small files.
const std::vector<Doc>& Documents() {
    static const std::vector<Doc> docs = [] {
        std::vector<Doc> d;
        const std::vector<uint8_t> props = PropertyPages(false);
        d.push_back({"props_basic_le", props});
        d.push_back({"props_full_xmp_service_be", PropertyPages(true), TJ_FILE_TIFF,
                     TJ_OPEN_XMP_TO_SERVICE, true});
        d.push_back({"props_full_xmp_icc_data", props, TJ_FILE_TIFF,
                     TJ_OPEN_XMP_AS_DATA | TJ_OPEN_ICC_AS_DATA, true});
        d.push_back({"rgb_tiles_be", RgbTiles()});
        d.push_back({"rgb_planes_packbits", RgbPlanes()});
        d.push_back({"ycbcr_at_offset", YcbcrAtOffset(), TJ_FILE_TIFF_AT_OFFSET});
        {
            tjtest::LibtiffPage pal =
                PatternPage(32, 24, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 3);
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < 256; ++i) pal.colourMap.push_back(uint16_t(i * 257 ^ c * 4000));
            d.push_back({"palette_lzw", Libtiff({pal})});
        }
        {
            tjtest::LibtiffPage rgba =
                PatternPage(20, 12, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, 4);
            rgba.predictor = 2;
            rgba.extraSamples = {EXTRASAMPLE_UNASSALPHA};
            d.push_back({"rgba_lzw_predictor", Libtiff({rgba}, true)});
        }
        {
            tjtest::LibtiffPage a =
                PatternPage(24, 16, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 5);
            tjtest::LibtiffPage b =
                PatternPage(20, 12, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 6);
            b.predictor = 2;
            d.push_back({"deflate_two_pages", Libtiff({a, b})});
        }
        d.push_back({"ccitt_g4_g3", Libtiff({FaxPage(COMPRESSION_CCITTFAX4, 0),
                                             FaxPage(COMPRESSION_CCITTFAX3, 1)})});
        {
            tjjpeg::TiffJpeg strips;
            strips.rowsPerStrip = 16;
            d.push_back({"jpeg7_strips", JpegTiff(40, 40, 3, strips)});
            tjjpeg::TiffJpeg tiles;
            tiles.tileWidth = tiles.tileLength = 16;
            tiles.photometric = PHOTOMETRIC_MINISBLACK;
            d.push_back({"jpeg7_grey_tiles", JpegTiff(40, 24, 1, tiles)});
        }
        {
            tjjpeg::Encoding base;
            base.h = base.v = 2;
            base.restartRows = 1;
            const std::vector<uint8_t> jfif =
                WithSegments(Jpeg(48, 32, 3, base, 1),
                             {ExifSegment(), XmpSegment(), IccSegment(),
                              Segment(0xFE, {'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't'})});
            d.push_back({"jfif_restarts_exif_icc", jfif, TJ_FILE_JFIF,
                         TJ_OPEN_XMP_AS_DATA | TJ_OPEN_ICC_AS_DATA});
            Doc smooth{"jfif_smooth_xmp_service", jfif, TJ_FILE_JFIF, TJ_OPEN_XMP_TO_SERVICE};
            smooth.smoothChroma = true;
            d.push_back(smooth);
            // Behind a Macintosh header.
            std::vector<uint8_t> mac(128, 0);
            std::memcpy(&mac[65], "JPEG8BIM", 8);
            mac.insert(mac.end(), jfif.begin(), jfif.end());
            d.push_back({"jfif_mac_header", mac, TJ_FILE_JFIF});
            d.push_back({"jfif_tables_across_a_refill", TablesAcrossARefill(), TJ_FILE_JFIF});
        }
        {
            tjjpeg::Encoding progressive;
            progressive.progressive = true;
            d.push_back({"jfif_progressive", Jpeg(40, 24, 3, progressive, 2), TJ_FILE_JFIF});
            tjjpeg::Encoding arithmetic;
            arithmetic.arithmetic = true;
            arithmetic.restartMcus = 3;
            d.push_back({"jfif_arithmetic_grey", Jpeg(32, 24, 1, arithmetic, 3), TJ_FILE_JFIF});
            tjjpeg::Encoding both = progressive;
            both.arithmetic = true;
            d.push_back({"jfif_progressive_arithmetic", Jpeg(24, 24, 3, both, 4), TJ_FILE_JFIF});
            tjjpeg::Encoding scans;
            scans.scans = {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63),
                           tjjpeg::Scan({2}, 0, 63)};
            d.push_back({"jfif_scan_per_component", Jpeg(24, 16, 3, scans, 5), TJ_FILE_JFIF});
        }
        // Old-style JPEG (an interchange stream in strips; raw tables in
        // tiles), JPEG with alpha, CCITT with FillOrder 2 and modified
        // Huffman pages, Deflate's old code, a 1-bit palette of three pages,
        // EXIF with GPS and an ICC profile, and arithmetic coding from other
        // writers.
        AddCorpus(&d, "libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff", TJ_FILE_TIFF);
        AddCorpus(&d, "libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", TJ_FILE_TIFF);
        AddCorpus(&d, "commons-imaging/TestJpegArgb.tiff", TJ_FILE_TIFF);
        AddCorpus(&d, "pillow/g4-fillorder-test.tif", TJ_FILE_TIFF);
        AddCorpus(&d, "pillow/compression.tif", TJ_FILE_TIFF);
        AddCorpus(&d, "golang-image/bw-deflate.tiff", TJ_FILE_TIFF);
        AddCorpus(&d, "pillow/multipage.tiff", TJ_FILE_TIFF);
        AddCorpus(&d, "libtiff/custom_dir_EXIF_GPS.tiff", TJ_FILE_TIFF, 0, true);
        AddCorpus(&d, "exif-samples/Canon_40D.jpg", TJ_FILE_JFIF, TJ_OPEN_ICC_AS_DATA, true);
        AddCorpus(&d, "libjpeg-turbo/testimgari.jpg", TJ_FILE_JFIF);
        return d;
    }();
    return docs;
}

// The documents the matrix runs over (TJ_FAULT_DOCUMENT, above).
bool Chosen(const Doc& doc) {
    const char* only = std::getenv("TJ_FAULT_DOCUMENT");
    return only == nullptr || doc.name.find(only) != std::string::npos;
}

// ---- one run ------------------------------------------------------------------------

// A page of a run: its position right after its section start, the trace of
// its reads, and the calls made before its section start.
struct Page {
    tjhost::SavedPosition start;
    size_t readBegin = 0, readEnd = 0;
    uint64_t callsBefore[kCallKinds] = {};
};

struct Outcome {
    std::vector<std::string> trace;
    bool reported = false;  // the module (or the XMP service) reported a failure
    std::string reportedBy; // how: open, abort N, status N, damage, xmp service
    bool stuck = false;     // a read delivered nothing and said nothing
    int failedPage = -1;    // the page whose section start or read reported it
    std::vector<Page> pages;
    bool restoreChecked = false;
    std::string restoreProblem; // empty when the restored page was the clean one
    int64_t leakedBlocks = 0, leakedStreams = 0;
    size_t largestAllocation = 0; // bytes of the module's largest allocation
    uint64_t counts[kCallKinds] = {};
};

// What the host does during a run: the call that fails, the cut of reads.
struct Plan {
    Call kind = Call::kRead;
    uint64_t at = 0;     // the call of `kind` that fails, from 1; 0: none
    int64_t readAt = -1; // the first read of the file from this offset fails
    uint32_t cap = 0;
    bool half = false;
    bool view = false;
    tjhost::IoFaults faults; // of the reference host's file object under the wrapper
};

// Reads one page to its end from where the stream is; false with *why when
// a read reported a failure or stopped without one.
bool ReadPage(tjhost::Stream& stream, tjhost::Recorder& rec, std::string* why) {
    rec.lastEndCode = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const size_t aborts = rec.aborts.size();
        const uint64_t lines = rec.lineCount;
        const int16_t status = stream.Read();
        if (rec.aborts.size() != aborts) {
            *why = "abort " + std::to_string(rec.aborts.back());
            return false;
        }
        if (status != 0) {
            *why = status == TJ_STATUS_DAMAGED ? "damage" : "status " + std::to_string(status);
            return false;
        }
        if (rec.lastEndCode != 0) return true;
        if (rec.lineCount == lines) {
            *why = "stuck";
            return false;
        }
    }
    *why = "stuck";
    return false;
}

std::string FirstDifference(const std::vector<std::string>& a, size_t aBegin, size_t aEnd,
                            const std::vector<std::string>& b, size_t bBegin, size_t bEnd) {
    for (size_t i = 0;; ++i) {
        const bool aEnded = aBegin + i >= aEnd, bEnded = bBegin + i >= bEnd;
        if (aEnded && bEnded) return "";
        const std::string x = aEnded ? "(end)" : a[aBegin + i];
        const std::string y = bEnded ? "(end)" : b[bBegin + i];
        if (x != y) return "line " + std::to_string(i) + ": '" + x + "' instead of '" + y + "'";
    }
}

// Runs the document through the loaded module as a host that gives up at
// the first failure reported; then, when `clean` is given, gives back the
// clean run's position of the failed page's start and reads the page again.
Outcome RunDoc(const Doc& doc, const Plan& plan, const Outcome* clean) {
    const FaultModule& module = Module();
    g = Injector{};
    g.failKind = plan.kind;
    g.failAt = plan.at;
    g.failReadAt = plan.readAt;
    g.cap = plan.cap;
    g.half = plan.half;
    g.view = plan.view;
    Outcome out;
    tjhost::Recorder rec;
    tjhost::DocumentOptions options;
    if (doc.smoothChroma) options.Set(TJ_OPT_SMOOTH_CHROMA, 1);
    if (doc.fullProperties) tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    HostIO* base = tjhost::OpenMemoryIO(doc.bytes, plan.faults);
    hostOpenDerived = base->openDerived;
    HostIO* file = Wrap(base, false);
    const int64_t derivedBefore = tjhost::LiveDerivedStreams();
    g.Start();
    {
        tjhost::Stream stream(module.api, file, rec);
        auto report = [&](const std::string& by, int page) {
            out.reported = true;
            out.reportedBy = by;
            out.failedPage = page;
        };
        const int16_t opened = stream.Open(doc.type, doc.openFlags, &options);
        if (opened != 0) report("open", -1);
        for (int page = 0; !out.reported && page < 64; ++page) {
            Page p;
            std::copy(std::begin(g.counts), std::end(g.counts), std::begin(p.callsBefore));
            const size_t aborts = rec.aborts.size();
            rec.lastEndCode = 0;
            const int16_t status = stream.Section();
            if (rec.aborts.size() != aborts) {
                report("abort " + std::to_string(rec.aborts.back()), page);
                break;
            }
            if (status != 0) {
                report("status " + std::to_string(status), page);
                break;
            }
            if (rec.lastEndCode == SO_BOUNDARY_END) break; // no image left
            p.start = stream.Save();
            p.readBegin = rec.trace().size();
            std::string why;
            if (!ReadPage(stream, rec, &why)) {
                if (why == "stuck")
                    out.stuck = true;
                else
                    report(why, page);
                break;
            }
            p.readEnd = rec.trace().size();
            out.pages.push_back(p);
            if (rec.lastEndCode == SO_BOUNDARY_END) break;
        }
        for (const std::string& line : rec.trace())
            if (!out.reported && line.rfind("XMPSPutDocPropsImp", 0) == 0 &&
                line.find(" status=") != std::string::npos)
                report("xmp service", -1);
        std::copy(std::begin(g.counts), std::end(g.counts), std::begin(out.counts));
        // The failed page's start, from the clean run, given back: the page
        // must come out as it did there.
        g.armed = false;
        if (clean != nullptr && out.reported && out.failedPage >= 0 &&
            size_t(out.failedPage) < clean->pages.size()) {
            out.restoreChecked = true;
            const Page& want = clean->pages[size_t(out.failedPage)];
            const size_t mark = rec.trace().size();
            const int16_t seek = stream.Restore(want.start);
            std::string why;
            if (seek != 0)
                out.restoreProblem = "the restore was refused (" + std::to_string(seek) + ")";
            else if (!ReadPage(stream, rec, &why))
                out.restoreProblem = "the restored page failed: " + why;
            else
                out.restoreProblem = FirstDifference(rec.trace(), mark, rec.trace().size(),
                                                     clean->trace, want.readBegin, want.readEnd);
        }
    }
    out.trace = rec.trace();
    tjhost::CloseIO(base);
    delete Of(file);
    if (doc.fullProperties) tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    out.leakedBlocks = g.liveBlocks;
    out.leakedStreams = g.liveStreams + (tjhost::LiveDerivedStreams() - derivedBefore);
    out.largestAllocation = g.largestAllocation;
    g = Injector{};
    return out;
}

Outcome CleanRun(const Doc& doc, bool view = false) {
    Plan plan;
    plan.view = view;
    return RunDoc(doc, plan, nullptr);
}

// ---- the matrix ------------------------------------------------------------------------

struct Tally {
    uint64_t runs = 0, reported = 0, same = 0, silent = 0, restores = 0, restoreFailures = 0,
             leaks = 0;
    std::vector<std::string> silentRuns, restoreRuns, leakRuns; // the first few of each
    static void Note(std::vector<std::string>* list, const std::string& what) {
        if (list->size() < 10) list->push_back(what);
    }
};

// One run against the clean one: a reported failure (and then the restored
// page must be the clean page), or the clean output exactly; nothing leaked.
void Judge(const Doc& doc, const std::string& what, const Outcome& o, const Outcome& clean,
           bool mustBeClean, Tally* t) {
    ++t->runs;
    const std::string where = doc.name + ", " + what + ": ";
    if (o.leakedBlocks != 0 || o.leakedStreams != 0) {
        ++t->leaks;
        Tally::Note(&t->leakRuns, where + std::to_string(o.leakedBlocks) + " blocks and " +
                                      std::to_string(o.leakedStreams) + " streams");
    }
    if (o.reported && !mustBeClean) {
        ++t->reported;
        t->restores += o.restoreChecked;
        if (o.restoreChecked && !o.restoreProblem.empty()) {
            ++t->restoreFailures;
            Tally::Note(&t->restoreRuns,
                        where + "reported (" + o.reportedBy + "), then " + o.restoreProblem);
        }
        return;
    }
    const std::string diff = o.stuck      ? "the reads stopped without a word"
                             : o.reported ? "reported (" + o.reportedBy + ") where nothing failed"
                                          : FirstDifference(o.trace, 0, o.trace.size(), clean.trace,
                                                            0, clean.trace.size());
    if (diff.empty()) {
        ++t->same;
        return;
    }
    ++t->silent;
    Tally::Note(&t->silentRuns, where + diff);
}

void PrintTally(const char* what, const Tally& t) {
    std::printf("[ matrix ] %-11s runs %5llu  reported %5llu (restores %5llu)  clean output %5llu"
                "  silent %llu  restore failures %llu  leaks %llu\n",
                what, (unsigned long long)t.runs, (unsigned long long)t.reported,
                (unsigned long long)t.restores, (unsigned long long)t.same,
                (unsigned long long)t.silent, (unsigned long long)t.restoreFailures,
                (unsigned long long)t.leaks);
}

std::string List(const std::vector<std::string>& runs) {
    std::string s;
    for (const std::string& r : runs) s += "\n  " + r;
    return s;
}

// The last lines of a run's trace, for a failure message.
std::string TraceEnd(const Outcome& o) {
    std::string s;
    for (size_t i = o.trace.size() > 8 ? o.trace.size() - 8 : 0; i < o.trace.size(); ++i)
        s += "\n    " + o.trace[i];
    return s;
}

bool ModuleLoaded() {
    return Module().api.streamOpen != nullptr;
}

class FaultInjection : public ::testing::TestWithParam<int> {};

// Every call of one kind failed in turn, for every document.
TEST_P(FaultInjection, EveryFailedCallIsReportedOrChangesNothing) {
    if (!ModuleLoaded()) GTEST_SKIP() << "module not loaded: " << Module().why;
    const Call kind = Call(GetParam());
    if (kind == Call::kAlloc && !Module().allocationsWrapped)
        GTEST_SKIP() << "allocations cannot be failed: " << Module().why;
    Tally t;
    for (const Doc& doc : Documents()) {
        if (!Chosen(doc)) continue;
        // Allocations are failed with the memory view offered too: it takes
        // other paths, which read nothing.
        for (const bool view : {false, kind == Call::kAlloc}) {
            const Outcome clean = CleanRun(doc, view);
            ASSERT_FALSE(clean.reported || clean.stuck)
                << doc.name << ": the clean run reported " << clean.reportedBy << TraceEnd(clean);
            ASSERT_EQ(clean.leakedBlocks, 0) << doc.name;
            for (uint64_t k = 1; k <= clean.counts[int(kind)]; ++k) {
                Plan plan;
                plan.kind = kind;
                plan.at = k;
                plan.view = view;
                Judge(doc,
                      std::string(kCallNames[int(kind)]) + " " + std::to_string(k) +
                          (view ? " (view)" : ""),
                      RunDoc(doc, plan, &clean), clean, false, &t);
            }
            if (!view && kind != Call::kAlloc) break;
        }
    }
    PrintTally(kCallNames[int(kind)], t);
    EXPECT_EQ(t.silent, 0u) << "silent runs:" << List(t.silentRuns);
    EXPECT_EQ(t.restoreFailures, 0u) << "restores that failed:" << List(t.restoreRuns);
    EXPECT_EQ(t.leaks, 0u) << "leaks:" << List(t.leakRuns);
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultInjection, ::testing::Range(0, kCallKinds),
                         [](const ::testing::TestParamInfo<int>& call) {
                             std::string name = kCallNames[call.param];
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Reads that deliver less than asked are no failure: the module asks again
// and delivers exactly the clean output, with nothing reported.
TEST(FaultInjectionShortReads, DeliverTheCleanOutput) {
    if (!ModuleLoaded()) GTEST_SKIP() << "module not loaded: " << Module().why;
    struct Cut {
        const char* name;
        uint32_t cap;
        bool half;
    };
    const Cut cuts[] = {
        {"1 byte", 1, false}, {"7 bytes", 7, false}, {"512 bytes", 512, false}, {"half", 0, true}};
    Tally t;
    for (const Doc& doc : Documents()) {
        if (!Chosen(doc)) continue;
        const Outcome clean = CleanRun(doc);
        ASSERT_FALSE(clean.reported || clean.stuck)
            << doc.name << ": the clean run reported " << clean.reportedBy << TraceEnd(clean);
        for (const Cut& cut : cuts) {
            Plan plan;
            plan.cap = cut.cap;
            plan.half = cut.half;
            Judge(doc, std::string("reads of ") + cut.name, RunDoc(doc, plan, &clean), clean, true,
                  &t);
        }
    }
    PrintTally("short reads", t);
    EXPECT_EQ(t.silent, 0u) << "runs with other output:" << List(t.silentRuns);
    EXPECT_EQ(t.leaks, 0u) << "leaks:" << List(t.leakRuns);
}

// ---- the faults found, one by one ----------------------------------------------------------

const Doc& Named(const std::string& name) {
    for (const Doc& d : Documents())
        if (d.name == name) return d;
    static const Doc none;
    ADD_FAILURE() << "no document " << name;
    return none;
}

// One failure of the host at a chosen place, and what the module must make of it.
struct NamedFault {
    const char* name;
    const char* doc;
    std::function<Plan(const Doc&, const Outcome& clean)> plan;
    const char* reportedBy; // how the failure must be reported
    int page;               // and in which page (-1: at open)
};

Plan ReadFrom(int64_t offset) {
    Plan p;
    p.readAt = offset;
    return p;
}

// In a little-endian file: the values of `tag` (SHORT or LONG) in the
// directory at `ifd`, the offset of the directory after it, the first one's.
std::vector<uint32_t> TagValues(const std::vector<uint8_t>& f, uint32_t ifd, uint16_t tag) {
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<uint32_t> values;
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) != tag) continue;
        const uint32_t type = u16(e + 2), count = u32(e + 4), size = type == 3 ? 2 : 4;
        const size_t at = count * size <= 4 ? e + 8 : u32(e + 8);
        for (uint32_t k = 0; k < count; ++k)
            values.push_back(size == 2 ? u16(at + 2 * k) : u32(at + 4 * k));
    }
    return values;
}
uint32_t NextDirectory(const std::vector<uint8_t>& f, uint32_t ifd) {
    const uint32_t n = uint32_t(f[ifd] | f[ifd + 1] << 8);
    uint32_t next = 0;
    std::memcpy(&next, &f[ifd + 2 + 12 * n], 4);
    return next;
}
uint32_t FirstDirectory(const std::vector<uint8_t>& f) {
    uint32_t first = 0;
    std::memcpy(&first, &f[4], 4);
    return first;
}

// The first call of `kind` in page `page`'s section start.
Plan FirstCallOfPage(Call kind, const Outcome& clean, int page) {
    Plan p;
    p.kind = kind;
    p.at = clean.pages.at(size_t(page)).callsBefore[int(kind)] + 1;
    return p;
}

void PrintTo(const NamedFault& f, std::ostream* os) {
    *os << f.name;
}

class FaultInjectionNamed : public ::testing::TestWithParam<NamedFault> {};

TEST_P(FaultInjectionNamed, IsReportedAndThePageComesBackWhole) {
    if (!ModuleLoaded()) GTEST_SKIP() << "module not loaded: " << Module().why;
    const NamedFault& c = GetParam();
    const Doc& doc = Named(c.doc);
    const Outcome clean = CleanRun(doc);
    ASSERT_FALSE(clean.reported) << clean.reportedBy;
    const Plan plan = c.plan(doc, clean);
    if (plan.kind == Call::kAlloc && plan.at != 0 && !Module().allocationsWrapped)
        GTEST_SKIP() << "allocations cannot be failed: " << Module().why;
    const Outcome o = RunDoc(doc, plan, &clean);
    EXPECT_TRUE(o.reported) << "the failure went unreported: "
                            << FirstDifference(o.trace, 0, o.trace.size(), clean.trace, 0,
                                               clean.trace.size());
    EXPECT_EQ(o.reportedBy, c.reportedBy);
    EXPECT_EQ(o.failedPage, c.page);
    if (c.page >= 0) {
        EXPECT_TRUE(o.restoreChecked);
        EXPECT_EQ(o.restoreProblem, "");
    }
    // The pages before the failed one are the clean run's.
    ASSERT_GE(o.pages.size(), size_t(std::max(c.page, 0)));
    for (int page = 0; page < c.page; ++page)
        EXPECT_EQ(FirstDifference(o.trace, o.pages[size_t(page)].readBegin,
                                  o.pages[size_t(page)].readEnd, clean.trace,
                                  clean.pages[size_t(page)].readBegin,
                                  clean.pages[size_t(page)].readEnd),
                  "")
            << "page " << page + 1;
    EXPECT_EQ(o.leakedBlocks, 0);
    EXPECT_EQ(o.leakedStreams, 0);
}

std::vector<NamedFault> NamedFaults() {
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        // A read failure in the directory of a second page skipped the page,
        // every status 0.
        {"ReadInTheDirectoryOfPage2", "deflate_two_pages",
         [](const Doc& d, const Outcome&) {
             return ReadFrom(NextDirectory(d.bytes, FirstDirectory(d.bytes)));
         },
         "abort 9", 1},
        // So did memory that was short for its tag arrays.
        {"AllocationInTheDirectoryOfPage2", "props_basic_le",
         [](const Doc&, const Outcome& clean) { return FirstCallOfPage(Call::kAlloc, clean, 1); },
         "abort 13", 1},
        // A failed read of the resolution gave 0 dpi, one of a property lost
        // it, each with status 0.
        {"ReadOfTheResolution", "props_basic_le",
         [](const Doc& d, const Outcome&) {
             return ReadFrom(Find(d.bytes, {72, 0, 0, 0, 1, 0, 0, 0}));
         },
         "abort 9", 0},
        {"ReadOfAnExifProperty", "props_basic_le",
         [text](const Doc& d, const Outcome&) { return ReadFrom(Find(d.bytes, text("ASCII"))); },
         "abort 9", 0},
        {"ReadOfTheExifResolutionOfAJpeg", "jfif_restarts_exif_icc",
         [](const Doc& d, const Outcome&) {
             return ReadFrom(Find(d.bytes, {96, 0, 0, 0, 1, 0, 0, 0}));
         },
         "abort 9", 0},
        {"ReadOfAJpegComment", "jfif_restarts_exif_icc",
         [text](const Doc& d, const Outcome&) {
             return ReadFrom(Find(d.bytes, text("a comment")) - 2);
         },
         "abort 9", 0},
        // A refill of an old-style JPEG stream's headers that failed left a
        // restore to the page start refused.
        {"RefillOfAnOldJpegStream", "libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff",
         [](const Doc& d, const Outcome&) {
             return ReadFrom(TagValues(d.bytes, FirstDirectory(d.bytes), 513).at(0));
         },
         "abort 9", 0},
        // After a Deflate strip's host stream failed, a restore to the page
        // start and every later read failed again.
        {"DeflateStreamOfPage2", "deflate_two_pages",
         [](const Doc& d, const Outcome&) {
             const uint32_t second = NextDirectory(d.bytes, FirstDirectory(d.bytes));
             return ReadFrom(TagValues(d.bytes, second, 273).at(1));
         },
         "abort 9", 1},
        // After a JPEG tile's start failed, a restore was refused.
        {"SecondJpegTile", "jpeg7_grey_tiles",
         [](const Doc& d, const Outcome&) {
             return ReadFrom(TagValues(d.bytes, FirstDirectory(d.bytes), 324).at(1));
         },
         "abort 9", 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionNamed, ::testing::ValuesIn(NamedFaults()),
                         [](const ::testing::TestParamInfo<NamedFault>& f) {
                             return std::string(f.param.name);
                         });

// A raw old-style JPEG page in tiles whose row buffers could not be had at
// its section start was read into nothing after a restore; whatever
// allocation fails, the page is reported and comes back whole.
TEST(FaultInjectionOldJpegTiles, EveryAllocationFailureIsReportedAndRestored) {
    if (!ModuleLoaded()) GTEST_SKIP() << "module not loaded: " << Module().why;
    if (!Module().allocationsWrapped)
        GTEST_SKIP() << "allocations cannot be failed: " << Module().why;
    const Doc& doc = Named("libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff");
    const Outcome clean = CleanRun(doc);
    ASSERT_FALSE(clean.reported) << clean.reportedBy;
    ASSERT_EQ(clean.pages.size(), 1u);
    const uint64_t before = clean.pages[0].callsBefore[int(Call::kAlloc)];
    ASSERT_GT(clean.counts[int(Call::kAlloc)], before);
    for (uint64_t k = before + 1; k <= clean.counts[int(Call::kAlloc)]; ++k) {
        Plan plan;
        plan.kind = Call::kAlloc;
        plan.at = k;
        const Outcome o = RunDoc(doc, plan, &clean);
        EXPECT_TRUE(o.reported) << "allocation " << k;
        EXPECT_EQ(o.failedPage, 0) << "allocation " << k;
        EXPECT_EQ(o.restoreProblem, "") << "allocation " << k;
        EXPECT_EQ(o.leakedBlocks, 0) << "allocation " << k;
    }
}

// A file object that cannot seek to its end, or tell where that is: open
// measures the file by reads, and every bound that needs its size holds as
// with a host that tells it (the same output, no larger allocation).
TEST(FaultInjectionUnknownSize, BoundsHoldAsWithASizeTold) {
    if (!ModuleLoaded()) GTEST_SKIP() << "module not loaded: " << Module().why;
    std::vector<Doc> docs;
    {
        // A 2 GiB array of StripOffsets in a small file.
        tjtest::TiffBuilder b;
        b.Image(8, 2, 8, 1, 1).Field(273, 4, 0x20000000u, 8).Long(279, {16});
        docs.push_back({"array_of_2_GiB", b.Build()});
    }
    {
        // A row of 200 MB in a file of a few hundred bytes.
        tjtest::TiffBuilder b;
        b.Image(200000000, 1, 8, 1, 1).Strips({std::vector<uint8_t>(10, 7)});
        docs.push_back({"row_of_200_MB", b.Build()});
    }
    {
        // A page far longer than its one short strip.
        tjtest::TiffBuilder b;
        b.Image(64, 0xFFFF, 8, 1, 1, 32773).Long(278, {0xFFFF}).Strips({{0xFF, 0x00}});
        docs.push_back({"strip_short_of_its_rows", b.Build()});
    }
    docs.push_back(Named("props_full_xmp_icc_data"));
    docs.push_back(Named("jfif_restarts_exif_icc"));
    tjhost::IoFaults seekToEnd, tell;
    seekToEnd.failSeekToEnd = true;
    tell.failTell = true;
    for (const Doc& doc : docs) {
        const Outcome told = CleanRun(doc);
        for (const tjhost::IoFaults& faults : {seekToEnd, tell}) {
            Plan plan;
            plan.faults = faults;
            const Outcome o = RunDoc(doc, plan, nullptr);
            EXPECT_EQ(FirstDifference(o.trace, 0, o.trace.size(), told.trace, 0, told.trace.size()),
                      "")
                << doc.name << (faults.failTell ? ", tell fails" : ", seek to the end fails");
            if (Module().allocationsWrapped) {
                EXPECT_LE(o.largestAllocation, told.largestAllocation) << doc.name;
                EXPECT_LT(o.largestAllocation, size_t(1) << 20) << doc.name;
            }
            EXPECT_EQ(o.leakedBlocks, 0) << doc.name;
        }
    }
}

} // namespace
