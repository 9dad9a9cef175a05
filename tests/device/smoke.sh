#!/bin/sh
# The device smoke test (smoke_test.c) with what it needs of the build
# machine: a real RSA key and the public key that openssl derives from it as
# fixtures, a fresh key directory, and afterwards the key files checked with
# openssl.
#
# usage: smoke.sh KEY_DIR WORK OPENSSL PLUGIN RUN...
# RUN is the command that runs the device program (emulator, its options and
# the program); PLUGIN, KEY_DIR and WORK are appended to it.
set -eu
key_dir=$1 work=$2 openssl=$3 plugin=$4
shift 4

rm -rf "$key_dir" "$work"
mkdir -p "$key_dir" "$work"
chmod 700 "$key_dir" # the plug-in refuses a key directory that others can write

# A PKCS #1 key of a length of its own, its body on one line as a client sends it.
"$openssl" genrsa -traditional -out "$work/load.pem" 1536 2>/dev/null
sed '1d;$d' "$work/load.pem" | tr -d '\n' >"$work/load.b64"
"$openssl" rsa -in "$work/load.pem" -pubout -out "$work/load.pub.pem" 2>/dev/null
printf '%s' "$(sed '1d;$d' "$work/load.pub.pem")" >"$work/load.pub.b64"
"$openssl" rsa -in "$work/load.pem" -noout -text 2>/dev/null |
    sed -n '1s/.*(\([0-9]*\) bit.*/\1/p' >"$work/load.bits"
[ -s "$work/load.bits" ] || { echo "smoke.sh: no key length from openssl"; exit 1; }

export CF_FAKE_KEYTOOL_LOG="$work/keytool.log"
unset CF_FAKE_KEYTOOL
status=0
"$@" "$plugin" "$key_dir" "$work" || status=$?
if [ $status -ne 0 ]; then
    echo "--- the plug-in's standard error (with the key tool's):"
    cat "$work/plugin.log" 2>/dev/null || true
fi

# What only the build machine's openssl can tell: the stored private keys are
# the key sent and a key of the length asked for, and each public key file
# and value belongs to its private key.
fail=0
derived() { "$openssl" rsa -in "$1" -pubout 2>/dev/null; }
if [ "$(derived "$key_dir/k1.pem")" != "$(cat "$work/load.pub.pem")" ]; then
    echo "FAIL: k1.pem is not the key that was loaded"; fail=1
fi
if ! "$openssl" rsa -in "$key_dir/k2.pem" -check -noout >/dev/null 2>&1 ||
   ! "$openssl" rsa -in "$key_dir/k2.pem" -noout -text 2>/dev/null | head -n1 | grep -q '(1024 bit'; then
    echo "FAIL: k2.pem is no valid RSA key of 1024 bits"; fail=1
fi
if [ "$(derived "$key_dir/k2.pem")" != "$(cat "$key_dir/k2.pub.pem")" ]; then
    echo "FAIL: k2.pub.pem is not the public key of k2.pem"; fail=1
fi
if [ "$(sed '1d;$d' "$key_dir/k2.pub.pem")" != "$(cat "$work/gen.public-key" 2>/dev/null)" ]; then
    echo "FAIL: the public-key value of k2 is not the body of k2.pub.pem"; fail=1
fi
[ $fail -eq 0 ] && echo "build machine's checks of the key files: passed"
[ $status -eq 0 ] && [ $fail -eq 0 ]
