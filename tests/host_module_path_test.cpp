// Where a host built with the reference host library finds the module when
// TJ_MODULE is not set: in the host library's own directory, then next to the
// running executable, as the installed command does (the install test covers
// ../lib). The test executable sits in the build directory, next to the
// module and the host library.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host.h"

namespace {

struct WithoutModuleVariable {
    std::string saved;
    bool had = false;
    WithoutModuleVariable() {
        if (const char* v = std::getenv("TJ_MODULE")) {
            saved = v;
            had = true;
        }
        unsetenv("TJ_MODULE");
    }
    ~WithoutModuleVariable() {
        // What a test set goes, whether or not the variable was there before.
        if (had)
            setenv("TJ_MODULE", saved.c_str(), 1);
        else
            unsetenv("TJ_MODULE");
    }
};

std::string ExecutableDir() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1);
}

TEST(HostModulePath, WithoutTheVariableTheModuleNextToTheExecutableIsTaken) {
    WithoutModuleVariable scope;
    const std::string path = tjhost::DefaultModulePath();
    const std::string dir = ExecutableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(path.substr(0, path.find_last_of('/') + 1), dir) << path;
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;

    tjhost::LoadedModule module;
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_NE(module.api().streamOpen, nullptr);
}

TEST(HostModulePath, TheVariableWinsEvenWhenAModuleLiesNextToTheExecutable) {
    WithoutModuleVariable scope;
    setenv("TJ_MODULE", "/elsewhere/libtiffjfif.so.0", 1);
    EXPECT_EQ(tjhost::DefaultModulePath(), "/elsewhere/libtiffjfif.so.0");
    tjhost::LoadedModule module;
    EXPECT_FALSE(module.ok());
}

// The file the host library was loaded from.
std::string HostLibraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&tjhost::DefaultModulePath), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

// Output and exit status of a shell command.
std::pair<std::string, int> RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The command copied into bin/ of a fresh folder and its host library into
// hostlib/, which only LD_LIBRARY_PATH names. The module is placed there as
// libtiffjfif.so alone: the loader's own search asks for libtiffjfif.so.0, so
// only the host library's directory can lead to it.
struct Layout {
    bool moduleBesideHostLibrary;
    bool junkBesideExecutable; // an empty libtiffjfif.so.0 next to the command
    bool loads;
};

TEST(HostModulePath, TheHostLibrarysOwnDirectoryIsSearchedBeforeTheExecutables) {
    namespace fs = std::filesystem;
    if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
    const std::string hostLibrary = HostLibraryFile();
    ASSERT_NE(hostLibrary.find("libtiffjfif_host"), std::string::npos) << hostLibrary;
    char pattern[] = "/tmp/tj-module-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    struct RemovedAtExit {
        fs::path path;
        ~RemovedAtExit() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const cleanup{root};
    for (const Layout& c :
         {Layout{true, false, true}, Layout{false, false, false}, Layout{true, true, true}}) {
        SCOPED_TRACE(testing::Message()
                     << "module beside the host library " << c.moduleBesideHostLibrary
                     << ", junk beside the command " << c.junkBesideExecutable);
        fs::remove_all(root / "bin");
        fs::remove_all(root / "hostlib");
        fs::create_directories(root / "bin");
        fs::create_directories(root / "hostlib");
        fs::copy_file(TJ_TOOL_PATH, root / "bin" / "tiffjfif");
        fs::copy_file(fs::canonical(hostLibrary), root / "hostlib" / "libtiffjfif_host.so.0");
        if (c.moduleBesideHostLibrary)
            fs::copy_file(fs::canonical(TJ_MODULE_PATH), root / "hostlib" / "libtiffjfif.so");
        if (c.junkBesideExecutable) std::ofstream(root / "bin" / "libtiffjfif.so.0");
        const auto [out, status] =
            RunShell("env -u TJ_MODULE LD_LIBRARY_PATH='" + (root / "hostlib").string() + "' '" +
                     (root / "bin" / "tiffjfif").string() + "' --version");
        if (c.loads) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("module built"), std::string::npos) << out;
        } else {
            EXPECT_NE(status, 0) << out;
            EXPECT_NE(out.find("cannot load the module"), std::string::npos) << out;
        }
    }
}

} // namespace
