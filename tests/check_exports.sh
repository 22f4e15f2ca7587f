#!/bin/sh
# The shared library exports exactly the fourteen public functions and carries
# its SONAME.
set -eu
lib=$1
expected="hushreel_cancel
hushreel_errstr
hushreel_free
hushreel_log_forward
hushreel_log_forward_to
hushreel_plan
hushreel_probe
hushreel_progress
hushreel_result
hushreel_start
hushreel_start_with
hushreel_status
hushreel_verify
hushreel_version"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ:"; echo "$actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libhushreel.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports and SONAME ok"
