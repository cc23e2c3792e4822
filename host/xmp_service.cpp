// The host's XMP property service: parses a packet with expat and sends each
// simple property (a text value, or the items of an Alt, Bag or Seq) through
// the output routines it is given, as the module sends its own properties.
// What one packet may cost is bounded (XmpLimits): expat's amplification
// guard, characters and nesting depth.
#include "xmp_service.h"

// expat declares its amplification guard only for builds with DTD support,
// which the library has (XML_GetFeatureList names XML_DTD).
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if XML_MAJOR_VERSION < 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION < 4)
#error "the XMP service needs expat 2.4 or later (its amplification guard)"
#endif

#include "tiffjfif/routines.h"

namespace tjhost {

namespace {

constexpr const char* kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char kSeparator = '\x01';

// The usual prefixes of the common schemas, used whatever prefix a packet
// chose (old packets name the basic schema "xap").
const std::map<std::string, std::string>& KnownPrefixes() {
    static const std::map<std::string, std::string> prefixes = {
        {"http://purl.org/dc/elements/1.1/", "dc"},
        {"http://ns.adobe.com/xap/1.0/", "xmp"},
        {"http://ns.adobe.com/xap/1.0/mm/", "xmpMM"},
        {"http://ns.adobe.com/xap/1.0/rights/", "xmpRights"},
        {"http://ns.adobe.com/photoshop/1.0/", "photoshop"},
        {"http://ns.adobe.com/tiff/1.0/", "tiff"},
        {"http://ns.adobe.com/exif/1.0/", "exif"},
        {"http://ns.adobe.com/exif/1.0/aux/", "aux"},
        {"http://ns.adobe.com/camera-raw-settings/1.0/", "crs"},
        {"http://ns.adobe.com/pdf/1.3/", "pdf"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "Iptc4xmpCore"},
    };
    return prefixes;
}

struct QName {
    std::string uri, local, prefix;
    bool Is(const char* u, const char* l) const { return uri == u && local == l; }
    std::string Display() const {
        const auto known = KnownPrefixes().find(uri);
        const std::string p = known != KnownPrefixes().end() ? known->second
                              : prefix.empty()               ? std::string("ns")
                                                             : prefix;
        return p + ":" + local;
    }
};

QName Split(const char* name) {
    QName q;
    const std::string s = name;
    const size_t a = s.find(kSeparator);
    if (a == std::string::npos) {
        q.local = s;
        return q;
    }
    q.uri = s.substr(0, a);
    const size_t b = s.find(kSeparator, a + 1);
    q.local = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) q.prefix = s.substr(b + 1);
    return q;
}

enum class Role { kOther, kDescription, kProperty, kContainer, kItem, kSkip };

struct Frame {
    Role role = Role::kOther;
    QName name;
    std::string text;
    bool skip = false; // a structure, not a simple value
    bool hasContainer = false;
    std::vector<std::string> items;
};

class Sender {
public:
    Sender(void* routines, uint64_t u1, uint64_t u2, uint64_t maxCharacters)
        : slots_(static_cast<void* const*>(routines)), u1_(u1), u2_(u2), left_(maxCharacters) {}

    // Sends one property; false (and nothing sent) when it would pass the
    // packet's characters.
    bool Send(const std::string& name, const std::string& utf8) {
        const std::vector<uint16_t> units = Utf16(utf8);
        const uint64_t cost = name.size() + units.size();
        if (cost > left_) {
            left_ = 0;
            return false;
        }
        left_ -= cost;
        characters_ += cost;
        ++properties_;
        uint32_t id = nextId_++;
        Call<SoBeginElementFn>(SO_BEGIN_ELEMENT, SO_ELEMENT_PROPERTY, id, &id);
        Call<SoSetCharSetFn>(SO_SET_CHAR_SET, SO_CHARSET_UNICODE);
        Call<SoBeginElementFn>(SO_BEGIN_ELEMENT, SO_ELEMENT_PROPERTY_NAME, id, &id);
        for (char c : name) Call<SoPutCharFn>(SO_PUT_CHAR, uint16_t(uint8_t(c)));
        Call<SoEndElementFn>(SO_END_ELEMENT, SO_ELEMENT_PROPERTY_NAME, 0xFFFFFFFFu);
        for (uint16_t unit : units) Call<SoPutCharFn>(SO_PUT_CHAR, unit);
        Call<SoEndElementFn>(SO_END_ELEMENT, SO_ELEMENT_PROPERTY, id);
        return true;
    }

