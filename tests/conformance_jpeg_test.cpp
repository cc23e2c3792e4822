// Conformance of the JPEG decoder against libjpeg-turbo: JPEG files and
// JPEG-compressed TIFFs made here from a synthetic photograph, and every JPEG
// of the shared corpus, go through the built module and through libjpeg
// (exact integer IDCT, chroma replicated rather than interpolated, no block
// smoothing), and the delivered lines must agree:
//   - grey: identical;
//   - colour: identical (within 1 for old-style JPEG TIFFs, whose YCbCr
//     libtiff converts with its own arithmetic);
//   - CMYK and YCCK: delivered as RGB, red = C * K / 256 in a JPEG file
//     (stored inverted, as Adobe writes it) and (255 - C) * (255 - K) / 256
//     in a TIFF, within 1 (the module rounds the product its own way);
//   - alpha of a compression-7 RGBA page: compared when the image announces it;
//   - arithmetic-coded files (SOF9, SOF10; DAC conditioning, multi-scan
//     sequential, progression scripts): as Huffman-coded ones;
//   - progressive Huffman files (SOF2) and sequential files in several
//     scans: identical, whatever the scan script, also cut short (what no
//     scan reached is left as libjpeg leaves it);
//   - damaged copies (cut short, bytes of the entropy data flipped): every
//     line delivered without an error, and the lines above the first damaged
//     MCU row as libjpeg decodes the intact file; data cut short (without
//     restart markers) filled in as libjpeg fills them, but for sequential
//     arithmetic-coded data, which go on from zeros into coefficients past
//     the transform's range (their blocks are compared in
//     jpeg_arithmetic_test.cpp);
//   - files libjpeg cannot decode either may be refused with any status.
// Old-style JPEG TIFFs (compression 6) are compared with libtiff's RGBA
// reading, the only decoder of them at hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conformance_images.h"
#include "corpus_manifest.h"
#include "host.h"
#include "jpeg_peer.h"

namespace {

using tjconf::ReadBytes;
using tjjpeg::Image;

// ---- the module's side -------------------------------------------------------------

struct Ours {
    // Zero when the document opened; any other value is the status of a refused open. Check looks
    // at this, through refused(), before it trusts the lines and images below.
    int16_t openStatus = 0;
    bool aborted = false;
    int32_t abortCode = 0;
    // `stuck` is treated by Check as a failure whatever libjpeg made of the file, and is tested
    // before everything else. `damaged` is less strict: in Check it goes into the table text,
    // while the tests on broken and oversized pages assert it directly.
    bool stuck = false, damaged = false;
    int16_t readStatus = 0;
    // One entry for each image description the module announced, gathered by the OnImage callback
    // in RunOurs. Check insists on exactly one, so a document that splits into several images, or
    // announces none, fails there before any sample is compared.
    std::vector<ImageInfo> images;
    std::vector<std::vector<uint8_t>> lines, alphaLines;

