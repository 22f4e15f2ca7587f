#!/bin/sh
# Installs the build into a temporary prefix, then builds examples/strip.c
# and all_exports.c (every public function) against it as an outside project
# would, through find_package(hushreel), and runs them and the installed
# command on a fresh fixture.
# usage: find_package_test.sh BUILD-DIR SOURCE-DIR
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir "$work/app"
cp "$source/examples/strip.c" "$source/tests/install/all_exports.c" "$work/app/"
cat >"$work/app/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.16)
project(strip_app C)
find_package(hushreel 1.0 REQUIRED)
add_executable(strip strip.c)
target_link_libraries(strip PRIVATE hushreel::hushreel)
add_executable(all_exports all_exports.c)
target_link_libraries(all_exports PRIVATE hushreel::hushreel)
END
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null

# Both programs must load the installed library, not the build tree's.
for program in "$work/app/build/strip" "$work/app/build/all_exports" "$prefix/bin/hushreel"; do
    ldd "$program" | grep -q "=> $prefix/[^ ]*libhushreel\.so\.1 " ||
        { echo "$program does not load the installed library:"; ldd "$program"; exit 1; }
done

ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 \
    -c:v mpeg4 -c:a aac "$work/in.mp4"
"$work/app/build/all_exports" "$work/in.mp4" "$work/out.mkv" >/dev/null || { echo "all_exports failed"; exit 1; }
"$work/app/build/strip" "$work/in.mp4" "$work/out.mkv" 2>/dev/null
types=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$work/out.mkv")
[ "$types" = "video" ] || { echo "example's output has the streams: $types"; exit 1; }

"$prefix/bin/hushreel" strip "$work/in.mp4" "$work/out2.mp4" >/dev/null
types=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$work/out2.mp4")
[ "$types" = "video" ] || { echo "installed command's output has the streams: $types"; exit 1; }
echo "install and find_package ok"
