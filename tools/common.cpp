// Input checks, file types, module loading, the input of info and trace, and
// JSON text for the command.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "cli.h"
#include "render.h"
#include "tiff_pages.h"

namespace tjtool {

uint16_t SniffFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t b[132] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    const std::streamsize got = in.gcount();
    if (got >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                     (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
        return TJ_FILE_TIFF;
    if (got >= 24 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6)
        return TJ_FILE_TIFF_AT_OFFSET;
    if (got >= 2 && b[0] == 0xFF && b[1] == 0xD8) return TJ_FILE_JFIF;
    // JPEG behind a 128-byte Macintosh header: file type and creator "JPEG8BIM"
    // at bytes 65..72, the JPEG data from byte 128 (the module skips the header).
    if (got >= 130 && std::memcmp(b + 65, "JPEG8BIM", 8) == 0 && b[128] == 0xFF && b[129] == 0xD8)
        return TJ_FILE_JFIF;
    return 0;
}

std::string CheckInput(const Options& o, const std::string& path, uint16_t* type) {
    *type = 0;
    if (path == "-") return "reading from standard input is not supported: name a file";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::string("cannot open: ") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "is a folder (convert -r reads the files in folders)";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return std::string("cannot open: ") + std::strerror(errno);
    if (o.fileType) {
        *type = *o.fileType;
        return "";
    }
    *type = SniffFileType(path);
    if (*type != 0) return "";
    if (ReadTiffChain(path, false).bigTiff)
        return "a BigTIFF file (64-bit offsets), which is not read";
    return "not a TIFF file (nor an EPS file with a TIFF preview, nor JPEG)";
}

std::string OpenFailure(uint16_t type, int16_t status) {
    if (status == TJ_STATUS_OVER_LIMIT)
        return "a progressive or multi-scan JPEG image whose coefficients need more memory than "
               "the limit allows (TJ_OPT_MAX_JPEG_COEFFICIENT_KB, 1 GiB by default) or more "
               "than its file could code (status 15)";
    if (type == TJ_FILE_JFIF && status == 14)
        return "a JPEG process this module does not read (lossless or hierarchical coding), a "
               "frame it refuses, or JPEG files refused by option (status 14)";
    if (type == TJ_FILE_JFIF)
        return "not a readable JPEG file (status " + std::to_string(status) + ")";
    if (type == TJ_FILE_TIFF_AT_OFFSET && status == 9)
        return "no readable TIFF data at the offset in byte 20";
    if (status == 9) return "not a readable TIFF file";
    if (status == 14) return "JPEG files are refused by option";
    return "the module cannot open it (status " + std::to_string(status) + ")";
}

void ApplyGlobalOptions(const Options& o) {
    if (o.bufferKb) tjhost::SetGlobalOption(TJ_OPT_INPUT_BUFFER_KB, *o.bufferKb);
    if (o.noLzw) tjhost::SetGlobalOption(TJ_OPT_REFUSE_LZW, 1);
    if (o.fullProperties) tjhost::SetGlobalOption(TJ_OPT_FULL_PROPERTIES, 1);
}

const tjhost::LoadedModule* LoadModule(const Options& o) {
    static std::unique_ptr<tjhost::LoadedModule> module;
    if (module == nullptr)
        module = std::make_unique<tjhost::LoadedModule>(
            o.modulePath.empty() ? tjhost::DefaultModulePath() : o.modulePath);
    if (!module->ok()) {
        std::fprintf(stderr, "tiffjfif: cannot load the module: %s\n", module->error().c_str());
        return nullptr;
    }
    return module.get();
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", c);
                out += e;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

Input::Input(const Options& o, const std::string& path) {
    const std::string bad = CheckInput(o, path, &type_);
    if (!bad.empty()) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", path.c_str(), bad.c_str());
        return;
    }
    module_ = LoadModule(o);
    if (module_ == nullptr) return;
    io_ = tjhost::OpenFileIO(path);
    if (io_ == nullptr) {
        std::fprintf(stderr, "tiffjfif: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    ApplyGlobalOptions(o);
    if (o.passThrough) doc_.Set(TJ_OPT_PASS_THROUGH, 1);
    if (o.noImageData) doc_.Set(TJ_OPT_NO_IMAGE_DATA, 1);
    if (o.smoothChroma) doc_.Set(TJ_OPT_SMOOTH_CHROMA, 1);
}

bool SayWhyNotRead(const std::string& input, uint16_t type, const tjhost::RunResult& r) {
    if (r.inputChanged) {
        std::fprintf(stderr,
                     "tiffjfif: %s: the file changed while it was read: it is shorter now\n",
                     input.c_str());
        return true;
    }
    if (r.openStatus != 0) {
        std::fprintf(stderr, "tiffjfif: %s: %s\n", input.c_str(),
                     OpenFailure(type, r.openStatus).c_str());
        return true;
    }
    return false;
}

void SayAbort(const std::string& input, const tjhost::RunResult& r) {
    std::fprintf(stderr, "tiffjfif: %s: page %u: error %d: %s\n", input.c_str(), r.abortSection,
                 int(r.abortCode), tjhost::AbortCodeMeaning(r.abortCode).c_str());
}

} // namespace tjtool
