// XMP packets and shared text cannot multiply a small file: the host's XMP
// service bounds what one packet may make (expat's amplification guard,
// characters, nesting), the module hands each packet (a byte range) over once
// per document, and the property text of a whole document is bounded by its
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"
#include "tiffjfif/routines.h"
#include "xmp_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the service on its own ---------------------------------------------------------

// Properties as the service sends them through a routine table.
struct Collected {
    std::vector<std::pair<std::string, std::string>> properties; // name, value (ASCII only)
    uint64_t units = 0;                                          // every PutChar
    bool inName = false;
    std::string name, value;
};

Collected* From(SoUser u1) {
    return reinterpret_cast<Collected*>(u1);
}

int32_t PutChar(uint16_t ch, SoUser u1, SoUser) {
    Collected* c = From(u1);
    ++c->units;
    (c->inName ? c->name : c->value) += ch < 0x80 ? char(ch) : '?';
    return 0;
}

int32_t BeginElement(uint32_t kind, uint32_t, uint32_t*, SoUser u1, SoUser) {
    Collected* c = From(u1);
    if (kind == SO_ELEMENT_PROPERTY) c->name.clear(), c->value.clear();
    if (kind == SO_ELEMENT_PROPERTY_NAME) c->inName = true;
    return 0;
}

int32_t EndElement(uint32_t kind, uint32_t, SoUser u1, SoUser) {
    Collected* c = From(u1);
    if (kind == SO_ELEMENT_PROPERTY_NAME) c->inName = false;
    if (kind == SO_ELEMENT_PROPERTY) c->properties.emplace_back(c->name, c->value);
    return 0;
}

struct ServiceRun {
    tjhost::XmpOutcome outcome;
    Collected collected;
};

ServiceRun Deliver(const std::string& packet, const tjhost::XmpLimits& limits = {}) {
    std::vector<void*> slots(SO_LAST_ID + 1, nullptr);
    slots[SO_PUT_CHAR] = reinterpret_cast<void*>(&PutChar);
    slots[SO_BEGIN_ELEMENT] = reinterpret_cast<void*>(&BeginElement);
    slots[SO_END_ELEMENT] = reinterpret_cast<void*>(&EndElement);
    ServiceRun run;
    run.outcome = tjhost::DeliverXmpProperties(Bytes(packet.begin(), packet.end()), slots.data(),
                                               reinterpret_cast<SoUser>(&run.collected), 0, limits);
    return run;
}

const std::string kHead = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                          "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                          "<rdf:Description rdf:about=\"\" "
                          "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">";
const std::string kTail = "</rdf:Description></rdf:RDF></x:xmpmeta>";

std::string Packet(const std::string& body, const std::string& doctype = "") {
    return doctype + kHead + body + kTail;
}

// Nested internal entities: `levels` levels of ten references each below a
// ten-byte entity, 10^(levels + 1) bytes once expanded.
std::string Laughs(int levels) {
    std::string d = "<!DOCTYPE x:xmpmeta [<!ENTITY e0 \"laughlaugh\">";
    for (int i = 1; i <= levels; ++i) {
        d += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) d += "&e" + std::to_string(i - 1) + ";";
        d += "\">";
    }
    return d + "]>";
}

std::string Repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

std::string Nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) open += "<dc:a>", close += "</dc:a>";
    return "<dc:deep>" + open + close + "</dc:deep>";
}

struct ServiceCase {
    const char* name;
    std::string packet;
    uint64_t maxCharacters; // 0: the default
    bool complete;
    bool overLimit;
    // Properties that must arrive, in order, at the start of what was sent.
    std::vector<std::pair<std::string, std::string>> first;
};

