#!/bin/sh
# Builds the Debian package with "cpack -G DEB" from a build configured
# with -DCMAKE_INSTALL_PREFIX=/usr, as the README says, and checks it: its
# Depends names the Debian package of every FFmpeg library that libhushreel
# links, it holds every installed file where Debian looks for it, and,
# unpacked into a folder, its command and its Python package load the
# package's own library; lintian finds no error in it.
# usage: deb_package_test.sh BUILD-DIR
set -eu
build=$1
python_dir=lib/python3/dist-packages
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/*.deb)

depends=" $(dpkg-deb -f "$deb" Depends | tr -d ','), "
libav=$(ldd "$build/libhushreel.so.1" | awk '$1 ~ /^libav/ { print $3 }')
[ -n "$libav" ] || fail "libhushreel links no FFmpeg library?"
for library in $libav; do
    package=$(dpkg -S "$(readlink -f "$library")" | sed 's/[:,].*//')
    case $depends in *" $package "*) ;; *) fail "Depends lacks $package (for $library): $depends" ;; esac
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in usr/bin/hushreel "usr/lib/*libhushreel.so.1" usr/include/hushreel.h "usr/lib/*/hushreel.pc" \
    "usr/lib/*/hushreelConfig.cmake" "usr/$python_dir/hushreel/__init__.py" "usr/$python_dir/hushreel/dask.py" "usr/$python_dir/hushreel/py.typed" \
    usr/share/man/man1/hushreel.1.gz usr/share/doc/hushreel/copyright usr/share/doc/hushreel/changelog.gz \
    usr/share/bash-completion/completions/hushreel; do
    found=0
    for entry in $contents; do
        # shellcheck disable=SC2254 # $file is a pattern
        case $entry in ./$file) found=1; break ;; esac
    done
    [ $found = 1 ] || fail "the package lacks $file"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
ldd "$root/usr/bin/hushreel" | grep -q "=> $root/[^ ]*libhushreel\.so\.1 " ||
    fail "the packaged command does not load the packaged library: $(ldd "$root/usr/bin/hushreel")"
loaded=$(cd / && env -u HUSHREEL_LIBRARY PYTHONPATH="$root/usr/$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    python3 -c 'import hushreel; print(hushreel._lib._name)')
case $loaded in "$root/"*) ;; *) fail "the packaged module loaded $loaded" ;; esac
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian finds errors"; }
echo "Debian package: Depends and contents right, no lintian errors"
