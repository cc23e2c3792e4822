// The host's option service and stack-guard policy, as the module calls them.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "host.h"

namespace tjhost {
namespace {

// Process-wide options sit in one map behind this lock, while per-document options live in a
// DocumentOptions that the module passes back as an opaque handle. Both query functions copy the
// held value out first and leave the caller's buffer to Answer. They return 0 when answered and 1
// otherwise, and neither falls back to the other's options.
std::mutex g_optionsLock;
// Built on first call, so use during static initialisation works; hold g_optionsLock while using
// the returned reference.
std::map<uint32_t, uint32_t>& GlobalOptions() {
    static std::map<uint32_t, uint32_t> options;
    return options;
}
std::atomic<int32_t> g_useNewStackHandler{1};

// Writes a 32-bit answer when the caller's buffer can hold it.
int32_t Answer(uint32_t value, void* out, uint32_t* size) {
    // *size is only read: with 2 the call returns 1 and writes nothing, with 8 it fills the first
    // four bytes.
    if (out == nullptr || size == nullptr || *size < sizeof(uint32_t)) return 1;
    std::memcpy(out, &value, sizeof value);
    return 0;
}

} // namespace

void SetGlobalOption(uint32_t id, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_optionsLock);
    GlobalOptions()[id] = value;
}

void ClearGlobalOption(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_optionsLock);
    GlobalOptions().erase(id);
}

void ClearGlobalOptions() {
    std::lock_guard<std::mutex> lock(g_optionsLock);
    GlobalOptions().clear();
}

void SetUseNewStackHandler(int32_t value) {
    g_useNewStackHandler = value;
}

void DocumentOptions::Set(uint32_t id, uint32_t value) {
    // Overwriting in place keeps one entry per id, so Get can stop at its first match: setting 5
    // to 1, then to 2, leaves only (5, 2).
    for (auto& [key, held] : values_) {
        if (key == id) {
            held = value;
            return;
        }
    }
    values_.emplace_back(id, value);
}

void DocumentOptions::Clear(uint32_t id) {
    std::erase_if(values_, [id](const auto& entry) { return entry.first == id; });
}

bool DocumentOptions::Get(uint32_t id, uint32_t* value) const {
    for (const auto& [key, held] : values_) {
        if (key == id) {
            if (value != nullptr) *value = held;
            return true;
        }
    }
    return false;
}

} // namespace tjhost

using tjhost::DocumentOptions;

extern "C" int32_t UTGetGlobalOption(uint32_t optionId, void* value, uint32_t* size) {
    uint32_t held = 0;
    // Locking can throw, and no exception may cross into the module through the C interface.
    try {
        std::lock_guard<std::mutex> lock(tjhost::g_optionsLock);
        const auto& options = tjhost::GlobalOptions();
        // find, unlike operator[], adds no entry for an unset id.
        const auto it = options.find(optionId);
        if (it == options.end()) return 1;
        held = it->second;
    } catch (...) {
        return 1;
    }
    return tjhost::Answer(held, value, size);
}

extern "C" int32_t UTGetOption(void* optionHandle, uint32_t optionId, void* value, uint32_t* size) {
    if (optionHandle == nullptr) return 1;
    uint32_t held = 0;
    // The cast is unchecked, so the handle must point to a live DocumentOptions; no lock is taken
    // here.
    if (!static_cast<const DocumentOptions*>(optionHandle)->Get(optionId, &held)) return 1;
    return tjhost::Answer(held, value, size);
}

extern "C" int32_t Win32VGetUseNewSBOHandler(void) {
    return tjhost::g_useNewStackHandler.load();
}