class XmpServiceLimits : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(XmpServiceLimits, BoundWhatOnePacketMakes) {
    const ServiceCase& c = GetParam();
    tjhost::XmpLimits limits;
    if (c.maxCharacters != 0) limits.maxCharacters = c.maxCharacters;
    const ServiceRun r = Deliver(c.packet, limits);
    EXPECT_EQ(r.outcome.complete, c.complete);
    EXPECT_EQ(r.outcome.overLimit, c.overLimit);
    EXPECT_LE(r.collected.units, limits.maxCharacters);
    EXPECT_EQ(r.outcome.characters, r.collected.units);
    EXPECT_EQ(r.outcome.properties, r.collected.properties.size());
    ASSERT_GE(r.collected.properties.size(), c.first.size());
    for (size_t i = 0; i < c.first.size(); ++i) {
        EXPECT_EQ(r.collected.properties[i].first, c.first[i].first);
        EXPECT_EQ(r.collected.properties[i].second, c.first[i].second);
    }
}

const std::string kBig(3 << 19, 'x'); // 1.5 MiB of text in one value

INSTANTIATE_TEST_SUITE_P(
    Packets, XmpServiceLimits,
    ::testing::Values(
        ServiceCase{"Plain",
                    Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:format>image/tiff</"
                           "dc:format>"),
                    0,
                    true,
                    false,
                    {{"xmp:CreatorTool", "maker"}, {"dc:format", "image/tiff"}}},
        // A small entity, well below the guard's threshold, is still expanded.
        ServiceCase{"SmallEntity",
                    Packet("<xmp:CreatorTool>&e1;</xmp:CreatorTool>", Laughs(1)),
                    0,
                    true,
                    false,
                    {{"xmp:CreatorTool", Repeat("laughlaugh", 10)}}},
        // 5 MB from a few hundred bytes, under expat's own default guard
        // (8 MiB before it looks): the service's guard stops it long before
        // the text is made, and nothing of it is sent.
        ServiceCase{"NestedEntities",
                    Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:title>" +
                               Repeat("&e5;", 5) + "</dc:title>",
                           Laughs(5)),
                    0,
                    false,
                    true,
                    {{"xmp:CreatorTool", "maker"}}},
        // One value longer than the packet's characters: the properties
        // before it arrive, it does not.
        ServiceCase{"ValueOverTheCharacters",
                    Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:title>" + kBig +
                           "</dc:title><dc:format>late</dc:format>"),
                    0,
                    false,
                    true,
                    {{"xmp:CreatorTool", "maker"}}},
        // A host's own, smaller bound.
        ServiceCase{"HostLimit",
                    Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:format>image/tiff</"
                           "dc:format>"),
                    20,
                    false,
                    true,
                    {{"xmp:CreatorTool", "maker"}}},
        // Elements nested far deeper than any property are passed over; the
        // properties after them still arrive.
        ServiceCase{"DeepNesting",
                    Packet(Nested(100000) + "<dc:format>after</dc:format>"),
                    0,
                    true,
                    false,
                    {{"dc:format", "after"}}}),
    tjtest::CaseName());

// The limits a host sets are the ones the service uses when given none.
TEST(XmpService, UsesTheLimitsTheHostSet) {
    const tjhost::XmpLimits before = tjhost::XmpServiceLimits();
    tjhost::XmpLimits small = before;
    small.maxCharacters = 20;
    tjhost::SetXmpServiceLimits(small);
    std::vector<void*> slots(SO_LAST_ID + 1, nullptr);
    slots[SO_PUT_CHAR] = reinterpret_cast<void*>(&PutChar);
    Collected c;
    const std::string packet =
        Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:format>image/tiff</dc:format>");
    const tjhost::XmpOutcome o = tjhost::DeliverXmpProperties(
        Bytes(packet.begin(), packet.end()), slots.data(), reinterpret_cast<SoUser>(&c), 0);
    tjhost::SetXmpServiceLimits(before);
    EXPECT_TRUE(o.overLimit);
    EXPECT_EQ(o.properties, 1u);
    EXPECT_EQ(tjhost::XmpServiceLimits().maxCharacters, before.maxCharacters);
}

