// The command's messages name the real cause: the page the module was on,
// the compression or limit that kept it from being read, one cause per
// failed output with the system's reason; info prints one JSON document
// whatever happens, with every directory's properties and its alpha named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "jpeg_peer.h"
#include "tiff_builder.h"
#include "tool_fixture.h"

namespace {

using tjtest::TiffBuilder;

// An 8 x 4 grey page of the given compression and sample bits (its one
// strip of zeros), with a Make tag.
TiffBuilder& GreyPage(TiffBuilder& b, uint16_t compression = 1, uint16_t bps = 8,
                      const char* make = "Maker") {
    return b.Image(8, 4, bps, 1, 1, compression)
        .Ascii(271, make)
        .Strips({std::vector<uint8_t>(size_t(8) * 4 * bps / 8, 0)});
}

class ToolMessages : public tjtest::ToolFixture {
protected:
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    // Runs python3 over `json` with `check` (assertions on `doc`); true when
    // they hold. Skips the test without python3.
    bool JsonHolds(const std::string& json, const std::string& check) {
        if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "no python3 to read the JSON";
            return false;
        }
        { std::ofstream(dir_ + "/doc.json") << json; }
        {
            std::ofstream(dir_ + "/check.py")
                << "import json, sys\ndoc = json.load(open(sys.argv[1]))\n"
                << check << "\n";
        }
        return std::system(("python3 '" + dir_ + "/check.py' '" + dir_ + "/doc.json'").c_str()) ==
               0;
    }
};

// A page the module refuses is named by its position in the file, with
// the compression its directory names or the limit the module met.
TEST_F(ToolMessages, RefusedPagesAreNamedWithTheirCause) {
    std::vector<uint8_t> jpeg = tjjpeg::Encode(tjjpeg::Photo(16, 16, 3, 1), tjjpeg::Encoding{});
    std::vector<uint8_t> lossless = jpeg, twelve = jpeg;
    for (size_t at = 2; at + 5 < jpeg.size(); ++at)
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
            lossless[at + 1] = 0xC3;
            twelve[at + 4] = 12;
            break;
        }
    struct Case {
        std::string name;
        std::vector<uint8_t> file;
        std::vector<std::string> says, never;
        std::string reason; // what info's JSON says too
    };
    auto tiff = [](const std::function<void(TiffBuilder&)>& make) {
        TiffBuilder b;
        make(b);
        return b.Build();
    };
    const std::vector<Case> cases = {
        {"zstd.tif",
         tiff([](TiffBuilder& b) { GreyPage(b, 50000); }),
         {"page 1: error 9: Zstandard compression (50000) is not read"},
         {"page 2", "16-bit samples"},
         "Zstandard compression (50000) is not read"},
        {"thunderscan.tif",
         tiff([](TiffBuilder& b) { GreyPage(b, 32809, 4); }),
         {"page 1: error 9: ThunderScan compression (32809) is not read"},
         {"page 2"},
         "ThunderScan compression (32809) is not read"},
        {"unnamed.tif",
         tiff([](TiffBuilder& b) { GreyPage(b, 34999); }),
         {"page 1: error 9: compression 34999 is not read"},
         {},
         "compression 34999 is not read"},
        // The third page of three is the one refused, not a fourth.
        {"third.tif",
         tiff([](TiffBuilder& b) {
             GreyPage(b);
             GreyPage(b.Page());
             GreyPage(b.Page(), 34712);
         }),
         {"page 3: error 9: JPEG 2000 compression (34712) is not read"},
         {"page 4"},
         "JPEG 2000 compression (34712) is not read"},
        {"twelve.tif",
         tiff([](TiffBuilder& b) { GreyPage(b, 1, 12); }),
         {"page 1: error 9: 12-bit samples are not read"},
         {"16-bit samples"},
         "page 1: error 9: 12-bit samples are not read"},
        // A baseline page that claims more than its file holds meets a limit.
        {"huge.tif",
         tiff([](TiffBuilder& b) {
             b.Image(65535, 65535, 8, 1, 1).Strips({std::vector<uint8_t>(64, 0)});
         }),
         {"page 1: error 9: a limit", "65535 x 65535"},
         {"progressive", "lossless", "arithmetic"},
         "65535 x 65535"},
        {"lossless.jpg",
         lossless,
         {"lossless JPEG coding (SOF3) is not read"},
         {},
         "lossless JPEG coding (SOF3) is not read"},
        {"twelve.jpg",
         twelve,
         {"12-bit JPEG samples are not read"},
         {},
         "12-bit JPEG samples are not read"},
    };
    for (const Case& c : cases) {
        const std::string input = Write(c.name, c.file);
        const Result r = Run("convert '" + input + "' '" + dir_ + "/out.png'");
        EXPECT_NE(r.exit, 0) << c.name;
        for (const std::string& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << c.name << ": " << r.err;
        for (const std::string& s : c.never)
            EXPECT_EQ(r.err.find(s), std::string::npos) << c.name << ": " << r.err;
        // info names the same cause in its JSON.
        const Result i = Run("info '" + input + "'");
        EXPECT_NE(i.out.find(c.reason), std::string::npos) << c.name << ": " << i.out;
    }
}

