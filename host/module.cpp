// Loading a module and reading its routine table; a file's type from its
// first bytes.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host.h"
#include "io_internal.h"

namespace tjhost {

ModuleApi ApiFromGetRtns(VwGetRtnsFn getRtns) {
    ModuleApi api;
    if (getRtns == nullptr) return api;
    void* table[TJ_RTN_TABLE_SLOTS] = {};
    getRtns(table, TJ_RTN_TABLE_SLOTS);
    auto slot = [&table](int index, auto& field) {
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(table[index]);
    };
    slot(TJ_RTN_STREAM_OPEN, api.streamOpen);
    slot(TJ_RTN_STREAM_SECTION, api.streamSection);
    slot(TJ_RTN_STREAM_READ, api.streamRead);
    slot(TJ_RTN_STREAM_TELL, api.streamTell);
    slot(TJ_RTN_STREAM_SEEK, api.streamSeek);
    slot(TJ_RTN_GET_INFO, api.getInfo);
    slot(TJ_RTN_GET_DATA, api.getData);
    slot(TJ_RTN_SET_DATA, api.setData);
    slot(TJ_RTN_LOCAL_UP, api.localUp);
    slot(TJ_RTN_LOCAL_DOWN, api.localDown);
    slot(TJ_RTN_ALLOC_PROC, api.allocProc);
    slot(TJ_RTN_FREE_PROC, api.freeProc);
    slot(TJ_RTN_SET_USER, api.setUser);
    slot(TJ_RTN_SET_SO_RTN, api.setSoRtn);
    slot(TJ_RTN_STREAM_CLOSE, api.streamClose);
    return api;
}

#ifndef TJ_MODULE_FILE_NAME
#define TJ_MODULE_FILE_NAME "libtiffjfif.so"
#endif
#ifndef TJ_MODULE_REL_DIR
#define TJ_MODULE_REL_DIR "../lib"
#endif
#ifndef TJ_LIBRARY_ARCH
#define TJ_LIBRARY_ARCH ""
#endif

namespace {

// An object of the host library: dladdr names the shared object it lies in
// (the executable, when the host library is linked into it).
const char kHostLibraryAnchor = 0;

// The directory of the file the host library was loaded from, with a
// trailing '/'; empty when the loader does not say.
std::string HostLibraryDir() {
    Dl_info info{};
    if (dladdr(&kHostLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string path = info.dli_fname;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

std::string DefaultModulePath() {
    const char* env = std::getenv("TJ_MODULE");
    if (env != nullptr && *env != '\0') return env;

    const std::string file = TJ_MODULE_FILE_NAME;
    // The module installed with the host library lies in its directory; then
    // the places an installed executable keeps it.
    std::vector<std::string> dirs;
    const std::string own = HostLibraryDir();
    if (!own.empty()) dirs.push_back(own);
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) {
        std::string dir(exe, static_cast<size_t>(length));
        dir.erase(dir.find_last_of('/') + 1);
        const std::string arch = TJ_LIBRARY_ARCH;
        dirs.insert(dirs.end(), {dir, dir + TJ_MODULE_REL_DIR + "/", dir + "../lib/"});
        if (!arch.empty()) dirs.push_back(dir + "../lib/" + arch + "/");
        dirs.push_back(dir + "../lib64/");
    }
    for (const std::string& candidate : dirs) {
        for (const std::string& name : {file, std::string("libtiffjfif.so")}) {
            const std::string path = candidate + name;
            if (access(path.c_str(), R_OK) == 0) return path;
        }
    }
    // The dynamic loader's own search (LD_LIBRARY_PATH, the system directories).
    return file;
}

uint16_t FileTypeFromBytes(const uint8_t* b, size_t size) {
    if (b == nullptr) return 0;
    if (size >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
        return TJ_FILE_TIFF;
    // Binary EPS: the TIFF preview's offset is the 32-bit number at byte 20.
    if (size >= 24 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6)
        return TJ_FILE_TIFF_AT_OFFSET;
    // A start-of-image marker. What follows it is the module's business: it
    // passes over stray bytes before the next marker, as libjpeg does.
    if (size >= 2 && b[0] == 0xFF && b[1] == 0xD8) return TJ_FILE_JFIF;
    // JPEG behind a 128-byte Macintosh header: file type and creator "JPEG8BIM"
    // at bytes 65..72, the JPEG data from byte 128 (the module skips the header).
    if (size >= kFileTypeBytes && std::memcmp(b + 65, "JPEG8BIM", 8) == 0 && b[128] == 0xFF &&
        b[129] == 0xD8)
        return TJ_FILE_JFIF;
    return 0;
}

uint16_t FileTypeOf(HostIO* io) {
    if (io == nullptr) return 0;
    uint8_t bytes[kFileTypeBytes];
    uint32_t got = 0;
    // An object made here is read through its own operations, so that the
    // statistics and faults stay the module's.
    if (detail::IoObject* o = detail::ObjectOf(io)) {
        uint64_t at = 0;
        if (o->DoTell(&at) != 0 || o->DoSeek(0, 0) != 0) return 0;
        while (got < sizeof bytes) {
            uint32_t n = 0;
            if (o->DoRead(bytes + got, uint32_t(sizeof bytes) - got, &n) != 0 || n == 0) break;
            got += n;
        }
        if (o->DoSeek(0, int64_t(at)) != 0) return 0;
        return FileTypeFromBytes(bytes, got);
    }
    // Any other file object: its position comes back as it was.
    const bool wide = io->tell64 != nullptr && io->seek64 != nullptr && io->query != nullptr &&
                      io->query(io, HOSTIO_QUERY_64BIT, nullptr) == 0;
    uint64_t at = 0;
    uint32_t at32 = 0;
    if (wide ? io->tell64(io, &at) != 0 : (io->tell == nullptr || io->tell(io, &at32) != 0))
        return 0;
    if (!wide) at = at32;
    if (io->seek == nullptr || io->read == nullptr || io->seek(io, HOSTIO_SEEK_SET, 0) != 0)
        return 0;
    while (got < sizeof bytes) {
        uint32_t n = 0;
        if (io->read(io, bytes + got, uint32_t(sizeof bytes) - got, &n) != 0 || n == 0) break;
        got += std::min<uint32_t>(n, uint32_t(sizeof bytes) - got);
    }
    const int32_t back =
        wide ? io->seek64(io, HOSTIO_SEEK_SET, int64_t(at)) : io->seek(io, HOSTIO_SEEK_SET, at32);
    return back == 0 ? FileTypeFromBytes(bytes, got) : 0;
}

uint16_t OpenFileType(uint16_t requested, HostIO* io) {
    if (requested != 0) return requested;
    const uint16_t type = FileTypeOf(io);
    return type != 0 ? type : uint16_t(TJ_FILE_TIFF);
}

LoadedModule::LoadedModule(const std::string& path) {
    const std::string file = path.empty() ? DefaultModulePath() : path;
    if (file.empty()) {
        error_ = "no module path";
        return;
    }
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error_ = why != nullptr ? why : "dlopen failed: " + file;
        return;
    }
    dlerror();
    void* getRtns = dlsym(handle, "VwGetRtns");
    if (getRtns == nullptr) {
        const char* why = dlerror();
        error_ =
            std::string("VwGetRtns not found in ") + file + (why ? std::string(": ") + why : "");
        dlclose(handle);
        return;
    }
    handle_ = handle;
    api_ = ApiFromGetRtns(reinterpret_cast<VwGetRtnsFn>(getRtns));
}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return dlsym(handle_, name);
}

} // namespace tjhost
