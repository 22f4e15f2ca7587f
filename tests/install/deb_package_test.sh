#!/bin/sh
# Builds the Debian packages with "cpack -G DEB" from a build configured as
# the README says (-DCMAKE_INSTALL_PREFIX=/usr -DHUSHREEL_DEBIAN_BUILDFLAGS=ON)
# and checks them: the four packages with their files, each file in one of
# them; their Depends (the library's names the Debian package of every
# FFmpeg library that it links, the others' the library's package of this
# version);
# no maintainer script, the ldconfig trigger; lintian finds no error nor
# warning, and none of the hardening, symbols and spelling notes. Then it
# installs the four with apt-get and looks at the system: the command and
# the Python module run on the installed library, which the loader's cache
# lists, and a program builds against it through pkg-config; purged, they
# leave no file and no cache entry.
#
# The install is system-wide, so: one run at a time on the machine (a lock
# file), apt's own lock waited for (another program may be installing),
# nothing done when any of the packages is installed already (a purge would
# remove it), and a purge whatever happens after the install. The other
# tests name the library and module that they test by their paths, so the
# installed copies do not stand in for them meanwhile.
# usage: deb_package_test.sh BUILD-DIR SOURCE-DIR
set -eu
build=$(cd "$1" && pwd)
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-deb-XXXXXX")
installed=""
purge() {
    # shellcheck disable=SC2086 # $packages is a list of names
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=240 $packages \
        >"$work/purge.log" 2>&1 ||
        { cat "$work/purge.log"; echo "purging the packages failed"; return 1; }
}
cleanup() {
    if [ -n "$installed" ]; then purge || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "$*"; exit 1; }
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
library_package=libhushreel$major
packages="$library_package libhushreel-dev hushreel python3-hushreel"
python_dir=usr/lib/python3/dist-packages/hushreel
libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
for package in $packages; do
    [ -f "$work/${package}_${version}_$arch.deb" ] || fail "cpack made no $package: $(ls "$work")"
done
set -- "$work"/*.deb
[ $# = 4 ] || fail "cpack made other packages: $*"
deb() { echo "$work/${1}_${version}_$arch.deb"; }

# Each package holds its own files (patterns), and only files of its own.
expect_contents() {  # expect_contents PACKAGE PATTERN...
    package=$1; shift
    dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' >"$work/files"
    for pattern in "$@" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
        # shellcheck disable=SC2254 # $pattern is a pattern
        while read -r file; do case $file in $pattern) continue 2 ;; esac; done <"$work/files"
        fail "$package lacks $pattern"
    done
    while read -r file; do
        matched=0
        for pattern in "$@" "usr/share/doc/$package/*"; do
            # shellcheck disable=SC2254
            case $file in $pattern) matched=1; break ;; esac
        done
        [ $matched = 1 ] || fail "$package holds $file, which belongs to another package"
    done <"$work/files"
}
expect_contents "$library_package" "$libdir/libhushreel.so.$major" "$libdir/libhushreel.so.$version"
expect_contents libhushreel-dev usr/include/hushreel.h "$libdir/libhushreel.so" "$libdir/pkgconfig/hushreel.pc" \
    "$libdir/cmake/hushreel/*.cmake"
expect_contents hushreel usr/bin/hushreel usr/share/man/man1/hushreel.1.gz usr/share/bash-completion/completions/hushreel
expect_contents python3-hushreel "$python_dir/*.py" "$python_dir/py.typed"

# Depends: the library's packages of FFmpeg, found from what it links; the
# others this version of the library.
depends() { echo ", $(dpkg-deb -f "$(deb "$1")" Depends), "; }
library_depends=$(depends "$library_package")
libav=$(ldd "$build/libhushreel.so.$major" | awk '$1 ~ /^libav/ { print $3 }')
[ -n "$libav" ] || fail "libhushreel links no FFmpeg library?"
for library in $libav; do
    package=$(dpkg -S "$(readlink -f "$library")" | sed 's/[:,].*//')
    case $library_depends in *", $package "*) ;; *) fail "$library_package lacks Depends $package (for $library): $library_depends" ;; esac
