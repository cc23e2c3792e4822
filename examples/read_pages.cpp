// A host in C++ on the reference host library (libtiffjfif_host): loads the
// module, runs a file through it and prints each page's size and format, the
// document's properties, and what went wrong.
//
//   c++ -std=c++20 -o read_pages read_pages.cpp $(pkg-config --cflags --libs tiffjfif-host)
//   ./read_pages photo.jpg
//
// Exit status: 0 read, 1 not read, 2 usage, 3 read with damaged data filled in.
#include <cstdio>
#include <string>

#include "host.h"
#include "render.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_pages FILE\n");
        return 2;
    }
    // TJ_MODULE, else the module installed beside the host library, else the
    // one beside this program, else the loader's search.
    const std::string modulePath = tjhost::DefaultModulePath();
    tjhost::LoadedModule module(modulePath);
    if (!module.ok()) {
        std::fprintf(stderr, "cannot load the module: %s\n", module.error().c_str());
        return 1;
    }
    std::printf("module %s\n", modulePath.c_str());

    HostIO* io = tjhost::OpenFileIO(argv[1]);
    if (io == nullptr) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    // The recorder receives the module's output routines; lines are counted,
    // not kept. Each DescribeImage starts a page.
    tjhost::Recorder recorder;
    recorder.QuietLines(true);
    uint32_t page = 0;
    recorder.OnImage([&page](const ImageInfo& info) {
        tjhost::RenderFormat format;
        std::string why;
        const bool shown = tjhost::ChooseRenderFormat(info, &format, &why);
        std::printf("page %u: %u x %u, %s\n", ++page, info.width, info.height,
                    shown ? tjhost::DescribeFormat(format).c_str() : why.c_str());
    });
    // No file type given: it is taken from the file's first bytes.
    const tjhost::RunResult r = tjhost::RunDocument(module.api(), io, recorder);
    tjhost::CloseIO(io);

    for (const tjhost::Property& p : recorder.properties())
        std::printf("  %s: %s\n", p.name.c_str(), p.Utf8().c_str());
    std::printf("%llu lines\n", static_cast<unsigned long long>(recorder.lineCount));
    if (r.openStatus != 0) {
        std::fprintf(stderr, "%s: not opened (status %d)\n", argv[1], int(r.openStatus));
        return 1;
    }
    if (r.aborted || r.inputChanged || r.stuck) {
        std::fprintf(stderr, "%s: page %u: %s\n", argv[1], r.abortSection,
                     r.aborted ? tjhost::AbortCodeMeaning(r.abortCode).c_str()
                               : "the file changed or the module stopped");
        return 1;
    }
    if (r.damaged) {
        std::printf("damaged data were filled in\n");
        return 3;
    }
    return 0;
}
