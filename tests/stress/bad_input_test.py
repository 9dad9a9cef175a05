#!/usr/bin/python3
"""Bad input through cofferbox-host, each refused with a clear error.

Two keys exist before every case; after a refusal their files are byte for
byte what they were, no other file is in the key directory, and the
repository's datastore files are unchanged. Some inputs look odd but are
keys by the rules (names of any bytes but "/", "'", control bytes and an
ending ".pub" that YANG can hold, the empty name, a PKCS #8 body that the
key tool reads): the second table
shows that each of those makes a matching, registered, served pair.

A requested path without the "private-key[name='" marker never reaches the
plug-in from here: the host asks its data provider with instance paths of
its own making. Such paths are covered by the unit tests and the key-name
fuzz target; the table checks that malformed reads are refused by the host.
"""
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, KS, LOAD, KEYS, HostCase, entry, make_pkcs1_key,  # noqa: E402
                     pem_body_one_line)

NOT_A_KEY = '[ERR] Key tool "rsa" failed (exit status 1).'
UNEXPECTED = "[ERR] Unexpected input from sysrepo."
NOT_YANG = "holds a byte sequence that is not a YANG character"


def arg(text):
    """A command-line word from bytes (surrogate escapes for non-UTF-8)."""
    return text if isinstance(text, str) else text.decode("utf-8", "surrogateescape")