    uint32_t properties() const { return properties_; }
    uint64_t characters() const { return characters_; }

private:
    template <class Fn, class... Args>
    void Call(int id, Args... args) {
        void* slot = slots_[id];
        if (slot != nullptr) reinterpret_cast<Fn>(slot)(args..., u1_, u2_);
    }

    // expat hands over valid UTF-8.
    static std::vector<uint16_t> Utf16(const std::string& s) {
        std::vector<uint16_t> out;
        for (size_t i = 0; i < s.size();) {
            const uint8_t b = uint8_t(s[i]);
            uint32_t c = b;
            size_t n = 1;
            if (b >= 0xF0)
                c = b & 0x07, n = 4;
            else if (b >= 0xE0)
                c = b & 0x0F, n = 3;
            else if (b >= 0xC0)
                c = b & 0x1F, n = 2;
            for (size_t k = 1; k < n && i + k < s.size(); ++k)
                c = c << 6 | (uint8_t(s[i + k]) & 0x3F);
            i += n;
            if (c >= 0x10000) {
                out.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
                out.push_back(uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                out.push_back(uint16_t(c));
            }
        }
        return out;
    }

    void* const* slots_;
    uint64_t u1_, u2_;
    uint64_t left_;
    uint64_t characters_ = 0;
    uint32_t properties_ = 0;
    // The service's properties are numbered in a space of their own, inside
    // the hand-over element.
    uint32_t nextId_ = SO_ELEMENT_XMP_ID + 1;
};

struct Parse {
    XML_Parser parser;
    Sender* sender;
    const XmpLimits* limits;
    std::vector<Frame> stack;
    uint64_t held = 0;      // bytes of text taken into frames
    uint64_t tooDeep = 0;   // open elements below maxDepth, not on the stack
    bool overLimit = false; // stopped by a limit; no handler does more