    // A document can be turned down in two ways: by the open, or by an abort once reading has
    // begun. Both count as a refusal, so a file that delivered some lines and then aborted is
    // refused too, and its lines are never compared.
    bool refused() const { return openStatus != 0 || aborted; }
    // The open status has precedence; the abort code is used when the open went through. The value
    // means something only when refused() holds.
    int32_t refusal() const { return openStatus != 0 ? openStatus : abortCode; }
};

// A run of the whole document; with `breakEvery`, the host asks for a break
// after that many lines of every read, so the module resumes mid-image.
Ours RunOurs(const std::vector<uint8_t>& bytes, uint16_t fileType, uint32_t breakEvery = 0,
             bool smooth = false) {
    // The check is an EXPECT because the function returns a value, and googletest's ASSERT macros
    // can only be used in functions returning void. A module that failed to load is therefore
    // recorded as a failure while the function goes on.
    const tjhost::LoadedModule& module = tjconf::TestModule();
    EXPECT_TRUE(module.ok()) << module.error();
    Ours ours;
    HostIO* io = tjhost::OpenMemoryIO(bytes);
    {
        // The recorder and both option objects live in this inner block, so they are gone before
        // CloseIO is called on the input they were used with. Results must be taken into `ours`
        // before the block ends.
        tjhost::Recorder recorder;
        recorder.KeepLines(true);
        recorder.QuietLines(true);
        recorder.BreakEvery(breakEvery);
        // The callback holds `ours` by reference, which is valid because `ours` is declared
        // outside the block and outlives the recorder. It must be registered before RunDocument,
        // as the descriptions arrive during the run.
        recorder.OnImage([&](const ImageInfo& info) { ours.images.push_back(info); });
        tjhost::DocumentOptions document;
        // The option is set only on request. Callers that ask for it must compare with a decoding
        // that upsamples smoothly as well, since the other cases are held against replicated
        // chroma.
        if (smooth) document.Set(TJ_OPT_SMOOTH_CHROMA, 1);
        tjhost::RunOptions options;
        options.fileType = fileType;
        options.maxSections = 50;
        // A pointer to a local object is stored here, so `document` has to stay alive, and be
        // filled in, until RunDocument returns.
        options.options = &document;
        const tjhost::RunResult r = tjhost::RunDocument(module.api(), io, recorder, options);
        ours.openStatus = r.openStatus;
        ours.aborted = r.aborted;
        ours.abortCode = r.abortCode;
        ours.stuck = r.stuck;
        ours.damaged = r.damaged;
        ours.readStatus = r.readStatus;
        ours.lines = recorder.lines();
        ours.alphaLines = recorder.alphaLines();
    }
    tjhost::CloseIO(io);
    return ours;
}

// ---- libjpeg's side ------------------------------------------------------------------

struct Peer {
    bool ok = false;
    std::string error;
    bool damaged = false;  // libjpeg warned about the entropy data
    bool refuse = false;   // a process the module does not decode (none of the made files')
    bool alpha = false;    // the fourth sample is alpha (else four are CMYK)
    bool ycck = false;     // CMYK from YCCK data
    bool oldStyle = false; // compression 6, through libtiff's RGBA reading
    Image image;
};

// Leaves `alpha` and `oldStyle` false, so in DeliveredForm a four-component JPEG file always
// counts as CMYK. The YCCK flag comes from the colour space found in the file and changes just the
// wording of the rule in the table, not the expected samples.
Peer FromJpeg(const tjjpeg::Decoded& d) {
    Peer p;
    p.ok = d.ok;
    p.error = d.error;
    p.damaged = d.damaged;
    p.ycck = d.jpegSpace == JCS_YCCK;
    p.image = d.image;
    return p;
}

// Leaves `damaged` false, so a TIFF case enters the damage branch of Check only when the test
// itself sets Expect::Damaged. A compression-6 page is marked old-style here, which later allows
// its colour samples to be off by one.
Peer FromTiff(const tjjpeg::TiffPeer& t) {
    Peer p;
    p.ok = t.ok;
    p.error = t.error;
    p.ycck = t.ycck;
    p.alpha = t.alpha;
    p.oldStyle = t.compression == COMPRESSION_OJPEG;
    p.image = t.image;
    return p;
}

// ---- comparing -------------------------------------------------------------------------

enum class Expect { Decode, Damaged };

// One file to push through both decoders. The defaults describe an ordinary JPEG file that must
// decode in full; a test for TIFFs has to change `fileType`, and one for broken data has to change
// `expect` and say how much of the picture is still certain.
struct Case {
    std::string name, kind;
    std::vector<uint8_t> bytes;
    uint16_t fileType = TJ_FILE_JFIF;
    Expect expect = Expect::Decode;
    Peer peer; // libjpeg's decoding of `bytes`
    // Damaged copies: libjpeg's decoding of the intact file, and how many of
    // its first rows the damage cannot reach.
    Image intact;
    // Zero means that no row is certain, and Check then leaves out the comparison with the intact
    // image. The count is in image rows from the top.
    uint32_t intactRows = 0;
    // Data cut short without restart markers: the lines past the end must be
    // filled as libjpeg fills them (empty blocks), within the tolerance.
    bool fillsLikePeer = false;
    bool smooth = false; // read with TJ_OPT_SMOOTH_CHROMA, against libjpeg's smooth upsampling
};

// What the tally counts. Whether a case fails the test is decided by Result::defect and not by
// this value: UnreadableByBoth and OursOnly, for instance, are counted without a failure.
// NoJpegYet marks a refusal with status 9, which RunCases weighs over all the cases together.
enum class Outcome {
    Identical,
    WithinOne,
    Differ,
    Refused,
    WrongRefusal,
    UnreadableByBoth,
    OursOnly,
    DamagedDelivered,
    NoJpegYet
};

// One row of the printed table. `match` is the verdict and `detail` the explanation behind it;
// Report puts both in the failure message when `defect` is set.
struct Result {
    std::string name, kind, size, ours, match;
    Outcome outcome = Outcome::Differ;
    bool defect = false;
    std::string detail;
};

// The result of one comparison. `maxDiff` and `samples` take in differences within the tolerance
// as well, so a caller can tell an identical image from one that is merely close enough; `first`
// stays empty while nothing exceeds the tolerance.
struct Difference {
    int maxDiff = 0;
    uint64_t samples = 0; // samples that differ at all
    std::string first;    // the first sample past the tolerance
};

// The module's colour lines against `want` (rows [0, rows)), with `tolerance`.
Difference CompareLines(const std::vector<std::vector<uint8_t>>& lines, const Image& want,
                        uint32_t rows, int tolerance) {
    // The loop stops at the shorter of `rows` and the lines delivered, so missing lines do not
    // show up as differences. Callers have to check the line count first, as Check does before its
    // first call.
    Difference d;
    const size_t rowBytes = size_t(want.width) * want.components;
    for (uint32_t y = 0; y < rows && y < lines.size(); ++y) {
        const uint8_t* w = want.row(y);
        const std::vector<uint8_t>& line = lines[y];
        for (size_t i = 0; i < rowBytes; ++i) {
            // A line that ends early yields -1000 for each sample it lacks. Against any expected
            // value from 0 to 255 this gives a difference of 1000 to 1255, far past the tolerances
            // of 0 and 1 used here, so a short line can't pass as a match.
            const int got = i < line.size() ? line[i] : -1000;
            const int diff = std::abs(got - int(w[i]));
            if (diff == 0) continue;
            d.samples++;
            if (diff > d.maxDiff) d.maxDiff = diff;
            // Remembers just the first sample past the tolerance. The index is over interleaved
            // samples, and dividing by the component count gives the pixel: sample 7 of an RGB
            // line is the green one of pixel 2.
            if (diff > tolerance && d.first.empty())
                d.first = "line " + std::to_string(y) + " sample " + std::to_string(i) +
                          " (pixel " + std::to_string(i / want.components) + "): expected " +
                          std::to_string(w[i]) + ", got " +
                          (i < line.size() ? std::to_string(got) : std::string("nothing"));
        }
    }
    return d;
}

// What the module delivers for libjpeg's decoding `im` of a case: the
// colour lines (grey, RGB, or RGB made from CMYK), the alpha samples, and
// how far each colour sample may be off.
struct Delivered {
    // `alpha` keeps a width of 0 unless the image has an alpha channel, and Check uses that width
    // to decide whether there is anything to compare. `colour` has one component or three, never
    // four.
    Image colour, alpha;
    int tolerance = 0;
    std::string rule; // the CMYK conversion compared with, for the table
};

// The flags come from `peer` but the samples from `im`, because Check converts two images for a
// damaged case: libjpeg's decoding of the damaged bytes and that of the intact file. Both are the
// same kind of image, so one set of flags serves for both.
Delivered DeliveredForm(const Peer& peer, uint16_t fileType, const Image& im) {
    Delivered out;
    out.colour.width = im.width, out.colour.height = im.height;
    out.colour.components = im.components == 1 ? 1 : 3;
    // Colour from an old-style TIFF starts with a tolerance of 1 and everything else with 0. The
    // CMYK branch below raises it to 1 on its own account; grey stays exact even in an old-style
    // file.
    out.tolerance = im.components != 1 && peer.oldStyle ? 1 : 0;
    const size_t pixels = size_t(im.width) * im.height;
    if (im.components == 4 && peer.alpha) {
        out.alpha.width = im.width, out.alpha.height = im.height, out.alpha.components = 1;
        for (size_t p = 0; p < pixels; ++p) {
            // Takes samples 4p to 4p+2 as colour, the end pointer being exclusive, while the
            // fourth goes to the alpha image. Both images keep the same pixel order, so line y of
            // one belongs to line y of the other.
            out.colour.samples.insert(out.colour.samples.end(), &im.samples[4 * p],
                                      &im.samples[4 * p + 3]);
            out.alpha.samples.push_back(im.samples[4 * p + 3]);
        }
    } else if (im.components == 4) {
        // A JPEG file's CMYK is stored inverted (Adobe's convention: 0 is full
        // ink), a TIFF's as ink amounts (PhotometricInterpretation 5). The
        // rule below rounds the product of C and K to the nearest level, the
        // module its own way: one level apart at most.
        const bool inverted = fileType == TJ_FILE_JFIF;
        out.rule = inverted ? ", red = C*K/256" : ", red = (255-C)*(255-K)/256";
        out.tolerance = 1;
        if (peer.ycck) out.rule += " after YCC";
        out.colour.samples.resize(pixels * 3);
        for (size_t p = 0; p < pixels; ++p) {
            const uint8_t* s = &im.samples[4 * p];
            for (int c = 0; c < 3; ++c) {
                // Both forms multiply two amounts of light from 0 to 255. In a JPEG file C = 200
                // and K = 128 give 25600; in a TIFF the same light is stored as C = 55 and K =
                // 127, and the subtraction brings back the same product.
                const uint32_t v =
                    inverted ? uint32_t(s[c]) * s[3] : uint32_t(255 - s[c]) * (255 - s[3]);
                // Adding 127 before the shift rounds to the nearest level. 25600 gives 25727 >> 8
                // = 100, and the largest product, 255 * 255 = 65025, gives 65152 >> 8 = 254. Full
                // white is thus expected as 254, and the result always fits in a byte.
                out.colour.samples[3 * p + c] = uint8_t((v + 127) >> 8);
            }
        }
    } else {
        out.colour.samples = im.samples;
    }
    return out;
}

// The size is that of the reference image, so a file libjpeg could not decode shows a question
// mark. A damaged copy that libjpeg gave up on still has a size, because DamagedCase lends it the
// intact image.
std::string Size(const Case& c) {
    if (c.peer.image.width == 0) return "?";
    return std::to_string(c.peer.image.width) + "x" + std::to_string(c.peer.image.height);
}

// A failed open ends the text at once, as there are no lines to report on. Otherwise the line
// count comes first and each irregularity is appended, so an abort after 40 lines reads as 40
// lines followed by the error code.
std::string OursText(const Ours& o) {
    if (o.openStatus != 0) return "open " + std::to_string(o.openStatus);
    std::string s = std::to_string(o.lines.size()) + " lines";
    if (o.aborted) s += ", error " + std::to_string(o.abortCode);
    if (o.stuck) s += ", stuck";
    if (o.damaged) s += ", damage";
    return s;
}

// Judges one case in a fixed order: stuck, refusals, files libjpeg can't read, the image
// description, the line count, a second run with breaks, and finally the samples. Each step relies
// on those before it; the sample comparison, for one, assumes that width, height and component
// count already agree. The first defect ends the check, so a case reports a single problem.
Result Check(const Case& c) {
    Result r;
    r.name = c.name;
    r.kind = c.kind;
    r.size = Size(c);
    // Pushes out what is buffered before the module runs, so that earlier output is not lost
    // should the run bring the process down.
    std::fflush(stdout);
    const Ours ours = RunOurs(c.bytes, c.fileType, 0, c.smooth);
    r.ours = OursText(ours);
    const Peer& peer = c.peer;
    // Fills in `r` by reference and also returns a copy of it, so most callers simply return its
    // result. Where another outcome than Differ is wanted, the caller ignores the returned copy,
    // overwrites r.outcome and returns `r` itself; the defect flag and the texts stay set.
    auto defect = [&](const std::string& match, const std::string& detail) {
        r.outcome = Outcome::Differ;
        r.defect = true;
        r.match = match;
        r.detail = detail;
        return r;
    };
    if (ours.stuck)
        return defect("STUCK", " the module stopped delivering without ending the image");

    // Refusals.
    if (peer.refuse) {
        if (c.fileType == TJ_FILE_JFIF ? ours.openStatus == 14 : ours.aborted) {
            r.outcome = Outcome::Refused;
            r.match = "refused with status " + std::to_string(ours.refusal()) +
                      " (progressive or arithmetic)";
            return r;
        }
        if (ours.refused() && ours.refusal() == 9) {
            defect("WRONG REFUSAL",
                   " status 9; progressive or arithmetic coding must be refused" +
                       std::string(c.fileType == TJ_FILE_JFIF ? " by the open with status 14"
                                                              : " by an abort"));
            r.outcome = Outcome::NoJpegYet;
            return r;
        }
        r.outcome = Outcome::WrongRefusal;
        r.defect = true;
        r.match = ours.refused() ? "WRONG REFUSAL" : "READ";
        r.detail = " progressive or arithmetic coding must be refused" +
                   std::string(c.fileType == TJ_FILE_JFIF ? " by the open with status 14"
                                                          : " by an abort");
        return r;
    }
    // Without a decoding by libjpeg there is nothing to compare with, so neither branch sets
    // `defect`: refusing the file and reading it are both accepted. The error text is cut to 50
    // characters to keep the table readable.
    if (!peer.ok) {
        if (ours.refused()) {
            r.outcome = Outcome::UnreadableByBoth;
            r.match = "unreadable by both (status " + std::to_string(ours.refusal()) +
                      "; libjpeg: " + peer.error.substr(0, 50) + ")";
        } else {
            r.outcome = Outcome::OursOnly;
            r.match = "read by us only (libjpeg: " + peer.error.substr(0, 50) + ")";
        }
        return r;
    }
    if (ours.refused()) {
        // libjpeg reads the file, so this is a defect like any other refusal, but it gets an
        // outcome of its own. RunCases uses that to tell a build with no JPEG decoder, where the
        // whole test is skipped, from a decoder that turns down single files.
        if (ours.refusal() == 9) {
            defect("REFUSED READABLE", " status 9; libjpeg decodes it");
            r.outcome = Outcome::NoJpegYet;
            return r;
        }
        return defect("REFUSED READABLE",
                      " status " + std::to_string(ours.refusal()) + "; libjpeg decodes it");
    }

    // The image as described.
    const Image& want = peer.image;
    // The reference is a single image. A different count would leave open which description and
    // which lines belong to it, and images[0] below needs at least one entry.
    if (ours.images.size() != 1)
        return defect("WRONG PAGES",
                      " " + std::to_string(ours.images.size()) + " images described, expected 1");
    const ImageInfo& info = ours.images[0];
    const bool grey = want.components == 1;
    const uint32_t bpp = grey ? 8 : 24;
    const uint32_t typeBit = grey ? TJ_PIX_GREY : TJ_PIX_RGB;
    // The type bit has to be present, though other bits may be set beside it. Bottom-up order is
    // ruled out because the comparison takes line y as delivered to be row y from the top of the
    // reference.
    if (info.width != want.width || info.height != want.height || info.bitsPerPixel != bpp ||
        (info.pixelType & typeBit) == 0 || (info.pixelType & TJ_PIX_BOTTOM_UP) != 0) {
        char b[160];
        std::snprintf(b, sizeof b, " described %ux%u type=0x%x bpp=%u, expected %ux%u %s bpp=%u",
                      info.width, info.height, info.pixelType, info.bitsPerPixel, want.width,
                      want.height, grey ? "grey" : "RGB", bpp);
        return defect("WRONG FORMAT", b);
    }
    // Here the number of lines must be exact, for damaged files too. The comparisons that follow
    // depend on it, as CompareLines passes over lines that never came.
    if (ours.lines.size() != want.height || ours.aborted || ours.readStatus != 0)
        return defect(
            "MISSING LINES",
            " delivered " + std::to_string(ours.lines.size()) + " of " +
                std::to_string(want.height) + " lines" +
                (ours.aborted ? ", then error " + std::to_string(ours.abortCode) : "") +
                (ours.readStatus != 0 ? ", read status " + std::to_string(ours.readStatus) : ""));

    // Reading in short pieces delivers the same lines.
    const Ours broken = RunOurs(c.bytes, c.fileType, 5, c.smooth);
    if (broken.lines != ours.lines || broken.alphaLines != ours.alphaLines)
        return defect("BREAKS CHANGE LINES", " with a break every 5 lines, " +
                                                 std::to_string(broken.lines.size()) +
                                                 " lines came, and not the same");

    const Delivered form = DeliveredForm(peer, c.fileType, want);
    const std::string within =
        form.tolerance == 0 ? "identical" : "within " + std::to_string(form.tolerance);

    // Two kinds of case come here: copies damaged on purpose, and files about whose data libjpeg
    // itself gave a warning. The second kind has no intact version, so `rows` is 0 for it and full
    // delivery is the main demand.
    if (c.expect == Expect::Damaged || peer.damaged) {
        // Every line came; the rows the damage cannot reach must be right.
        const uint32_t rows = c.expect == Expect::Damaged ? c.intactRows : 0;
        if (rows != 0) {
            // The intact image passes through the same conversion as the damaged one, so a CMYK
            // original is compared as RGB and with the same tolerance.
            const Delivered intact = DeliveredForm(peer, c.fileType, c.intact);
            const Difference d = CompareLines(ours.lines, intact.colour, rows, form.tolerance);
            if (d.maxDiff > form.tolerance)
                return defect("DIFFER BEFORE DAMAGE", " in the first " + std::to_string(rows) +
                                                          " rows (intact data), max difference " +
                                                          std::to_string(d.maxDiff) +
                                                          ", first at " + d.first);
        }
        // This comparison covers the whole image but fails the case only when `fillsLikePeer` is
        // set. For other damage, such as flipped bits, two decoders may go on differently, and the
        // largest difference is merely noted in the table.
        const Difference all = CompareLines(ours.lines, form.colour, want.height, form.tolerance);
        if (c.fillsLikePeer && all.maxDiff > form.tolerance)
            return defect("FILLED UNLIKE LIBJPEG",
                          " max difference " + std::to_string(all.maxDiff) +
                              " from libjpeg's damaged decoding, first at " + all.first);
        // Full delivery is enough to pass here. Whether the module reported the damage is written
        // into the table but not demanded; the JpegTiffDamage test demands it for pages with a
        // broken first segment.
        r.outcome = Outcome::DamagedDelivered;
        r.match = "all lines delivered" + std::string(ours.damaged ? ", damage reported" : "") +
                  "; " + (rows != 0 ? std::to_string(rows) + " intact rows " + within + "; " : "") +
                  "max difference " + std::to_string(all.maxDiff) +
                  " from libjpeg's damaged decoding";
        return r;
    }

    // For an intact file all rows count. A difference within the tolerance does not end the check;
    // it is kept in `d` and decides further down between identical and within one.
    const Difference d = CompareLines(ours.lines, form.colour, want.height, form.tolerance);
    if (d.maxDiff > form.tolerance)
        return defect("MAX DIFFERENCE " + std::to_string(d.maxDiff),
                      " " + std::to_string(d.samples) + " samples differ" + form.rule +
                          "; first past " + std::to_string(form.tolerance) + " at " + d.first);
    std::string alphaNote;
    if (form.alpha.width != 0) {
        // The alpha sample goes out with the line when the image announces it.
        if ((info.alphaFlags & 0xFFF) != 0) {
            if (ours.alphaLines.size() != want.height)
                return defect("NO ALPHA", " " + std::to_string(ours.alphaLines.size()) +
                                              " alpha lines, expected " +
                                              std::to_string(want.height));
            // Alpha gets no tolerance, even where colour has one, since the samples are taken over
            // without any conversion.
            const Difference a = CompareLines(ours.alphaLines, form.alpha, want.height, 0);
            if (a.maxDiff != 0)
                return defect("ALPHA DIFFERS", " max difference " + std::to_string(a.maxDiff) +
                                                   ", first at " + a.first);
            alphaNote = ", alpha identical";
        } else {
            // An image that does not announce its alpha is no failure: the colour has been
            // compared already, and the table just records that the alpha was left out.
            alphaNote = ", alpha not delivered";
        }
    }
    // Since everything past the tolerance has returned by now, and the tolerance is never more
    // than 1, any difference left over is exactly 1.
    r.outcome = d.maxDiff == 0 ? Outcome::Identical : Outcome::WithinOne;
    r.match =
        (d.maxDiff == 0 ? "identical"
                        : within + " (" + std::to_string(d.samples) +
                              " samples differ, at most by " + std::to_string(d.maxDiff) + ")") +
        form.rule + alphaNote;
    return r;
}

// ---- reporting ------------------------------------------------------------------------------

struct Tally {
    // Holds an entry only for outcomes that occurred, so readers must be ready for a missing key,
    // as PrintTally is.
    std::map<Outcome, int> counts;
    int cases = 0;
};

// Prints all the rows and turns each defect into a failure with ADD_FAILURE, which does not end
// the test, so one run shows the full list of problems. The counts are added to `tally`, which the
// caller prints afterwards.
void Report(const std::vector<Result>& results, const char* title, Tally* tally) {
    std::printf("\n%-46s %-34s %-9s %-22s %s\n", title, "kind", "size", "ours", "result");
    for (const Result& r : results) {
        // Name, kind and our own result are cut to their column widths of 46, 34 and 22 characters
        // to keep the table aligned. The failure message further down uses the uncut texts.
        std::printf("%-46s %-34s %-9s %-22s %s%s\n", r.name.substr(0, 46).c_str(),
                    r.kind.substr(0, 34).c_str(), r.size.c_str(), r.ours.substr(0, 22).c_str(),
                    r.match.c_str(), r.detail.empty() ? "" : (" --" + r.detail).c_str());
        tally->counts[r.outcome]++;
        tally->cases++;
        if (r.defect)
            ADD_FAILURE() << r.name << " (" << r.kind << "): ours " << r.ours << "; " << r.match
                          << r.detail;
    }
}

void PrintTally(const Tally& t, const char* which) {
    // Looks the outcome up with find, because the tally is const and operator[] would insert
    // missing keys. An outcome that never occurred counts as 0.
    auto n = [&](Outcome o) {
        const auto it = t.counts.find(o);
        return it == t.counts.end() ? 0 : it->second;
    };
    std::printf("JPEG conformance (%s): %d files: %d identical, %d within tolerance, %d differ, %d "
                "refused as expected, "
                "%d refused wrongly, %d unreadable by both, %d read by us only, %d damaged and "
                "fully delivered, "
                "%d refused readable files with 9\n",
                which, t.cases, n(Outcome::Identical), n(Outcome::WithinOne), n(Outcome::Differ),
                n(Outcome::Refused), n(Outcome::WrongRefusal), n(Outcome::UnreadableByBoth),
                n(Outcome::OursOnly), n(Outcome::DamagedDelivered), n(Outcome::NoJpegYet));
}

// Runs the cases, prints the table; skips when the module refuses every JPEG
// with 9 (a build without the decoder), fails on every defect otherwise.
void RunCases(const std::vector<Case>& cases, const char* title, const char* which) {
    // All the cases are checked before anything is reported, because whether a refusal with status
    // 9 is a failure can be decided only from the whole set of results.
    std::vector<Result> results;
    for (const Case& c : cases) results.push_back(Check(c));
    // Both conditions are needed. At least one file must have been refused with status 9, or a set
    // of files that nobody can read would look like a build without a decoder; and no file may
    // have been decoded, or a working decoder could hide its wrong refusals behind a skip.
    const bool noDecoder =
        std::any_of(results.begin(), results.end(),
                    [](const Result& r) { return r.outcome == Outcome::NoJpegYet; }) &&
        std::all_of(results.begin(), results.end(), [](const Result& r) {
            return r.outcome == Outcome::NoJpegYet || r.outcome == Outcome::UnreadableByBoth ||
                   r.outcome == Outcome::Refused;
        });
    if (noDecoder) {
        Tally t;
        // Prints the table without calling Report, since Report would turn the recorded defects
        // into failures and the test is about to be skipped.
        for (const Result& r : results)
            std::printf("%-46s %-34s %-9s %-22s %s\n", r.name.substr(0, 46).c_str(),
                        r.kind.substr(0, 34).c_str(), r.size.c_str(), r.ours.substr(0, 22).c_str(),
                        r.match.c_str());
        // GTEST_SKIP returns from this function, not from the test that called it. The tests
        // therefore call RunCases as their last statement; code placed after it would still run
        // after a skip.
        GTEST_SKIP()
            << "the module refuses every JPEG with status 9: no JPEG decoder in this build";
    }
    Tally tally;
    Report(results, title, &tally);
    PrintTally(tally, which);
}

// ---- the cases made here ------------------------------------------------------------------

struct Made {
    // Must be unique, as it is the key under which the test stores the encoded file for the
    // damaged copies. Its wording matters too: the test looks for the prefixes arithmetic-,
    // progressive, script and scans, and for the word restart, to decide how strictly a damaged
    // copy is compared.
    const char* name;
    const char* kind;
    uint32_t width, height;
    int components; // of the source image
    tjjpeg::Encoding encoding;
};

// `h` and `v` are the luma sampling factors against chroma: 2 and 2 give 4:2:0, 2 and 1 give
// 4:2:2, 1 and 2 give 4:4:0, 4 and 1 give 4:1:1. The default of 1 and 1 leaves all components at
// full size.
tjjpeg::Encoding Enc(J_COLOR_SPACE space, int h = 1, int v = 1) {
    tjjpeg::Encoding e;
    e.jpegSpace = space;
    e.h = h, e.v = v;
    return e;
}
// Works on a copy and returns it, so calls can be nested around one another inside the table. The
// change is a plain function pointer, which means that the lambdas passed to it can't capture
// anything.
tjjpeg::Encoding With(tjjpeg::Encoding e, void (*change)(tjjpeg::Encoding&)) {
    change(e);
    return e;
}
tjjpeg::Encoding Arith(tjjpeg::Encoding e) {
    e.arithmetic = true;
    return e;
}

// Sets the progressive flag and leaves the scan list empty. Cases that need a particular order of
// scans go through Script instead.
tjjpeg::Encoding Progressive(J_COLOR_SPACE space, int h = 1, int v = 1) {
    tjjpeg::Encoding e = Enc(space, h, v);
    e.progressive = true;
    return e;
}
// Does not touch the progressive flag, since libjpeg reads the process from the scans themselves:
// scans over the full band 0 to 63 make a sequential file, while narrower bands make a progressive
// one. That is why one helper serves both the scans and the script cases.
tjjpeg::Encoding Script(tjjpeg::Encoding e, std::vector<jpeg_scan_info> scans) {
    e.scans = std::move(scans);
    return e;
}
// Three components: DC in three approximations, bands split and refined
// down from Al 3, the components in no fixed order.
std::vector<jpeg_scan_info> DeepScript() {
    using tjjpeg::Scan;
    // The arguments after the components are first and last coefficient, then the previous and the
    // new low bit. Each refinement has to start where the last scan of that coefficient stopped.
    // An AC coefficient of 13 in component 0 is first sent as 13 >> 3 = 1, standing for 8; the
    // scans 3 to 2, 2 to 1 and 1 to 0 add the bits 1, 0 and 1, giving 12, 12 and 13.
    return {Scan({0, 1, 2}, 0, 0, 0, 2), Scan({0}, 1, 5, 0, 3),       Scan({2}, 1, 63, 0, 2),
            Scan({0}, 6, 63, 0, 3),      Scan({1}, 1, 63, 0, 2),      Scan({0, 1, 2}, 0, 0, 2, 1),
            Scan({0}, 1, 63, 3, 2),      Scan({1}, 1, 63, 2, 1),      Scan({0}, 1, 63, 2, 1),
            Scan({2}, 1, 63, 2, 1),      Scan({0, 1, 2}, 0, 0, 1, 0), Scan({2}, 1, 63, 1, 0),
            Scan({0}, 1, 63, 1, 0),      Scan({1}, 1, 63, 1, 0)};
}
// A DC scan of each component alone (their own block counts), then the bands.
std::vector<jpeg_scan_info> DcApartScript() {
    using tjjpeg::Scan;
    // A scan of one component covers just the blocks its own samples need, without padding to
    // whole MCUs. For luma of 101x37 in 4:2:0 that is 13 x 5 = 65 blocks, while an interleaved
    // scan would code 7 x 3 MCUs of 4, or 84. The DC of component 0 arrives without its lowest
    // bit, which the last scan supplies.
    return {Scan({1}, 0, 0), Scan({0}, 0, 0, 0, 1), Scan({2}, 0, 0),   Scan({2}, 1, 63),
            Scan({0}, 1, 9), Scan({1}, 1, 63),      Scan({0}, 10, 63), Scan({0}, 0, 0, 1, 0)};
}
// Grey: every band and bit of its own.
std::vector<jpeg_scan_info> GreyBitsScript() {
    using tjjpeg::Scan;
    // The bands begin at different precisions and are merged once they have caught up. Coefficient
    // 1 starts at bit 5 and is refined to 4, where it joins the band 2 to 20; that band goes down
    // to bit 1, where it meets 21 to 63, and a single scan then refines 1 to 63 together.
    return {Scan({0}, 0, 0, 0, 4),   Scan({0}, 1, 1, 0, 5),  Scan({0}, 2, 20, 0, 4),
            Scan({0}, 21, 63, 0, 1), Scan({0}, 0, 0, 4, 3),  Scan({0}, 1, 1, 5, 4),
            Scan({0}, 0, 0, 3, 2),   Scan({0}, 1, 20, 4, 3), Scan({0}, 1, 20, 3, 2),
            Scan({0}, 0, 0, 2, 1),   Scan({0}, 1, 20, 2, 1), Scan({0}, 1, 63, 1, 0),
            Scan({0}, 0, 0, 1, 0)};
}

// Built once, on the first call. The order counts: the test numbers the photo seeds by position,
// so an entry inserted in the middle gives all later entries a different picture, while one added
// at the end leaves them as they are.
const std::vector<Made>& MadeJpegs() {
    using E = tjjpeg::Encoding;
    // The sizes are chosen around block edges. 64x64 fills whole blocks and MCUs, 17x9 goes one
    // sample past 16 and one past 8, 1x1 is nearly all padding, and 101x37 ends in a partial block
    // both ways. 333x250 gives enough data for the cuts and flipped bits to fall well inside the
    // picture.
    static const std::vector<Made> made = {
        {"grey-101x37", "grey", 101, 37, 1, Enc(JCS_GRAYSCALE)},
        {"grey-64x64", "grey", 64, 64, 1, Enc(JCS_GRAYSCALE)},
        {"grey-17x9", "grey", 17, 9, 1, Enc(JCS_GRAYSCALE)},
        {"grey-1x1", "grey", 1, 1, 1, Enc(JCS_GRAYSCALE)},
        {"grey-333x250", "grey", 333, 250, 1, Enc(JCS_GRAYSCALE)},
        {"grey-q100-101x37", "grey, quality 100", 101, 37, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 100; })},
        {"grey-q15-101x37", "grey, quality 15", 101, 37, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 15; })},
        {"grey-16bit-tables-64x64", "grey, 16-bit quant tables", 64, 64, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 3, e.baseline = false; })},
        {"ycc444-101x37", "YCbCr 4:4:4", 101, 37, 3, Enc(JCS_YCbCr)},
        {"ycc444-1x1", "YCbCr 4:4:4", 1, 1, 3, Enc(JCS_YCbCr)},
        {"ycc444-333x250", "YCbCr 4:4:4", 333, 250, 3, Enc(JCS_YCbCr)},
        {"ycc422-101x37", "YCbCr 4:2:2 (2x1)", 101, 37, 3, Enc(JCS_YCbCr, 2, 1)},
        {"ycc422-17x9", "YCbCr 4:2:2 (2x1)", 17, 9, 3, Enc(JCS_YCbCr, 2, 1)},
        {"ycc420-101x37", "YCbCr 4:2:0 (2x2)", 101, 37, 3, Enc(JCS_YCbCr, 2, 2)},
        {"ycc420-64x64", "YCbCr 4:2:0 (2x2)", 64, 64, 3, Enc(JCS_YCbCr, 2, 2)},
        {"ycc420-17x9", "YCbCr 4:2:0 (2x2)", 17, 9, 3, Enc(JCS_YCbCr, 2, 2)},
        {"ycc420-1x1", "YCbCr 4:2:0 (2x2)", 1, 1, 3, Enc(JCS_YCbCr, 2, 2)},
        {"ycc420-333x250", "YCbCr 4:2:0 (2x2)", 333, 250, 3, Enc(JCS_YCbCr, 2, 2)},
        {"ycc420-q100-333x250", "YCbCr 4:2:0, quality 100", 333, 250, 3,
         With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.quality = 100; })},
        {"ycc440-101x37", "YCbCr 4:4:0 (1x2)", 101, 37, 3, Enc(JCS_YCbCr, 1, 2)},
        {"ycc440-17x9", "YCbCr 4:4:0 (1x2)", 17, 9, 3, Enc(JCS_YCbCr, 1, 2)},
        {"ycc411-101x37", "YCbCr 4:1:1 (4x1)", 101, 37, 3, Enc(JCS_YCbCr, 4, 1)},
        {"ycc411-17x9", "YCbCr 4:1:1 (4x1)", 17, 9, 3, Enc(JCS_YCbCr, 4, 1)},
        {"ycc420-restart1-101x37", "4:2:0, restart every MCU", 101, 37, 3,
         With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 1; })},
        {"ycc444-restart1-17x9", "4:4:4, restart every MCU", 17, 9, 3,
         With(Enc(JCS_YCbCr), [](E& e) { e.restartMcus = 1; })},
        {"grey-restart1-64x64", "grey, restart every MCU", 64, 64, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.restartMcus = 1; })},
        {"ycc420-restart2rows-333x250", "4:2:0, restart every 2 rows", 333, 250, 3,
         With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.restartRows = 2; })},
        {"grey-restart3rows-101x37", "grey, restart every 3 rows", 101, 37, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.restartRows = 3; })},
        {"ycc422-restart7-101x37", "4:2:2, restart every 7 MCUs", 101, 37, 3,
         With(Enc(JCS_YCbCr, 2, 1), [](E& e) { e.restartMcus = 7; })},
        {"ycc420-optimized-333x250", "4:2:0, optimised Huffman", 333, 250, 3,
         With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.optimize = true; })},
        {"grey-optimized-101x37", "grey, optimised Huffman", 101, 37, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.optimize = true; })},
        {"rgb-101x37", "RGB (Adobe, no transform)", 101, 37, 3, Enc(JCS_RGB)},
        {"rgb-17x9", "RGB (Adobe, no transform)", 17, 9, 3, Enc(JCS_RGB)},
        {"cmyk-101x37", "Adobe CMYK", 101, 37, 4, Enc(JCS_CMYK)},
        {"cmyk-17x9", "Adobe CMYK", 17, 9, 4, Enc(JCS_CMYK)},
        {"ycck-101x37", "Adobe YCCK", 101, 37, 4, Enc(JCS_YCCK)},
        {"ycck-64x64", "Adobe YCCK", 64, 64, 4, Enc(JCS_YCCK)},
        {"progressive-ycc420-101x37", "progressive 4:2:0", 101, 37, 3,
         With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.progressive = true; })},
        {"progressive-grey-64x64", "progressive grey", 64, 64, 1,
         With(Enc(JCS_GRAYSCALE), [](E& e) { e.progressive = true; })},
        {"progressive-grey-333x250", "progressive grey", 333, 250, 1, Progressive(JCS_GRAYSCALE)},
        {"progressive-grey-1x1", "progressive grey", 1, 1, 1, Progressive(JCS_GRAYSCALE)},
        {"progressive-ycc444-101x37", "progressive 4:4:4", 101, 37, 3, Progressive(JCS_YCbCr)},
        {"progressive-ycc422-101x37", "progressive 4:2:2", 101, 37, 3,
         Progressive(JCS_YCbCr, 2, 1)},
        {"progressive-ycc420-333x250", "progressive 4:2:0", 333, 250, 3,
         Progressive(JCS_YCbCr, 2, 2)},
        {"progressive-ycc420-17x9", "progressive 4:2:0", 17, 9, 3, Progressive(JCS_YCbCr, 2, 2)},
        {"progressive-ycc420-1x1", "progressive 4:2:0", 1, 1, 3, Progressive(JCS_YCbCr, 2, 2)},
        {"progressive-ycc440-17x9", "progressive 4:4:0", 17, 9, 3, Progressive(JCS_YCbCr, 1, 2)},
        {"progressive-ycc440-101x37", "progressive 4:4:0", 101, 37, 3,
         Progressive(JCS_YCbCr, 1, 2)},
        {"progressive-ycc411-101x37", "progressive 4:1:1", 101, 37, 3,
         Progressive(JCS_YCbCr, 4, 1)},
        {"progressive-q100-ycc420-101x37", "progressive 4:2:0, quality 100", 101, 37, 3,
         With(Progressive(JCS_YCbCr, 2, 2), [](E& e) { e.quality = 100; })},
        {"progressive-16bit-tables-grey-64x64", "progressive grey, 16-bit quant", 64, 64, 1,
         With(Progressive(JCS_GRAYSCALE), [](E& e) { e.quality = 3, e.baseline = false; })},
        {"progressive-rgb-101x37", "progressive RGB", 101, 37, 3, Progressive(JCS_RGB)},
        {"progressive-cmyk-101x37", "progressive Adobe CMYK", 101, 37, 4, Progressive(JCS_CMYK)},
        {"progressive-ycck-64x64", "progressive Adobe YCCK", 64, 64, 4, Progressive(JCS_YCCK)},
        {"progressive-ycc420-restart1-101x37", "progressive 4:2:0, restart every MCU", 101, 37, 3,
         With(Progressive(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 1; })},
        {"progressive-ycc422-restart7-101x37", "progressive 4:2:2, restart every 7", 101, 37, 3,
         With(Progressive(JCS_YCbCr, 2, 1), [](E& e) { e.restartMcus = 7; })},
        {"progressive-grey-restart2rows-333x250", "progressive grey, restart 2 rows", 333, 250, 1,
         With(Progressive(JCS_GRAYSCALE), [](E& e) { e.restartRows = 2; })},
        {"script-deep-ycc420-333x250", "progressive, Al to 3, bands split", 333, 250, 3,
         Script(Enc(JCS_YCbCr, 2, 2), DeepScript())},
        {"script-deep-ycc444-restart3-101x37", "progressive, Al to 3, restart every 3", 101, 37, 3,
         With(Script(Enc(JCS_YCbCr), DeepScript()), [](E& e) { e.restartMcus = 3; })},
        {"script-dc-apart-ycc420-101x37", "progressive, a DC scan per component", 101, 37, 3,
         Script(Enc(JCS_YCbCr, 2, 2), DcApartScript())},
        {"script-dc-apart-ycc411-17x9", "progressive, a DC scan per component", 17, 9, 3,
         Script(Enc(JCS_YCbCr, 4, 1), DcApartScript())},
        {"script-grey-bits-101x37", "progressive grey, one bit a scan", 101, 37, 1,
         Script(Enc(JCS_GRAYSCALE), GreyBitsScript())},
        {"scans3-ycc420-333x250", "sequential, a scan per component", 333, 250, 3,
         Script(Enc(JCS_YCbCr, 2, 2),
                {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({2}, 0, 63)})},
        {"scans3-reversed-ycc422-101x37", "sequential, a scan per component, reversed", 101, 37, 3,
         Script(Enc(JCS_YCbCr, 2, 1),
                {tjjpeg::Scan({2}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({0}, 0, 63)})},
        {"scans2-ycc444-restart2-101x37", "sequential, scans of 2 + 1, restart every 2", 101, 37, 3,
         With(Script(Enc(JCS_YCbCr), {tjjpeg::Scan({0, 1}, 0, 63), tjjpeg::Scan({2}, 0, 63)}),
              [](E& e) { e.restartMcus = 2; })},
        {"scans2-cmyk-17x9", "sequential CMYK, scans of 2 + 2", 17, 9, 4,
         Script(Enc(JCS_CMYK), {tjjpeg::Scan({0, 1}, 0, 63), tjjpeg::Scan({2, 3}, 0, 63)})},
        {"scans3-ycc440-17x9", "sequential 4:4:0, a scan per component", 17, 9, 3,
         Script(Enc(JCS_YCbCr, 1, 2),
                {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({2}, 0, 63)})},
        {"arithmetic-ycc420-101x37", "arithmetic 4:2:0", 101, 37, 3, Arith(Enc(JCS_YCbCr, 2, 2))},
        {"arithmetic-grey-64x64", "arithmetic grey", 64, 64, 1, Arith(Enc(JCS_GRAYSCALE))},
        {"arithmetic-grey-333x250", "arithmetic grey", 333, 250, 1, Arith(Enc(JCS_GRAYSCALE))},
        {"arithmetic-grey-1x1", "arithmetic grey", 1, 1, 1, Arith(Enc(JCS_GRAYSCALE))},
        {"arithmetic-grey-q100-101x37", "arithmetic grey, quality 100", 101, 37, 1,
         Arith(With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 100; }))},
        {"arithmetic-grey-q15-101x37", "arithmetic grey, quality 15", 101, 37, 1,
         Arith(With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 15; }))},
        {"arithmetic-grey-16bit-tables-64x64", "arithmetic grey, 16-bit quant", 64, 64, 1,
         Arith(With(Enc(JCS_GRAYSCALE), [](E& e) { e.quality = 3, e.baseline = false; }))},
        {"arithmetic-ycc444-101x37", "arithmetic 4:4:4", 101, 37, 3, Arith(Enc(JCS_YCbCr))},
        {"arithmetic-ycc444-1x1", "arithmetic 4:4:4", 1, 1, 3, Arith(Enc(JCS_YCbCr))},
        {"arithmetic-ycc422-101x37", "arithmetic 4:2:2", 101, 37, 3, Arith(Enc(JCS_YCbCr, 2, 1))},
        {"arithmetic-ycc420-333x250", "arithmetic 4:2:0", 333, 250, 3, Arith(Enc(JCS_YCbCr, 2, 2))},
        {"arithmetic-ycc420-q100-333x250", "arithmetic 4:2:0, quality 100", 333, 250, 3,
         Arith(With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.quality = 100; }))},
        {"arithmetic-ycc440-17x9", "arithmetic 4:4:0", 17, 9, 3, Arith(Enc(JCS_YCbCr, 1, 2))},
        {"arithmetic-ycc411-101x37", "arithmetic 4:1:1", 101, 37, 3, Arith(Enc(JCS_YCbCr, 4, 1))},
        {"arithmetic-rgb-101x37", "arithmetic RGB", 101, 37, 3, Arith(Enc(JCS_RGB))},
        {"arithmetic-cmyk-101x37", "arithmetic Adobe CMYK", 101, 37, 4, Arith(Enc(JCS_CMYK))},
        {"arithmetic-ycck-64x64", "arithmetic Adobe YCCK", 64, 64, 4, Arith(Enc(JCS_YCCK))},
        {"arithmetic-ycc420-restart1-101x37", "arithmetic 4:2:0, restart every MCU", 101, 37, 3,
         Arith(With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 1; }))},
        {"arithmetic-ycc422-restart7-101x37", "arithmetic 4:2:2, restart every 7", 101, 37, 3,
         Arith(With(Enc(JCS_YCbCr, 2, 1), [](E& e) { e.restartMcus = 7; }))},
        {"arithmetic-grey-restart2rows-333x250", "arithmetic grey, restart 2 rows", 333, 250, 1,
         Arith(With(Enc(JCS_GRAYSCALE), [](E& e) { e.restartRows = 2; }))},
        {"arithmetic-cmyk-restart3-64x64", "arithmetic CMYK, restart every 3", 64, 64, 4,
         Arith(With(Enc(JCS_CMYK), [](E& e) { e.restartMcus = 3; }))},
        {"arithmetic-conditioned-ycc420-101x37", "arithmetic 4:2:0, L 2 U 5 Kx 20", 101, 37, 3,
         Arith(With(Enc(JCS_YCbCr, 2, 2), [](E& e) { e.dcL = 2, e.dcU = 5, e.acKx = 20; }))},
        {"arithmetic-conditioned-grey-101x37", "arithmetic grey, L 0 U 0 Kx 1", 101, 37, 1,
         Arith(With(Enc(JCS_GRAYSCALE), [](E& e) { e.dcL = 0, e.dcU = 0, e.acKx = 1; }))},
        {"arithmetic-conditioned-ycc444-64x64", "arithmetic 4:4:4, L 15 U 15 Kx 63", 64, 64, 3,
         Arith(With(Enc(JCS_YCbCr), [](E& e) { e.dcL = 15, e.dcU = 15, e.acKx = 63; }))},
        {"arithmetic-scans3-ycc420-333x250", "arithmetic, a scan per component", 333, 250, 3,
         Arith(Script(Enc(JCS_YCbCr, 2, 2), {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63),
                                             tjjpeg::Scan({2}, 0, 63)}))},
        {"arithmetic-scans2-ycc444-restart2-101x37", "arithmetic, scans of 2 + 1, restart 2", 101,
         37, 3,
         Arith(With(Script(Enc(JCS_YCbCr), {tjjpeg::Scan({0, 1}, 0, 63), tjjpeg::Scan({2}, 0, 63)}),
                    [](E& e) { e.restartMcus = 2; }))},
        {"arithmetic-progressive-ycc420-101x37", "arithmetic progressive 4:2:0", 101, 37, 3,
         Arith(Progressive(JCS_YCbCr, 2, 2))},
        {"arithmetic-progressive-ycc420-333x250", "arithmetic progressive 4:2:0", 333, 250, 3,
         Arith(Progressive(JCS_YCbCr, 2, 2))},
        {"arithmetic-progressive-grey-333x250", "arithmetic progressive grey", 333, 250, 1,
         Arith(Progressive(JCS_GRAYSCALE))},
        {"arithmetic-progressive-grey-1x1", "arithmetic progressive grey", 1, 1, 1,
         Arith(Progressive(JCS_GRAYSCALE))},
        {"arithmetic-progressive-ycc444-101x37", "arithmetic progressive 4:4:4", 101, 37, 3,
         Arith(Progressive(JCS_YCbCr))},
        {"arithmetic-progressive-ycc422-101x37", "arithmetic progressive 4:2:2", 101, 37, 3,
         Arith(Progressive(JCS_YCbCr, 2, 1))},
        {"arithmetic-progressive-ycc411-17x9", "arithmetic progressive 4:1:1", 17, 9, 3,
         Arith(Progressive(JCS_YCbCr, 4, 1))},
        {"arithmetic-progressive-q100-ycc420-101x37", "arithmetic progressive, quality 100", 101,
         37, 3, Arith(With(Progressive(JCS_YCbCr, 2, 2), [](E& e) { e.quality = 100; }))},
        {"arithmetic-progressive-cmyk-101x37", "arithmetic progressive CMYK", 101, 37, 4,
         Arith(Progressive(JCS_CMYK))},
        {"arithmetic-progressive-restart1-ycc420-101x37", "arithmetic progressive, restart 1", 101,
         37, 3, Arith(With(Progressive(JCS_YCbCr, 2, 2), [](E& e) { e.restartMcus = 1; }))},
        {"arithmetic-progressive-restart2rows-grey-333x250",
         "arithmetic progressive, restart 2 rows", 333, 250, 1,
         Arith(With(Progressive(JCS_GRAYSCALE), [](E& e) { e.restartRows = 2; }))},
        {"arithmetic-progressive-conditioned-ycc420-101x37", "arithmetic progressive, L 1 U 3 Kx 9",
         101, 37, 3,
         Arith(With(Progressive(JCS_YCbCr, 2, 2), [](E& e) { e.dcL = 1, e.dcU = 3, e.acKx = 9; }))},
        {"arithmetic-script-deep-ycc420-333x250", "arithmetic progressive, Al to 3", 333, 250, 3,
         Arith(Script(Enc(JCS_YCbCr, 2, 2), DeepScript()))},
        {"arithmetic-script-deep-ycc444-restart3-101x37", "arithmetic progressive, Al 3, rst 3",
         101, 37, 3,
         Arith(With(Script(Enc(JCS_YCbCr), DeepScript()), [](E& e) { e.restartMcus = 3; }))},
        {"arithmetic-script-dc-apart-ycc420-101x37", "arithmetic progressive, DC apart", 101, 37, 3,
         Arith(Script(Enc(JCS_YCbCr, 2, 2), DcApartScript()))},
        {"arithmetic-script-grey-bits-101x37", "arithmetic progressive grey, a bit a scan", 101, 37,
         1, Arith(Script(Enc(JCS_GRAYSCALE), GreyBitsScript()))},
    };
    return made;
}

