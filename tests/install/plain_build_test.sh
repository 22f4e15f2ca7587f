#!/bin/sh
# A plain build as the README gives it for the Debian packages ("cmake -S .
# -B build -DCMAKE_INSTALL_PREFIX=/usr -DHUSHREEL_DEBIAN_BUILDFLAGS=ON &&
# cmake --build build"),
# on a machine without the test and benchmark packages (hidden here with
# CMAKE_DISABLE_FIND_PACKAGE_*): it configures, says what it leaves out, and
# builds the library and a working command; asking for the tests then
# (-DHUSHREEL_BUILD_TESTS=ON) is an error. It builds without a warning. The
# build is left in BUILD-DIR for deb_package_test.sh.
# usage: plain_build_test.sh SOURCE-DIR BUILD-DIR
set -eu
source=$1
build=$2
fail() { echo "$*"; exit 1; }
hidden="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"

rm -rf "$build"
mkdir -p "$build"
# shellcheck disable=SC2086 # $hidden is a list of arguments
cmake -S "$source" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DHUSHREEL_DEBIAN_BUILDFLAGS=ON $hidden >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; fail "plain configure failed"; }
for part in Tests Benchmarks; do
    grep -q "^-- $part not built: " "$build/configure.log" || fail "configure does not say that $part are left out"
done
cmake --build "$build" -j 2 >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; fail "plain build failed"; }
# Not built with -Werror, as a user builds it: it must not warn all the same.
if grep -q "warning:" "$build/build.log"; then grep -A8 "warning:" "$build/build.log"; fail "the plain build warns"; fi
[ ! -e "$build/tests" ] || fail "tests were configured without their packages"
"$build/tools/hushreel" --version | grep -q libavformat || fail "the plain build's command does not run"

asked=$build/asked-for-tests
# shellcheck disable=SC2086
if cmake -S "$source" -B "$asked" $hidden -DHUSHREEL_BUILD_TESTS=ON >"$build/asked.log" 2>&1; then
    fail "-DHUSHREEL_BUILD_TESTS=ON configured without GTest"
fi
rm -rf "$asked"
echo "plain build without test packages ok"
