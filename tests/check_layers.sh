#!/bin/sh
# The module's folders stand on one another in one order, top to bottom;
# an include from a folder to one above it (or to an unknown folder) fails.
# Keep the order as docs/structure.md explains it.
set -eu
cd "$(dirname "$0")/.."
order="api props jpeg strips pixels tiff base"
rank() {
    i=0
    for f in $order; do
        [ "$f" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}
bad=0
for file in $(git ls-files 'src/*.h' 'src/*.cpp'); do
    from=$(echo "$file" | cut -d/ -f2)
    rf=$(rank "$from")
    if [ "$rf" -lt 0 ]; then
        echo "layers: $file is in a folder the order does not name"; bad=1; continue
    fi
    for to in $(sed -n 's/^#include "\([a-z_]*\)\/.*"/\1/p' "$file"); do
        [ "$to" = tiffjfif ] && continue
        rt=$(rank "$to")
        if [ "$rt" -lt "$rf" ]; then
            echo "layers: $file includes $to/, which stands above $from/"; bad=1
        fi
    done
done
[ $bad = 0 ] && echo "layers: every include goes down ($order)"
exit $bad
