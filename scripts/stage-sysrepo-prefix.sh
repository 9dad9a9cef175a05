#!/bin/bash
# Lays out a prefix the way a sysrepo 0.7 installation is laid out, from the
# project's own interface headers and host library, so that the plug-in can
# be built against "installed" headers with COFFERBOX_SYSTEM_SYSREPO=ON:
#   PREFIX/include/sysrepo.h, PREFIX/include/sysrepo/plugins.h,
#   PREFIX/lib/libsysrepo.so{,.0.7,.0.7.4}, PREFIX/lib/pkgconfig/libsysrepo.pc
# (with SR_PLUGINS_DIR and SR_REPOSITORY_LOC, as 0.7.4's has).
# Usage: scripts/stage-sysrepo-prefix.sh PREFIX HOST_LIBRARY_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PREFIX HOST_LIBRARY_DIR" >&2; exit 64; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
libs=$2

rm -rf "$prefix/include" "$prefix/lib"
mkdir -p "$prefix/include/sysrepo" "$prefix/lib/pkgconfig"
cp "$root/interface/sysrepo.h" "$prefix/include/sysrepo.h"
cp "$root/interface/sysrepo/plugins.h" "$prefix/include/sysrepo/plugins.h"
cp -P "$libs"/libsysrepo.so* "$prefix/lib/"
cat > "$prefix/lib/pkgconfig/libsysrepo.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib
SR_REPOSITORY_LOC=\${prefix}/etc/sysrepo
SR_PLUGINS_DIR=\${prefix}/lib/sysrepo/plugins

Name: libsysrepo
Description: YANG-based configuration and operational data store (a staged stand-in)
Version: 0.7.4
Libs: -L\${libdir} -lsysrepo
Cflags: -I\${includedir}
PC
