#!/bin/sh
# Seed corpora of the fuzz targets, one folder per target under OUT/seeds:
# the shared corpus (files under 200 KB), the regression files of
# tests/crashers, and files made here with libtiff's and libjpeg-turbo's
# tools (every strip codec, tiles, separate planes, predictors, bilevel fax
# codes, progressive, arithmetic and multi-scan JPEG, XMP, EXIF and GPS
# properties) and by the command's demo. Each seed carries the header its
# target reads first (see the comment at the top of each fuzz/*.cpp).
#
#   fuzz/seeds.sh OUT [CORPUS [TOOL]]
#
# CORPUS defaults to ../shared/corpus beside the source tree; TOOL is a built
# tiffjfif command (for its demo samples), optional. Tools that are missing
# only leave their seeds out.
set -u
out=${1:?usage: $0 OUT [CORPUS [TOOL]]}
src=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-$src/../shared/corpus}
tool=${3:-}
crashers=$src/tests/crashers
seeds=$out/seeds
made=$out/made
rm -rf "$seeds" "$made"
for t in fuzz_tiff fuzz_restore fuzz_shrink fuzz_props fuzz_xmp fuzz_writers; do
    mkdir -p "$seeds/$t"
done
mkdir -p "$made"

have() { command -v "$1" >/dev/null 2>&1; }
zeros() { head -c "$1" /dev/zero; }
# A byte given by its value.
byte() { printf "\\$(printf '%03o' "$1")"; }
small() { [ -f "$1" ] && [ "$(stat -c %s "$1")" -lt 200000 ]; }

# ---- made files ------------------------------------------------------------
photo=""
for f in "$corpus/exif-samples/kodak-dc210.jpg" "$corpus/libjpeg-turbo/testorig.jpg"; do
    [ -f "$f" ] && photo=$f && break
done
if [ -n "$photo" ] && have djpeg; then
    djpeg -scale 1/8 "$photo" > "$made/small.ppm" 2>/dev/null
    djpeg -scale 1/8 -grayscale "$photo" > "$made/small.pgm" 2>/dev/null
fi
if [ -s "$made/small.ppm" ] && have ppm2tiff && have tiffcp; then
    for c in none packbits lzw zip jpeg; do
        ppm2tiff -c $c -r 8 "$made/small.ppm" "$made/rgb-$c.tif" 2>/dev/null
    done
    ppm2tiff -c none -r 8 "$made/small.pgm" "$made/grey-none.tif" 2>/dev/null
    tiffcp -c lzw:2 "$made/rgb-none.tif" "$made/rgb-lzw-predictor.tif" 2>/dev/null
    tiffcp -c zip:2 "$made/grey-none.tif" "$made/grey-zip-predictor.tif" 2>/dev/null
    tiffcp -t -w 16 -l 16 -c packbits "$made/rgb-none.tif" "$made/rgb-tiles.tif" 2>/dev/null
    tiffcp -t -w 16 -l 16 -c jpeg "$made/rgb-none.tif" "$made/rgb-jpeg-tiles.tif" 2>/dev/null
    tiffcp -p separate -c lzw "$made/rgb-none.tif" "$made/rgb-planes.tif" 2>/dev/null
    tiffcp -c none "$made/rgb-none.tif" "$made/grey-none.tif" "$made/two-pages.tif" 2>/dev/null
    # Bilevel, and the fax codes the host decodes.
    { printf 'P4\n64 32\n'; head -c 256 /dev/urandom; } > "$made/bits.pbm"
    ppm2tiff -c none "$made/bits.pbm" "$made/bilevel.tif" 2>/dev/null
    for c in g3 g3:2d g4; do
        tiffcp -c $c "$made/bilevel.tif" "$made/bilevel-$(echo $c | tr : -).tif" 2>/dev/null
    done
fi
if [ -s "$made/small.ppm" ] && have cjpeg; then
    printf '0;\n1;\n2;\n' > "$made/scans.txt"
    cjpeg "$made/small.ppm" > "$made/baseline.jpg"
    cjpeg -progressive "$made/small.ppm" > "$made/progressive.jpg"
    cjpeg -arithmetic "$made/small.ppm" > "$made/arithmetic.jpg"
    cjpeg -arithmetic -progressive "$made/small.ppm" > "$made/arith-progressive.jpg"
    cjpeg -scans "$made/scans.txt" "$made/small.ppm" > "$made/scans.jpg"
    cjpeg -progressive -restart 1 "$made/small.ppm" > "$made/progressive-restart.jpg"
    cjpeg -restart 1 -sample 2x2 "$made/small.ppm" > "$made/restart-420.jpg"
    cjpeg -grayscale "$made/small.ppm" > "$made/grey.jpg"
