// Conformance of the document properties against ExifTool. Every TIFF and
// JPEG file of the shared corpus, and files made here with libtiff and
// libjpeg and tagged with ExifTool's writer, go through the module twice,
// with the basic and with the full property reader (the host's XMP service
// reading the packets), and through ExifTool (conformance_props_exiftool.pl
// beside this file). Each property of the main TIFF directory, of the EXIF,
// GPS and interoperability directories, of the JPEG comments and of the XMP
// packet is compared with ExifTool's value of the same tag:
//   - text identical, whole numbers identical, floats within a relative 1e-6;
//   - a difference that follows from how the module sends values is allowed
//     only for a reason of the table kReasons, and is counted under it;
//   - every tag of those directories that ExifTool reports and that should
//     be a property (text, single values, the version tags, UserComment and
//     the XP tags; for the basic reader its own set) must be one;
//   - both readers hand the same XMP packets to the host's service;
//   - every other difference, and a property ExifTool knows no tag for, is a
//     failure naming the file, the tag and both values, unless kKnownFaults
//     lists it as a fault of the module awaiting its fix.
// The test skips when ExifTool (Debian: libimage-exiftool-perl) is missing.
#include <gtest/gtest.h>
#include <iconv.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "host.h"
#include "jpeg_peer.h"

namespace {

namespace fs = std::filesystem;
using tjhost::Property;

// ---- ExifTool's side -------------------------------------------------------------------

struct ExifTag {
    std::string group;  // family 1: IFD0, ExifIFD, GPS, InteropIFD, File, XMP-dc, ...
    std::string format; // family 6: string, int16u, rational64s, undef, ... (empty for XMP)
    std::string id;     // the tag number, or the XMP property's local name
    std::string name;
    std::string raw;   // before ExifTool's value conversion
    std::string value; // what `exiftool -n` prints
    std::string Key() const { return group + ":" + id; }
};

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
    }
    return out;
}

std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ScriptPath() {
    return (fs::path(__FILE__).parent_path() / "conformance_props_exiftool.pl").string();
}

bool HaveExifTool() {
    return std::system("perl -MImage::ExifTool -e 1 >/dev/null 2>&1") == 0 &&
           fs::exists(ScriptPath());
}

// ExifTool's tags of each file, by path.
std::map<std::string, std::vector<ExifTag>>
ReadWithExifTool(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<ExifTag>> out;
    for (size_t from = 0; from < paths.size(); from += 64) {
        std::string command = "perl " + ShellQuote(ScriptPath());
        for (size_t i = from; i < paths.size() && i < from + 64; ++i)
            command += " " + ShellQuote(paths[i]);
        command += " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) continue;
        std::string text;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        pclose(pipe);
        std::istringstream lines(text);
        std::string line, file;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
            while (f.size() < 6) f.emplace_back();
            if (f[0] == "FILE") {
                file = f[1];
                out[file];
                continue;
            }
            ExifTag t{f[0], f[1], Unescape(f[2]), f[3], Unescape(f[4]), Unescape(f[5])};
            // Properties of schemas ExifTool does not know keep their prefix in the id.
            if (t.group.rfind("XMP-", 0) == 0 && t.id.find(':') != std::string::npos)
                t.id = t.id.substr(t.id.find(':') + 1);
            out[file].push_back(std::move(t));
        }
    }
    return out;
}

// ---- the module's side -------------------------------------------------------------------

struct OurRun {
    int16_t openStatus = 0;
    int32_t abortCode = 0; // of an abort during the open or the first section
    // Refused: the open failed, or the first section was aborted before any
    // property came.
    bool Refused() const { return openStatus != 0 || (abortCode != 0 && props.empty()); }
    int32_t Status() const { return openStatus != 0 ? openStatus : abortCode; }
    std::vector<Property> props; // those of the first directory of the first section
};