    // Stops the parse once a limit is passed.
    void Stop() {
        if (!overLimit) XML_StopParser(parser, XML_FALSE);
        overLimit = true;
    }
    void Send(const std::string& name, const std::string& utf8) {
        if (!sender->Send(name, utf8)) Stop();
    }
    // Takes `bytes` more of text into a frame, within the packet's characters.
    bool Hold(size_t bytes) {
        held += bytes;
        if (held <= limits->maxCharacters) return true;
        Stop();
        return false;
    }
};

void OnStart(void* data, const char* name, const char** attributes) {
    Parse& p = *static_cast<Parse*>(data);
    if (p.overLimit) return;
    if (p.tooDeep != 0 || p.stack.size() >= p.limits->maxDepth) {
        ++p.tooDeep;
        return;
    }
    Frame f;
    f.name = Split(name);
    const Role parent = p.stack.empty() ? Role::kOther : p.stack.back().role;
    if (parent == Role::kSkip) {
        f.role = Role::kSkip;
    } else if (f.name.Is(kRdf, "Description") && parent == Role::kOther) {
        f.role = Role::kDescription;
        for (const char** a = attributes; a[0] != nullptr; a += 2) {
            const QName q = Split(a[0]);
            if (q.uri == kRdf || q.uri.empty() || q.uri == "http://www.w3.org/XML/1998/namespace")
                continue;
            if (a[1][0] != '\0') p.Send(q.Display(), a[1]);
            if (p.overLimit) return;
        }
    } else if (parent == Role::kDescription) {
        f.role = Role::kProperty;
        for (const char** a = attributes; a[0] != nullptr; a += 2) {
            const QName q = Split(a[0]);
            if (q.Is(kRdf, "resource") && p.Hold(std::strlen(a[1])))
                f.text = a[1];
            else if (q.Is(kRdf, "parseType"))
                f.skip = true;
            else if (q.uri != "http://www.w3.org/XML/1998/namespace")
                f.skip = true;
        }
    } else if (parent == Role::kProperty &&
               (f.name.Is(kRdf, "Alt") || f.name.Is(kRdf, "Bag") || f.name.Is(kRdf, "Seq"))) {
        f.role = Role::kContainer;
        p.stack.back().hasContainer = true;
    } else if (parent == Role::kContainer && f.name.Is(kRdf, "li")) {
        f.role = Role::kItem;
        // Fields as attributes, or rdf:parseType, make the item a structure.
        for (const char** a = attributes; a[0] != nullptr; a += 2) {
            const QName q = Split(a[0]);
            if (q.Is(kRdf, "resource") && p.Hold(std::strlen(a[1])))
                f.text = a[1];
            else if (q.uri != "http://www.w3.org/XML/1998/namespace")
                f.skip = true;
        }
    } else if (parent == Role::kProperty || parent == Role::kItem) {
        p.stack.back().skip = true; // a structure
        f.role = Role::kSkip;
    } else if (parent == Role::kContainer) {
        f.role = Role::kSkip;
    }
    p.stack.push_back(std::move(f));
}

void OnEnd(void* data, const char*) {
    Parse& p = *static_cast<Parse*>(data);
    if (p.overLimit) return;
    if (p.tooDeep != 0) {
        --p.tooDeep;
        return;
    }
    if (p.stack.empty()) return;
    Frame f = std::move(p.stack.back());
    p.stack.pop_back();
    if (f.role == Role::kItem && p.stack.size() >= 2) {
        // A list of structures is no simple property.
        Frame& property = p.stack[p.stack.size() - 2];
        if (f.skip)
            property.skip = true;
        else
            property.items.push_back(std::move(f.text));
    } else if (f.role == Role::kProperty && !f.skip) {
        std::string value;
        if (f.hasContainer) {
            for (size_t i = 0; i < f.items.size(); ++i) value += (i ? "; " : "") + f.items[i];
        } else {
            value = f.text;
        }
        if (!value.empty()) p.Send(f.name.Display(), value);
    }
}

void OnText(void* data, const char* text, int length) {
    Parse& p = *static_cast<Parse*>(data);
    if (p.overLimit || p.tooDeep != 0 || p.stack.empty()) return;
    Frame& f = p.stack.back();
    if (((f.role == Role::kProperty && !f.hasContainer) || f.role == Role::kItem) &&
        p.Hold(size_t(length)))
        f.text.append(text, size_t(length));
}

std::mutex& LimitsMutex() {
    static std::mutex mutex;
    return mutex;
}

XmpLimits& CurrentLimits() {
    static XmpLimits limits;
    return limits;
}

} // namespace

XmpLimits XmpServiceLimits() {
    std::lock_guard<std::mutex> lock(LimitsMutex());
    return CurrentLimits();
}

void SetXmpServiceLimits(const XmpLimits& limits) {
    std::lock_guard<std::mutex> lock(LimitsMutex());
    CurrentLimits() = limits;
}

XmpOutcome DeliverXmpProperties(const std::vector<uint8_t>& packet, void* routines, uint64_t user1,
                                uint64_t user2, const XmpLimits& limits) {
    XmpOutcome outcome;
    if (routines == nullptr || packet.empty() || packet.size() > size_t(INT32_MAX)) return outcome;
    XML_Parser parser = XML_ParserCreateNS(nullptr, kSeparator);
    if (parser == nullptr) return outcome;
    // A factor below 1 is none expat takes: then no packet is parsed at all.
    if (!XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser,
                                                                  limits.maxAmplification) ||
        !XML_SetBillionLaughsAttackProtectionActivationThreshold(parser,
                                                                 limits.amplificationThreshold)) {
        XML_ParserFree(parser);
        outcome.overLimit = true;
        return outcome;
    }
    Sender sender(routines, user1, user2, limits.maxCharacters);
    Parse parse{parser, &sender, &limits, {}};
    XML_SetReturnNSTriplet(parser, 1);
    XML_SetUserData(parser, &parse);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    // A damaged packet gives the properties before the damage.
    const XML_Status status =
        XML_Parse(parser, reinterpret_cast<const char*>(packet.data()), int(packet.size()), 1);
    outcome.complete = status == XML_STATUS_OK && !parse.overLimit;
    outcome.overLimit =
        parse.overLimit || XML_GetErrorCode(parser) == XML_ERROR_AMPLIFICATION_LIMIT_BREACH;
    outcome.properties = sender.properties();
    outcome.characters = sender.characters();
    XML_ParserFree(parser);
    return outcome;
}

} // namespace tjhost
