#!/bin/bash
# The main job: installs what the demo needs, builds the plug-in and the
# project's own host into build/demo, then runs the host with the plug-in
# in a fresh folder of this run, build/demo/run-N (its key directory keys/,
# repository repo/ and plug-in libcofferbox.so): generates one key, loads a second one made by
# openssl, and shows the operational data with both public keys and the
# startup datastore with both entries. Earlier runs' folders are left as
# they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh demo

build=build/demo
mkdir -p "$build"
n=1
while ! mkdir "$build/run-$n" 2>/dev/null; do
    n=$((n + 1))
done
run=$build/run-$n
keys=$run/keys
repo=$run/repo
mkdir -m 0700 "$keys"

# The key directory is compiled into the plug-in: each run builds it anew
# for its own (only the plug-in's own files are compiled again) and keeps
# that build in its folder, so that an earlier run's commands go on using
# the earlier run's key directory.
echo "== building into $build (key directory $root/$keys)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCOFFERBOX_KEY_DIR="$root/$keys" -DCOFFERBOX_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
cp "$build/cofferbox/libcofferbox.so" "$run/libcofferbox.so"

host=("$build/host/cofferbox-host" --plugin "$run/libcofferbox.so" --repo "$repo")
ks=/ietf-keystore:keystore/private-keys

# The key to load: a PKCS #1 RSA key, its base64 body on one line (libyang's
# binary type takes the body in lines too, but no leading or trailing line
# feed and no CR).
openssl genrsa -traditional -out "$run/k2.pem" 2048 2>/dev/null
sed '1d;$d' "$run/k2.pem" | tr -d '\n' >"$run/k2.b64"

echo "== generate-private-key k1, load-private-key k2"
# The actions answer before the plug-in's background registration has put
# the keys into running and startup: wait for both entries in startup.
"${host[@]}" - <<EOF
action $ks/generate-private-key name=k1 algorithm=rsa key-length=2048
action $ks/load-private-key name=k2 private-key=@$run/k2.b64
await startup "$ks/private-key[name='k1']" 30
await startup "$ks/private-key[name='k2']" 30
EOF
ls -l "$keys"

# A new host process: the plug-in subscribes again, running is rebuilt from
# startup, and the state comes from the key files.
echo "== operational data (running with the plug-in's state)"
"${host[@]}" get /ietf-keystore:keystore

echo "== startup datastore"
"${host[@]}" export startup

echo "== check: the served public key of k2 is the one openssl derives"
served=$("${host[@]}" --format json get "$ks/private-key[name='k2']/public-key" |
         sed -n 's/.*"public-key": "\(.*\)".*/\1/p')
expected=$(openssl rsa -in "$run/k2.pem" -pubout 2>/dev/null | sed '1d;$d' | tr -d '\n')
if [ -n "$served" ] && [ "$served" = "$expected" ]; then
    echo "k2: public key matches"
else
    echo "k2: public key does not match" >&2
    exit 1
fi

echo "== done; go on by hand with this run's host (README, \"Trying the host\"):"
echo "run=$run"
echo "host=\"${host[*]}\""