fi
# Properties: XMP, EXIF, GPS and text tags written by ExifTool.
if have exiftool; then
    for f in "$made/rgb-lzw.tif" "$made/baseline.jpg"; do
        [ -f "$f" ] || continue
        ext=${f##*.}
        exiftool -q -o "$made/props.$ext" -XMP-dc:Title="made title" -XMP-dc:Creator="a; b" \
            -XMP-xmp:CreatorTool="seeds" -Artist="artist" -ImageDescription="description" \
            -GPSLatitude=48.1 -GPSLatitudeRef=N -UserComment="comment" "$f" 2>/dev/null
    done
fi
if [ -n "$tool" ] && [ -x "$tool" ]; then
    "$tool" demo "$made/demo" >/dev/null 2>&1
fi

# ---- the documents ---------------------------------------------------------
# TIFF, TIFF at an offset, JPEG: the shared corpus, the made files, the
# regression files.
documents() {
    for f in "$corpus"/*/*.tif "$corpus"/*/*.tiff "$corpus"/*/*.TIF "$corpus"/*/*.jpg \
             "$corpus"/*/*.jpeg "$made"/*.tif "$made"/*.jpg "$made"/demo/*.tif \
             "$made"/demo/*.eps "$made"/demo/*.jpg "$crashers"/*.tif "$crashers"/*.jpg; do
        small "$f" && echo "$f"
    done
}
n=0
documents | while read -r f; do
    n=$((n + 1))
    name=$n-$(basename "$f")
    case "$f" in
    *.jpg | *.jpeg | *.JPG)
        { printf '\004\367'; cat "$f"; } > "$seeds/fuzz_tiff/$name"
        { printf '\000\367'; cat "$f"; } > "$seeds/fuzz_tiff/plain-$name"
        { byte 2; byte 1; byte 4; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/$name"
        { byte 34; byte 131; byte 0; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/fresh-$name"
        { byte 2; byte 40; byte 0; zeros 4; cat "$f"; } > "$seeds/fuzz_shrink/$name"
        { byte 14; cat "$f"; } > "$seeds/fuzz_props/$name"
        { byte 58; cat "$f"; } > "$seeds/fuzz_props/data-$name"
        ;;
    *.eps | *.EPS)
        { printf '\000\347'; cat "$f"; } > "$seeds/fuzz_tiff/$name"
        { byte 1; byte 1; byte 2; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/$name"
        { byte 13; cat "$f"; } > "$seeds/fuzz_props/$name"
        ;;
    *)
        # Strip bytes from the view with lent lines, and read.
        { printf '\025\000'; cat "$f"; } > "$seeds/fuzz_tiff/$name"
        { printf '\015\140'; cat "$f"; } > "$seeds/fuzz_tiff/read-$name"
        { byte 0; byte 1; byte 2; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/$name"
        { byte 16; byte 18; byte 9; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/later-$name"
        { byte 4; byte 129; byte 0; zeros 100; cat "$f"; } > "$seeds/fuzz_restore/fresh-$name"
        { byte 0; byte 12; byte 0; zeros 4; cat "$f"; } > "$seeds/fuzz_shrink/$name"
        { byte 4; byte 200; byte 0; byte 0; byte 16; byte 0; byte 0; cat "$f"; } \
            > "$seeds/fuzz_shrink/read-$name"
        { byte 12; cat "$f"; } > "$seeds/fuzz_props/$name"
        { byte 48; cat "$f"; } > "$seeds/fuzz_props/basic-$name"
        ;;
    esac
done
# A few save blocks with one field changed: the line counts, the strip, the
# decoder and the bit buffer of a position one read into the first page.
for f in "$made/rgb-lzw.tif" "$made/rgb-jpeg-tiles.tif" "$made/progressive.jpg"; do
    [ -f "$f" ] || continue
    run=0
    case "$f" in *.jpg) run=2 ;; esac
    for field in 12 16 24 28 32 44 52 60; do
        { byte $run; byte 1; byte 0; zeros $field; byte 1; zeros $((99 - field)); cat "$f"; } \
            > "$seeds/fuzz_restore/field$field-$(basename "$f")"
    done
done

# ---- XMP packets -----------------------------------------------------------
# The packets of the corpus files that hold one, and made ones: plain, with
# a small entity, with nested entities, deep, with surrogate pairs.
for f in "$corpus"/*/* "$made"/props.*; do
    [ -f "$f" ] || continue
    start=$(grep -abo '<x:xmpmeta' "$f" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$start" ] || continue
    end=$(grep -abo '</x:xmpmeta>' "$f" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$end" ] && [ "$end" -gt "$start" ] || continue
    { byte 0; tail -c +$((start + 1)) "$f" | head -c $((end - start + 12)); } \
        > "$seeds/fuzz_xmp/$(basename "$f").xmp"
done
head='<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3">'
tail='</rdf:Description></rdf:RDF></x:xmpmeta>'
{ byte 0; printf '%s' "$head<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">t</rdf:li></rdf:Alt></dc:title><dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject><xmp:Label>\360\237\230\200 &amp; &#x10000;</xmp:Label>$tail"; } \
    > "$seeds/fuzz_xmp/plain.xmp"
{ byte 0; printf '%s' "<!DOCTYPE x:xmpmeta [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>$head<dc:title>&c;&c;</dc:title>$tail"; } \
    > "$seeds/fuzz_xmp/entities.xmp"
{ byte 3; printf '%s' "$head<dc:a><dc:b><dc:c><dc:d><dc:e><dc:f><dc:g><dc:h><dc:i>x</dc:i></dc:h></dc:g></dc:f></dc:e></dc:d></dc:c></dc:b></dc:a><dc:format rdf:parseType=\"Resource\"><dc:x>y</dc:x></dc:format><dc:rights rdf:resource=\"r\"/>$tail"; } \
    > "$seeds/fuzz_xmp/deep.xmp"

# ---- the writers -----------------------------------------------------------
# Every kind in both formats, with a palette, a resolution, an odd width,
# rows in place and lent, and a profile for PNG.
for fmt in 0 1; do
    for kind in 0 1 2 3 4 5; do
        for bits in 0 1 2; do
            [ $kind = 2 ] || [ $bits = 0 ] || continue
            first=$((fmt + kind * 2 + bits * 16))
            { byte $first; byte 36; byte 0; byte 9; byte 72; byte 4; byte $(( (kind + bits) % 4 | 4 * (1 - fmt) ));
              printf '\377\000\000\000\377\000\000\000\377\200\200\200'; byte 16; printf 'profile bytes...';
              head -c 512 /dev/urandom; } > "$seeds/fuzz_writers/f$fmt-k$kind-b$bits"
        done
    done
done

for t in "$seeds"/*; do
    echo "$(basename "$t"): $(ls "$t" | wc -l) seeds"
done