// Streams on several threads hand packets to the service while the host
// changes its limits: each gets the properties a lone stream gets.
TEST(XmpService, ServesStreamsOnSeveralThreads) {
    const std::string packet =
        Packet("<xmp:CreatorTool>maker</xmp:CreatorTool><dc:format>image/tiff</dc:format>");
    tjtest::TiffBuilder b;
    b.Image(1, 1, 8, 1, 1).Strips({{0x80}}).Bytes(700, 1, Bytes(packet.begin(), packet.end()));
    const Bytes file = b.Build();
    auto xmpOf = [&file] {
        tjtest::StreamFixture f(file);
        f.recorder.QuietLines(true);
        tjhost::RunOptions run;
        run.openFlags = TJ_OPEN_XMP_TO_SERVICE;
        tjhost::RunDocument(tjtest::LinkedModule(), f.io, f.recorder, run);
        std::string out;
        for (const tjhost::Property& p : f.recorder.properties())
            if (p.fromXmp) out += p.name + "=" + p.Utf8() + ";";
        return out;
    };
    const std::string alone = xmpOf();
    ASSERT_EQ(alone, "xmp:CreatorTool=maker;dc:format=image/tiff;");
    const tjhost::XmpLimits before = tjhost::XmpServiceLimits();
    std::atomic<bool> done{false};
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string r = xmpOf();
                if (r != alone) got[t] = r;
            }
        });
    std::thread setter([&] {
        tjhost::XmpLimits larger = before;
        larger.maxCharacters *= 2;
        for (int i = 0; !done; ++i) tjhost::SetXmpServiceLimits(i % 2 ? larger : before);
    });
    for (auto& t : threads) t.join();
    done = true;
    setter.join();
    tjhost::SetXmpServiceLimits(before);
    for (const std::string& r : got) EXPECT_EQ(r, "");
}

// ---- the module: each packet once per document ----------------------------------------

struct FullReader {
    explicit FullReader(bool on) : on_(on) {
        if (on_) tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    }
    ~FullReader() {
        if (on_) tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    }
    bool on_;
};

struct Handed {
    std::vector<uint64_t> lengths; // of the packets handed over, in order
    uint64_t xmpCharacters = 0;    // characters the service sent
    std::vector<tjhost::Property> properties;
    size_t fileSize = 0;
};

uint64_t Number(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size()));
}

Handed RunPacketFile(const Bytes& file, bool full, uint32_t flags) {
    FullReader reader(full);
    tjtest::StreamFixture f(file);
    f.recorder.QuietLines(true);
    f.recorder.KeepLines(false);
    tjhost::RunOptions run;
    run.openFlags = flags;
    tjhost::RunDocument(tjtest::LinkedModule(), f.io, f.recorder, run);
    Handed h;
    h.fileSize = file.size();
    h.properties = f.recorder.properties();
    for (const std::string& line : f.recorder.trace()) {
        if (line.rfind("XMPSPutDocPropsImp", 0) == 0) h.lengths.push_back(Number(line, "len="));
        if (line.rfind("DescribeData 193 8 ", 0) == 0) {
            // position and length of a described run: the packet as data
            const std::string rest = line.substr(19);
            h.lengths.push_back(std::stoull(rest.substr(rest.find(' ') + 1)));
        }
    }
    for (const tjhost::Property& p : h.properties)
        if (p.fromXmp) h.xmpCharacters += p.name.size() + p.units.size();
    return h;
}

// A grey page with `entries` tag-700 entries (first byte, length).
void Page(tjtest::TiffBuilder& b, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    b.Image(1, 1, 8, 1, 1).Strips({{0x80}});
    for (const auto& [at, length] : entries) b.Field(700, 1, length, at);
}