// The first row at which two decodings differ (their height when none).
uint32_t FirstDifferingRow(const Image& a, const Image& b) {
    // Compares with the row length of `a`, so both images must have the same width and component
    // count. That holds for the one caller, which passes decodings of a file and of its damaged
    // copy with an unchanged frame header.
    for (uint32_t y = 0; y < a.height && y < b.height; ++y)
        if (std::memcmp(a.row(y), b.row(y), size_t(a.width) * a.components) != 0) return y;
    return std::min(a.height, b.height);
}

// Builds the case for a damaged copy. libjpeg decodes the damaged bytes as well, and the row where
// its result first departs from the intact image shows how far down the picture is certain. The
// caller still has to set `fillsLikePeer` if the rest is to be compared.
Case DamagedCase(const std::string& name, const std::string& kind, std::vector<uint8_t> bytes,
                 const tjjpeg::Decoded& intact) {
    Case c;
    c.name = name;
    c.kind = kind;
    c.bytes = std::move(bytes);
    c.expect = Expect::Damaged;
    c.peer = FromJpeg(tjjpeg::Decode(c.bytes));
    c.intact = intact.image;
    // Rows of MCU rows before the one libjpeg sees damaged, less one MCU row
    // for a decoder that gives up on a partly read MCU row.
    const uint32_t first = c.peer.ok ? FirstDifferingRow(intact.image, c.peer.image) : 0;
    const uint32_t mcu = intact.mcuRows;
    // Rounds down to a whole MCU row and takes one more off. With 16-row MCUs, a first difference
    // in row 100 gives 96 and then 80 rows to check. Row 20 gives 16 and then 0, and row 10 gives
    // 0 at once; the condition keeps the unsigned subtraction from wrapping in that last case.
    c.intactRows = first / mcu * mcu >= mcu ? first / mcu * mcu - mcu : 0;
    // Setting `ok` makes Check expect a full delivery at the intact size instead of filing the
    // case as unreadable by both. Since `intactRows` is 0 here, no row is held to the intact
    // samples on that account.
    if (!c.peer.ok) { // libjpeg gave up: only the geometry of the intact file is known
        c.peer.ok = true;
        c.peer.image = intact.image;
    }
    return c;
}

