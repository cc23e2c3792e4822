// Loads libtiff on first use (see libtiff_internal.h).
#include <dlfcn.h>

#include <type_traits>

#include "libtiff_internal.h"

#ifndef TJ_LIBTIFF_SONAME
#define TJ_LIBTIFF_SONAME "libtiff.so.6"
#endif

namespace tjhost::detail {

namespace {

const LibTiff* Load() {
    void* library = ::dlopen(TJ_LIBTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static LibTiff t;
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, name));
        ok = ok && fn != nullptr;
    };
#define TJ_LIBTIFF_GET(member, name) get(t.member, #name);
    TJ_LIBTIFF_FUNCTIONS(TJ_LIBTIFF_GET)
#undef TJ_LIBTIFF_GET
    // The library stays loaded for the life of the process.
    return ok ? &t : nullptr;
}

} // namespace

const LibTiff* Tiff() {
    static const LibTiff* const loaded = Load();
    return loaded;
}

} // namespace tjhost::detail
