// Where the tiffjfif command's outputs land: through links, into streams,
// under names claimed once per run, with extensions it writes, and from
// folder walks that read every folder once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conformance_images.h"
#include "tiff_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A grey TIFF whose page N is `widths[N - 1]` pixels wide and 3 high, so
// that an output tells which page it came from.
std::vector<uint8_t> Pages(const std::vector<uint32_t>& widths) {
    tjtest::TiffBuilder b;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) b.Page();
        b.Image(widths[i], 3, 8, 1, 1)
            .Strips({std::vector<uint8_t>(widths[i] * 3, uint8_t(i * 40))});
    }
    return b.Build();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> bytes = tjconf::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The width in a PNG file's header, 0 when it is not a PNG file.
uint32_t PngWidth(const std::string& path) {
    const std::vector<uint8_t> b = tjconf::ReadBytes(path);
    if (b.size() < 24 || b[0] != 0x89 || b[1] != 'P' || b[2] != 'N' || b[3] != 'G') return 0;
    return uint32_t(b[16]) << 24 | uint32_t(b[17]) << 16 | uint32_t(b[18]) << 8 | b[19];
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every file below `dir`, relative to it.
std::set<std::string> FilesBelow(const std::string& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); it != fs::end(it);
         it.increment(error)) {
        std::error_code kind;
        if (!it->is_directory(kind)) names.insert(it->path().lexically_relative(dir).string());
    }
    return names;
}

class ToolOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TJ_TOOL_PATH).empty()) GTEST_SKIP() << "the command is not built";
        ASSERT_FALSE(dir_.path.empty());
        dir = dir_.path;
    }

    struct Result {
        int exit = -1; // -1: ended by a signal, or stopped after a minute
        std::string err;
    };

    // Runs the command with `args`, standard output into `out` (the
    // folder's "stdout" by default), standard error kept in the result.
    Result Run(const std::vector<std::string>& args, const std::string& out = "") {
        std::vector<std::string> all{TJ_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string outPath = out.empty() ? dir + "/stdout" : out;
        const std::string errPath = dir + "/stderr";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        Result r;
        const int spawned =
            posix_spawn(&pid, all[0].c_str(), &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return r;
        // A command that waits on a stream it should not have opened is
        // stopped rather than left hanging.
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the command did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadText(errPath);
        return r;
    }

    tjconf::TempDir dir_{"tool_outputs"};
    std::string dir;
};

// A name that is a link (symbolic, hard, or to a device) is written through
// and stays a link; only a plain regular file is replaced by a new one.
TEST_F(ToolOutputs, WritesThroughLinksAndReplacesOnlyPlainFiles) {
    const std::string in = dir + "/in.tif";
    ASSERT_TRUE(WriteFile(in, Pages({7})));
    const std::string target = dir + "/target.png", captured = dir + "/captured.png";
    struct Case {
        const char* name;
        std::string link;     // the output named on the command line
        std::string written;  // where the PNG must land
        bool stdoutToWritten; // standard output goes into `written`
        bool keepsInode;      // `written` is the same file as before
    };
    const Case cases[] = {
        {"symbolic link to a file", dir + "/sym.png", target, false, true},
        {"hard link", dir + "/hard.png", target, false, true},
        {"link to standard output", dir + "/to-stdout", captured, true, true},
        {"dangling link", dir + "/dangling.png", dir + "/made.png", false, false},
        {"plain file", target, target, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(c.link);
        fs::remove(c.written);
        { std::ofstream(c.written) << "old"; }
        if (c.link == dir + "/sym.png") fs::create_symlink(target, c.link);
        if (c.link == dir + "/hard.png") fs::create_hard_link(target, c.link);
        if (c.link == dir + "/to-stdout") fs::create_symlink("/dev/stdout", c.link);
        if (c.link == dir + "/dangling.png") {
            fs::remove(c.written);
            fs::create_symlink(c.written, c.link);
        }
        struct stat st {};
        const ino_t inode = ::stat(c.written.c_str(), &st) == 0 ? st.st_ino : 0;
        const Result r = Run({"convert", in, c.link}, c.stdoutToWritten ? c.written : "");
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(PngWidth(c.written), 7u);
        if (c.link != c.written) {
            EXPECT_TRUE(fs::is_symlink(c.link) || fs::hard_link_count(c.link) == 2)
                << "the link was replaced";
        }
        if (c.keepsInode) {
            ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inode) << "the file was replaced, not written in place";
        } else if (inode != 0) {
            ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
            EXPECT_NE(st.st_ino, inode) << "a plain file is replaced only once complete";
        }
        for (const std::string& f : FilesBelow(dir)) EXPECT_NE(f[0], '.') << "a temporary: " << f;
        fs::remove(c.link);
    }

    // Several PNM pages go through a link to standard output as one stream.
    const std::string three = dir + "/three.tif";
    ASSERT_TRUE(WriteFile(three, Pages({4, 5, 6})));
    const std::string link = dir + "/to-stdout";
    fs::create_symlink("/dev/stdout", link);
    const Result r = Run({"convert", "--format", "pnm", three, link}, dir + "/stream.pnm");
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::string stream = ReadText(dir + "/stream.pnm");
    EXPECT_EQ(stream.rfind("P5\n4 3\n255\n", 0), 0u);
    EXPECT_NE(stream.find("P5\n5 3\n255\n"), std::string::npos);
    EXPECT_NE(stream.find("P5\n6 3\n255\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(link + "-2")) << "a stream's pages have no names of their own";
}

// A file of several pages into a device, a pipe or standard output as PNG
// is refused before anything is written; PNM pages go in as one stream.
TEST_F(ToolOutputs, SeveralPagesIntoAStreamAreRefusedBeforeWriting) {
    const std::string three = dir + "/three.tif";
    ASSERT_TRUE(WriteFile(three, Pages({4, 5, 6})));
    const bool nullPageExisted = fs::exists("/dev/null-2");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is there all along: a command that opened the pipe would
    // not wait for one, and what it wrote would be read here.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string toStdout = dir + "/to-stdout";
    fs::create_symlink("/dev/stdout", toStdout);
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    const Case cases[] = {
        {{"convert", three, "/dev/null"}, 1, "/dev/null is a stream"},
        {{"convert", three, fifo}, 1, fifo + " is a stream"},
        {{"convert", three, toStdout}, 1, toStdout + " is a stream"},
        {{"convert", three, "-"}, 1, "standard output takes one PNG image"},
        {{"convert", "--format", "pnm", three, "/dev/null"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.exit != 0) {
            EXPECT_NE(r.err.find("this file has 3 pages"), std::string::npos) << r.err;
        }
        EXPECT_EQ(ReadText(dir + "/stdout"), "");
        char byte = 0;
        EXPECT_LE(read(reader, &byte, 1), 0) << "the pipe got bytes";
        if (!nullPageExisted) {
            EXPECT_FALSE(fs::exists("/dev/null-2"));
            EXPECT_FALSE(fs::exists("/dev/null-3"));
        }
        EXPECT_FALSE(fs::exists(fifo + "-2"));
        EXPECT_FALSE(fs::exists(toStdout + "-2"));
    }
    close(reader);
}

// Every output name of a run, pages included, belongs to one input: the
// first in the order of the inputs (a folder's files sorted by name), the
// same whatever --jobs is; a later one that meets it is refused, naming it.
TEST_F(ToolOutputs, EveryOutputNameIsClaimedOnce) {
    const std::string in = dir + "/in";
    ASSERT_TRUE(fs::create_directory(in));
    ASSERT_TRUE(WriteFile(in + "/x.tif", Pages({11, 12, 13})));
    ASSERT_TRUE(WriteFile(in + "/x-2.tif", Pages({21})));
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        uint32_t x2Width;          // whose page out/x-2.png is
        std::string refused, says; // the input refused and what it is told
    };
    const Case cases[] = {
        // "x-2.tif" sorts before "x.tif": its page 1 holds x-2.png, and page
        // 2 of x.tif is not written.
        {"a folder",
         {"-r", in},
         21,
         in + "/x.tif",
         "page 2: its output name " + dir + "/out/x-2.png is taken by " + in + "/x-2.tif"},
        {"x.tif first",
         {in + "/x.tif", in + "/x-2.tif"},
         12,
         in + "/x-2.tif",
         "its output name " + dir + "/out/x-2.png is taken by " + in + "/x.tif (page 2)"},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "2", "8"}) {
            SCOPED_TRACE(std::string(c.name) + ", --jobs " + jobs);
            fs::remove_all(dir + "/out");
            std::vector<std::string> args{"convert", "--jobs", jobs, "-o", dir + "/out"};
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            const Result r = Run(args);
            EXPECT_EQ(r.exit, 1) << r.err;
            EXPECT_EQ(PngWidth(dir + "/out/x.png"), 11u);
            EXPECT_EQ(PngWidth(dir + "/out/x-2.png"), c.x2Width);
            EXPECT_EQ(PngWidth(dir + "/out/x-3.png"), 13u);
            EXPECT_NE(r.err.find(c.refused + ": " + c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("1 converted, 0 with problems, 1 failed"), std::string::npos)
                << r.err;
        }
    }

    // One input named twice writes once.
    fs::remove_all(dir + "/out");
    const Result r =
        Run({"convert", "--jobs", "2", "-o", dir + "/out", in + "/x-2.tif", in + "/x-2.tif"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(Count(r.err, "is taken by " + in + "/x-2.tif"), 1u) << r.err;
    EXPECT_EQ(PngWidth(dir + "/out/x-2.png"), 21u);
}

// An output name whose extension the command does not write is a usage
// error, unless --format says what to write.
TEST_F(ToolOutputs, UnknownExtensionsAreUsageErrors) {
    const std::string in = dir + "/in.tif";
    ASSERT_TRUE(WriteFile(in, Pages({7})));
    for (const char* name : {"o.tif", "o.jpg", "o.TIFF", "o.bmp", "dotted.name/o.gif"}) {
        SCOPED_TRACE(name);
        fs::create_directories(dir + "/dotted.name");
        const std::string out = dir + "/" + name;
        const Result r = Run({"convert", in, out});
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("are not written"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(".png"), std::string::npos) << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    for (const char* name : {"o.tif", "dotted.name/noextension"}) {
        SCOPED_TRACE(name);
        const std::string out = dir + "/" + name;
        const bool format = std::string(name) == "o.tif";
        const Result r =
            format ? Run({"convert", "--format", "png", in, out}) : Run({"convert", in, out});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(PngWidth(out), 7u);
    }
}

// A walk with -r reads each folder once (a link back up is reported once
// and passed over), never reads the output folder inside it, and passes over
// files that are not images without failing.
TEST_F(ToolOutputs, FolderWalksReadEachFolderOnce) {
    const std::string in = dir + "/in";
    ASSERT_TRUE(fs::create_directories(in + "/sub"));
    ASSERT_TRUE(WriteFile(in + "/a.tif", Pages({5})));
    ASSERT_TRUE(WriteFile(in + "/sub/b.tif", Pages({6, 7})));
    { std::ofstream(in + "/notes.txt") << "not an image\n"; }
    fs::create_directory_symlink("..", in + "/sub/up");
    fs::create_directory_symlink("sub", in + "/sub-again");
    const std::set<std::string> outputs = {"a.png", "sub/b.png", "sub/b-2.png"};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Result r = Run({"convert", "--jobs", "2", "-r", in, "-o", in + "/png", "--report",
                              dir + "/report.jsonl"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(FilesBelow(in + "/png"), outputs);
        EXPECT_EQ(Count(r.err, "skipped: a folder read already: "), 2u) << r.err;
        EXPECT_NE(
            r.err.find(in + "/sub/up: skipped: a folder read already: it is " + in + " again"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(in + "/notes.txt: skipped: not a TIFF or JPEG file"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("2 converted, 0 with problems, 0 failed, 3 skipped"),
                  std::string::npos)
            << r.err;
        const std::string report = ReadText(dir + "/report.jsonl");
        EXPECT_EQ(Count(report, "\"status\": \"skipped\""), 3u) << report;
        EXPECT_EQ(Count(report, "\"status\": \"ok\""), 2u) << report;
        EXPECT_EQ(Count(report, "\"input\": \"" + in + "/png"), 0u) << report;
    }
}

} // namespace
