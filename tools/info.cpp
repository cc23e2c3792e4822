// tiffjfif info: the pages of each input and their properties, as JSON: one
// object per input (an array of them for several), every page of the file
// by its position, with the properties of its directory also when its pixels
// are not read, and an "error" member where a file or a page failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "orient.h"
#include "render.h"
#include "tiff_pages.h"

namespace tjtool {

namespace {

// A rendered number as JSON: a JSON number where it is one, else a string.
std::string JsonNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    const bool number = !text.empty() && end == text.c_str() + text.size() &&
                        text.find_first_not_of("-+.0123456789eE") == std::string::npos;
    return number ? text : JsonString(text);
}

const char* CharSetName(uint32_t charSet) {
    switch (charSet) {
    case tjhost::kCharSetUnicode: return "UTF-16";
    case tjhost::kCharSetJis: return "JIS";
    default: return nullptr;
    }
}

std::string PropertyJson(const tjhost::Property& p) {
    std::string out =
        "{\"id\": " + std::to_string(p.id) + ", \"name\": " + JsonString(p.name) + ", \"value\": ";
    const std::string value = p.Utf8();
    switch (p.kind) {
    case tjhost::Property::Kind::kNone: out += "null"; break;
    case tjhost::Property::Kind::kNumber: out += JsonNumber(value); break;
    default: out += JsonString(value); break;
    }
    if (const char* name = CharSetName(p.charSet); name && p.kind == tjhost::Property::Kind::kText)
        out += ", \"charSet\": " + JsonString(name);
    if (p.fromXmp) out += ", \"source\": \"xmp\"";
    return out + "}";
}

// The module announces only that alpha comes with the lines (and whether
// with RGB or grey ones); whether it is premultiplied is the directory's
// ExtraSamples value (`association`: 1, 2, or 0 when not known).
std::string AlphaWords(const ImageInfo& info, uint32_t association) {
    if ((info.alphaFlags & TJ_ALPHA_PRESENT) == 0) return "none";
    std::string words = association == 1   ? "associated (premultiplied)"
                        : association == 2 ? "unassociated"
                                           : "unspecified";
    if ((info.alphaFlags & 0xFFF) == 0) words += ", not delivered";
    return words;
}

std::string ImageJson(const ImageInfo& info, size_t paletteSize, uint16_t orientation,
                      uint32_t association) {
    tjhost::RenderFormat f;
    std::string why;
    const std::string format =
        tjhost::ChooseRenderFormat(info, &f, &why) ? tjhost::DescribeFormat(f) : why;
    std::string out = "\"width\": " + std::to_string(info.width) +
                      ", \"height\": " + std::to_string(info.height) +
                      ", \"pixelFormat\": " + JsonString(format) +
                      ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                      ", \"resolution\": ";
    if (info.xDpi == 0 && info.yDpi == 0)
        out += "null";
    else
        out += "{\"x\": " + std::to_string(info.xDpi) + ", \"y\": " + std::to_string(info.yDpi) +
               ", \"unit\": \"dpi\"}";
    out += ", \"alpha\": " + JsonString(AlphaWords(info, association));
    out += ", \"paletteSize\": " + std::to_string(paletteSize);
    // The TIFF name (where row 0 and column 0 are shown), and the turn that
    // shows the page (convert --auto-orient).
    out += ", \"orientation\": {\"value\": " + std::to_string(orientation) +
           ", \"name\": " + JsonString(OrientationName(orientation)) +
           ", \"toShow\": " + JsonString(OrientationTurn(orientation)) + "}";
    return out;
}

struct Page {
    uint32_t section; // the section whose start described it
    ImageInfo info;
    size_t palette = 0; // palette entries sent
};

// Runs the document without its pixels, noting every page described.
tjhost::RunResult ReadPages(const Options& o, Input& in, tjhost::Recorder& recorder,
                            std::vector<Page>* pages) {
    // Only the descriptions and properties are wanted, not the pixels.
    in.doc().Set(TJ_OPT_NO_IMAGE_DATA, 1);
    recorder.QuietLines(true);
    uint32_t sectionsStarted = 0;
    recorder.OnImage([&](const ImageInfo& info) {
        if (!pages->empty()) pages->back().palette = recorder.palette.size();
        recorder.palette.clear();
        // The section whose start described the image: the last property's,
        // or the count of starts seen so far.
        uint32_t section = sectionsStarted + 1;
        if (!recorder.properties().empty())
            section = std::max(section, recorder.properties().back().section);
        sectionsStarted = section;
        pages->push_back({section, info, 0});
    });
    tjhost::RunOptions run;
    run.fileType = in.type();
    run.options = &in.doc();
    run.openFlags = o.openFlags;
    const tjhost::RunResult r = tjhost::RunDocument(in.api(), in.io(), recorder, run);
    recorder.OnImage(nullptr);
    in.Close();
    if (!pages->empty()) pages->back().palette = recorder.palette.size();
    return r;
}

// One entry of "pages": a directory of the file (a TIFF page, or a JPEG
// file's image), described by the module or not.
struct Entry {
    uint32_t position = 0;              // 1-based, in the directory chain
    uint32_t directory = 0;             // its offset; 0 for JPEG files
    const Page* page = nullptr;         // the module's description, null when none
    const TiffDirectory* dir = nullptr; // as the command read it; null for JPEG files
    std::string error;                  // why its pixels are not read, "" when they are
    std::vector<const tjhost::Property*> properties;
};

// The entries of a file: every directory of the chain, in order, and pages
// the module described from directories the chain does not hold; each with
// the properties of its directory.
std::vector<Entry> Entries(uint16_t type, const TiffChain& chain, const std::vector<Page>& pages,
                           const tjhost::RunResult& r, const std::vector<tjhost::Property>& props) {
    std::vector<Entry> entries;
    const bool jpeg = type == TJ_FILE_JFIF;
    if (!jpeg)
        for (size_t i = 0; i < chain.directories.size(); ++i) {
            Entry e;
            e.position = uint32_t(i + 1);
            e.directory = chain.directories[i].offset;
            e.dir = &chain.directories[i];
            entries.push_back(e);
        }
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint32_t directory = !jpeg && i < r.pageDirectories.size() ? r.pageDirectories[i] : 0;
        const uint32_t position = jpeg ? 0 : chain.Position(directory);
        if (position != 0) {
            entries[position - 1].page = &pages[i];
            continue;
        }
        Entry e;
        e.position = uint32_t(entries.size() + 1);
        e.directory = directory;
        e.page = &pages[i];
        entries.push_back(e);
    }
    // Properties go with the directory they came from; where that is not
    // known (JPEG files), with the first page whose section start came after.
    std::map<uint32_t, size_t> byDirectory;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].directory != 0) byDirectory.emplace(entries[i].directory, i);
    for (const tjhost::Property& p : props) {
        Entry* to = nullptr;
        if (const auto at = byDirectory.find(p.directory); !jpeg && at != byDirectory.end())
            to = &entries[at->second];
        for (size_t i = 0; to == nullptr && i < entries.size(); ++i)
            if (entries[i].page != nullptr && p.section <= entries[i].page->section)
                to = &entries[i];
        if (to == nullptr && !entries.empty()) to = &entries.back();
        if (to != nullptr) to->properties.push_back(&p);
    }
    // Why each page's pixels are not read: its directory, or the abort of
    // the module on it; pages after an abort were not reached.
    const uint32_t abortPage = r.aborted ? AbortPage(type, chain, r.abortDirectory, 0) : 0;
    for (Entry& e : entries) {
        if (e.position == abortPage)
            e.error = AbortReason(r.abortCode, r.abortStatus, e.dir);
        else if (e.dir != nullptr && !e.dir->notRead.empty())
            e.error = e.dir->notRead;
        else if (e.page == nullptr && r.aborted && (abortPage == 0 || e.position > abortPage))
            e.error = "not reached: the module stopped before it";
        else if (e.page == nullptr)
            e.error = "the module passed over it";
    }
    return entries;
}

