// Writes small TIFF files for tests: header, directories with entries in
// either byte order, out-of-entry values and strip data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tjtest {

// Gathers directory entries and strip data page by page, then lays them out as one TIFF byte
// vector. The setters append to the newest page and return the builder, so calls chain, and Page()
// moves on to the next one. Values are encoded as they are added, which is why the byte order is
// fixed at construction. Build() walks the pages in order, placing strips, then long values, then
// the directory, and links each directory from the one before it. The function template after the
// class writes a simpler fixed layout by hand, directory first.
class TiffBuilder {
public:
    // One page exists from the start, so setters can use pages_.back() before any call to Page().
    explicit TiffBuilder(bool bigEndian = false) : big_(bigEndian) { pages_.emplace_back(); }

    // Starts the next directory.
    TiffBuilder& Page() {
        pages_.emplace_back();
        return *this;
    }
    // The count is the number of values, not bytes: three SHORTs give count 3 and 6 raw bytes, too
    // long for the entry itself.
    TiffBuilder& Short(uint16_t tag, std::vector<uint16_t> v) {
        std::vector<uint8_t> raw;
        for (uint16_t x : v) Put16(raw, x);
        return Raw(tag, 3, static_cast<uint32_t>(v.size()), raw);
    }
    TiffBuilder& Long(uint16_t tag, std::vector<uint32_t> v) {
        std::vector<uint8_t> raw;
        for (uint32_t x : v) Put32(raw, x);
        return Raw(tag, 4, static_cast<uint32_t>(v.size()), raw);
    }
    // The count is the number of pairs. One pair already takes 8 bytes, so it is stored outside
    // the entry.
    TiffBuilder& Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) {
        std::vector<uint8_t> raw;
        for (auto [n, d] : v) {
            Put32(raw, n);
            Put32(raw, d);
        }
        return Raw(tag, 5, static_cast<uint32_t>(v.size()), raw);
    }
    // The terminating NUL is counted: "abc" has count 4 and still fits in the entry, "abcd" has
    // count 5 and does not.
    TiffBuilder& Ascii(uint16_t tag, const std::string& s) {
        std::vector<uint8_t> raw(s.begin(), s.end());
        raw.push_back(0);
        return Raw(tag, 2, static_cast<uint32_t>(raw.size()), raw);
    }
    // The count is the byte count whatever the type, which fits types of one byte per value; for
    // wider types, Raw takes a separate count.
    TiffBuilder& Bytes(uint16_t tag, uint16_t type, std::vector<uint8_t> raw) {
        return Raw(tag, type, static_cast<uint32_t>(raw.size()), raw);
    }
    // An entry whose values are `raw` bytes already in the file's byte order.
    TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> raw) {
        pages_.back().entries.push_back({tag, type, count, std::move(raw), false, 0});
        return *this;
    }
    // An entry written exactly as given: its value field is `field` (host order).
    TiffBuilder& Field(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        // Build() writes the field as a 32-bit number, so a SHORT in a big-endian file belongs in
        // the upper half: 0x00010000 reads back as 1.
        pages_.back().entries.push_back({tag, type, count, {}, true, field});
        return *this;
    }
    // Image data of the current directory, one vector per strip; writes
    // StripOffsets and StripByteCounts (as LONG).
    TiffBuilder& Strips(std::vector<std::vector<uint8_t>> strips, bool withCounts = true) {
        // Replaces strips set earlier on this page. With an empty vector, Build() adds neither
        // strip tag.
        pages_.back().strips = std::move(strips);
        pages_.back().stripCounts = withCounts;
        return *this;
    }
    // Common tags of a strip image.
    TiffBuilder& Image(uint32_t width, uint32_t height, uint16_t bps, uint16_t spp,
                       uint16_t photometric, uint16_t compression = 1) {
        // BitsPerSample is repeated once per sample. RowsPerStrip is not set here; a caller that
        // needs it adds tag 278.
        Long(256, {width});
        Long(257, {height});
        Short(258, std::vector<uint16_t>(spp, bps));
        Short(259, {compression});
        Short(262, {photometric});
        Short(277, {spp});
        return *this;
    }
    // Entries stay in the order given instead of ascending tag order.
    TiffBuilder& KeepOrder() {
        // Applies to every page. The strip tags are appended in Build(), so they then come after
        // the caller's entries.
        keepOrder_ = true;
        return *this;
    }
    // Bytes placed right after the header (for files whose offsets are set by hand).
    TiffBuilder& Prefix(std::vector<uint8_t> bytes) {
        prefix_ = std::move(bytes);
        return *this;
    }

    std::vector<uint8_t> Build() {
        std::vector<uint8_t> out;
        out.push_back(big_ ? 'M' : 'I');
        out.push_back(big_ ? 'M' : 'I');
        Put16(out, 42);
        Put32(out, 0); // first directory, patched below
        out.insert(out.end(), prefix_.begin(), prefix_.end());
        ifdOffsets_.clear();
        // Position of the link to patch next: first the header's field at offset 4, later the
        // field that ends the previous directory.
        size_t nextField = 4;
        for (PageData& page : pages_) {
            // Working on a copy keeps the generated strip tags out of the page, so a second
            // Build() does not add them twice.
            std::vector<Entry> entries = page.entries;
            if (!page.strips.empty()) {
                std::vector<uint32_t> offsets, counts;
                for (auto& s : page.strips) {
                    // Padding goes before the offset is taken and is not counted: strips of 3 and
                    // 5 bytes from offset 8 start at 8 and 12, with counts 3 and 5.
                    Align(out);
                    offsets.push_back(static_cast<uint32_t>(out.size()));
                    counts.push_back(static_cast<uint32_t>(s.size()));
                    out.insert(out.end(), s.begin(), s.end());
                }
                entries.push_back(LongEntry(273, offsets));
                if (page.stripCounts) entries.push_back(LongEntry(279, counts));
            }
            // TIFF wants ascending tags. The stable sort keeps entries with the same tag in the
            // order given.
            if (!keepOrder_)
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
            // Out-of-entry values first, then the directory.
            std::vector<uint32_t> fields;
            // fields runs parallel to entries, so the order must be final before this loop, and
            // each entry pushes exactly one value.
            for (Entry& e : entries) {
                if (e.fixed) {
                    fields.push_back(e.field);
                } else if (e.raw.size() <= 4) {
                    fields.push_back(0); // written inline below
                } else {
                    Align(out);
                    fields.push_back(static_cast<uint32_t>(out.size()));
                    out.insert(out.end(), e.raw.begin(), e.raw.end());
                }
            }
            Align(out);
            const uint32_t ifd = static_cast<uint32_t>(out.size());
            ifdOffsets_.push_back(ifd);
            // The directory's offset is known only now, after its strips and long values are
            // placed.
            Patch32(out, nextField, ifd);
            Put16(out, static_cast<uint16_t>(entries.size()));
            for (size_t i = 0; i < entries.size(); ++i) {
                Put16(out, entries[i].tag);
                Put16(out, entries[i].type);
                Put32(out, entries[i].count);
                // A fixed entry has empty raw bytes, so it must be tested for here or zeros would
                // be written instead of its field.
                if (entries[i].fixed || entries[i].raw.size() > 4) {
                    Put32(out, fields[i]);
                } else {
                    std::vector<uint8_t> v = entries[i].raw;
                    // Short values sit at the start of the field in both byte orders, zeros after
                    // them: a big-endian SHORT 8 becomes 00 08 00 00.
                    v.resize(4, 0);
                    out.insert(out.end(), v.begin(), v.end());
                }
            }
            // The zero link ends the chain unless another page follows and patches it.
            nextField = out.size();
            Put32(out, 0);
        }
        return out;
    }

    // Offsets of the directories in the last Build().
    const std::vector<uint32_t>& ifdOffsets() const { return ifdOffsets_; }
    bool bigEndian() const { return big_; }

    // Number helpers in the file's byte order.
    void Put16(std::vector<uint8_t>& v, uint16_t x) const {
        if (big_) {
            v.push_back(static_cast<uint8_t>(x >> 8));
            v.push_back(static_cast<uint8_t>(x));
        } else {
            v.push_back(static_cast<uint8_t>(x));
            v.push_back(static_cast<uint8_t>(x >> 8));
        }
    }
    void Put32(std::vector<uint8_t>& v, uint32_t x) const {
        if (big_) {
            for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
        } else {
            for (int s = 0; s <= 24; s += 8) v.push_back(static_cast<uint8_t>(x >> s));
        }
    }
    // Overwrites four existing bytes without changing the size, so offsets already recorded stay
    // valid.
    void Patch32(std::vector<uint8_t>& v, size_t at, uint32_t x) const {
        std::vector<uint8_t> b;
        Put32(b, x);
        std::memcpy(v.data() + at, b.data(), 4);
    }

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        std::vector<uint8_t> raw;
        // When true, field is written as the value and raw is ignored; when false, raw holds the
        // encoded values.
        bool fixed;
        uint32_t field;
    };
    struct PageData {
        std::vector<Entry> entries;
        std::vector<std::vector<uint8_t>> strips;
        bool stripCounts = true;
    };

    Entry LongEntry(uint16_t tag, const std::vector<uint32_t>& v) const {
        std::vector<uint8_t> raw;
        for (uint32_t x : v) Put32(raw, x);
        return {tag, 4, static_cast<uint32_t>(v.size()), raw, false, 0};
    }
    // Keeps offsets even, as TIFF expects, by adding one zero byte after an odd length.
    static void Align(std::vector<uint8_t>& v) {
        if (v.size() & 1) v.push_back(0);
    }

    bool big_;
    bool keepOrder_ = false;
    std::vector<uint8_t> prefix_;
    std::vector<PageData> pages_;
    std::vector<uint32_t> ifdOffsets_;
};