TEST(JpegConformance, MadeJpegsMatchLibjpeg) {
    std::vector<Case> cases;
    // Keeps the bytes and the decoding of each made file, so the damaged and the Macintosh copies
    // are derived from exactly the file that was tested whole.
    std::map<std::string, std::pair<std::vector<uint8_t>, tjjpeg::Decoded>> byName;
    uint32_t seed = 3;
    for (const Made& m : MadeJpegs()) {
        const Image source = tjjpeg::Photo(m.width, m.height, m.components, seed++);
        Case c;
        c.name = std::string(m.name) + ".jpg";
        c.kind = m.kind;
        c.bytes = tjjpeg::Encode(source, m.encoding);
        // A file that libjpeg can't write, or in the next check can't read back, leaves no
        // reference for the comparison. Both stop the test rather than drop the case unnoticed.
        ASSERT_FALSE(c.bytes.empty()) << m.name << ": libjpeg could not encode it";
        const tjjpeg::Decoded d = tjjpeg::Decode(c.bytes);
        ASSERT_TRUE(d.ok) << m.name << ": libjpeg cannot decode its own file: " << d.error;
        c.peer = FromJpeg(d);
        // Has to come before the next statement, which moves the case, and its bytes with it, into
        // the list.
        byName[m.name] = {c.bytes, d};
        cases.push_back(std::move(c));
    }

    // Damaged copies: cut at half the file, cut right after the scan header,
    // and a few entropy-data bytes flipped (from a third of the data on).
    struct Damage {
        // `from` is a name in MadeJpegs, and `how` is one of cut, sos and scan2; any other word is
        // handled as flipped bits.
        const char* from;
        const char* how;
    };
    for (const Damage& dmg : std::vector<Damage>{{"ycc420-333x250", "cut"},
                                                 {"grey-333x250", "cut"},
                                                 {"ycc422-101x37", "cut"},
                                                 {"ycc420-restart1-101x37", "cut"},
                                                 {"ycc420-101x37", "sos"},
                                                 {"grey-64x64", "sos"},
                                                 {"ycck-64x64", "sos"},
                                                 {"ycc420-333x250", "flip"},
                                                 {"grey-333x250", "flip"},
                                                 {"ycc444-restart1-17x9", "flip"},
                                                 {"ycc420-restart2rows-333x250", "flip"},
                                                 {"arithmetic-ycc420-333x250", "cut"},
                                                 {"arithmetic-grey-333x250", "cut"},
                                                 {"arithmetic-ycc422-101x37", "cut"},
                                                 {"arithmetic-ycc420-restart1-101x37", "cut"},
                                                 {"arithmetic-ycc420-101x37", "sos"},
                                                 {"arithmetic-ycck-64x64", "sos"},
                                                 {"arithmetic-ycc420-333x250", "flip"},
                                                 {"arithmetic-grey-restart2rows-333x250", "flip"},
                                                 {"arithmetic-scans3-ycc420-333x250", "scan2"},
                                                 {"arithmetic-progressive-ycc420-333x250", "cut"},
                                                 {"arithmetic-progressive-grey-333x250", "cut"},
                                                 {"arithmetic-progressive-ycc420-333x250", "flip"},
                                                 {"arithmetic-script-deep-ycc420-333x250", "scan2"},
                                                 {"progressive-ycc420-333x250", "cut"},
                                                 {"progressive-grey-333x250", "cut"},
                                                 {"progressive-ycc420-restart1-101x37", "cut"},
                                                 {"progressive-ycc420-333x250", "flip"},
                                                 {"progressive-ycc444-101x37", "scan2"},
                                                 {"script-deep-ycc420-333x250", "cut"},
                                                 {"script-deep-ycc444-restart3-101x37", "cut"},
                                                 {"scans3-ycc420-333x250", "cut"},
                                                 {"scans3-ycc420-333x250", "scan2"},
                                                 {"scans2-ycc444-restart2-101x37", "scan2"}}) {
        // Throws if the name is not in the table, so a renamed entry shows up at once. The
        // references stay valid throughout, because a std::map does not move its elements.
        const auto& [bytes, intact] = byName.at(dmg.from);
        const std::string how = dmg.how;
        std::vector<uint8_t> damaged = bytes;
        std::string kind;
        if (how == "cut") {
            damaged.resize(bytes.size() / 2);
            kind = "cut at 50%";
        } else if (how == "sos") {
            // Keeps all the headers and none of the coded data, so there is not a single block to
            // decode and the whole image has to be made from the filling alone.
            damaged.resize(tjjpeg::FirstScanData(bytes));
            kind = "cut after the SOS header";
        } else if (how == "scan2") {
            // The components of later scans never come.
            damaged.resize(tjjpeg::ScanMarker(bytes, 1));
            kind = "cut at the second scan";
        } else {
            damaged = tjjpeg::FlipBits(bytes, 1.0 / 3, 4);
            kind = "4 entropy bytes flipped";
        }
        cases.push_back(DamagedCase(std::string(dmg.from) + "-" + how + ".jpg", kind,
                                    std::move(damaged), intact));
        // Whole-image frames leave what no scan reached as libjpeg does,
        // restarts or not (when libjpeg decodes the cut file at all: a cut
        // inside a table segment between scans is an error to it).
        const std::string from = dmg.from;
        const bool arithmetic = from.rfind("arithmetic-", 0) == 0;
        // Removes the 11 characters of the arithmetic- prefix, so that the tests on the name below
        // work for both kinds of coding: arithmetic-scans3-ycc420-333x250 is looked at as
        // scans3-ycc420-333x250.
        const std::string process = arithmetic ? from.substr(11) : from;
        // The cut file is decoded again because DamagedCase sets peer.ok even where libjpeg
        // failed, so that flag can't answer the question. As a result, a cut
        // progressive-ycc420-restart1 file must be filled like libjpeg's if libjpeg decodes it,
        // while a cut ycc420-restart1 or arithmetic-ycc420 file need not be.
        const bool whole = (process.rfind("progressive", 0) == 0 ||
                            process.rfind("script", 0) == 0 || process.rfind("scans", 0) == 0) &&
                           tjjpeg::Decode(cases.back().bytes).ok;
        // Sequential arithmetic-coded data cut short go on decoding from
        // zeros, into coefficients past the transform's range, where
        // libjpeg's own transforms disagree with one another: their
        // coefficients are compared instead (JpegArithmetic).
        cases.back().fillsLikePeer = how != "flip" &&
                                     (whole || from.find("restart") == std::string::npos) &&
                                     (whole || !arithmetic);
    }
    // Behind a 128-byte Macintosh header (type and creator at byte 65): the
    // same image.
    for (const char* from : {"ycc420-101x37", "grey-17x9"}) {
        const auto& [bytes, decoded] = byName.at(from);
        Case c;
        c.name = std::string(from) + "-macintosh.jpg";
        c.kind = "behind a Macintosh header";
        // The case starts with 128 zero bytes, of which the next statement overwrites bytes 65 to
        // 72. The JPEG data then begin at byte 128.
        c.bytes.assign(128, 0);
        std::memcpy(&c.bytes[65], "JPEG8BIM", 8);
        c.bytes.insert(c.bytes.end(), bytes.begin(), bytes.end());
        // The reference is the decoding of the bare file, as the header must not change the image.
        // The case keeps the default expectation, so every sample has to agree.
        c.peer = FromJpeg(decoded);
        cases.push_back(std::move(c));
    }
    RunCases(cases, "made JPEG file", "made JPEG");
}