// A file with `packets` placed right after the header (each from a known
// offset) and the pages `pages` makes, given the offsets.
Bytes File(const std::vector<std::string>& packets,
           const std::function<void(tjtest::TiffBuilder&, const std::vector<uint32_t>&)>& pages) {
    Bytes prefix;
    std::vector<uint32_t> at;
    for (const std::string& p : packets) {
        at.push_back(8 + uint32_t(prefix.size()));
        prefix.insert(prefix.end(), p.begin(), p.end());
    }
    tjtest::TiffBuilder b;
    b.KeepOrder().Prefix(prefix);
    pages(b, at);
    return b.Build();
}

struct OnceCase {
    const char* name;
    Bytes file;
    size_t handed; // hand-overs the document makes
};

const std::string kSmall = Packet("<xmp:CreatorTool>maker</xmp:CreatorTool>");
const std::string kOther = Packet("<dc:format>image/tiff</dc:format>");
// Leading blanks: a range starting at any of them is a well-formed packet too.
const std::string kPadded = std::string(16, ' ') + kSmall;

std::vector<OnceCase> OnceCases() {
    const uint32_t small = uint32_t(kSmall.size()), padded = uint32_t(kPadded.size());
    std::vector<OnceCase> cases;
    // The review's file: ten entries of one directory at one packet of
    // nested entities.
    const std::string laughs = Packet("<dc:title>&e6;</dc:title>", Laughs(6));
    cases.push_back({"TenEntriesAtOnePacket",
                     File({laughs},
                          [&](tjtest::TiffBuilder& b, const std::vector<uint32_t>& at) {
                              Page(b, std::vector<std::pair<uint32_t, uint32_t>>(
                                          10, {at[0], uint32_t(laughs.size())}));
                          }),
                     1});
    cases.push_back({"PagesSharingOnePacket",
                     File({kSmall},
                          [&](tjtest::TiffBuilder& b, const std::vector<uint32_t>& at) {
                              for (int i = 0; i < 4; ++i) {
                                  if (i) b.Page();
                                  Page(b, {{at[0], small}});
                              }
                          }),
                     1});
    cases.push_back({"RangesIntoOnePacket",
                     File({kPadded},
                          [&](tjtest::TiffBuilder& b, const std::vector<uint32_t>& at) {
                              std::vector<std::pair<uint32_t, uint32_t>> entries;
                              for (uint32_t k = 0; k < 16; ++k)
                                  entries.push_back({at[0] + k, padded - k});
                              Page(b, entries);
                          }),
                     1});
    cases.push_back({"TwoPagesTwoPackets",
                     File({kSmall, kOther},
                          [&](tjtest::TiffBuilder& b, const std::vector<uint32_t>& at) {
                              Page(b, {{at[0], small}});
                              b.Page();
                              Page(b, {{at[1], uint32_t(kOther.size())}, {at[0], small}});
                          }),
                     2});
    return cases;
}

class XmpHandOver : public ::testing::TestWithParam<OnceCase> {};