bool IsJpeg(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

OurRun RunModule(const std::string& path, bool jpeg, bool full) {
    const tjhost::LoadedModule& module = tjconf::TestModule();
    EXPECT_TRUE(module.ok()) << module.error();
    if (full) tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
    OurRun run;
    HostIO* io = tjhost::OpenFileIO(path);
    if (io != nullptr) {
        tjhost::Recorder recorder;
        recorder.QuietLines(true);
        tjhost::RunOptions options;
        options.fileType = jpeg ? TJ_FILE_JFIF : TJ_FILE_TIFF;
        options.openFlags = TJ_OPEN_FLAG_100; // XMP packets read by the host's service
        options.maxSections = 1;
        const tjhost::RunResult r = tjhost::RunDocument(module.api(), io, recorder, options);
        run.openStatus = r.openStatus;
        if (r.aborted && r.abortSection <= 1) run.abortCode = r.abortCode;
        // A TIFF section may start with the properties of directories it
        // skipped: the main directory's are those before its second
        // ImageWidth (the first tag of a directory).
        bool width = false;
        for (const Property& p : recorder.properties()) {
            if (p.section > 1 || (!jpeg && !p.fromXmp && p.name == "ImageWidth" && width)) break;
            width = width || p.name == "ImageWidth";
            run.props.push_back(p);
        }
        tjhost::CloseIO(io);
    }
    if (full) tjhost::ClearGlobalOption(TJ_OPT_FULL_PROPERTIES);
    return run;
}

// ---- names ------------------------------------------------------------------------------------

struct NamedTag {
    const char* name;
    const char* group;
    const char* id;
};

// The names the readers give instead of a numbered one (both readers send
// them; the basic reader sends nothing else but the comments).
constexpr NamedTag kNamedTags[] = {
    {"ImageWidth", "IFD0", "256"},
    {"ImageLength", "IFD0", "257"},
    {"ImageDescription", "IFD0", "270"},
    {"Make", "IFD0", "271"},
    {"Model", "IFD0", "272"},
    {"Software", "IFD0", "305"},
    {"DateTime", "IFD0", "306"},
    {"Artist", "IFD0", "315"},
    {"Copyright", "IFD0", "33432"},
    {"Title", "IFD0", "40091"},
    {"Comment", "IFD0", "40092"},
    {"Author", "IFD0", "40093"},
    {"Keywords", "IFD0", "40094"},
    {"Subject", "IFD0", "40095"},
    {"DateTimeOriginal", "ExifIFD", "36867"},
    {"UserComment", "ExifIFD", "37510"},
    {"PixelXDimension", "ExifIFD", "40962"},
    {"PixelYDimension", "ExifIFD", "40963"},
};

// XMP schema prefixes the host uses where ExifTool's group names another.
std::string XmpGroup(const std::string& prefix) {
    if (prefix == "Iptc4xmpCore") return "XMP-iptcCore";
    if (prefix == "Iptc4xmpExt") return "XMP-iptcExt";
    if (prefix == "MicrosoftPhoto") return "XMP-microsoft";
    return "XMP-" + prefix;
}

// The ExifTool key of one of our properties ("" when the name is none of ours).
std::string KeyOf(const Property& p) {
    if (p.fromXmp) {
        const size_t colon = p.name.find(':');
        return colon == std::string::npos
                   ? ""
                   : XmpGroup(p.name.substr(0, colon)) + ":" + p.name.substr(colon + 1);
    }
    if (p.name == "Comment" && p.charSet != tjhost::kCharSetUnicode) return "File:Comment";
    for (const NamedTag& t : kNamedTags)
        if (p.name == t.name) return std::string(t.group) + ":" + t.id;
    struct Prefix {
        const char* prefix;
        const char* group;
    };
    for (const Prefix& x : {Prefix{"EXIF_GPS_", "GPS"}, Prefix{"EXIF_INTEROP_", "InteropIFD"},
                            Prefix{"EXIF_", "ExifIFD"}, Prefix{"TIFF_", "IFD0"}}) {
        const size_t n = std::strlen(x.prefix);
        if (p.name.compare(0, n, x.prefix) == 0)
            return std::string(x.group) + ":" + p.name.substr(n);
    }
    return "";
}

bool InBasicSet(const std::string& key) {
    if (key == "File:Comment") return true;
    for (const NamedTag& t : kNamedTags)
        if (key == std::string(t.group) + ":" + t.id) return true;
    return false;
}

// ---- comparing
// ------------------------------------------------------------------------------------

// Differences that follow from what the module sends, each allowed only where
// its test below holds.
enum Reason {
    kUnreduced,       // a rational sent as numerator/denominator
    kFloatDigits,     // a float or double rendered with other digits
    kUndefinedChars,  // UNDEFINED bytes sent as characters, ExifTool reads numbers
    kDirectoryOffset, // a pointer to a directory: ExifTool shows the directory, not the offset
    kXmpDates,        // XMP dates as written: ExifTool turns them into EXIF form
    kXmpAltItems,     // every item of an Alt joined: ExifTool names the languages apart
    kTrimmed,         // ExifTool trims the trailing blanks of Make, Model and UserComment
    kJisEscapes,      // ExifTool reads ISO-2022-JP escape sequences as JIS codes
    kJisCodes, // 7-bit JIS text: ASCII for the host, code pairs in the file's order for ExifTool
    kTiffJpegComment, // a COM segment of a JPEG stream inside a TIFF: ExifTool reads no such stream
    kDamagedDirectory, // a directory ExifTool gives up on: its warning names it
    kEndsAtNul,        // all bytes sent; the host's text ends at the first NUL
    kReasonCount
};

const char* const kReasons[kReasonCount] = {
    "unreduced fractions (compared as numbers)",
    "floats rendered otherwise (within 1e-6)",
    "UNDEFINED sent as characters (compared as codes)",
    "directory offsets sent as numbers (ExifTool shows none)",
    "no parsing of XMP dates",
    "Alt items joined (ExifTool: x-default only)",
    "ExifTool trims trailing blanks of Make, Model, UserComment",
    "JIS text with escape sequences (ExifTool reads them as codes)",
    "7-bit JIS text: ASCII for the host, JIS X 0208 pairs in the file's order for ExifTool",
    "comment of a JPEG stream inside a TIFF (ExifTool reads none)",
    "damaged directory ExifTool stops reading (its warning names it)",
    "bytes after a NUL sent, not shown by the host (checked)",
};

enum class Verdict { kIdentical, kReason, kDiffer };

struct TagResult {
    Verdict verdict = Verdict::kDiffer;
    Reason reason = kUnreduced;
    std::string detail;
};

bool ParseNumber(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

std::vector<std::string> Tokens(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

bool Near(double a, double b) {
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b) || std::isnan(a) || std::isnan(b)) return false;
    return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
}

// "n/d" as a number; false when it is no fraction.
bool Fraction(const std::string& s, double* out) {
    const size_t slash = s.find('/');
    double n = 0, d = 0;
    if (slash == std::string::npos || !ParseNumber(s.substr(0, slash), &n) ||
        !ParseNumber(s.substr(slash + 1), &d))
        return false;
    *out = d == 0 ? (n == 0 ? std::nan("") : n > 0 ? INFINITY : -INFINITY) : n / d;
    return true;
}

// A list of fractions ("a/b; c/d" or "a/b c/d") against ExifTool's numbers.
bool FractionsNear(const std::string& ours, const std::string& want) {
    auto split = [](std::string s) {
        std::replace(s.begin(), s.end(), ';', ' ');
        return Tokens(s);
    };
    const std::vector<std::string> a = split(ours), b = split(want);
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        double x = 0, y = 0;
        if (!Fraction(a[i], &x)) return false;
        const bool same = (ParseNumber(b[i], &y) && Near(x, y)) ||
                          (std::isnan(x) && b[i] == "undef") ||
                          (std::isinf(x) && (b[i] == "inf" || b[i] == "Inf"));
        if (!same) return false;
    }
    return true;
}

bool IsXpTag(const ExifTag& t) {
    return t.group == "IFD0" && t.id.size() == 5 && t.id >= "40091" && t.id <= "40095";
}

bool IsInteger(const std::string& format) {
    return format.rfind("int", 0) == 0;
}