// ---- JPEG-compressed TIFFs made with libtiff -------------------------------------------------

// libtiff's warnings off while a test writes and reads its files, back on
// however the test ends.
struct LibtiffWarningsOff {
    // The handler is global to libtiff, and setting it returns the one in force before. The object
    // must be a named local: a temporary would put the old handler back at the end of its own
    // statement.
    TIFFErrorHandler old = TIFFSetWarningHandler(nullptr);
    ~LibtiffWarningsOff() { TIFFSetWarningHandler(old); }
};

TEST(JpegConformance, MadeJpegTiffsMatchLibjpeg) {
    const tjconf::TempDir temp("tjjpeg");
    ASSERT_FALSE(temp.path.empty());
    const std::string& dir = temp.path;
    const LibtiffWarningsOff quiet;

    struct MadeTiff {
        const char* name;
        const char* kind;
        uint32_t width, height;
        int components;
        tjjpeg::TiffJpeg t;
    };
    // Builds the settings for a page in strips, with 4:2:0 subsampling unless told otherwise. Its
    // counterpart for tiles sets only the photometric value and the tile size and leaves the other
    // settings at their defaults.
    auto T = [](uint16_t photometric, uint32_t rows, uint16_t h = 2, uint16_t v = 2) {
        tjjpeg::TiffJpeg t;
        t.photometric = photometric, t.rowsPerStrip = rows, t.subH = h, t.subV = v;
        return t;
    };
    auto Tiles = [](uint16_t photometric, uint32_t w, uint32_t l) {
        tjjpeg::TiffJpeg t;
        t.photometric = photometric, t.tileWidth = w, t.tileLength = l;
        return t;
    };
    // Most heights are no multiple of the strip height, so the last strip is short: 37 rows in
    // strips of 16 make 16, 16 and 5. Tiles of 32x16 on a 101x37 page make 4 columns by 3 rows,
    // with 5 pixels used in the last column and 5 lines in the last row; the rest is padding that
    // must not be delivered.
    const std::vector<MadeTiff> made = {
        {"ycc420-strips16-101x37", "TIFF 7 YCbCr 4:2:0, 3 strips", 101, 37, 3,
         T(PHOTOMETRIC_YCBCR, 16)},
        {"ycc420-strips32-333x250", "TIFF 7 YCbCr 4:2:0, 8 strips", 333, 250, 3,
         T(PHOTOMETRIC_YCBCR, 32)},
        {"ycc420-one-strip-17x9", "TIFF 7 YCbCr 4:2:0, 1 strip", 17, 9, 3,
         T(PHOTOMETRIC_YCBCR, 16)},
        {"ycc422-strips16-101x37", "TIFF 7 YCbCr 4:2:2, 3 strips", 101, 37, 3,
         T(PHOTOMETRIC_YCBCR, 16, 2, 1)},
        {"ycc444-strips8-64x64", "TIFF 7 YCbCr 4:4:4, 8 strips", 64, 64, 3,
         T(PHOTOMETRIC_YCBCR, 8, 1, 1)},
        {"grey-strips8-101x37", "TIFF 7 grey, 5 strips", 101, 37, 1, T(PHOTOMETRIC_MINISBLACK, 8)},
        {"grey-strips16-333x250", "TIFF 7 grey, 16 strips", 333, 250, 1,
         T(PHOTOMETRIC_MINISBLACK, 16)},
        {"rgb-strips16-101x37", "TIFF 7 RGB, 3 strips", 101, 37, 3, T(PHOTOMETRIC_RGB, 16)},
        {"ycc420-tiles-64x64", "TIFF 7 YCbCr 4:2:0, tiles 64x16", 64, 64, 3,
         Tiles(PHOTOMETRIC_YCBCR, 64, 16)},
        {"grey-tiles-96x40", "TIFF 7 grey, tiles 96x16", 96, 40, 1,
         Tiles(PHOTOMETRIC_MINISBLACK, 96, 16)},
        // Rows of tiles narrower than the image, the last column and row cut short.
        {"ycc420-tiles32x16-101x37", "TIFF 7 YCbCr 4:2:0, tiles 32x16", 101, 37, 3,
         Tiles(PHOTOMETRIC_YCBCR, 32, 16)},
        {"grey-tiles16x32-333x250", "TIFF 7 grey, tiles 16x32", 333, 250, 1,
         Tiles(PHOTOMETRIC_MINISBLACK, 16, 32)},
        {"rgb-tiles48x16-101x37", "TIFF 7 RGB, tiles 48x16", 101, 37, 3,
         Tiles(PHOTOMETRIC_RGB, 48, 16)},
        // One tile wider and taller than the image.
        {"ycc420-tile32x16-17x9", "TIFF 7 YCbCr 4:2:0, one tile 32x16", 17, 9, 3,
         Tiles(PHOTOMETRIC_YCBCR, 32, 16)},
    };
    std::vector<Case> cases;
    uint32_t seed = 40;
    for (const MadeTiff& m : made) {
        const std::string path = dir + "/" + m.name + ".tif";
        const Image source = tjjpeg::Photo(m.width, m.height, m.components, seed++);
        // Each page gets a file and a photo seed of its own. The module later reads the bytes from
        // memory, while the reference decoder opens the same file by its path.
        ASSERT_TRUE(tjjpeg::WriteTiffJpeg(path, source, m.t))
            << m.name << ": libtiff could not write it";
        Case c;
        c.name = std::string(m.name) + ".tif";
        c.kind = m.kind;
        c.fileType = TJ_FILE_TIFF;
        c.bytes = ReadBytes(path);
        c.peer = FromTiff(tjjpeg::DecodeTiffJpeg(path));
        // The test wrote the page itself, so a reference that can't read it is an error of the
        // setup. Without this stop, Check would accept the case as one libjpeg can't decode.
        ASSERT_TRUE(c.peer.ok) << m.name << ": " << c.peer.error;
        cases.push_back(std::move(c));
    }
    RunCases(cases, "made JPEG TIFF", "made JPEG TIFF");
}

