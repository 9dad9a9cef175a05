#!/bin/bash
# Builds the device's C library, musl for 32-bit big-endian MIPS, into a
# sysroot (lib/ld-musl-mips.so.1, lib/libc.so, the start files, include/)
# and prints the sysroot's path. Debian has no MIPS build of musl, so this
# takes Debian's source package and builds it with g++-mips-linux-gnu's C
# compiler. The result is cached: a second run only prints the path.
#
# The source comes through apt with a private state folder under build/: its
# only entries are deb-src copies of the machine's own Debian entries (same
# archive, suites and keyring), so the machine's apt setup is left as it is
# and the project names no archive of its own.
# Expects the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD/build/musl-mips
sysroot=$top/sysroot
stamp=$sysroot/.built

if [ -f "$stamp" ]; then
    echo "$sysroot"
    exit 0
fi

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
    echo "musl-sysroot: no VERSION_CODENAME in /etc/os-release" >&2
    exit 1
fi

apt_dir=$top/apt
rm -rf "$apt_dir" "$top/src" "$sysroot"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$top/src"
: >"$apt_dir/sources.list"

# deb-src twins of the machine's entries for its own suite (and that suite's
# -updates and -security), in both of apt's formats.
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
        function flush() {
            if (stanza != "" && keep) printf "%s\n", stanza
            stanza = ""; keep = 0
        }
        /^[ \t]*$/ { flush(); next }
        /^Types:/ { stanza = stanza "Types: deb-src\n"; next }
        /^Suites:/ {
            for (i = 2; i <= NF; i++)
                if ($i == cn || index($i, cn "-") == 1) keep = 1
        }
        { stanza = stanza $0 "\n" }
        END { flush() }' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
        $1 == "deb" {
            # deb [options] URI suite component...
            t = $0; sub(/\[[^]]*\]/, "", t); split(t, w)
            if (w[3] == cn || index(w[3], cn "-") == 1) { sub(/deb/, "deb-src"); print }
        }' "$f" >>"$apt_dir/sources.list"
done
if ! grep -qs 'deb-src' "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.sources; then
    echo "musl-sysroot: no apt entry for '$codename' found to derive a deb-src entry from" >&2
    exit 1
fi

apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache")
apt-get "${apt_opts[@]}" -q update >"$top/apt-update.log" 2>&1 ||
    { cat "$top/apt-update.log" >&2; exit 1; }
(cd "$top/src" && apt-get "${apt_opts[@]}" -q source musl) >"$top/apt-source.log" 2>&1 ||
    { cat "$top/apt-source.log" >&2; exit 1; }

src=$(find "$top/src" -mindepth 1 -maxdepth 1 -type d -name 'musl-*' | head -n1)
if [ -z "$src" ]; then
    echo "musl-sysroot: apt-get source musl unpacked no musl-* folder" >&2
    exit 1
fi

# syslibdir inside the sysroot: the dynamic linker is not installed into the
# machine's /lib.
(
    cd "$src"
    ./configure --target=mips-linux-gnu CROSS_COMPILE=mips-linux-gnu- --prefix="$sysroot" \
        --syslibdir="$sysroot/lib" --disable-static
    make -j "$(nproc)"
    make install
) >"$top/build.log" 2>&1 || { tail -n 40 "$top/build.log" >&2; exit 1; }

# The dynamic linker is libc.so itself; a relative link keeps the sysroot
# usable wherever the build tree is.
ln -sf libc.so "$sysroot/lib/ld-musl-mips.so.1"
for f in lib/libc.so lib/crti.o lib/crtn.o lib/Scrt1.o include/stdio.h; do
    [ -e "$sysroot/$f" ] || { echo "musl-sysroot: $f missing after the build" >&2; exit 1; }
done
basename "$src" >"$stamp"
echo "$sysroot"
