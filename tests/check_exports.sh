#!/bin/sh
# The shared library exports exactly the public functions and carries its
# SONAME.
# usage: check_exports.sh LIBRARY SYMBOLS-FILE
set -eu
lib=$1
symbols=$2
# The list is the Debian symbols file's, which names each exported function.
expected=$(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$symbols" | sort)
[ -n "$expected" ] || { echo "no symbols listed in $symbols"; exit 1; }
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ:"; echo "$actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libhushreel.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports and SONAME ok"
