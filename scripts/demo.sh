#!/bin/bash
# The main job: installs what is needed, builds the plug-in for a local key
# directory (demo/keys) and the project's own host, then runs the host with
# the plug-in: generates one key, loads a second one made by openssl, and
# shows the operational data with both public keys and the startup
# datastore with both entries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

demo=$root/demo
build=$root/build/demo
keys=$demo/keys
repo=$demo/repo

echo "== building into $build (key directory $keys)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCOFFERBOX_KEY_DIR="$keys" -DCOFFERBOX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# A fresh demo each run: no keys, empty datastores.
rm -rf "$keys" "$repo"
mkdir -p "$keys" "$repo"

host=("$build/host/cofferbox-host" --plugin "$build/cofferbox/libcofferbox.so"
      --repo "$repo" --yang "$root/host/yang")
keys_path=/ietf-keystore:keystore/private-keys

# The key to load: a PKCS #1 RSA key, its base64 body on one line (libyang's
# binary type takes no line feeds).
openssl genrsa -traditional -out "$demo/k2.pem" 2048 2>/dev/null
sed '1d;$d' "$demo/k2.pem" | tr -d '\n' >"$demo/k2.b64"

echo "== generate-private-key k1, load-private-key k2"
# The actions answer before the plug-in's background registration has put
# the keys into running and startup: wait for both entries in startup.
"${host[@]}" - <<EOF
action $keys_path/generate-private-key name=k1 algorithm=rsa key-length=2048
action $keys_path/load-private-key name=k2 private-key=@$demo/k2.b64
await startup "$keys_path/private-key[name='k1']" 30
await startup "$keys_path/private-key[name='k2']" 30
EOF
ls -l "$keys"

# A new host process: the plug-in subscribes again, running is rebuilt from
# startup, and the state comes from the key files.
echo "== operational data (running with the plug-in's state)"
"${host[@]}" get /ietf-keystore:keystore

echo "== startup datastore"
"${host[@]}" export startup

echo "== check: the served public key of k2 is the one openssl derives"
served=$("${host[@]}" --format json get "$keys_path/private-key[name='k2']/public-key" |
         sed -n 's/.*"public-key": "\(.*\)".*/\1/p')
expected=$(openssl rsa -in "$demo/k2.pem" -pubout 2>/dev/null | sed '1d;$d' | tr -d '\n')
if [ -n "$served" ] && [ "$served" = "$expected" ]; then
    echo "k2: public key matches"
else
    echo "k2: public key does not match" >&2
    exit 1
fi
