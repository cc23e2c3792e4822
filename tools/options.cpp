// The command line of tiffjfif: the options of every command, and the help
// that describes them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli.h"
#include "writer.h"

namespace tjtool {

namespace {

// PrintHelp falls back to this text for a name it does not know, the empty one included. The value
// forms it promises (--name=VALUE, -oDIR, -jN) and the meaning of '--' are carried out in
// ParseOptions, so the two have to change together.
const char* const kUsage =
    "usage: tiffjfif convert [options] INPUT OUTPUT\n"
    "       tiffjfif convert [options] INPUT... -o DIR\n"
    "       tiffjfif info [options] INPUT...\n"
    "       tiffjfif trace [options] INPUT\n"
    "       tiffjfif demo [--module PATH] DIR\n"
    "       tiffjfif --version\n"
    "\n"
    "tiffjfif COMMAND --help tells more about a command. An option's value may\n"
    "also follow it as --name=VALUE (-oDIR, -jN); '--' ends the options; INPUT\n"
    "'-' is standard input.\n"
    "\n"
    "exit status: 0 all written; 1 a file failed; 2 a usage error; 3 written,\n"
    "but with damaged data filled in or pages skipped.\n";

// Appended by PrintHelp to the help of convert, info and trace. The defaults quoted here are only
// text: nothing in ParseOptions or ParseValue sets them, so a default changed elsewhere has to be
// changed here by hand.
const char* const kCommonOptions =
    "  --module PATH     the module to load (default: TJ_MODULE, else the one\n"
    "                    installed with this command)\n"
    "  --type N          file type: 1501 TIFF, 1504 TIFF inside EPS, 1535 JPEG\n"
    "                    (default: from the file's first bytes; JPEG also behind\n"
    "                    a 128-byte Macintosh header)\n"
    "  --buffer-kb N     the module's input buffer size in KiB\n"
    "  --no-lzw          refuse LZW-compressed images\n"
    "  --stdin-limit-mb N  the most MiB read from standard input (INPUT '-',\n"
    "                    held in memory; default 1024)\n"
    "  --max-pixels N|any  the most pixels of one page: a larger one is refused\n"
    "                    (default 178956970, about 15400 x 11600)\n"
    "  --max-delivery-ratio N|any  the most bytes of pixels one file's pages\n"
    "                    deliver in all, per byte of the file (default 4096),\n"
    "  --min-delivery-mb N|any  beyond N MiB (default 16); a page that would\n"
    "                    pass it fails there, and so does every later one\n"
    "  -V, --version     the command's and the module's version\n";

// Holds bare percent signs ("5 to 9 % smaller"), so it may only be printed as an argument of "%s",
// never as the format string itself.
const char* const kConvertHelp =
    "usage: tiffjfif convert [options] INPUT OUTPUT\n"
    "       tiffjfif convert [options] INPUT... -o DIR\n"
    "       tiffjfif convert [options] --files-from LIST -o DIR\n"
    "\n"
    "Writes one image per page: OUTPUT for the first page, OUTPUT with -N before\n"
    "its extension for page N of the file (a page the module skips keeps its\n"
    "number free). The format follows OUTPUT's extension (.png; .pnm .pbm .pgm\n"
    ".ppm .pam; another is refused), --format overriding it; no extension: PNG.\n"
    "OUTPUT '-' is standard output, which like a device or a pipe takes one PNG\n"
    "image or a stream of PNM images. An output is written under a temporary\n"
    "name and renamed into place when complete (a signal that ends the command\n"
    "removes the temporary); a link is written through; an input is never\n"
    "written over.\n"
    "With -o, every INPUT (and with -r every file in an INPUT folder, each\n"
    "folder once, the output folder never) is written into DIR, by name, on\n"
    "--jobs threads; each output name goes to the first input that has it.\n"
    "\n"
    "options:\n"
    "  --format png|pnm  output format; pnm writes PBM, PGM, PPM, or PAM for\n"
    "                    images with alpha\n"
    "  --png-level fast|default|small  PNG compression (default: default, about\n"
    "                    ImageMagick's size): small is 5 to 9 % smaller in 6 to 14\n"
    "                    times the time; fast is as quick on photographs, quicker\n"
    "                    on text pages, and up to 7 % larger (27 % on a grey text\n"
    "                    page). PNG pages are compressed on every usable core (at\n"
    "                    most 16 threads; with --jobs, on the cores the jobs leave)\n"
    "  -o DIR            write into DIR (made when missing)\n"
    "  --jobs N          convert N files at a time (default 1; 0: one per core)\n"
    "  -r                convert the files in INPUT folders, recursively\n"
    "  --files-from LIST read the inputs from LIST, one per line ('-': stdin)\n"
    "  --report FILE     one JSON line per input (input, outputs, pages,\n"
    "                    status, reason); '-' for standard output\n"
    "  --pass-through    ask for compressed strips instead of pixels and print them\n"
    "  --no-image-data   describe the pages without reading their pixels\n"
    "  --smooth-chroma   interpolate subsampled JPEG chroma instead of repeating it\n"
    "  --auto-orient     turn each page as its TIFF or EXIF Orientation says\n"
    "                    (off: only bottom-up pages are put the right way up)\n"
    "  --orient-limit-mb N  the most MiB one page may take to be turned (a page\n"
    "                    is held whole for every orientation but mirroring;\n"
    "                    default 1024)\n"
    "  -q, --quiet       no messages but failures, no progress, no summary\n"
    "  -v, --verbose     a line for every file written\n";

// Lists what matters to info, but the parser keeps no table of options per command: a switch
// described only for convert is accepted after info as well.
const char* const kInfoHelp =
    "usage: tiffjfif info [options] INPUT...\n"
    "\n"
    "Prints a JSON object for each INPUT (an array of them for several) with\n"
    "one entry per page, by its position in the file: its size, pixel format,\n"
    "bits per pixel, resolution, alpha, palette size and orientation (its\n"
    "value, TIFF name and the turn that shows it), and its document\n"
    "properties (id, name, value, and the character set where it is not\n"
    "single-byte text). A page whose pixels are not read has an \"error\"\n"
    "member with the reason, and its properties still; a file that fails has\n"
    "an \"error\" member (exit status 1).\n"
    "\n"
    "options:\n"
    "  --full-properties every tag of every directory as a property\n"
    "  --xmp data|service  embedded XMP described as data, or parsed by the\n"
    "                    host's XMP service into properties\n";

// Leans on the wording of the info and convert texts for --xmp, --pass-through and
// --no-image-data, so those have to keep describing them.
const char* const kTraceHelp = "usage: tiffjfif trace [options] INPUT\n"
                               "\n"
                               "Prints the module's output-routine calls, one per line.\n"
                               "\n"
                               "options:\n"
                               "  --lines           also list every delivered line\n"
                               "  --full-properties every tag of every directory as a property\n"
                               "  --xmp data|service  as for info\n"
                               "  --pass-through, --no-image-data  as for convert\n";

// Names --module itself because PrintHelp does not append the common options to this text.
const char* const kDemoHelp =
    "usage: tiffjfif demo [--module PATH] DIR\n"
    "\n"
    "Writes sample TIFF and EPS files into DIR and converts each to PNG.\n";

} // namespace

// Goes by the exact command word, and each text passes through "%s" so that its percent signs
// print as they stand.
void PrintHelp(const std::string& command) {
    if (command == "convert")
        std::printf("%s\noptions of every command:\n%s", kConvertHelp, kCommonOptions);
    else if (command == "info")
        std::printf("%s\noptions of every command:\n%s", kInfoHelp, kCommonOptions);
    else if (command == "trace")
        std::printf("%s\noptions of every command:\n%s", kTraceHelp, kCommonOptions);
    else if (command == "demo")
        std::printf("%s", kDemoHelp);
    else
        std::printf("%s", kUsage);
}

namespace {

// Reads a whole string as a decimal number that fits 32 bits. *value is written only on success,
// so a caller's variable keeps its old content when the result is false. The base is fixed at 10:
// "010" is ten, not eight.
bool ParseNumber(const std::string& text, uint32_t* value) {
    // strtoul turns an empty string into 0 and leaves end on the terminator, so "--jobs=" would
    // otherwise pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it; an error left by an earlier call would
    // make a good number fail.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Three separate refusals: a number too large for unsigned long (errno), trailing characters
    // as in "12x" (end stops at the x), and, where long has 64 bits, values such as 4294967296
    // that the cast below would cut to 0.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
    *value = uint32_t(v);
    return true;
}

// Options that take a value.
bool TakesValue(const std::string& a) {
    // ParseOptions asks this both for whole names and for the first two characters of a short
    // option, which is how -oDIR and -jN are recognised. A name added here needs its own branch in
    // ParseValue, or it ends up in the last one and is read as a thread count.
    return a == "--module" || a == "--type" || a == "--format" || a == "--xmp" ||
           a == "--buffer-kb" || a == "-o" || a == "--files-from" || a == "--report" ||
           a == "--jobs" || a == "-j" || a == "--orient-limit-mb" || a == "--stdin-limit-mb" ||
           a == "--png-level" || a == "--max-pixels" || a == "--max-delivery-ratio" ||
           a == "--min-delivery-mb";
}

// Option `a` with its value `v`; false with *error when the value is wrong.
bool ParseValue(const std::string& a, const std::string& v, Options* o, std::string* error) {
    // Each branch checks the value and stores it at once, so a repeated option overrides the
    // earlier one.
    uint32_t n = 0;
    if (a == "--module") {
        o->modulePath = v;
    } else if (a == "--type") {
        if (!ParseNumber(v, &n) ||
            (n != TJ_FILE_TIFF && n != TJ_FILE_TIFF_AT_OFFSET && n != TJ_FILE_JFIF)) {
            *error = "--type takes 1501, 1504 or 1535";
            return false;
        }
        o->fileType = uint16_t(n);
    } else if (a == "--format") {
        o->format = WriterFor(v);
        // The result of WriterFor is stored before this test, so after a refusal the format in *o
        // is null and the options are not fit for use.
        if (o->format == nullptr) {
            *error = "--format takes png or pnm";
            return false;
        }
    } else if (a == "--xmp") {
        // The flag is assigned, not or-ed in: of two --xmp options the later one alone counts.
        if (v == "data")
            o->openFlags = TJ_OPEN_FLAG_80;
        else if (v == "service")
            o->openFlags = TJ_OPEN_FLAG_100;
        else {
            *error = "--xmp takes data or service";
            return false;
        }
    } else if (a == "--buffer-kb") {
        if (!ParseNumber(v, &n)) {
            *error = "--buffer-kb takes a number";
            return false;
        }
        o->bufferKb = n;
    } else if (a == "-o") {
        o->outputDir = v;
    } else if (a == "--files-from") {
        o->filesFrom = v;
    } else if (a == "--report") {
        o->report = v;
    } else if (a == "--orient-limit-mb" || a == "--stdin-limit-mb") {
        // Both limits share one range; 1u << 20 is the 1048576 of the message. Zero is refused, so
        // neither option can be used to switch its limit off.
        if (!ParseNumber(v, &n) || n == 0 || n > (1u << 20)) {
            *error = a + " takes a number of MiB from 1 to 1048576";
            return false;
        }
        (a == "--orient-limit-mb" ? o->orientLimitMb : o->stdinLimitMb) = n;
    } else if (a == "--max-pixels" || a == "--max-delivery-ratio" || a == "--min-delivery-mb") {
        // "any" is the module's 0xFFFFFFFF; 0 would be the module's default.
        const bool megabytes = a == "--min-delivery-mb";
        // "any" is tested first because it is no number, and because its value must not reach the
        // shift to KiB below. The same value typed as 4294967295 is refused, which leaves the word
        // as the one way to ask for no limit.
        if (v == "any") {
            n = 0xFFFFFFFFu;
        } else if (!ParseNumber(v, &n) || n == 0 || n == 0xFFFFFFFFu ||
                   (megabytes && n >= (1u << 22))) {
            *error = a + (megabytes ? " takes a number of MiB from 1 to 4194303, or any"
                                    : " takes a number from 1 to 4294967294, or any");
            return false;
        } else if (megabytes) {
            // Cannot overflow: the largest value let through, 4194303, becomes 4294966272, while
            // 4194304 would have wrapped to 0. The default of 16 MiB given as a value becomes
            // 16384.
            n <<= 10; // the module counts KiB
        }
        (a == "--max-pixels"           ? o->maxPixels
         : a == "--max-delivery-ratio" ? o->deliveryRatio
                                       : o->minDeliveryKb) = n;
    } else if (a == "--png-level") {
        if (!ParsePngLevel(v, &o->pngLevel)) {
            *error = "--png-level takes fast, default or small";
            return false;
        }
    } else { // --jobs, -j
        // Reached by every name without a branch above, which for the names in TakesValue leaves
        // --jobs and -j.
        if (!ParseNumber(v, &n) || n > 1024) {
            *error = a + " takes a number of threads (0: one per core)";
            return false;
        }
        // Zero is replaced by the core count here, during parsing, so the literal 0 of the command
        // line is not what gets stored.
        o->jobs = n == 0 ? UsableCores() : n;
    }
    return true;
}

// Options without a value: false when `a` is none of them.
bool ParseSwitch(const std::string& a, Options* o) {
    // Switches only turn things on, so repeating one is harmless and none can be undone later on
    // the line. --version replaces the command word, while --help leaves it in place, so the
    // command that was named is still known.
    if (a == "--full-properties")
        o->fullProperties = true;
    else if (a == "--no-lzw")
        o->noLzw = true;
    else if (a == "--pass-through")
        o->passThrough = true;
    else if (a == "--no-image-data")
        o->noImageData = true;
    else if (a == "--smooth-chroma")
        o->smoothChroma = true;
    else if (a == "--auto-orient")
        o->autoOrient = true;
    else if (a == "--lines")
        o->lines = true;
    else if (a == "-v" || a == "--verbose")
        o->verbose = true;
    else if (a == "-q" || a == "--quiet")
        o->quiet = true;
    else if (a == "-r")
        o->recursive = true;
    else if (a == "--version" || a == "-V")
        o->command = "version";
    else if (a == "-h" || a == "--help")
        o->help = true;
    else
        return false;
    return true;
}

} // namespace

// Walks the words once, left to right, writing into *o as it goes. On false, *error holds the
// message and *o may be half filled.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    if (argc < 2) {
        *error = "no command given";
        return false;
    }
    // The first word is taken as the command whatever it is, even one starting with '-', and is
    // not checked here; options are looked for only from the second word on.
    o->command = argv[1];
    bool operandsOnly = false; // after "--"
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // The size test makes a lone "-" (standard input or output) and an empty word operands; it
        // also keeps a[1] below within the word.
        if (operandsOnly || a.size() < 2 || a[0] != '-') {
            o->args.push_back(a);
            continue;
        }
        if (a == "--") {
            operandsOnly = true;
            continue;
        }
        // The value in the same word: --name=VALUE, or -oDIR and -jN.
        std::optional<std::string> value;
        // Only the first '=' splits, so --report=a=b gives the value "a=b". The value is copied
        // out before the name is cut, since cutting destroys it.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            // Short options have no '=' form: -o=DIR would give the value "=DIR". Bundled switches
            // are not split either, so -vq stays whole and ends as an unknown option.
            a.resize(a.find('='));
        } else if (a[1] != '-' && a.size() > 2 && TakesValue(a.substr(0, 2))) {
            value = a.substr(2);
            a.resize(2);
        }
        if (TakesValue(a)) {
            // An empty value, as in --report=, still counts as given; only an absent one makes the
            // next word be taken.
            if (!value) {
                if (i + 1 >= argc) {
                    *error = a + " needs a value";
                    return false;
                }
                // The next word is taken whatever it looks like, which lets "--report -" work; it
                // also means "-o -r" names a folder "-r". Advancing i keeps the word from being
                // read again as an operand.
                value = argv[++i];
            }
            if (!ParseValue(a, *value, o, error)) return false;
            continue;
        }
        // A throwaway set of options, so that asking whether the name is a switch changes nothing
        // in *o. It only selects the message: --quiet=1 "takes no value", while --bogus=1 is
        // unknown.
        Options probe;
        if (value && ParseSwitch(a, &probe)) {
            *error = a + " takes no value";
            return false;
        }
        if (value || !ParseSwitch(a, o)) {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

} // namespace tjtool
