// A test folder of its own and the built command run in it, with what it
// printed and its exit status: what the command's tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tjtest {

class ToolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = TJ_TOOL_PATH;
        if (tool_.empty()) GTEST_SKIP() << "the command is not built";
        char dirTemplate[] = "/tmp/tjtoolXXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
    }
    void TearDown() override {
        // Folders a test made read-only are removed too.
        if (!dir_.empty())
            std::system(("chmod -R u+w '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str());
    }

    struct Result {
        int exit = -1;
        std::string out, err;
        size_t errLines() const { return size_t(std::count(err.begin(), err.end(), '\n')); }
    };
    // Runs the command in the test's folder, standard input from `input`
    // (a file there, or /dev/null).
    Result Run(const std::string& args, const std::string& input = "/dev/null") {
        const std::string command = "cd '" + dir_ + "' && " + tool_ + " " + args + " <'" + input +
                                    "' >'" + dir_ + "/stdout' 2>'" + dir_ + "/stderr'";
        Result r;
        const int status = std::system(command.c_str());
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Read(dir_ + "/stdout");
        r.err = Read(dir_ + "/stderr");
        return r;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string tool_, dir_;
};

} // namespace tjtest