// The value of ExifTool's that ours is compared with: the raw one, but the
// decoded text of UserComment and the XP tags.
const std::string& Wanted(const ExifTag& t) {
    if (IsXpTag(t) || (t.group == "ExifIFD" && t.id == "37510")) return t.value;
    return t.raw;
}

// ExifTool's text with the bytes that are not UTF-8 written as the host
// writes them (\xNN).
std::string AsHostText(const std::string& s) {
    std::vector<uint16_t> units(s.begin(), s.end());
    for (uint16_t& u : units) u &= 0xFF;
    return s.find('\0') == std::string::npos
               ? tjhost::ValueToUtf8(units, tjhost::kCharSetSingleByte)
               : s;
}

// 7-bit text read as JIS X 0208 code pairs, as UTF-8 ("" when it is none).
std::string JisPairs(const std::vector<uint16_t>& units) {
    std::string in = "\x1B$B", out(units.size() * 4 + 8, '\0');
    for (uint16_t u : units) {
        if (u == 0) break;
        if (u < 0x21 || u > 0x7E) return "";
        in += char(u);
    }
    in += "\x1B(B";
    iconv_t cd = iconv_open("UTF-8", "ISO-2022-JP");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    char* from = in.data();
    char* to = out.data();
    size_t fromLeft = in.size(), toLeft = out.size();
    const bool ok =
        iconv(cd, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && fromLeft == 0;
    iconv_close(cd);
    if (!ok) return "";
    out.resize(out.size() - toLeft);
    return out;
}

TagResult Compare(const Property& p, const ExifTag& t) {
    TagResult r;
    const std::string ours = p.Utf8();
    const std::string want = AsHostText(Wanted(t));
    auto reason = [&](Reason why) {
        r.verdict = Verdict::kReason;
        r.reason = why;
        return r;
    };
    auto differ = [&](const std::string& why) {
        r.verdict = Verdict::kDiffer;
        r.detail = why;
        return r;
    };
    if (ours == want) {
        r.verdict = Verdict::kIdentical;
        return r;
    }
    if (p.charSet == tjhost::kCharSetSingleByte && Wanted(t).find('\0') != std::string::npos &&
        std::equal(p.units.begin(), p.units.end(), Wanted(t).begin(), Wanted(t).end(),
                   [](uint16_t u, char c) { return u == uint8_t(c); }))
        return reason(kEndsAtNul);
    if ((t.group == "IFD0" && (t.id == "271" || t.id == "272")) ||
        (t.group == "ExifIFD" && t.id == "37510")) {
        std::string trimmed = ours;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
            trimmed.pop_back();
        if (trimmed == want) return reason(kTrimmed);
    }
    if (t.group == "ExifIFD" && t.id == "37510" && p.charSet == tjhost::kCharSetJis) {
        if (std::find(p.units.begin(), p.units.end(), 0x1B) != p.units.end())
            return reason(kJisEscapes);
        // ExifTool reads the pairs in the file's byte order.
        std::vector<uint16_t> swapped = p.units;
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        if (JisPairs(p.units) == want || JisPairs(swapped) == want) return reason(kJisCodes);
    }
    double a = 0, b = 0;
    if (p.kind == Property::Kind::kRational && Fraction(ours, &a)) {
        const std::vector<std::string> tokens = Tokens(want);
        if (!tokens.empty() && ParseNumber(tokens[0], &b) && Near(a, b)) return reason(kUnreduced);
        // 0/0 and n/0: ExifTool's "undef" and "inf".
        if (!tokens.empty() && std::isnan(a) && tokens[0] == "undef") return reason(kUnreduced);
        if (!tokens.empty() && std::isinf(a) && (tokens[0] == "inf" || tokens[0] == "Inf"))
            return reason(kUnreduced);
        return differ("fraction not ExifTool's number");
    }
    if (t.format == "float" || t.format == "double") {
        if (ParseNumber(ours, &a) && ParseNumber(want, &b) && Near(a, b))
            return reason(kFloatDigits);
        return differ("float");
    }
    if (t.format == "undef" && p.kind == Property::Kind::kText) {
        // ExifTool reads some UNDEFINED entries as bytes (numbers).
        const std::vector<std::string> tokens = Tokens(want);
        bool codes = !tokens.empty() && tokens.size() <= p.units.size();
        for (size_t i = 0; codes && i < tokens.size(); ++i)
            codes = ParseNumber(tokens[i], &b) && b == p.units[i];
        if (codes) return reason(kUndefinedChars);
        return differ("undefined bytes");
    }
    if (t.group.rfind("XMP-", 0) == 0) {
        std::string date = want;
        for (size_t i = 0; i < date.size() && i < 19; ++i) {
            if (i < 10 && date[i] == ':') date[i] = '-';
            if (i == 10 && date[i] == ' ') date[i] = 'T';
        }
        if (ours == date && date != want) return reason(kXmpDates);
        if (ours.rfind(want + "; ", 0) == 0) return reason(kXmpAltItems);
        if (FractionsNear(ours, want)) return reason(kUnreduced);
        return differ("XMP value");
    }
    return differ(IsInteger(t.format) ? "number" : "text");
}

// Whether ExifTool's tag should be a property of the full reader: text,
// single values, the version tags and UserComment (UNDEFINED), the UNDEFINED
// tags of one byte, the XP tags.
bool FullReaderSends(const ExifTag& t) {
    if (t.group != "IFD0" && t.group != "ExifIFD" && t.group != "GPS" && t.group != "InteropIFD")
        return t.group == "File";
    if (IsXpTag(t) || t.format == "string") return true;
    if (t.format == "undef")
        return t.group == "ExifIFD" && (t.id == "36864" || t.id == "40960" || t.id == "37510" ||
                                        t.id == "41728" || t.id == "41729");
    // Binary blobs (a colour map) are no single number.
    double number = 0;
    if (IsInteger(t.format) || t.format.rfind("rational", 0) == 0 || t.format == "float" ||
        t.format == "double")
        return Tokens(t.raw).size() == 1 &&
               (ParseNumber(t.raw, &number) || t.raw == "undef" || t.raw == "inf");
    return false;
}

// The basic reader: its own tags, text that is not empty, numbers that are
// not 0 and are shorts or longs.
bool BasicReaderSends(const ExifTag& t) {
    if (!InBasicSet(t.Key()) || !FullReaderSends(t)) return false;
    if (t.format == "string" || t.format == "undef" || IsXpTag(t) || t.group == "File")
        return !Wanted(t).empty();
    return (t.format == "int16u" || t.format == "int32u") && t.raw != "0";
}

// Directory pointers: ExifTool reports the directory, not the entry.
bool IsDirectoryOffset(const std::string& key) {
    return key == "IFD0:34665" || key == "IFD0:34853" || key == "ExifIFD:40965" ||
           key == "IFD0:40965" || key == "IFD0:330";
}

// Differences that are faults of the module, reported and awaiting a fix
// there, or that the module does so on purpose: shown as KNOWN and counted,
// not failed; an entry that no longer shows fails, so that it goes once the
// module changes.
struct KnownFault {
    const char* filePrefix;
    const char* property;
    const char* what;
    mutable bool seen = false;
};

const KnownFault kKnownFaults[] = {
    {"xmp-ascii-", "", "by design: an ASCII tag 700 is also a property whose name is empty"},
    {"commons-imaging/bad-interoperability.tiff", "EXIF_40965",
     "by design: an entry of count 0 is a property without a value"},
};

const KnownFault* FindKnownFault(const std::string& file, const std::string& property) {
    for (const KnownFault& k : kKnownFaults)
        if (file.rfind(k.filePrefix, 0) == 0 && property == k.property) return &k;
    return nullptr;
}

struct FileResult {
    std::string name, kind, ours;
    int identical = 0, withinRules = 0, differ = 0, known = 0;
    int reasons[kReasonCount] = {};
    std::vector<std::string> faults, notes;
    bool refused = false;
};

// What the comparison of a file needs to know besides the tags.
struct FileFacts {
    bool jpeg = false;
    size_t comSegments = 0;            // COM segments before the first scan
    std::vector<std::string> warnings; // ExifTool's
    // Whether ExifTool gave up on a directory (its warning names it).
    bool Damaged(const std::string& group) const {
        for (const std::string& w : warnings)
            if (w.find(group + " directory") != std::string::npos ||
                w.find(group + " entry") != std::string::npos)
                return true;
        return false;
    }
};

// COM segments of a JPEG file, counted by walking its markers up to the first scan.
size_t CountComSegments(const std::vector<uint8_t>& b) {
    size_t count = 0;
    for (size_t i = 2; i + 4 <= b.size() && b[i] == 0xFF;) {
        const uint8_t marker = b[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        count += marker == 0xFE;
        i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]);
    }
    return count;
}

