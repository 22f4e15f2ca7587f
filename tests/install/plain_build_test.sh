#!/bin/sh
# A plain "cmake -S . -B build && cmake --build build" on a machine without
# the test and benchmark packages (hidden here with
# CMAKE_DISABLE_FIND_PACKAGE_*) configures, says what it leaves out, and
# builds the library and a working command; asking for the tests then
# (-DHUSHREEL_BUILD_TESTS=ON) is an error.
# usage: plain_build_test.sh SOURCE-DIR
set -eu
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-plain-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
hidden="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"

# shellcheck disable=SC2086 # $hidden is a list of arguments
cmake -S "$source" -B "$work/build" $hidden >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "plain configure failed"; }
for part in Tests Benchmarks; do
    grep -q "^-- $part not built: " "$work/configure.log" || fail "configure does not say that $part are left out"
done
cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; fail "plain build failed"; }
[ ! -e "$work/build/tests" ] || fail "tests were configured without their packages"
"$work/build/tools/hushreel" --version | grep -q libavformat || fail "the plain build's command does not run"

# shellcheck disable=SC2086
if cmake -S "$source" -B "$work/asked" $hidden -DHUSHREEL_BUILD_TESTS=ON >"$work/asked.log" 2>&1; then
    fail "-DHUSHREEL_BUILD_TESTS=ON configured without GTest"
fi
echo "plain build without test packages ok"
