// Where a host built with the reference host library finds the module when
// TJ_MODULE is not set: next to the running executable, as the installed
// command does (the install test covers ../lib). The test executable sits in
// the build directory, next to the module.
#include <unistd.h>

#include <cstdlib>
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

} // namespace
