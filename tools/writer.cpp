// Looking up the output formats by name and by file name.
#include "writer.h"

#include <array>
#include <cctype>

namespace tjtool {

namespace {

// Every format the command writes.
const std::array<const OutputFormat*, 2>& Formats() {
    // Built on the first call. The order matters to the lookups, which return the first match, and
    // to the list in KnownExtensions.
    static const std::array<const OutputFormat*, 2> formats = {&PngFormat(), &PnmFormat()};
    return formats;
}

} // namespace

const OutputFormat* WriterFor(const std::string& name) {
    for (const OutputFormat* f : Formats())
        if (f->name == name) return f;
    return nullptr;
}

const OutputFormat* WriterForFileName(const std::string& path) {
    std::string ext = FileNameExtension(path);
    if (ext.empty()) return nullptr;
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputFormat* f : Formats())
        for (const std::string& e : f->extensions)
            if (e == ext) return f;
    return nullptr;
}

std::string FileNameExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // A dot before `start` belongs to a directory, as in "a.b/page", and one at `start` begins a
    // hidden name, as in ".png". "page.tar.png" gives "png", and "page." gives "".
    if (dot == std::string::npos || dot <= start) return "";
    return path.substr(dot + 1);
}

std::string KnownExtensions() {
    std::string out;
    for (const OutputFormat* f : Formats())
        for (const std::string& e : f->extensions) out += (out.empty() ? "." : " .") + e;
    return out;
}

} // namespace tjtool