// Compares one run of one reader with ExifTool's tags.
void CompareRun(const OurRun& run, const std::vector<ExifTag>& tags, bool full,
                const FileFacts& facts, FileResult* fr) {
    const char* reader = full ? "full" : "basic";
    std::map<std::string, std::vector<const ExifTag*>> byKey;
    for (const ExifTag& t : tags) byKey[t.Key()].push_back(&t);
    std::map<std::string, std::vector<bool>> used;
    for (const auto& [key, list] : byKey) used[key].assign(list.size(), false);
    auto within = [&](Reason why) {
        fr->withinRules++;
        fr->reasons[why]++;
    };
    size_t comments = 0;
    for (const Property& p : run.props) {
        const std::string key = KeyOf(p);
        const std::string group = key.substr(0, key.find(':'));
        const auto it = byKey.find(key);
        // The next of ExifTool's tags of the key; for comments the first
        // with our text (ExifTool counts comments of other segments too).
        size_t k = 0;
        if (it != byKey.end()) {
            std::vector<bool>& u = used[key];
            k = std::find(u.begin(), u.end(), false) - u.begin();
            if (key == "File:Comment")
                for (size_t j = 0; j < u.size(); ++j)
                    if (!u[j] && AsHostText(Wanted(*it->second[j])) == p.Utf8()) {
                        k = j;
                        break;
                    }
            if (k < u.size()) u[k] = true;
        }
        if (key == "File:Comment") ++comments;
        if (it == byKey.end() || k >= it->second.size()) {
            if (IsDirectoryOffset(key) && p.kind == Property::Kind::kNumber) {
                within(kDirectoryOffset);
            } else if (key == "File:Comment" && !facts.jpeg) {
                within(kTiffJpegComment);
            } else if (facts.Damaged(group)) {
                within(kDamagedDirectory);
            } else if (const KnownFault* known = FindKnownFault(fr->name, p.name);
                       known != nullptr) {
                known->seen = true;
                fr->known++;
                fr->notes.push_back(std::string("KNOWN ") + reader + " \"" + p.name + "\" = \"" +
                                    p.Utf8().substr(0, 60) + "\" (" + known->what + ")");
            } else {
                fr->differ++;
                fr->faults.push_back(std::string(reader) + " " + p.name + " = \"" + p.Utf8() +
                                     "\": ExifTool has no such tag" +
                                     (key.empty() ? " (unknown name)" : " (" + key + ")"));
            }
            continue;
        }
        const ExifTag& t = *it->second[k];
        const TagResult r = Compare(p, t);
        if (r.verdict == Verdict::kIdentical) {
            fr->identical++;
        } else if (r.verdict == Verdict::kReason) {
            within(r.reason);
        } else if (facts.Damaged(group)) {
            within(kDamagedDirectory);
        } else if (const KnownFault* known = FindKnownFault(fr->name, p.name); known != nullptr) {
            known->seen = true;
            fr->known++;
            fr->notes.push_back(std::string("KNOWN ") + reader + " " + p.name + ": ours \"" +
                                p.Utf8() + "\", ExifTool \"" + AsHostText(Wanted(t)) + "\" (" +
                                known->what + ")");
        } else {
            fr->differ++;
            fr->faults.push_back(std::string(reader) + " " + p.name + " (" + t.group + ":" +
                                 t.name + ", " + t.format + "): ours \"" + p.Utf8() +
                                 "\", ExifTool \"" + AsHostText(Wanted(t)) + "\" (" + r.detail +
                                 ")");
        }
    }
    for (const auto& [key, list] : byKey) {
        const std::vector<bool>& u = used[key];
        for (size_t k = 0; k < list.size(); ++k) {
            const ExifTag& t = *list[k];
            if (u[k] || !(full ? FullReaderSends(t) : BasicReaderSends(t))) continue;
            // ExifTool's comments beyond the COM segments come from other segments.
            if (key == "File:Comment" && comments >= facts.comSegments) continue;
            if (facts.Damaged(t.group)) {
                within(kDamagedDirectory);
                continue;
            }
            if (const KnownFault* known = FindKnownFault(fr->name, "missing " + t.group);
                known != nullptr) {
                known->seen = true;
                fr->known++;
                fr->notes.push_back(std::string("KNOWN ") + reader + " missing " + t.group + ":" +
                                    t.name + " (" + known->what + ")");
                continue;
            }
            fr->differ++;
            fr->faults.push_back(std::string(reader) + " missing " + t.group + ":" + t.name + " (" +
                                 t.id + ", " + t.format + ") = \"" + AsHostText(Wanted(t)) + "\"");
        }
    }
}

