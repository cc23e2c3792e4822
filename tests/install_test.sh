#!/bin/sh
# The installed tree: `cmake --install` into a temporary prefix; the installed
# command finds its module next to itself (no TJ_MODULE); the example host in C
# builds against the installed headers with pkg-config and with
# find_package(tiffjfif CONFIG), loads the installed module and converts a file
# as the installed command does; a C++ program built with pkg-config against
# the installed reference host library runs a document through it, and so
# does the C++ example host, which finds the module beside the host library.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER C_FLAGS LD_FLAGS WORKDIR
# (C_FLAGS and LD_FLAGS: the sanitizer flags of the build, so that the
# programs built here can load its module)
set -eu
build=$1 source=$2 cc=$3 cxx=$4 cflags=$5 ldflags=$6 work=$7
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
unset TJ_MODULE || true
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
# Inputs made by the installed command itself: an RGB LZW image, and the
# same image Deflate-compressed by libtiff's tiffcp.
"$prefix/bin/tiffjfif" demo "$work/samples" > "$work/demo.log"
input="$work/samples/gradient-rgb-lzw.tif"
deflate="$work/deflate.tif"
tiffcp -c zip "$input" "$deflate"

# The command, run from the prefix without being told where the module is.
"$prefix/bin/tiffjfif" convert --format pnm "$input" "$work/command.pnm"
for f in tiffjfif/tiffjfif.h tiffjfif/hostio.h tiffjfif/routines.h tiffjfif/host/host.h; do
    [ -f "$prefix/include/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done

# pkg-config: headers, and the module's path.
pcdir=$(dirname "$(find "$prefix" -name tiffjfif.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
module=$(pkg-config --variable=module tiffjfif)
[ -f "$module" ] || { echo "FAIL: pkg-config names no installed module ($module)"; exit 1; }
pkg-config --exists 'tiffjfif-host >= 0.1' || { echo "FAIL: tiffjfif-host.pc"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cc" $cflags $(pkg-config --cflags tiffjfif) -o "$work/convert_pkgconfig" \
    "$source/examples/convert_to_pgm.c" -rdynamic $(pkg-config --libs tiffjfif) $ldflags
"$work/convert_pkgconfig" --module "$module" "$input" "$work/pkgconfig.pnm"
cmp "$work/command.pnm" "$work/pkgconfig.pnm"
echo "pkg-config: built and converted like the installed command"

# find_package: examples/CMakeLists.txt, the module path from the package.
cmake -S "$source/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags $ldflags" \
      > "$work/example-configure.log"
cmake --build "$work/example-build" > "$work/example-build.log"
"$work/example-build/convert_to_pgm" "$input" "$work/cmake.pnm"
cmp "$work/command.pnm" "$work/cmake.pnm"
echo "find_package: built and converted like the installed command"

# The reference host library: its installed headers and library, running a
# Deflate image (the host's decoding streams) through the installed module.
cat > "$work/run_document.cpp" <<'CPP'
#include <cstdio>

#include <tiffjfif/host/host.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    tjhost::LoadedModule module(argv[1]);
    if (!module.ok()) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    HostIO* io = tjhost::OpenFileIO(argv[2]);
    if (io == nullptr) return 1;
    tjhost::Recorder recorder;
    recorder.QuietLines(true);
    const tjhost::RunResult result = tjhost::RunDocument(module.api(), io, recorder);
    tjhost::CloseIO(io);
    std::printf("%u x %u, %llu lines\n", recorder.lastImage().width, recorder.lastImage().height,
                static_cast<unsigned long long>(recorder.lineCount));
    return result.aborted || result.damaged ? 1 : 0;
}
CPP
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $cflags $(pkg-config --cflags tiffjfif-host) -o "$work/run_document" \
    "$work/run_document.cpp" $(pkg-config --libs tiffjfif-host) -Wl,-rpath,"$pcdir/.." $ldflags
out=$("$work/run_document" "$module" "$deflate")
[ "$out" = "192 x 128, 128 lines" ] || { echo "FAIL: the host library gave: $out"; exit 1; }
echo "host library: $out"

# The C++ example host (examples/read_pages.cpp), built outside the prefix: it
# finds the module installed beside the host library, and opens the demo's
# JPEG sample without being told its type.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $cflags -o "$work/read_pages" "$source/examples/read_pages.cpp" \
    $(pkg-config --cflags --libs tiffjfif-host) -Wl,-rpath,"$pcdir/.." $ldflags
"$work/read_pages" "$work/samples/photo-ycbcr420.jpg" > "$work/read_pages.out"
found=$(sed -n 's/^module //p' "$work/read_pages.out")
[ -n "$found" ] && [ "$(realpath "$(dirname "$found")")" = "$(realpath "$(dirname "$module")")" ] || {
    echo "FAIL: read_pages loaded $found, not the module beside the host library"; exit 1; }
grep -q "^page 1: 200 x 136, RGB 8-bit$" "$work/read_pages.out" &&
    grep -q "^136 lines$" "$work/read_pages.out" || {
    echo "FAIL: read_pages gave:"; cat "$work/read_pages.out"; exit 1; }
echo "example host in C++: $(sed -n 2p "$work/read_pages.out"), module $found"
