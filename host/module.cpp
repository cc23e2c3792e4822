// Loading a module and reading its routine table.
#include <dlfcn.h>
#include <unistd.h>

#include <type_traits>

#include <cstdlib>
#include <vector>

#include "host.h"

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

std::string DefaultModulePath() {
    const char* env = std::getenv("TJ_MODULE");
    if (env != nullptr && *env != '\0') return env;

    const std::string file = TJ_MODULE_FILE_NAME;
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) {
        std::string dir(exe, static_cast<size_t>(length));
        dir.erase(dir.find_last_of('/') + 1);
        const std::string arch = TJ_LIBRARY_ARCH;
        std::vector<std::string> dirs = {dir, dir + TJ_MODULE_REL_DIR + "/", dir + "../lib/"};
        if (!arch.empty()) dirs.push_back(dir + "../lib/" + arch + "/");
        dirs.push_back(dir + "../lib64/");
        for (const std::string& candidate : dirs) {
            for (const std::string& name : {file, std::string("libtiffjfif.so")}) {
                const std::string path = candidate + name;
                if (access(path.c_str(), R_OK) == 0) return path;
            }
        }
    }
    // The dynamic loader's own search (LD_LIBRARY_PATH, the system directories).
    return file;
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