struct Input {
    std::string path, name, kind;
};

struct Totals {
    int files = 0, identical = 0, withinRules = 0, differing = 0, knownOnly = 0, refused = 0;
    int tagsIdentical = 0, tagsWithin = 0, tagsDiffer = 0, known = 0;
    int reasons[kReasonCount] = {};
};

void RunInputs(const std::vector<Input>& inputs, const char* title, const char* which) {
    std::vector<std::string> paths;
    for (const Input& in : inputs) paths.push_back(in.path);
    const auto exif = ReadWithExifTool(paths);
    Totals t;
    std::printf("\n%-44s %-16s %-18s %s\n", title, "kind", "ours (basic/full)", "result");
    for (const Input& in : inputs) {
        FileResult fr;
        fr.name = in.name;
        const std::vector<uint8_t> bytes = tjconf::ReadBytes(in.path);
        const bool jpeg = IsJpeg(bytes);
        const OurRun basic = RunModule(in.path, jpeg, false);
        const OurRun full = RunModule(in.path, jpeg, true);
        const auto found = exif.find(in.path);
        const std::vector<ExifTag> none;
        const std::vector<ExifTag>& tags = found == exif.end() ? none : found->second;
        t.files++;
        std::string result;
        if (basic.Refused() && full.Refused()) {
            fr.refused = true;
            t.refused++;
            result = "refused by the module (" +
                     std::string(full.openStatus != 0 ? "open status " : "error ") +
                     std::to_string(full.Status()) + ")";
            fr.ours = "-";
        } else {
            FileFacts facts;
            facts.jpeg = jpeg;
            facts.comSegments = jpeg ? CountComSegments(bytes) : 0;
            for (const ExifTag& tag : tags)
                if (tag.group == "ExifTool") facts.warnings.push_back(tag.value);
            CompareRun(basic, tags, false, facts, &fr);
            CompareRun(full, tags, true, facts, &fr);
            // The packet goes to the host's service whichever reader runs.
            auto xmp = [](const OurRun& run) {
                std::vector<std::string> out;
                for (const Property& p : run.props)
                    if (p.fromXmp) out.push_back(p.name + "=" + p.Utf8());
                return out;
            };
            if (xmp(basic) != xmp(full)) {
                const std::string what =
                    "the basic reader sent " + std::to_string(xmp(basic).size()) +
                    " XMP properties, the full reader " + std::to_string(xmp(full).size());
                if (const KnownFault* known =
                        FindKnownFault(fr.name, jpeg ? "JPEG XMP" : "TIFF XMP");
                    known != nullptr) {
                    known->seen = true;
                    fr.known++;
                    fr.notes.push_back("KNOWN " + what + " (" + known->what + ")");
                } else {
                    fr.differ++;
                    fr.faults.push_back(what);
                }
            }
            if (fr.reasons[kDamagedDirectory] != 0)
                for (const std::string& w : facts.warnings) fr.notes.push_back("ExifTool: " + w);
            fr.ours = std::to_string(basic.props.size()) + "/" + std::to_string(full.props.size());
            char counts[96];
            std::snprintf(counts, sizeof counts, "%d identical, %d within rules, %d differ",
                          fr.identical, fr.withinRules, fr.differ + fr.known);
            result = fr.identical + fr.withinRules + fr.differ == 0
                         ? std::string("no properties on either side")
                     : fr.differ != 0 || fr.known != 0 ? std::string("DIFFER: ") + counts
                     : fr.withinRules != 0             ? std::string("within rules: ") + counts
                                                       : std::string("identical: ") + counts;
            if (fr.differ != 0 || fr.known != 0) t.differing++;
            if (fr.differ == 0 && fr.known != 0)
                t.knownOnly++;
            else if (fr.withinRules != 0)
                t.withinRules++;
            else
                t.identical++;
            t.tagsIdentical += fr.identical;
            t.tagsWithin += fr.withinRules;
            t.tagsDiffer += fr.differ;
            for (int i = 0; i < kReasonCount; ++i) t.reasons[i] += fr.reasons[i];
        }
        std::printf("%-44s %-16s %-18s %s\n", in.name.substr(0, 44).c_str(),
                    in.kind.substr(0, 16).c_str(), fr.ours.c_str(), result.c_str());
        for (const std::string& n : fr.notes) std::printf("    %s\n", n.c_str());
        for (const std::string& f : fr.faults) {
            std::printf("    %s\n", f.c_str());
            ADD_FAILURE() << in.name << ": " << f;
        }
        t.known += fr.known;
    }
    std::printf("Property conformance (%s): %d files: %d identical, %d within rules, %d differ (%d "
                "only by known "
                "module faults), %d refused by the module; properties: %d identical, %d within "
                "rules, %d differ, "
                "%d known (listed) differences\n",
                which, t.files, t.identical, t.withinRules, t.differing, t.knownOnly, t.refused,
                t.tagsIdentical, t.tagsWithin, t.tagsDiffer, t.known);
    for (const KnownFault& k : kKnownFaults) {
        const bool ran = std::any_of(inputs.begin(), inputs.end(), [&](const Input& in) {
            return in.name.rfind(k.filePrefix, 0) == 0;
        });
        if (ran && !k.seen)
            ADD_FAILURE() << "known fault no longer shows, remove its entry: " << k.property;
    }
    for (int i = 0; i < kReasonCount; ++i)
        if (t.reasons[i] != 0) std::printf("    %5d  %s\n", t.reasons[i], kReasons[i]);
}