// Compression-7 pages whose strips are progressive or multi-scan streams of
// their own (no JPEGTables), and one cut short.
TEST(JpegConformance, MadeJpegTiffsOfScansMatchLibjpeg) {
    const tjconf::TempDir temp("tjjpegscans");
    ASSERT_FALSE(temp.path.empty());
    const LibtiffWarningsOff quiet;
    struct MadeTiff {
        const char* name;
        const char* kind;
        uint32_t width, height, rowsPerStrip;
        int components;
        tjjpeg::Encoding encoding;
        bool cut; // the file cut at three quarters of its last strip
    };
    const std::vector<MadeTiff> made = {
        {"progressive-ycc420-strips16-101x37", "TIFF 7 progressive 4:2:0, 3 strips", 101, 37, 16, 3,
         Progressive(JCS_YCbCr, 2, 2), false},
        {"progressive-grey-strips8-64x40", "TIFF 7 progressive grey, 5 strips", 64, 40, 8, 1,
         Progressive(JCS_GRAYSCALE), false},
        {"progressive-ycc444-one-strip-33x21", "TIFF 7 progressive 4:4:4, 1 strip", 33, 21, 32, 3,
         Progressive(JCS_YCbCr), false},
        {"scans3-ycc422-strips16-101x37", "TIFF 7 a scan per component, 3 strips", 101, 37, 16, 3,
         Script(Enc(JCS_YCbCr, 2, 1),
                {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63), tjjpeg::Scan({2}, 0, 63)}),
         false},
        {"progressive-ycc420-strips16-cut-101x37", "TIFF 7 progressive 4:2:0, cut short", 101, 37,
         16, 3, Progressive(JCS_YCbCr, 2, 2), true},
    };
    std::vector<Case> cases;
    uint32_t seed = 70;
    for (const MadeTiff& m : made) {
        const std::string path = temp.path + "/" + m.name + ".tif";
        ASSERT_TRUE(tjjpeg::WriteTiffOfJpegStrips(
            path, tjjpeg::Photo(m.width, m.height, m.components, seed++), m.rowsPerStrip,
            m.encoding))
            << m.name;
        Case c;
        c.name = std::string(m.name) + ".tif";
        c.kind = m.kind;
        c.fileType = TJ_FILE_TIFF;
        c.bytes = ReadBytes(path);
        // The reference is made before any cut is applied to the bytes, so for the cut page it is
        // the image of the intact file. The file on disk is never changed.
        c.peer = FromTiff(tjjpeg::DecodeTiffJpeg(path));
        ASSERT_TRUE(c.peer.ok) << m.name << ": " << c.peer.error;
        if (m.cut) {
            // The last strip loses its last quarter: its later scans never come.
            TIFF* tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            uint64_t *offsets = nullptr, *counts = nullptr;
            // libtiff hands out pointers into its own arrays, which are gone after TIFFClose. The
            // position of the cut is therefore worked out before the file is closed.
            TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
            TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
            const uint32_t last = TIFFNumberOfStrips(tif) - 1;
            // Three quarters into the last strip: a strip at offset 5000 with 400 bytes is cut at
            // 5300.
            const size_t at = size_t(offsets[last] + counts[last] * 3 / 4);
            TIFFClose(tif);
            ASSERT_LT(at + 2, c.bytes.size());
            // Writes an end-of-image marker over two bytes and leaves the length of the file and
            // the strip's byte count alone. The directory thus stays valid, and only the JPEG
            // stream inside the strip ends too soon.
            c.bytes[at] = 0xFF, c.bytes[at + 1] = 0xD9;
            c.expect = Expect::Damaged;
            c.intact = c.peer.image;
            // Two strips of 16 rows; the third holds rows 32 to 36. No MCU row is taken off as in
            // DamagedCase, since each strip is a stream of its own and the damage can't reach back
            // into the one before.
            c.intactRows = 32; // the strips before the last
        }
        cases.push_back(std::move(c));
    }
    RunCases(cases, "made JPEG TIFF of scans", "made JPEG TIFF of scans");
}

