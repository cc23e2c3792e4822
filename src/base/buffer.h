// An owned heap block: the only way the module holds a decode buffer, so that
// release and reset free every block in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tj {

// Plain data (no constructor or destructor), so that it can live in the
// instance block, which the host allocates and open clears with memset.
struct Buffer {
    uint8_t* data;   // null when nothing is held
    size_t size;     // bytes in use
    size_t capacity; // bytes allocated

    // Makes the buffer hold `bytes` bytes (at least one is allocated), zeroed
    // when `zero` is set. A block that is large enough is kept. False, with
    // nothing held, when memory is short.
    bool Reserve(size_t bytes, bool zero = true) {
        if (!data || capacity < bytes) {
            Release();
            const size_t n = bytes ? bytes : 1;
            data = static_cast<uint8_t*>(zero ? std::calloc(n, 1) : std::malloc(n));
            if (!data) return false;
            capacity = n;
        } else if (zero) {
            std::memset(data, 0, bytes);
        }
        size = bytes;
        return true;
    }

    void Release() {
        std::free(data);
        data = nullptr;
        size = capacity = 0;
    }

    bool held() const { return data != nullptr; }
};

} // namespace tj