class BadInput(HostCase):
    def setUp(self):
        super().setUp()
        _, self.body = make_pkcs1_key(self.dir, "k2")
        self.script([f"action {GEN} name=k1 algorithm=rsa key-length=1024",
                     f"action {LOAD} name=k2 private-key={self.body}",
                     f'await startup "{entry("k2")}" 60'])

    def state(self):
        files = {}
        for folder in (KEYS, self.repo):
            for name in sorted(os.listdir(folder)):
                if folder == self.repo and name == ".lock":
                    continue  # names the process that last held the repository
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    files[path] = (hashlib.sha256(f.read()).hexdigest(),
                                   os.stat(path).st_mode & 0o7777)
        return files

    def run_host(self, args):
        cmd = self.command(*[arg(a) for a in args])
        return subprocess.run(cmd, capture_output=True, timeout=300)

    def test_refused_and_nothing_changed(self):
        _, body = make_pkcs1_key(self.dir, "spare")
        cases = [  # (what, command, exit status, text in the error output)
            ("no algorithm", ["action", GEN, "name=k"], 12, 'Mandatory node "algorithm"'),
            ("no name", ["action", GEN, "algorithm=rsa"], 12, 'Mandatory node "name"'),
            ("no private key", ["action", LOAD, "name=k"], 12, 'Mandatory node "private-key"'),
            ("unknown input", ["action", LOAD, "name=k", f"private-key={body}", "colour=red"],
             11, 'Not found node "colour"'),
            ("the load's input to generate",
             ["action", GEN, "name=k", "algorithm=rsa", f"private-key={body}"], 11,
             'Not found node "private-key"'),
            ("name twice", ["action", LOAD, "name=k", "name=j", f"private-key={body}"], 1,
             "given twice"),
            ("length not a number", ["action", GEN, "name=k", "algorithm=rsa", "key-length=abc"],
             12, "key-length"),
            ("negative length", ["action", GEN, "name=k", "algorithm=rsa", "key-length=-1"], 12,
             "key-length"),
            ("length beyond 32 bits",
             ["action", GEN, "name=k", "algorithm=rsa", "key-length=4294967296"], 12,
             "key-length"),
            ("length beyond OpenSSL's limit",
             ["action", GEN, "name=k", "algorithm=rsa", "key-length=16385"], 9,
             "[ERR] Key length 16385 not supported (at most 16384 bits)."),
            ("largest length", ["action", GEN, "name=k", "algorithm=rsa",
                                "key-length=4294967295"], 9,
             "[ERR] Key length 4294967295 not supported (at most 16384 bits)."),
            ("length 0", ["action", GEN, "name=k", "algorithm=rsa", "key-length=0"], 6,
             '[ERR] Key tool "genrsa" failed (exit status 1).'),
            ("length 100", ["action", GEN, "name=k", "algorithm=rsa", "key-length=100"], 6,
             '[ERR] Key tool "genrsa" failed (exit status 1).'),
            ("unknown identity", ["action", GEN, "name=k", "algorithm=dsa"], 12,
             'Invalid identityref "dsa"'),
            ("identity of another module", ["action", GEN, "name=k", "algorithm=x:rsa"], 12,
             "Invalid identityref"),
            ("elliptic curve", ["action", GEN, "name=k", "algorithm=secp256r1"], 9,
             "[ERR] Generating EC private keys not supported yet."),
            ("elliptic curve, prefixed, with a length",
             ["action", GEN, "name=k", "algorithm=ietf-keystore:secp384r1", "key-length=384"], 9,
             "[ERR] Generating EC private keys not supported yet."),
            ("name with /", ["action", GEN, "name=a/b", "algorithm=rsa"], 4, UNEXPECTED),
            ("name ..//", ["action", LOAD, "name=../k1", f"private-key={body}"], 4, UNEXPECTED),
            ("name with '", ["action", LOAD, "name=o'k", f"private-key={body}"], 4, UNEXPECTED),
            ("name with a control byte", ["action", GEN, b"name=a\x01b", "algorithm=rsa"], 12,
             NOT_YANG),
            # YANG takes these; they would forge log lines.
            ("name with a tab", ["action", GEN, "name=tab\tx", "algorithm=rsa"], 4, UNEXPECTED),
            ("name with a line feed", ["action", LOAD, "name=nl\nx", f"private-key={body}"], 4,
             UNEXPECTED),
            ("name with a carriage return", ["action", LOAD, "name=cr\rx", f"private-key={body}"],
             4, UNEXPECTED),
            ("name with DEL", ["action", LOAD, "name=del\x7f", f"private-key={body}"], 4,
             UNEXPECTED),
            # Key "x.pub" would share x.pub.pem with the public key of key "x".
            ("name ending in .pub", ["action", GEN, "name=k1.pub", "algorithm=rsa"], 4,
             UNEXPECTED),
            ("name .pub", ["action", LOAD, "name=.pub", f"private-key={body}"], 4, UNEXPECTED),
            ("name with an escape byte", ["action", LOAD, b"name=\x1b[2J", f"private-key={body}"],
             12, NOT_YANG),
            ("name not UTF-8", ["action", GEN, b"name=k\xff", "algorithm=rsa"], 12, NOT_YANG),
            ("name in overlong UTF-8", ["action", LOAD, b"name=k\xc0\xaf", f"private-key={body}"],
             12, NOT_YANG),
            ("name of a UTF-16 surrogate", ["action", LOAD, b"name=\xed\xa0\x80",
                                            f"private-key={body}"], 12, NOT_YANG),
            ("name longer than a file name", ["action", LOAD, "name=" + "n" * 300,
                                              f"private-key={body}"], 6, "(File name too long)."),
            ("public key file name too long", ["action", LOAD, "name=" + "n" * 248,
                                               f"private-key={body}"], 6,
             "(File name too long)."),
            ("generated under a name too long", ["action", GEN, "name=" + "g" * 300,
                                                 "algorithm=rsa", "key-length=1024"], 6,
             "(File name too long)."),
            ("body not base64", ["action", LOAD, "name=k1", "private-key=AB!C"], 12,
             "Invalid Base64 character"),
            ("body of a bad length", ["action", LOAD, "name=k1", "private-key=ABC"], 12,
             "divisible by 4"),
            ("body no key", ["action", LOAD, "name=k1", "private-key=QUJD"], 6, NOT_A_KEY),
            ("body over 64 KiB", ["action", LOAD, "name=k1", "private-key=" + "QUJD" * 16385], 6,
             '[ERR] Private key "k1" not loaded: its text is over 65536 bytes.'),
            ("empty body", ["action", LOAD, "name=k1", "private-key="], 6, NOT_A_KEY),
            ("body cut short", ["action", LOAD, "name=k1", f"private-key={body[:len(body) // 8 * 4]}"],
             6, NOT_A_KEY),
            ("body of a public key", ["action", LOAD, "name=k1",
                                      "private-key=" + self.public_body("k2")], 6, NOT_A_KEY),
            ("no such action", ["action", KS + "/no-such-action", "name=k"], 11, "no-such-action"),
            ("read with an open predicate", ["get", f"{KS}/private-key[name='k1"], 1, "bad path"),
            ("read of no such module", ["get", "/no-such-module:x"], 1, "bad path"),
        ]
        before = self.state()
        for what, command, status, text in cases:
            with self.subTest(what):
                result = self.run_host(command)
                stderr = result.stderr.decode(errors="replace")
                self.assertNotIn("Sanitizer", stderr)
                self.assertEqual(result.returncode, status, stderr)
                self.assertIn(text, stderr)
                self.assertEqual(self.state(), before)

    def public_body(self, name):
        with open(os.path.join(KEYS, name + ".pub.pem")) as f:
            return pem_body_one_line(f.read())

    def test_odd_but_valid_keys(self):
        pkcs8 = os.path.join(self.dir, "p8.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:1024", "-out", pkcs8], check=True, capture_output=True)
        with open(pkcs8) as f:
            text = f.read()
        self.assertTrue(text.startswith("-----BEGIN PRIVATE KEY-----"))
        p8_body = pem_body_one_line(text)
        _, body = make_pkcs1_key(self.dir, "spare")
        names = ["caf\u00e9", "", "..", "sp ace", "x.pub.y", ".pubx", "n" * 247, ".cf-stage-k"]
        commands = [["action", GEN, f"name={n}", "algorithm=rsa", "key-length=1024"]
                    for n in names[:4]]
        commands += [["action", LOAD, f"name={n}", f"private-key={body}"] for n in names[4:]]
        # A PKCS #8 body is stored under its own label, as openssl wrote it.
        commands.append(["action", LOAD, "name=pkcs8", f"private-key={p8_body}"])
        for command in commands:
            with self.subTest(command[2][:40]):
                result = self.run_host(command)
                self.assertEqual(result.returncode, 0, result.stderr)
        all_names = names + ["pkcs8"]
        for n in all_names:  # one word each: names may hold blanks
            self.assertEqual(self.run_host(["await", "startup", entry(n), "60"]).returncode, 0)
        served = self.served()
        for n in all_names:
            with self.subTest(name=n[:40]):
                body_on_disk = self.assert_pair(n)
                self.assertEqual(served[n]["public-key"], body_on_disk.replace("\n", ""))
        self.assertEqual(sorted(set(self.names_in("startup")) - {"k1", "k2"}), sorted(all_names))
        with open(os.path.join(KEYS, "pkcs8.pem")) as f:
            self.assertEqual(f.read(), text)
        self.assert_datastores_agree()


if __name__ == "__main__":
    unittest.main()