std::string KindOf(const std::vector<uint8_t>& bytes) {
    if (IsJpeg(bytes)) return "JPEG";
    if (bytes.size() >= 4 && bytes[0] == 'I' && bytes[1] == 'I')
        return bytes[2] == 43 ? "BigTIFF II" : "TIFF II";
    if (bytes.size() >= 4 && bytes[0] == 'M' && bytes[1] == 'M')
        return bytes[3] == 43 ? "BigTIFF MM" : "TIFF MM";
    return "?";
}

// ---- the shared corpus
// -----------------------------------------------------------------------------

TEST(PropsConformance, SharedCorpusMatchesExifTool) {
    if (!HaveExifTool()) GTEST_SKIP() << "ExifTool (libimage-exiftool-perl) is not installed";
    const fs::path root = TJ_CORPUS_DIR;
    if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
    std::vector<Input> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (!entry.is_regular_file() ||
            (ext != ".tif" && ext != ".tiff" && ext != ".jpg" && ext != ".jpeg"))
            continue;
        Input in;
        in.path = entry.path().string();
        in.name = entry.path().lexically_relative(root).string();
        in.kind = KindOf(tjconf::ReadBytes(in.path));
        inputs.push_back(std::move(in));
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.name < b.name; });
    RunInputs(inputs, "corpus file", "corpus");
}

// ---- files made here
// -----------------------------------------------------------------------------------

enum class Base { kTiff, kJpeg, kBoth };

// A file made with libtiff or libjpeg in both byte orders, tagged by
// ExifTool; `code` and `text` then replace the UserComment's character code
// and text, and some entries are retyped afterwards.
struct MadeCase {
    const char* name;
    Base base;
    std::vector<std::string> args;
    const char* code = nullptr; // 8 bytes of the character code written over "ASCII\0\0\0"
    const char* text = nullptr; // bytes written over the placeholder text
    bool typed = false;         // a TIFF with a private tag of each TIFF type (kTypedTags)
    bool xmpAscii = false;      // the TIFF's tag 700 retyped ASCII (some writers do)
    bool pointersIfd = false;   // the TIFF's EXIF and GPS pointers retyped IFD (13)
};

// Private tags of every TIFF type, single values and a few of several,
// written with libtiff into the main directory.
struct TypedTag {
    uint32_t tag;
    TIFFDataType type;
    int count;    // 0: text
    double value; // single numbers
    const char* text;
};

const TypedTag kTypedTags[] = {
    {65000, TIFF_BYTE, 1, 200, nullptr},
    {65001, TIFF_SBYTE, 1, -100, nullptr},
    {65002, TIFF_SSHORT, 1, -12345, nullptr},
    {65003, TIFF_SLONG, 1, -1234567890, nullptr},
    {65004, TIFF_LONG, 1, 4000000000.0, nullptr},
    {65005, TIFF_FLOAT, 1, 3.14159, nullptr},
    {65006, TIFF_DOUBLE, 1, -2.718281828459045, nullptr},
    {65007, TIFF_RATIONAL, 1, 0.75, nullptr},
    {65008, TIFF_SRATIONAL, 1, -1.5, nullptr},
    {65009, TIFF_FLOAT, 1, 1e20, nullptr},
    {65010, TIFF_DOUBLE, 1, 1.25e-300, nullptr},
    {65011, TIFF_DOUBLE, 1, 123456789012345.0, nullptr},
    {65012, TIFF_FLOAT, 1, 0, nullptr},
    {65013, TIFF_SHORT, 1, 65535, nullptr},
    {65014, TIFF_SSHORT, 1, -1, nullptr},
    {65015, TIFF_UNDEFINED, 1, 0x41, nullptr},
    {65016, TIFF_UNDEFINED, 3, 0, nullptr},
    {65017, TIFF_SHORT, 3, 0, nullptr},
    {65018, TIFF_ASCII, 0, 0, "x"},
    {65019, TIFF_ASCII, 0, 0, ""},
    {65020, TIFF_ASCII, 0, 0, "a longer text at an offset"},
    {65021, TIFF_LONG, 2, 0, nullptr},
    {65022, TIFF_RATIONAL, 2, 0, nullptr},
    {65023, TIFF_FLOAT, 1, 1.5e-9, nullptr},
    {65030, TIFF_DOUBLE, 1, 1.234567e-9, nullptr},
};