TEST_P(XmpHandOver, OncePerDocumentOnEitherReaderAndWay) {
    const OnceCase& c = GetParam();
    for (const bool full : {false, true}) {
        for (const uint32_t flags :
             {uint32_t(TJ_OPEN_XMP_TO_SERVICE), uint32_t(TJ_OPEN_XMP_AS_DATA)}) {
            SCOPED_TRACE(testing::Message() << (full ? "full" : "basic") << " flags " << flags);
            const Handed h = RunPacketFile(c.file, full, flags);
            EXPECT_EQ(h.lengths.size(), c.handed);
            EXPECT_LE(h.xmpCharacters, tjhost::XmpLimits{}.maxCharacters * h.lengths.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, XmpHandOver, ::testing::ValuesIn(OnceCases()), tjtest::CaseName());

// Twenty packets in turn, more than the module remembers, each pointed at
// again and again: whatever is handed over again, all hand-overs together
// take at most the file's bytes.
TEST(XmpHandOver, AllPacketsTogetherAtMostTheFile) {
    std::vector<std::string> packets;
    for (int i = 0; i < 20; ++i)
        packets.push_back(Packet("<dc:format>" + std::string(200, char('a' + i)) + "</dc:format>"));
    const Bytes file = File(packets, [&](tjtest::TiffBuilder& b, const std::vector<uint32_t>& at) {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        for (int round = 0; round < 30; ++round)
            for (size_t i = 0; i < packets.size(); ++i)
                entries.push_back({at[i], uint32_t(packets[i].size())});
        Page(b, entries);
    });
    for (const bool full : {false, true}) {
        const Handed h = RunPacketFile(file, full, TJ_OPEN_XMP_TO_SERVICE);
        uint64_t bytes = 0;
        for (uint64_t n : h.lengths) bytes += n;
        EXPECT_GE(h.lengths.size(), packets.size()) << "every packet once";
        EXPECT_LE(bytes, file.size());
    }
}

// ---- the module: text of a whole document -----------------------------------------------

// Forty pages whose ImageDescription is one 200 KB text: the document sends
// the text whole once, and all its property text stays within the file's
// bytes and the budget's room (1 MiB), not forty times the file.
TEST(DocumentPropertyText, BoundedByTheFileOverAllPages) {
    const std::string text(200000, 'd');
    Bytes prefix(text.begin(), text.end());
    prefix.push_back(0);
    tjtest::TiffBuilder b;
    b.KeepOrder().Prefix(prefix);
    for (int i = 0; i < 40; ++i) {
        if (i) b.Page();
        b.Image(1, 1, 8, 1, 1).Strips({{0x80}});
        b.Field(270, 2, uint32_t(prefix.size()), 8);
    }
    const Bytes file = b.Build();
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "basic");
        const Handed h = RunPacketFile(file, full, 0);
        uint64_t characters = 0;
        bool wholeOnce = false;
        for (const tjhost::Property& p : h.properties) {
            if (p.kind == tjhost::Property::Kind::kText) characters += p.units.size();
            if (p.name == "ImageDescription" || p.name == "TIFF_270")
                wholeOnce = wholeOnce || p.Utf8() == text;
        }
        EXPECT_TRUE(wholeOnce);
        EXPECT_LE(characters, file.size() + (1u << 20));
    }
}

// Five hundred pages that all point at one EXIF directory of 300 short
// entries: each page would repeat 300 properties whose names are longer than
// their values. Names and frames count against the budget with the values,
// so the document's property text stays within the file's bytes and the
// budget's room, not 500 times the directory; the first pages keep theirs.
TEST(DocumentPropertyText, NamesAndFramesCountAsTheValuesDo) {
    constexpr int kEntries = 300, kPages = 500;
    Bytes exif;
    auto put16 = [&](uint32_t v) { exif.insert(exif.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put16(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        put16(36867); // DateTimeOriginal, "ab" and its NUL inline
        put16(2);
        put32(3);
        exif.insert(exif.end(), {'a', 'b', 0, 0});
    }
    put32(0);
    tjtest::TiffBuilder b;
    b.KeepOrder().Prefix(exif);
    for (int i = 0; i < kPages; ++i) {
        if (i) b.Page();
        b.Image(1, 1, 8, 1, 1).Strips({{0x80}});
        b.Long(34665, {8});
    }
    const Bytes file = b.Build();
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "basic");
        const Handed h = RunPacketFile(file, full, 0);
        uint64_t characters = 0, dates = 0;
        for (const tjhost::Property& p : h.properties) {
            characters += p.name.size() + p.units.size() + 4;
            dates += p.name == "DateTimeOriginal" || p.name == "EXIF_36867";
        }
        EXPECT_GE(dates, 2u * kEntries) << "the first pages' properties";
        EXPECT_LT(dates, uint64_t(kPages) * kEntries);
        // Number values go out as numbers, outside the budget: a little over it.
        EXPECT_LE(characters, (file.size() + (1u << 20)) * 101 / 100);
    }
}

} // namespace