std::string EntryJson(const Entry& e, uint16_t orientation) {
    std::string out = "{\"page\": " + std::to_string(e.position);
    if (e.page != nullptr)
        out += ", " + ImageJson(e.page->info, e.page->palette, orientation,
                                e.dir != nullptr ? e.dir->alpha : 0);
    if (!e.error.empty()) out += ", \"error\": " + JsonString(e.error);
    out += ", \"properties\": [";
    for (size_t i = 0; i < e.properties.size(); ++i)
        out += (i ? ",\n    " : "\n    ") + PropertyJson(*e.properties[i]);
    return out + (e.properties.empty() ? "]}" : "\n  ]}");
}

// The JSON object of one input: its pages, each with its properties, and
// the error that ended the run (or kept the file from being read).
std::string FileJson(const std::string& input, const std::string& pages, const std::string& error) {
    std::string out = "{\"file\": " + JsonString(input) + ", \"pages\": [" + pages + "]";
    if (!error.empty()) out += ", \"error\": " + JsonString(error);
    return out + "}";
}

// The JSON object of INPUT; *status gets its exit status.
std::string InfoJson(const Options& o, const std::string& input, int* status) {
    Input in(o, input);
    *status = kExitFailed;
    if (!in.ok()) return FileJson(input, "", in.error());
    tjhost::Recorder recorder;
    std::vector<Page> pages;
    const tjhost::RunResult r = ReadPages(o, in, recorder, &pages);
    if (SayWhyNotRead(in, input, r))
        return FileJson(input, "", WhyNotRead(in.type(), in.path(), r));
    TiffChain chain;
    if (in.type() != TJ_FILE_JFIF)
        chain = ReadTiffChain(in.path(), in.type() == TJ_FILE_TIFF_AT_OFFSET);
    const std::vector<uint16_t> orientations = PageOrientations(in.type(), chain, in.path());
    const std::vector<Entry> entries = Entries(in.type(), chain, pages, r, recorder.properties());
    std::string json;
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t p = entries[i].position;
        json += (i ? ",\n  " : "\n  ") +
                EntryJson(entries[i], p >= 1 && p <= orientations.size() ? orientations[p - 1] : 1);
    }
    if (!json.empty()) json += "\n";
    std::string error;
    if (r.aborted) {
        error = RunAbortMessage(in.path(), in.type(), r);
        SayAbort(in, input, r);
    } else {
        *status = kExitOk;
    }
    return FileJson(input, json, error);
}

} // namespace

int Info(const Options& o, const std::vector<std::string>& inputs) {
    int worst = kExitOk;
    std::string out = inputs.size() > 1 ? "[" : "";
    for (size_t i = 0; i < inputs.size(); ++i) {
        int status = kExitOk;
        out += (inputs.size() > 1 ? (i ? ",\n" : "\n") : "") + InfoJson(o, inputs[i], &status);
        worst = std::max(worst, status);
    }
    out += inputs.size() > 1 ? "\n]\n" : "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return worst;
}

} // namespace tjtool