done
for package in libhushreel-dev hushreel python3-hushreel; do
    case $(depends "$package") in *", $library_package (= $version), "*) ;;
        *) fail "$package does not depend on $library_package (= $version): $(depends "$package")" ;; esac
done

# Maintainer scripts: none; the library's package updates the loader's cache
# by dpkg's ldconfig trigger, and tells dpkg-shlibdeps its symbols.
for package in $packages; do
    rm -rf "$work/control"
    dpkg-deb -e "$(deb "$package")" "$work/control"
    for script in preinst postinst prerm postrm; do
        [ ! -e "$work/control/$script" ] || fail "$package has a $script: $(cat "$work/control/$script")"
    done
done
dpkg-deb -e "$(deb "$library_package")" "$work/library-control"
[ "$(cat "$work/library-control/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
sh "$source/tests/check_exports.sh" "$build/libhushreel.so.$major" "$work/library-control/symbols" >/dev/null ||
    fail "the symbols file does not list the library's exports"

# lintian: no error, no warning; with the notes shown, none of those that
# a hardened, stripped library package with a symbols file does not earn.
lintian -I --fail-on error,warning "$work"/*.deb >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian finds errors or warnings"; }
notes="hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro no-symbols-control-file
       spelling-error-in-binary binary-has-unneeded-section"
for note in $notes; do
    if grep -qE " $note( |$)" "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian notes $note"; fi
done

# Installed system-wide, one run at a time.
# A lock file in /run/lock (emptied at boot), where there is one.
lock=/tmp/hushreel-deb-package-test.lock
[ ! -w /run/lock ] || lock=/run/lock/hushreel-deb-package-test.lock
[ -e "$lock" ] || : >"$lock"
exec 9<"$lock"
flock -w 240 9 || fail "another run of this test holds $lock"
for package in $packages; do
    if dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
        fail "$package is installed on this machine already: purge it to run this test"
    fi
done
installed=yes
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=240 "$work"/*.deb >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install of the packages failed"; }
# shellcheck disable=SC2086 # $packages is a list of names
dpkg-query -L $packages | sort -u >"$work/installed-files"

clean_env="env -u HUSHREEL_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH -u PKG_CONFIG_PATH PYTHONDONTWRITEBYTECODE=1"
library=$(readlink -f "/$libdir/libhushreel.so.$major")
loads_installed_library() {  # loads_installed_library BINARY
    loaded=$($clean_env ldd "$1" | awk '$1 == "libhushreel.so.'"$major"'" { print $3 }')
    if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$library" ]; then
        fail "$1 does not load the installed library: $($clean_env ldd "$1")"
    fi
}
cached() { /sbin/ldconfig -p | awk '$1 == "libhushreel.so.'"$major"'" { print $NF }'; }
if [ -z "$(cached)" ] || [ "$(readlink -f "$(cached)")" != "$library" ]; then
    fail "the loader's cache lacks the installed library: $(/sbin/ldconfig -p | grep hushreel)"
fi
loads_installed_library /usr/bin/hushreel
[ "$($clean_env /usr/bin/hushreel --version)" = "$("$build/tools/hushreel" --version)" ] ||
    fail "the installed command says $(/usr/bin/hushreel --version)"
loaded=$(cd / && $clean_env /usr/bin/python3 -c \
    'import hushreel, os; print(os.path.realpath(hushreel._lib._name), hushreel.__version__)')
[ "$loaded" = "$library $version" ] || fail "the installed module loaded: $loaded (want $library $version)"
flags=$($clean_env pkg-config --cflags --libs hushreel)
# shellcheck disable=SC2086 # $flags is a list of arguments
$clean_env cc -std=c11 -Wall -Werror -o "$work/strip" "$source/examples/strip.c" $flags ||
    fail "the example does not build against the installed package"
loads_installed_library "$work/strip"

installed=""
purge || exit 1
while read -r file; do
    # Folders that other packages share stay.
    case $file in *hushreel*) ;; *) [ -d "$file" ] && continue ;; esac
    [ ! -e "$file" ] || fail "purged, the packages left $file"
done <"$work/installed-files"
[ -z "$(cached)" ] || fail "purged, the loader's cache still lists the library"
echo "Debian packages: contents, Depends, no maintainer scripts, lintian clean; installed, they work; purged, nothing left"
