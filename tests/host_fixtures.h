// Small fixtures shared by the host tests: owning handles for file objects and
// derived streams, and byte patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

#include "host.h"

namespace hostfix {

// `data` compressed as a zlib stream at `level`; empty when compression fails.
inline std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data,
                                 int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), level) != Z_OK) return {};
    out.resize(size);
    return out;
}

// LZW codes of 9 bits, most significant bit first.
inline std::vector<uint8_t> LzwCodes(const std::vector<uint16_t>& codes) {
    std::vector<uint8_t> out;
    uint32_t acc = 0, bits = 0;
    for (uint16_t code : codes) {
        acc = (acc << 9) | code;
        for (bits += 9; bits >= 8; bits -= 8) out.push_back(uint8_t(acc >> (bits - 8)));
    }
    if (bits > 0) out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

// A zlib stream that holds `data` and then does not decode: the data are
// flushed to a byte boundary and followed by a final block of type 3, which
// does not exist (zlib stops there with Z_DATA_ERROR, "invalid block type").
inline std::vector<uint8_t> ZlibThenUndecodable(const std::vector<uint8_t>& data) {
    z_stream zs{};
    if (deflateInit(&zs, 6) != Z_OK) return {};
    std::vector<uint8_t> out(deflateBound(&zs, uLong(data.size())) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_SYNC_FLUSH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_OK) return {};
    out.push_back(0x07); // BFINAL 1, BTYPE 3
    out.push_back(0x00);
    return out;
}

struct CloseIo {
    void operator()(HostIO* io) const { tjhost::CloseIO(io); }
};
using IoPtr = std::unique_ptr<HostIO, CloseIo>;

struct ReleaseDerived {
    void operator()(HostIO* io) const {
        if (io != nullptr) io->release(io);
    }
};
using DerivedPtr = std::unique_ptr<HostIO, ReleaseDerived>;

inline std::vector<uint8_t> Iota(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
    return v;
}

// Compressible but not trivial bytes: a small alphabet driven by an LCG.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t("abcdefgh  \n0123"[(x >> 16) & 15]);
    }
    return v;
}

inline DerivedPtr OpenRange(HostIO* source, uint64_t first, uint64_t last, int32_t* rc = nullptr) {
    HostRangeParams params{source, first, last};
    HostIO* out = nullptr;
    const int32_t status = source->openDerived(&out, HOSTIO_KIND_RANGE, &params, 1);
    if (rc != nullptr) *rc = status;
    return DerivedPtr(status == 0 ? out : nullptr);
}

inline DerivedPtr OpenDecode(HostIO* source, uint32_t method, int32_t k = 0, uint32_t flags = 0,
                             uint32_t geometry = 0, int32_t* rc = nullptr) {
    HostDecodeParams params{};
    params.source = source;
    params.method = method;
    params.k = k;
    params.flags = flags;
    params.geometry = geometry;
    HostIO* out = nullptr;
    const int32_t status = source->openDerived(&out, HOSTIO_KIND_DECODE, &params, 1);
    if (rc != nullptr) *rc = status;
    return DerivedPtr(status == 0 ? out : nullptr);
}

// Reads until `count` bytes arrived, the stream has no more, or a read fails.
struct ReadResult {
    int32_t rc = 0;
    std::vector<uint8_t> bytes;
};
inline ReadResult ReadBytes(HostIO* io, uint32_t count, uint32_t chunk = 4096) {
    ReadResult r;
    while (r.bytes.size() < count) {
        std::vector<uint8_t> buf(std::min<uint32_t>(chunk, count - uint32_t(r.bytes.size())));
        uint32_t got = 0;
        r.rc = io->read(io, buf.data(), uint32_t(buf.size()), &got);
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + got);
        if (r.rc != 0 || got == 0) break;
    }
    return r;
}

} // namespace hostfix