// The coefficients of a whole-image frame are bounded before they are
// allocated: by the host's limit and by what the file can code.
TEST(JpegCoefficientLimit, FramesPastTheLimitAreRefused) {
    const Image photo = tjjpeg::Photo(333, 250, 3, 5);
    // The same photo is coded in three ways, so the rows below differ only in how the frame is
    // split into scans. The progressive file and the one with a scan per component are subject to
    // the limit, and the baseline file is not.
    const std::vector<uint8_t> progressive = tjjpeg::Encode(photo, Progressive(JCS_YCbCr, 2, 2));
    const std::vector<uint8_t> scans = tjjpeg::Encode(
        photo, Script(Enc(JCS_YCbCr, 2, 2), {tjjpeg::Scan({0}, 0, 63), tjjpeg::Scan({1}, 0, 63),
                                             tjjpeg::Scan({2}, 0, 63)}));
    const std::vector<uint8_t> baseline = tjjpeg::Encode(photo, Enc(JCS_YCbCr, 2, 2));
    const std::vector<uint8_t> grey =
        tjjpeg::Encode(tjjpeg::Photo(64, 64, 1, 5), Progressive(JCS_GRAYSCALE));
    // The grey frame's header made to claim 4096 x 4096: 32 MiB of blocks,
    // under the default limit but far more than its ~3 KB can code.
    std::vector<uint8_t> claims = grey;
    // Looks for the SOF2 marker, FF C2, from just behind the start-of-image marker. After the
    // marker come two bytes of length and one of precision, so the height is at offsets 5 and 6
    // and the width at 7 and 8; 0x1000 in each is 4096. The loop's bound keeps the last of these
    // bytes inside the file.
    for (size_t at = 2; at + 9 < claims.size(); ++at)
        if (claims[at] == 0xFF && claims[at + 1] == 0xC2) {
            claims[at + 5] = 0x10, claims[at + 6] = 0x00, claims[at + 7] = 0x10,
                        claims[at + 8] = 0x00;
            break;
        }
    // 333 x 250 in 4:2:0: 21 x 16 MCUs of 6 blocks, 2016 blocks of 129 bytes, just under
    // 254 KiB; grey 64 x 64: 64 blocks, just over 8 KiB.
    struct Row {
        const char* name;
        // Points at one of the vectors above, which all outlive the table. The address also serves
        // to recognise the grey file further down, where the number of lines expected depends on
        // it.
        const std::vector<uint8_t>* file;
        uint32_t limitKb; // 0: the option unanswered (the default)
        int16_t open;
    };
    // The limits sit on either side of the need. 2016 blocks of 129 bytes are 260064 bytes: 254
    // KiB is 260096 and suffices, 253 KiB is 259072 and does not. The grey frame needs 64 * 129 =
    // 8256 bytes, which is over 8 KiB (8192) and within 9.
    const Row rows[] = {
        {"progressive at its size", &progressive, 254, 0},
        {"progressive 1 KiB over", &progressive, 253, TJ_STATUS_OVER_LIMIT},
        {"progressive, default limit", &progressive, 0, 0},
        {"scan per component at its size", &scans, 254, 0},
        {"scan per component 1 KiB over", &scans, 253, TJ_STATUS_OVER_LIMIT},
        {"baseline is not bounded", &baseline, 1, 0},
        {"grey 64x64 within 9 KiB", &grey, 9, 0},
        {"grey 64x64 over", &grey, 8, TJ_STATUS_OVER_LIMIT},
        {"more blocks than the file codes", &claims, 0, TJ_STATUS_OVER_LIMIT},
    };
    for (const Row& r : rows) {
        // The option is global to the host, so each row sets or clears it before the run and
        // clears it again straight afterwards. No statement that could leave the test may come
        // between, or the limit would carry over into other tests.
        if (r.limitKb != 0)
            tjhost::SetGlobalOption(TJ_OPT_MAX_JPEG_COEFFICIENT_KB, r.limitKb);
        else
            tjhost::ClearGlobalOption(TJ_OPT_MAX_JPEG_COEFFICIENT_KB);
        const Ours ours = RunOurs(*r.file, TJ_FILE_JFIF);
        tjhost::ClearGlobalOption(TJ_OPT_MAX_JPEG_COEFFICIENT_KB);
        EXPECT_EQ(ours.openStatus, r.open) << r.name;
        // Lines are looked at only for files that should open. These must come complete and
        // undamaged, which shows that a frame just within the limit is decoded in full and not cut
        // down to fit.
        if (r.open == 0) {
            EXPECT_EQ(ours.lines.size(), r.file == &grey ? 64u : 250u) << r.name;
            EXPECT_FALSE(ours.damaged) << r.name;
        }
    }
}