bool WriteTypedTags(TIFF* tif) {
    static std::vector<TIFFFieldInfo> info;
    static std::vector<std::string> names;
    if (info.empty()) {
        names.reserve(std::size(kTypedTags));
        for (const TypedTag& t : kTypedTags) {
            names.push_back("Typed" + std::to_string(t.tag));
            const short variable = t.count == 1 ? 1 : TIFF_VARIABLE;
            info.push_back({t.tag, variable, variable, t.type, FIELD_CUSTOM, 1, t.count > 1,
                            const_cast<char*>(names.back().c_str())});
        }
    }
    if (TIFFMergeFieldInfo(tif, info.data(), uint32_t(info.size())) != 0) return false;
    for (const TypedTag& t : kTypedTags) {
        int ok = 0;
        if (t.count == 0) {
            ok = TIFFSetField(tif, t.tag, t.text);
        } else if (t.count > 1) {
            const uint8_t bytes[] = {1, 2, 3};
            const uint16_t shorts[] = {1, 2, 3};
            const uint32_t longs[] = {7, 8};
            const float rationals[] = {0.5f, 2.0f};
            const void* values = t.type == TIFF_UNDEFINED ? static_cast<const void*>(bytes)
                                 : t.type == TIFF_SHORT   ? static_cast<const void*>(shorts)
                                 : t.type == TIFF_LONG    ? static_cast<const void*>(longs)
                                                          : static_cast<const void*>(rationals);
            ok = TIFFSetField(tif, t.tag, t.count, values);
        } else if (t.type == TIFF_UNDEFINED) {
            const uint8_t byte = uint8_t(t.value);
            ok = TIFFSetField(tif, t.tag, 1, &byte);
        } else if (t.type == TIFF_FLOAT || t.type == TIFF_DOUBLE || t.type == TIFF_RATIONAL ||
                   t.type == TIFF_SRATIONAL) {
            ok = TIFFSetField(tif, t.tag, t.value);
        } else if (t.type == TIFF_LONG) {
            ok = TIFFSetField(tif, t.tag, uint32_t(t.value));
        } else {
            ok = TIFFSetField(tif, t.tag, int(t.value));
        }
        if (ok != 1) return false;
    }
    return true;
}

// UserComment written by ExifTool as ASCII text of this placeholder, of the
// length of the bytes that replace it.
std::string Placeholder(size_t length) {
    return std::string(length, 'Q');
}

const std::vector<MadeCase>& MadeCases() {
    static const std::vector<MadeCase> cases = {
        {"text",
         Base::kBoth,
         {"-ImageDescription=A description of the picture", "-Make=Abc", "-Model=Model X",
          "-Software=tiffjfif tests", "-ModifyDate=2024:01:02 03:04:05",
          "-Artist=\xC3\x84rtist \xC3\xBC", "-Copyright=(c) 2024 Someone",
          "-DateTimeOriginal=2023:12:31 23:59:59", "-CreateDate=2023:12:31 23:59:58",
          "-SubSecTime=12", "-OffsetTime=+01:00", "-ImageUniqueID=0123456789abcdef0123456789abcdef",
          "-DocumentName=doc", "-PageName=p", "-HostComputer=host"}},
        {"text-blanks",
         Base::kBoth,
         {"-Make=Trailing blanks   ", "-Model=  leading", "-Software=a\tb", "-Artist=x"}},
        {"xp",
         Base::kBoth,
         {"-XPTitle=Titel \xC3\xA4\xC3\xB6\xC3\xBC", "-XPComment=Kommentar \xE2\x98\x83",
          "-XPAuthor=Autor", "-XPKeywords=one;two", "-XPSubject=Subject \xF0\x9D\x84\x9E"}},
        {"usercomment-ascii", Base::kBoth, {"-UserComment=plain ASCII comment"}},
        {"usercomment-unicode",
         Base::kBoth,
         {"-UserComment=Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x98\x83 \xE6\x97\xA5"}},
        {"usercomment-jis",
         Base::kBoth,
         {"-UserComment=" + Placeholder(10)},
         "JIS\0\0\0\0\0",
         "\x1B$B$3$s\x1B(B"},
        {"usercomment-jis-codes",
         Base::kBoth,
         {"-UserComment=" + Placeholder(8)},
         "JIS\0\0\0\0\0",
         "$3$s$K$A"},
        {"usercomment-undefined",
         Base::kBoth,
         {"-UserComment=" + Placeholder(9)},
         "\0\0\0\0\0\0\0\0",
         "undefined"},
        {"numbers",
         Base::kBoth,
         {"-ExposureTime=1/250",
          "-FNumber=2.8",
          "-ISO=200",
          "-ExposureCompensation=-1/3",
          "-FocalLength=50",
          "-Flash#=16",
          "-ShutterSpeedValue=1/250",
          "-ApertureValue=2.8",
          "-BrightnessValue=-1.5",
          "-MeteringMode#=5",
          "-ExifImageWidth=32",
          "-ExifImageHeight=24",
          "-Orientation#=6",
          "-XResolution=300",
          "-YResolution=300",
          "-ResolutionUnit#=2",
          "-ColorSpace#=1",
          "-SceneType#=1",
          "-FileSource#=3",
          "-ExifVersion=0232",
          "-FlashpixVersion=0100",
          "-SubjectDistance=1.25",
          "-FocalLengthIn35mmFormat=75",
          "-ComponentsConfiguration#=1 2 3 0",
          "-LensInfo=24 70 2.8 2.8"}},
        {"gps",
         Base::kBoth,
         {"-GPSVersionID=2.3.0.0", "-GPSLatitude=52.516", "-GPSLatitudeRef=N",
          "-GPSLongitude=13.377", "-GPSLongitudeRef=W", "-GPSAltitude=34.5", "-GPSAltitudeRef#=1",
          "-GPSTimeStamp=12:34:56", "-GPSDateStamp=2024:01:02", "-GPSMapDatum=WGS-84",
          "-GPSImgDirection=123.25", "-GPSImgDirectionRef=T", "-GPSSpeed=12.5", "-GPSSpeedRef=K",
          "-GPSDifferential#=1", "-GPSHPositioningError=2.5", "-GPSSatellites=5"}},
        {"interop",
         Base::kBoth,
         {"-InteropIndex=R98", "-InteropVersion=0100", "-RelatedImageWidth=32"}},
        {"xmp",
         Base::kBoth,
         {"-XMP-dc:Title=Ein Titel", "-XMP-dc:Creator=First", "-XMP-dc:Creator=Second",
          "-XMP-xmp:CreatorTool=tiffjfif tests", "-XMP-xmp:CreateDate=2024:01:02 03:04:05",
          "-XMP-dc:Subject=alpha", "-XMP-dc:Subject=beta",
          "-XMP-dc:Description=Beschreibung \xC3\xA4", "-XMP-photoshop:City=K\xC3\xB6ln",
          "-XMP-xmp:Rating=4"}},
        {"xmp-ascii", Base::kTiff, {"-XMP-dc:Title=Typed as text"}, nullptr, nullptr, false, true},
        {"pointers-ifd",
         Base::kTiff,
         {"-DateTimeOriginal=2024:01:02 03:04:05", "-GPSLatitude=1.5", "-GPSLatitudeRef=S"},
         nullptr,
         nullptr,
         false,
         false,
         true},
        {"xmp-languages", Base::kBoth, {"-XMP-dc:Title=Default", "-XMP-dc:Title-de=Deutsch"}},
        {"comments", Base::kJpeg, {"-Comment=First comment, from ExifTool"}},
        {"types", Base::kTiff, {}, nullptr, nullptr, true},
        {"xp-short", Base::kBoth, {"-XPAuthor=A", "-XPTitle=", "-XPSubject=ab"}},
    };
    return cases;
}

