#!/bin/sh
# The shipped plug-in exports exactly its two entry points and needs nothing
# at run time but the C library, threads and libsysrepo.so.0.7.
# NM and READELF name the binutils for the plug-in's target (cross builds).
# TARGET_LIBC=musl: a build for the device's C library, which needs exactly
# musl's libc.so (threads included) and libsysrepo.so.0.7, and no versioned
# symbol (only glibc versions its symbols).
set -eu
lib=$1
NM=${NM:-nm}
READELF=${READELF:-readelf}
fail=0

exports=$("$NM" -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ')
if [ "$exports" != "sr_plugin_cleanup_cb sr_plugin_init_cb " ]; then
    echo "unexpected exports: $exports"; fail=1
fi

needed=$("$READELF" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
    case $n in
        libc.so*|libpthread.so*|libsysrepo.so.0.7) ;;
        *) echo "unexpected needed library: $n"; fail=1 ;;
    esac
done
echo "$needed" | grep -qx 'libsysrepo.so.0.7' || { echo "libsysrepo.so.0.7 not needed"; fail=1; }
if [ "${TARGET_LIBC:-}" = musl ]; then
    sorted=$(echo $needed | tr ' ' '\n' | sort | tr '\n' ' ')
    if [ "$sorted" != "libc.so libsysrepo.so.0.7 " ]; then
        echo "needed for musl: $sorted(want exactly libc.so libsysrepo.so.0.7)"; fail=1
    fi
    if "$READELF" -V "$lib" | grep -q 'Version needs section'; then
        echo "versioned symbols needed (a glibc build?):"
        "$READELF" -V "$lib" | sed -n '/Version needs section/,$p'
        fail=1
    fi
fi

# No C++ runtime: no mangled names, no exception or guard support imported.
cxx=$("$NM" -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' \
      | grep -v '^__cxa_finalize' || true)
if [ -n "$cxx" ]; then
    echo "imports from the C++ runtime: $cxx"; fail=1
fi

[ $fail -eq 0 ] && echo "exports: $exports; needed: $(echo $needed)"
exit $fail