// A page whose first strip or tile breaks off must end reporting damage,
// however many intact segments follow, and the segments after it must decode
// as in the intact file.
TEST(JpegTiffDamage, AnEarlySegmentBrokenOffIsReported) {
    const tjconf::TempDir temp("tjjpegdam");
    ASSERT_FALSE(temp.path.empty());
    const std::string& dir = temp.path;
    const LibtiffWarningsOff quiet;
    // A tile size of 0 means a page in strips. The layouts cover a first segment as wide as the
    // page, as a strip and as a tile, and a first tile that shares its rows with three others.
    struct Layout {
        const char* name;
        uint32_t rowsPerStrip, tileWidth, tileLength;
    };
    const Layout layouts[] = {
        {"strips of 16 rows", 16, 0, 0},
        {"tiles 32x16", 0, 32, 16},
        {"tiles as wide as the page", 0, 112, 16},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        tjjpeg::TiffJpeg t;
        t.rowsPerStrip = l.rowsPerStrip ? l.rowsPerStrip : 16;
        t.tileWidth = l.tileWidth, t.tileLength = l.tileLength;
        const std::string path = dir + "/page.tif";
        ASSERT_TRUE(tjjpeg::WriteTiffJpeg(path, tjjpeg::Photo(112, 48, 3, 7), t));
        std::vector<uint8_t> bytes = ReadBytes(path);
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint64_t *offsets = nullptr, *counts = nullptr;
        // Strips and tiles keep their offsets and byte counts under different tags, so the kind of
        // page has to be known before the tags are read.
        const bool tiled = TIFFIsTiled(tif) != 0;
        TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
        TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
        ASSERT_TRUE(offsets && counts);
        // Entry 0 is the first strip or the top left tile. As in the test above, the position is
        // computed while libtiff's arrays are still valid.
        const size_t cut = size_t(offsets[0] + counts[0] * 3 / 4);
        TIFFClose(tif);
        // Runs before the bytes are changed in place below. It gives the lines to compare with,
        // and its own checks make sure that the damage reported later comes from the cut and was
        // not there before.
        const Ours intact = RunOurs(bytes, TJ_FILE_TIFF);
        ASSERT_FALSE(intact.refused() || intact.damaged);
        ASSERT_EQ(intact.lines.size(), 48u);
        // An end-of-image marker three quarters into the first segment's data.
        bytes[cut] = 0xFF, bytes[cut + 1] = 0xD9;
        // Damage met in the first segment has to be remembered to the end of the page. With a
        // break every 5 lines, it must also survive being interrupted and resumed many times in
        // between.
        for (uint32_t breakEvery : {0u, 5u}) {
            const Ours damaged = RunOurs(bytes, TJ_FILE_TIFF, breakEvery);
            EXPECT_FALSE(damaged.refused());
            EXPECT_TRUE(damaged.damaged) << "break every " << breakEvery;
            // An ASSERT, because the next two checks reach into the lines by index.
            ASSERT_EQ(damaged.lines.size(), 48u);
            EXPECT_EQ(damaged.lines.back(), intact.lines.back());
            EXPECT_NE(damaged.lines[15], intact.lines[15]); // the broken segment's last row
        }
    }
}

// ---- the shared corpus --------------------------------------------------------------------------

// The word of the manifest's feature list that starts with `key` (up to a space or ';').
std::string Field(const std::string& features, const std::string& key) {
    // Accepts a match only at the start of the list or behind a space and otherwise searches on
    // from the next character. Looking for nc= in "sync=1 nc=3;" thus passes over the end of the
    // first word and returns nc=3, with the key included and the semicolon left off. A key that is
    // not found gives an empty string.
    size_t at = features.find(key);
    while (at != std::string::npos && at != 0 && features[at - 1] != ' ')
        at = features.find(key, at + 1);
    if (at == std::string::npos) return "";
    const size_t end = features.find_first_of(" ;", at);
    return features.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(JpegConformance, SharedCorpusMatchesLibjpeg) {
    const std::string root = TJ_CORPUS_DIR;
    const std::vector<tjtest::ManifestEntry> manifest = tjtest::ReadManifest(root);
    // The corpus is optional: without a manifest the test is skipped, not failed.
    if (manifest.empty()) GTEST_SKIP() << "no corpus at " << root;
    // Both handlers are silenced, since corpus files may be broken in ways that make libtiff
    // complain. They are put back by hand before RunCases, so nothing in between may leave the
    // test early; an ASSERT added to the loop would leave libtiff silent for the tests that
    // follow.
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
    TIFFErrorHandler oldError = TIFFSetErrorHandler(nullptr);
    std::vector<Case> cases;
    for (const auto& [file, features] : manifest) {
        const bool jfif = features.rfind("JPEG;", 0) == 0;
        // TIFF entries count only with one of the two JPEG compressions; other TIFFs in the
        // manifest are passed over.
        const bool tiff =
            features.rfind("TIFF;", 0) == 0 && (features.find("comp=jpeg;") != std::string::npos ||
                                                features.find("comp=ojpeg;") != std::string::npos);
        if (!jfif && !tiff) continue;
        Case c;
        c.name = file;
        c.bytes = ReadBytes(root + "/" + file);
        // A file that can't be read, or is empty, is left out and does not appear in the tally, so
        // an incomplete copy of the corpus shows up as a lower file count.
        if (c.bytes.empty()) continue;
        if (jfif) {
            c.kind = "JPEG " + Field(features, "SOF") + " " + Field(features, "nc=") + " " +
                     Field(features, "samp=");
            // Unlike in the tests with made files, a failed decoding is not an error here. Check
            // sorts such files into those unreadable by both and those read by the module only.
            c.peer = FromJpeg(tjjpeg::Decode(c.bytes));
        } else {
            c.fileType = TJ_FILE_TIFF;
            c.kind = features.find("comp=ojpeg;") != std::string::npos ? "TIFF 6" : "TIFF 7";
            c.kind += " " + Field(features, "photo=");
            if (features.find("tiles") != std::string::npos) c.kind += " tiles";
            c.peer = FromTiff(tjjpeg::DecodeTiffJpeg(root + "/" + file));
        }
        cases.push_back(std::move(c));
    }
    TIFFSetWarningHandler(oldWarning);
    TIFFSetErrorHandler(oldError);
    RunCases(cases, "corpus file", "corpus");
}

// The shared corpus's JPEG files with smooth chroma: as libjpeg's default
// decoding (smooth upsampling) gives them.
TEST(JpegConformance, SharedCorpusWithSmoothChromaMatchesLibjpegDefault) {
    const std::string root = TJ_CORPUS_DIR;
    const std::vector<tjtest::ManifestEntry> manifest = tjtest::ReadManifest(root);
    if (manifest.empty()) GTEST_SKIP() << "no corpus at " << root;
    std::vector<Case> cases;
    for (const auto& [file, features] : manifest) {
        // Only the JPEG files take part; the TIFF entries of the manifest are compared in the test
        // before this one, without smoothing.
        if (features.rfind("JPEG;", 0) != 0) continue;
        Case c;
        c.name = file;
        c.bytes = ReadBytes(root + "/" + file);
        if (c.bytes.empty()) continue;
        c.kind = "JPEG " + Field(features, "SOF") + " " + Field(features, "nc=") + " " +
                 Field(features, "samp=") + " smooth";
        c.peer = FromJpeg(tjjpeg::Decode(c.bytes, -1, true));
        // Goes together with the smooth decoding requested from libjpeg just above. If one were
        // set without the other, subsampled files would differ at chroma edges although both
        // decoders were right. Check passes the flag to both of its runs, so smoothing across a
        // break is covered as well.
        c.smooth = true;
        cases.push_back(std::move(c));
    }
    RunCases(cases, "corpus file, smooth chroma", "corpus, smooth chroma");
}

} // namespace