// A failed output is one message with the system's reason, not also a page
// that "ended before its last line".
TEST_F(ToolMessages, AFailedOutputHasOneCause) {
    TiffBuilder b;
    const std::string input = Write("grey.tif", GreyPage(b).Build());
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
    struct Case {
        std::string output, says;
    };
    std::vector<Case> cases = {
        {dir_ + "/folder", "Is a directory"},
        {"/dev/full", "No space left on device"},
    };
    // A read-only folder binds only those who are not its owner or root.
    ASSERT_EQ(mkdir((dir_ + "/readonly").c_str(), 0555), 0);
    if (access((dir_ + "/readonly").c_str(), W_OK) != 0)
        cases.push_back({dir_ + "/readonly/out.png", "Permission denied"});
    for (const std::string format : {"", "--format pnm "})
        for (const Case& c : cases) {
            if (c.output == "/dev/full" && access("/dev/full", W_OK) != 0) continue;
            const Result r = Run("convert " + format + "'" + input + "' '" + c.output + "'");
            EXPECT_EQ(r.exit, 1) << c.output;
            EXPECT_NE(r.err.find("page 1: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << format << c.output << ": " << r.err;
            EXPECT_EQ(r.errLines(), 1u) << format << c.output << ": " << r.err;
            EXPECT_EQ(r.err.find("ended before"), std::string::npos) << r.err;
        }
}

// info prints one JSON document for every outcome: a failed file has an
// "error" member; several files make an array; every directory is a page,
// by its position, with its own properties even when its pixels are not
// read; alpha is named for what the directory says it is.
TEST_F(ToolMessages, InfoIsAlwaysOneJsonDocument) {
    std::string files;
    auto add = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        files += " '" + Write(name, bytes) + "'";
    };
    {
        TiffBuilder b; // a raw camera file's colour filter array page
        b.Image(8, 4, 16, 1, 32803)
            .Ascii(271, "Camera maker")
            .Ascii(272, "Model 1")
            .Strips({std::vector<uint8_t>(64, 0)});
        add("raw.tif", b.Build());
    }
    {
        TiffBuilder b; // a 12-bit page passed over before an 8-bit one
        GreyPage(b, 1, 12, "first");
        GreyPage(b.Page(), 1, 8, "second");
        add("skipped.tif", b.Build());
    }
    auto alpha = [&](const std::string& name, uint16_t photometric, uint16_t spp, uint16_t extra,
                     bool planes) {
        TiffBuilder b;
        b.Image(2, 1, 8, spp, photometric).Short(338, {extra});
        std::vector<std::vector<uint8_t>> strips;
        if (planes) {
            b.Short(284, {2});
            strips.assign(spp, std::vector<uint8_t>(2, 9));
        } else {
            strips.push_back(std::vector<uint8_t>(2u * spp, 9));
        }
        add(name, b.Strips(strips).Build());
    };
    alpha("associated-planes.tif", 2, 4, 1, true);
    alpha("unassociated.tif", 2, 4, 2, false);
    alpha("grey-alpha.tif", 1, 2, 2, false);
    add("text.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    files += " '" + dir_ + "/missing.tif'";

    const Result r = Run("info" + files);
    EXPECT_EQ(r.exit, 1) << r.err;
    const std::string check = R"py(
files = {f["file"].rsplit("/", 1)[-1]: f for f in doc}
assert len(doc) == 7, [f["file"] for f in doc]
raw = files["raw.tif"]
assert "colour filter array" in raw["error"], raw
page = raw["pages"][0]
assert page["page"] == 1 and "colour filter array" in page["error"], page
props = {p["name"]: p["value"] for p in page["properties"]}
assert props["Make"] == "Camera maker" and props["Model"] == "Model 1", props
skipped = files["skipped.tif"]
assert "error" not in skipped, skipped
one, two = skipped["pages"]
assert one["page"] == 1 and one["error"] == "12-bit samples are not read", one
assert [p["value"] for p in one["properties"] if p["name"] == "Make"] == ["first"], one
assert two["page"] == 2 and "error" not in two and two["width"] == 8, two
assert [p["value"] for p in two["properties"] if p["name"] == "Make"] == ["second"], two
assert files["associated-planes.tif"]["pages"][0]["alpha"] == "associated (premultiplied)"
assert files["associated-planes.tif"]["pages"][0]["pixelFormat"] == "RGB 8-bit + alpha"
assert files["unassociated.tif"]["pages"][0]["alpha"] == "unassociated"
assert files["grey-alpha.tif"]["pages"][0]["alpha"] == "unassociated"
assert files["grey-alpha.tif"]["pages"][0]["pixelFormat"] == "grey 8-bit + alpha"
assert files["text.txt"]["pages"] == [] and "not a TIFF" in files["text.txt"]["error"]
assert files["missing.tif"] == {"file": files["missing.tif"]["file"], "pages": [],
                                "error": "no such file"}
)py";
    EXPECT_TRUE(JsonHolds(r.out, check)) << r.out;

    // One file: one object, as before; a failure still prints it.
    const Result one = Run("info '" + dir_ + "/missing.tif'");
    EXPECT_EQ(one.exit, 1);
    const std::string failed =
        R"py(assert doc["error"] == "no such file" and doc["pages"] == [])py";
    EXPECT_TRUE(JsonHolds(one.out, failed)) << one.out;
    const Result none = Run("info");
    EXPECT_EQ(none.exit, 2);
    EXPECT_NE(none.err.find("info takes INPUT"), std::string::npos) << none.err;
}

} // namespace
