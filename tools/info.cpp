// tiffjfif info: the pages of one input and their properties, as JSON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "render.h"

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

const char* AlphaWords(const ImageInfo& info) {
    if (info.alphaFlags == 0) return "none";
    switch (info.alphaFlags & 0xFFF) {
    case 1: return "associated (premultiplied)";
    case 2: return "unassociated";
    default: return "unspecified";
    }
}

std::string ImageJson(const ImageInfo& info, size_t paletteSize) {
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
    out += ", \"alpha\": " + JsonString(AlphaWords(info));
    out += ", \"paletteSize\": " + std::to_string(paletteSize);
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

// The JSON object of the file: its pages, each with its properties, and the
// error that ended the run.
std::string FileJson(const std::string& input, const std::vector<Page>& pages,
                     const std::vector<tjhost::Property>& props, const tjhost::RunResult& r) {
    std::string out = "{\"file\": " + JsonString(input) + ", \"pages\": [";
    size_t next = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        out += i ? ",\n  {" : "\n  {";
        out += "\"page\": " + std::to_string(i + 1) + ", " +
               ImageJson(pages[i].info, pages[i].palette);
        out += ", \"properties\": [";
        // Properties up to this page's section start belong to it; what the
        // last section start sends goes with the last page.
        bool first = true;
        while (next < props.size() &&
               (props[next].section <= pages[i].section || i + 1 == pages.size())) {
            out += first ? "\n    " : ",\n    ";
            out += PropertyJson(props[next++]);
            first = false;
        }
        out += first ? "]}" : "\n  ]}";
    }
    out += pages.empty() ? "]" : "\n]";
    if (r.aborted)
        out += ", \"error\": " + JsonString("page " + std::to_string(r.abortSection) + ": error " +
                                            std::to_string(r.abortCode) + ": " +
                                            tjhost::AbortCodeMeaning(r.abortCode));
    return out + "}\n";
}

} // namespace

int Info(const Options& o, const std::string& input) {
    Input in(o, input);
    if (!in.ok()) return 1;
    tjhost::Recorder recorder;
    std::vector<Page> pages;
    const tjhost::RunResult r = ReadPages(o, in, recorder, &pages);
    if (SayWhyNotRead(input, in.type(), r)) return 1;
    const std::string out = FileJson(input, pages, recorder.properties(), r);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (r.aborted) {
        SayAbort(input, r);
        return 1;
    }
    return 0;
}

} // namespace tjtool
