#!/usr/bin/python3
"""The end-to-end flow once with the host under valgrind's memcheck.

One host process, the plug-in loaded, runs every kind of request: both
actions (in parallel too), state reads, a read of a key without files,
configuration edits, refusals of the plug-in and of the key tool, and a
stop while a registration may still run. memcheck runs with
--leak-check=full --track-fds=yes --error-exitcode=1; any error, leak or
descriptor left open (beyond the three standard ones) fails the test.
CF_VALGRIND names valgrind; CF_VALGRIND_SUPPRESSIONS a suppression file.
"""
import glob
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, KS, LOAD, HostCase, entry, json_objects, entries,  # noqa: E402
                     make_pkcs1_key)

VALGRIND = os.environ.get("CF_VALGRIND", "valgrind")
SUPPRESSIONS = os.environ.get("CF_VALGRIND_SUPPRESSIONS", "")


class Valgrind(HostCase):
    def memcheck(self, lines, expect):
        log = os.path.join(self.dir, "memcheck.%p.log")
        wrapper = [VALGRIND, "--tool=memcheck", "--leak-check=full", "--track-fds=yes",
                   "--error-exitcode=1", "--num-callers=30", f"--log-file={log}"]
        if SUPPRESSIONS:
            wrapper.append(f"--suppressions={SUPPRESSIONS}")
        proc = subprocess.Popen(self.command("-", level=3, wrapper=wrapper),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="surrogateescape")
        stdout, stderr = proc.communicate("\n".join(lines) + "\n", timeout=900)
        # The key tool's processes are not traced; each leaves a log of the
        # moment between its start and its exec, which must be clean too.
        report = ""
        for path in glob.glob(os.path.join(self.dir, "memcheck.*.log")):
            with open(path) as f:
                text = f.read()
            if path.endswith(f".{proc.pid}.log"):
                report = text
            else:
                self.assertNotRegex(text, r"ERROR SUMMARY: [1-9]|Invalid|uninitialised", text)
        self.assertTrue(report, "no memcheck log of the host")
        self.assertEqual(proc.returncode, expect,
                         f"exit {proc.returncode}\n{stderr[-3000:]}\n{report[-6000:]}")
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts", report[-6000:])
        self.assertRegex(report, r"definitely lost: 0 bytes in 0 blocks|"
                                 r"All heap blocks were freed", report[-6000:])
        self.assertRegex(report, r"FILE DESCRIPTORS: \d+ open \(3 std\) at exit")
        # Listed are the descriptors beyond the standard three; memcheck's
        # own log file is among them.
        left = [l for l in re.findall(r"== Open (.*)", report) if not l.endswith(".log")]
        self.assertEqual(left, [], report[-6000:])
        return stdout, stderr

    def test_whole_flow(self):
        _, body = make_pkcs1_key(self.dir, "l1")
        _, body2 = make_pkcs1_key(self.dir, "l2")
        cert = ('{"ietf-keystore:keystore": {"trusted-certificates": {"certificate": '
                '[{"name": "ca", "data": "QUJD"}]}}}')
        ghost = '{"ietf-keystore:keystore": {"private-keys": {"private-key": [{"name": "ghost"}]}}}'
        lines = [
            f"action {GEN} name=g1 algorithm=rsa key-length=1024",
            f"action {LOAD} name=l1 private-key={body}",
            f"action {GEN} name=p1 algorithm=rsa key-length=1024 &",
            f"action {GEN} name=p2 algorithm=rsa key-length=1024 &",
            f"action {LOAD} name=p3 private-key={body2} &",
            f"action {LOAD} name=g1 private-key={body2} &",
            "wait",
            *[f'await startup "{entry(n)}" 120' for n in ("g1", "l1", "p1", "p2", "p3")],
            f"get {KS}",
            f"edit '{cert}'",
            f"edit '{ghost}'",  # an entry without key files: its state fails
            f"get {KS}",
            f'delete "{entry("ghost")}"',
            # Failures of the plug-in and of the key tool.
            f"action {GEN} name=a/b algorithm=rsa",
            f"action {GEN} name=ec algorithm=secp256r1",
            f"action {LOAD} name=bad private-key=QUJD",
            f"action {LOAD} name={'n' * 300} private-key={body}",
            # The stop while a registration may still run.
            f"action {GEN} name=last algorithm=rsa key-length=1024",
        ]
        # The first failure is the plug-in's refusal of "a/b" (4).
        stdout, stderr = self.memcheck(lines, expect=4)
        reads = json_objects(stdout)
        self.assertEqual(len(reads), 2)
        served = {e["name"]: e for e in entries(reads[0])}
        for name in ("g1", "l1", "p1", "p2", "p3"):
            self.assertEqual(served[name]["public-key"], self.assert_pair(name).replace("\n", ""))
        self.assertIn("Data provider of", stderr)  # the ghost's state
        for text in ("[ERR] Unexpected input from sysrepo.",
                     "[ERR] Generating EC private keys not supported yet.",
                     '[ERR] Key tool "rsa" failed (exit status 1).',
                     "(File name too long)."):
            self.assertIn(text, stderr)
        names, stage = self.key_names_on_disk()
        self.assertEqual(names, ["g1", "l1", "last", "p1", "p2", "p3"])
        self.assertEqual(stage, [])
        self.assertEqual(self.names_in("startup"), ["g1", "l1", "last", "p1", "p2", "p3"])
        self.assert_datastores_agree()


if __name__ == "__main__":
    unittest.main()