// An uncompressed little-endian image of 8-bit samples (1: grey, 3: RGB),
// `width` x `height` in strips of `rowsPerStrip` rows, row y holding
// row(y) (samples x width bytes), with its directory before the image data
// as most writers place it: cutting the file's end then cuts image data only.
template <class RowFn>
std::vector<uint8_t> DirectoryFirstImage(uint32_t width, uint32_t height, uint16_t samples,
                                         uint32_t rowsPerStrip, RowFn row) {
    const uint32_t rowBytes = samples * width;
    // Rounds up: 10 rows at 4 per strip make 3 strips. rowsPerStrip must not be zero.
    const uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    // Must match the number of entry() calls below, because every later offset is computed from
    // it.
    const uint16_t entries = 9;
    // Header, entry count, 9 entries of 12 bytes and the next link put bitsAt at 122 and offsetsAt
    // at 130.
    const uint32_t bitsAt = 8 + 2 + 12 * entries + 4, offsetsAt = bitsAt + 8;
    // Two strips give countsAt 138 and dataAt 146. Space for both tables is reserved even for a
    // single strip.
    const uint32_t countsAt = offsetsAt + 4 * strips, dataAt = countsAt + 4 * strips;
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    put16(entries);
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    // Three SHORTs need 6 bytes, so the entry points to bitsAt; a single one is stored as the
    // value 8.
    entry(258, 3, samples, samples > 2 ? bitsAt : 8);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, samples == 3 ? 2 : 1);
    // A single offset fits in the entry, so it is the data position itself rather than a pointer
    // to the table.
    entry(273, 4, strips, strips > 1 ? offsetsAt : dataAt);
    entry(277, 3, 1, samples);
    entry(278, 4, 1, rowsPerStrip);
    entry(279, 4, strips, strips > 1 ? countsAt : height * rowBytes);
    put32(0);
    // Fills the 8 bytes reserved at bitsAt, whether or not an entry points there.
    for (int i = 0; i < 4; ++i) put16(8);
    for (uint32_t s = 0; s < strips; ++s) put32(dataAt + s * rowsPerStrip * rowBytes);
    // The last strip may be shorter: 10 rows at 4 per strip give 4, 4 and 2 rows.
    for (uint32_t s = 0; s < strips; ++s)
        put32(std::min(rowsPerStrip, height - s * rowsPerStrip) * rowBytes);
    for (uint32_t y = 0; y < height; ++y) {
        // Each row must be exactly rowBytes long, since the strip offsets and counts are already
        // written.
        const std::vector<uint8_t> r = row(y);
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
}

} // namespace tjtest
