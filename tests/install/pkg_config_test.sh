#!/bin/sh
# Installs the project into a temporary prefix, builds the C example and a
# program that links all eleven exports against it the way a user would
# (cc app.c $(pkg-config --cflags --libs hushreel)) and runs them on a small
# clip; the output must hold the video and no audio, and the plan be ok.
# usage: pkg_config_test.sh BUILD-DIR SOURCE-DIR [EXTRA-CC-FLAGS]
set -eu
build=$1
source=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name hushreel.pc)
[ -n "$pc" ] || { echo "no hushreel.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
# shellcheck disable=SC2046,SC2086 # pkg-config's words are meant to split
cc -o "$work/strip" "$source/examples/strip.c" $(pkg-config --cflags --libs hushreel) $extra
# shellcheck disable=SC2046,SC2086
cc -o "$work/all_exports" "$source/tests/install/all_exports.c" $(pkg-config --cflags --libs hushreel) $extra

ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=25:duration=1 \
    -f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac "$work/in.mkv"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir hushreel)" "$work/all_exports" "$work/in.mkv" "$work/out.mkv" \
    >/dev/null || { echo "all_exports failed"; exit 1; }
LD_LIBRARY_PATH="$(pkg-config --variable=libdir hushreel)" "$work/strip" "$work/in.mkv" "$work/out.mkv" 2>/dev/null

types=$(ffprobe -v error -of csv=p=0 -show_entries stream=codec_type "$work/out.mkv")
[ "$types" = "video" ] || { echo "output streams: $types"; exit 1; }
echo "installed library, header and pkg-config file work"
