// tiffjfif: converts TIFF and JPEG files to PNG or PNM through the import
// module, the way a document host would load it, and shows what the module
// tells a host about them.
//
//   tiffjfif convert [options] INPUT OUTPUT     one image file per page
//   tiffjfif convert [options] INPUT... -o DIR  many files, on several threads
//   tiffjfif info [options] INPUT...            the pages and their properties, as JSON
//   tiffjfif trace [options] INPUT              the module's calls, one per line
//   tiffjfif demo [--module PATH] DIR           makes sample images and converts them
//
// This file reads the command line and hands it to the command it names:
// convert.cpp (batch.cpp for -o DIR), info.cpp, trace.cpp, demo.cpp.
#include <cstdio>
#include <string>

#include "cli.h"
#include "safe_output.h"

#ifndef TJ_VERSION
#define TJ_VERSION "unversioned"
#endif

namespace {

using tjtool::Options;

// The module's build date and time, as it reports them.
std::string ModuleStamp(const Options& o) {
    const tjhost::LoadedModule* module = tjtool::LoadModule(o);
    if (module == nullptr || module->api().getInfo == nullptr) return "";
    char date[32] = {}, time[32] = {};
    module->api().getInfo(date, TJ_INFO_BUILD_DATE);
    module->api().getInfo(time, TJ_INFO_BUILD_TIME);
    return std::string(date) + " " + time;
}

} // namespace

int main(int argc, char** argv) {
    // Before any file is opened: the host's guard for mapped inputs, set up
    // with the first one, then passes other faults on to this handler.
    tjtool::RemoveTemporariesOnSignals();
    Options o;
    std::string error;
    if (!tjtool::ParseOptions(argc, argv, &o, &error)) {
        // A command's option is explained by that command's help.
        const bool command = o.command == "convert" || o.command == "info" ||
                             o.command == "trace" || o.command == "demo";
        std::fprintf(stderr, "tiffjfif: %s; try 'tiffjfif %s--help'\n", error.c_str(),
                     command ? (o.command + " ").c_str() : "");
        return tjtool::kExitUsage;
    }
    if (o.command == "version" || o.command == "--version" || o.command == "-V") {
        if (!o.args.empty()) {
            std::fprintf(stderr,
                         "tiffjfif: --version takes no operands ('%s' given); try 'tiffjfif "
                         "--help'\n",
                         o.args[0].c_str());
            return tjtool::kExitUsage;
        }
        const std::string stamp = ModuleStamp(o);
        std::printf("tiffjfif %s\n", TJ_VERSION);
        if (!stamp.empty()) std::printf("module built %s\n", stamp.c_str());
        return stamp.empty() ? tjtool::kExitFailed : tjtool::kExitOk;
    }
    if (o.command == "help" || o.command == "-h" || o.command == "--help") {
        tjtool::PrintHelp(o.args.empty() ? "" : o.args[0]);
        return tjtool::kExitOk;
    }
    if (o.help) {
        tjtool::PrintHelp(o.command);
        return tjtool::kExitOk;
    }
    auto oneInput = [&](const char* what) {
        if (o.args.size() == 1) return true;
        std::fprintf(stderr, "tiffjfif: %s takes one INPUT, %zu given (see tiffjfif %s --help)\n",
                     what, o.args.size(), what);
        return false;
    };
    if (o.command == "convert") return tjtool::ConvertCommand(o);
    if (o.command == "info") {
        if (!o.args.empty()) return tjtool::Info(o, o.args);
        std::fprintf(stderr,
                     "tiffjfif: info takes INPUT..., none given (see tiffjfif info --help)\n");
        return tjtool::kExitUsage;
    }
    if (o.command == "trace")
        return oneInput("trace") ? tjtool::Trace(o, o.args[0]) : tjtool::kExitUsage;
    if (o.command == "demo") {
        if (o.args.size() == 1) return tjtool::Demo(o, o.args[0]);
        std::fprintf(stderr, "tiffjfif: demo takes one DIR (see tiffjfif demo --help)\n");
        return tjtool::kExitUsage;
    }
    std::fprintf(stderr, "tiffjfif: unknown command '%s' (see tiffjfif --help)\n",
                 o.command.c_str());
    return tjtool::kExitUsage;
}
