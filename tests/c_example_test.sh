#!/bin/sh
# The README's C example, taken from the README as it stands, is the program
# examples/strip.c; both compile as strict C11 with every warning an error
# against the built header and library, and the README's one, run on a
# fresh clip, writes the video without its audio.
# usage: c_example_test.sh SOURCE-DIR LIBRARY CC [EXTRA-CC-FLAGS]
set -eu
source=$1
library=$2
cc=$3
extra=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-c-example-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# The first C block after the heading of the C section.
awk '/^## Using the library from C$/ { section = 1; next }
     section && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$work/readme.c"
[ -s "$work/readme.c" ] || fail "no C block in the README's C section"
diff -u "$source/examples/strip.c" "$work/readme.c" >"$work/diff" ||
    { cat "$work/diff"; fail "the README's C example is not examples/strip.c"; }

build() {  # build SOURCE PROGRAM
    # shellcheck disable=SC2086 # $extra is a list of flags
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I "$source/include" -o "$2" "$1" "$library" $extra ||
        fail "$1 does not compile as strict C11 without warnings"
}
build "$work/readme.c" "$work/readme"
build "$source/examples/strip.c" "$work/strip"

ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 \
    -c:v mpeg4 -c:a aac "$work/in.mp4"
LD_LIBRARY_PATH="$(dirname "$library")" "$work/readme" "$work/in.mp4" "$work/out.mkv" >"$work/result" 2>/dev/null ||
    fail "the README's example failed: $(cat "$work/result")"
types=$(ffprobe -v error -of csv=p=0 -show_entries stream=codec_type "$work/out.mkv")
[ "$types" = "video" ] || fail "the README's example wrote the streams: $types"
echo "the README's C example is examples/strip.c, strict C11, and strips a clip"