bool WriteBaseTiff(const std::string& path, bool bigEndian, bool typed) {
    tjconf::TiffPtr tif(TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl"));
    if (!tif || (typed && !WriteTypedTags(tif.get()))) return false;
    const uint32_t width = 16, height = 8;
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    std::vector<uint8_t> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) row[x] = uint8_t(x * 16 + y);
        if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// A COM segment inserted right after SOI.
std::vector<uint8_t> WithComment(std::vector<uint8_t> jpeg, const std::string& text) {
    std::vector<uint8_t> segment = {0xFF, 0xFE, uint8_t((text.size() + 2) >> 8),
                                    uint8_t(text.size() + 2)};
    segment.insert(segment.end(), text.begin(), text.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// Writes the 8-byte code and the text over ExifTool's "ASCII\0\0\0" and placeholder.
bool PatchUserComment(const std::string& path, const MadeCase& c) {
    std::vector<uint8_t> bytes = tjconf::ReadBytes(path);
    const std::string text = c.text;
    const std::string from = std::string("ASCII\0\0\0", 8) + Placeholder(text.size());
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    if (at == bytes.end()) return false;
    std::copy(c.code, c.code + 8, at);
    std::copy(text.begin(), text.end(), at + 8);
    return WriteFile(path, bytes);
}

// Changes the type of the entry of `tag` from `from` to `to`: the first
// place where the tag and the type stand as in an entry.
bool Retype(const std::string& path, bool bigEndian, uint16_t tag, uint8_t from, uint8_t to) {
    std::vector<uint8_t> bytes = tjconf::ReadBytes(path);
    const uint8_t hi = uint8_t(tag >> 8), lo = uint8_t(tag);
    const std::vector<uint8_t> entry = bigEndian ? std::vector<uint8_t>{hi, lo, 0x00, from}
                                                 : std::vector<uint8_t>{lo, hi, from, 0x00};
    const auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
    if (at == bytes.end()) return false;
    at[bigEndian ? 3 : 2] = to;
    return WriteFile(path, bytes);
}

TEST(PropsConformance, MadeFilesMatchExifTool) {
    if (!HaveExifTool()) GTEST_SKIP() << "ExifTool (libimage-exiftool-perl) is not installed";
    const tjconf::TempDir temp("tjprops");
    ASSERT_FALSE(temp.path.empty());
    const std::string& dir = temp.path;
    const TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
    std::vector<Input> inputs;
    uint32_t seed = 7;
    for (const MadeCase& c : MadeCases()) {
        for (const bool jpeg : {false, true}) {
            if ((c.base == Base::kTiff && jpeg) || (c.base == Base::kJpeg && !jpeg)) continue;
            for (const bool bigEndian : {false, true}) {
                const std::string order = bigEndian ? "MM" : "II";
                Input in;
                in.name = std::string(c.name) + "-" + order + (jpeg ? ".jpg" : ".tif");
                in.path = dir + "/" + in.name;
                in.kind = std::string(jpeg ? "JPEG, EXIF " : "TIFF ") + order;
                if (jpeg) {
                    tjjpeg::Encoding e;
                    std::vector<uint8_t> bytes =
                        tjjpeg::Encode(tjjpeg::Photo(32, 24, 3, seed++), e);
                    ASSERT_FALSE(bytes.empty());
                    ASSERT_TRUE(WriteFile(in.path, bytes));
                } else {
                    ASSERT_TRUE(WriteBaseTiff(in.path, bigEndian, c.typed)) << in.name;
                }
                std::string command = "exiftool -q -q -m -overwrite_original";
                if (jpeg) command += " -ExifByteOrder=" + order;
                for (const std::string& a : c.args) command += " " + ShellQuote(a);
                command += " " + ShellQuote(in.path) + " >/dev/null 2>&1";
                if (!c.args.empty()) {
                    ASSERT_EQ(std::system(command.c_str()), 0) << command;
                }
                if (c.xmpAscii) {
                    ASSERT_TRUE(Retype(in.path, bigEndian, 700, 1, 2)) << in.name;
                }
                if (c.pointersIfd) {
                    ASSERT_TRUE(Retype(in.path, bigEndian, 34665, 4, 13)) << in.name;
                    ASSERT_TRUE(Retype(in.path, bigEndian, 34853, 4, 13)) << in.name;
                }
                if (c.code != nullptr) {
                    ASSERT_TRUE(PatchUserComment(in.path, c)) << in.name;
                }
                if (jpeg && std::string(c.name) == "comments") {
                    // More comments before ExifTool's: Latin-1, empty, with a NUL inside.
                    std::vector<uint8_t> bytes = tjconf::ReadBytes(in.path);
                    for (const std::string& text : {std::string("Zweiter \xE4 Kommentar"),
                                                    std::string(), std::string("ab\0cd", 5)})
                        bytes = WithComment(bytes, text);
                    ASSERT_TRUE(WriteFile(in.path, bytes));
                }
                inputs.push_back(std::move(in));
            }
        }
    }
    TIFFSetWarningHandler(oldWarning);
    RunInputs(inputs, "made file", "made");
}

} // namespace
