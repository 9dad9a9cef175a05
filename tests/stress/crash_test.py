#!/usr/bin/python3
"""Crash consistency: the host killed with SIGKILL while actions run.

Random kills: a host process runs a burst of generations and loads over
keys that exist already, and is killed after a random delay within the
burst's usual duration, many times. After each kill a new host starts (its
start recovers the key directory) and then every key has its old pair or a
new one (the public key file is `openssl rsa -pubout` of the private key
file) and never a torn file; the new host serves for each registered key the
public key of its file. A new private key file beside the previous public
key file (a kill between the two renames of a replacement, not finished by
the recovery) is counted and fails the test; so does a staging file or
commit record left after the last restart.

Kills at chosen steps: with kill_after.so preloaded (CF_KILL_SHIM), the host
is killed right after each link, rename and unlink of one replacement in
turn; every step boundary leaves, after the restart, no staging file, and
the new pair once the commit record is written (the old one before).

CF_CRASH_KILLS random kills (default 40), CF_CRASH_SEED for the delays.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, KS, LOAD, KEYS, STAGE_PREFIX, HostCase, await_lines,  # noqa: E402
                     entries, json_objects, make_pkcs1_key, pem_body_lines, pem_body_one_line)

KILLS = int(os.environ.get("CF_CRASH_KILLS", "40"))
SEED = int(os.environ.get("CF_CRASH_SEED", str(int(time.time()))))
SHIM = os.environ.get("CF_KILL_SHIM", "")
NAMES = ["c0", "c1", "c2", "c3"]


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans (Linux)."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_for_orphans():
    """Waits for the key tool runs of a killed host, which go on without it."""
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


class Crash(HostCase):
    callback_threads = 4

    @classmethod
    def setUpClass(cls):
        # A killed host's key tool runs would write into the key directory
        # behind the checks, or into the next test's.
        adopt_orphans()
    def read_pair(self, name):
        def read(path):
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None
        return (read(os.path.join(KEYS, name + ".pem")),
                read(os.path.join(KEYS, name + ".pub.pem")))

    def derived(self, priv_bytes):
        result = subprocess.run(["openssl", "rsa", "-pubout"], input=priv_bytes,
                                capture_output=True, timeout=60)
        return pem_body_lines(result.stdout.decode()) if result.returncode == 0 else None

    def classify(self, name, before):
        """"old", "new" or "window"; fails on anything else."""
        now = self.read_pair(name)
        if now == before:
            return "old"
        priv, pub = now
        self.assertIsNotNone(priv, f"{name}: private key file gone")
        self.assertIsNotNone(pub, f"{name}: public key file gone")
        derived = self.derived(priv)
        self.assertIsNotNone(derived, f"{name}: torn private key file {priv[:80]!r}")
        body = pem_body_lines(pub.decode())
        if derived == body:
            return "new"
        # The window: a new private key file beside the public key file of
        # the pair before it (the old one, or one that an earlier action of
        # the same burst put in place), which must be a whole public key.
        result = subprocess.run(["openssl", "pkey", "-pubin", "-noout"], input=pub,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, f"{name}: torn public key file {pub[:80]!r}")
        return "window"

    def check_served(self, served, outcomes):
        for name in NAMES:
            _, pub = self.read_pair(name)
            self.assertEqual(served.get(name, {}).get("public-key"),
                             pem_body_one_line(pub.decode()), f"{name} ({outcomes.get(name)})")

    def setup_keys(self):
        self.bodies = [make_pkcs1_key(self.dir, f"b{i}")[1] for i in range(3)]
        lines = [f"action {GEN} name={n} algorithm=rsa key-length=1024 &" for n in NAMES]
        self.script(lines + ["wait"] + await_lines("startup", NAMES))

    def burst(self, rng):
        lines = []
        for n in NAMES:
            for k in range(2):
                if rng.random() < 0.5:
                    lines.append(f"action {GEN} name={n} algorithm=rsa key-length=1024 &")
                else:
                    lines.append(f"action {LOAD} name={n} private-key={rng.choice(self.bodies)} &")
        return "\n".join(lines + ["wait"]) + "\n"

    def run_until(self, script, delay, env=None):
        """Runs the host on `script`, killed after `delay` s (None: to its end)."""
        proc = subprocess.Popen(self.command("-"), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        proc.stdin.write(script.encode())
        proc.stdin.close()
        if delay is not None:
            try:
                proc.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
        err = proc.stderr.read().decode(errors="replace")
        proc.wait(timeout=300)
        proc.stderr.close()
        wait_for_orphans()
        self.assertNotIn("Sanitizer", err)
        return proc.returncode, err

    def check_leftovers(self):
        """Staging files are never taken for a key, not even by their name."""
        stage = [f for f in self.key_files() if f.startswith((STAGE_PREFIX, ".cf-commit-"))]
        for f in stage:
            self.assertFalse(f.endswith(".pem"), f)
        if not stage:
            return stage
        # Asked for by name, as entries of the list: a sample is enough.
        sample = sorted(stage)[:20]
        listed = ",".join('{"name": "%s"}' % f for f in sample)
        edit = '{"ietf-keystore:keystore": {"private-keys": {"private-key": [%s]}}}' % listed
        lines = [f"edit '{edit}'", f"get {KS}"]
        lines += [f'delete "{KS}/private-key[name=\'{f}\']"' for f in sample]
        result = self.script(lines)
        objs = json_objects(result.stdout)
        got = {e["name"]: e for o in objs for e in entries(o)}
        for f in sample:
            self.assertIn(f, got)
            self.assertNotIn("public-key", got[f], f)
            self.assertNotIn("algorithm", got[f], f)
        return stage

    def test_random_kills(self):
        rng = random.Random(SEED)
        self.setup_keys()
        # How long a burst takes when left alone.
        start = time.monotonic()
        rc, _ = self.run_until(self.burst(rng), None)
        self.assertEqual(rc, 0)
        duration = time.monotonic() - start
        counts = {"old": 0, "new": 0, "window": 0}
        windows = []
        kills = 0
        for i in range(KILLS):
            before = {n: self.read_pair(n) for n in NAMES}
            delay = rng.uniform(0, duration * 1.2)
            rc, err = self.run_until(self.burst(rng), delay)
            if rc != -signal.SIGKILL:
                self.assertEqual(rc, 0, err[-2000:])
                continue  # it ended before the kill
            kills += 1
            # The restart: the start's recovery finishes what the kill cut short.
            served = self.served()
            outcomes = {}
            for n in NAMES:
                with self.subTest(kill=i, name=n, delay=delay):
                    outcomes[n] = self.classify(n, before[n])
                    counts[outcomes[n]] += 1
                    if outcomes[n] == "window":
                        windows.append((i, n, round(delay, 4)))
                        # Put the pair right for the next round.
                        priv = os.path.join(KEYS, n + ".pem")
                        subprocess.run(["openssl", "rsa", "-in", priv, "-pubout", "-out",
                                        os.path.join(KEYS, n + ".pub.pem")],
                                       capture_output=True, check=True)
            if not windows or windows[-1][0] != i:
                self.check_served(served, outcomes)
        self.assert_datastores_agree()
        stage = self.check_leftovers()
        print(f"\ncrash: seed {SEED}, {KILLS} runs, {kills} killed during the burst "
              f"(burst {duration:.2f} s), key outcomes: {counts['old']} old pair, "
              f"{counts['new']} new pair, {counts['window']} new private key with the old "
              f"public key {windows}, {len(stage)} staging files left behind",
              file=sys.stderr)
        self.assertEqual(windows, [], "a new private key beside the old public key")
        self.assertEqual(stage, [], "left behind after the restart")

    @unittest.skipUnless(SHIM, "CF_KILL_SHIM is not set")
    def test_kill_at_each_step_of_a_replacement(self):
        self.setup_keys()
        # The second names of the previous files come before the commit
        # record is in place (it was written under a staging name while the
        # derive run ran, and its rename to its record name is the first
        # rename): a kill there leaves the old pair. Every later step comes
        # after it: the restart finishes the replacement, also between the
        # two renames of the pair. Then the record goes (not counted: no
        # staging name), then the two second names.
        # The pending registration's record gets its name (rename:2) after
        # the commit record and before the pair's renames.
        steps = {"link:1": "old", "link:2": "old", "rename:1": "new", "rename:2": "new",
                 "rename:3": "new", "rename:4": "new", "unlink:1": "new", "unlink:2": "new"}
        seen = {}
        for step in steps:
            with self.subTest(step=step):
                before = self.read_pair("c0")
                # A key of its own for each step: a new pair always differs.
                body = make_pkcs1_key(self.dir, "x-" + step.replace(":", "-"))[1]
                script = f"action {LOAD} name=c0 private-key={body}\n"
                env = dict(os.environ, LD_PRELOAD=SHIM, CF_KILL_AFTER=step)
                rc, err = self.run_until(script, None, env=env)
                self.assertEqual(rc, -signal.SIGKILL, err[-2000:])
                self.served()  # the restart
                seen[step] = self.classify("c0", before)
                stage = [f for f in self.key_files()
                         if f.startswith((STAGE_PREFIX, ".cf-commit-"))]
                seen[step] += f", {len(stage)} staging files"
                if seen[step].startswith("window"):
                    subprocess.run(["openssl", "rsa", "-in", os.path.join(KEYS, "c0.pem"),
                                    "-pubout", "-out", os.path.join(KEYS, "c0.pub.pem")],
                                   capture_output=True, check=True)
                self.assertEqual(seen[step], steps[step] + ", 0 staging files")
        self.check_leftovers()
        print("\ncrash at each step: " + "; ".join(f"{k}: {v}" for k, v in seen.items()),
              file=sys.stderr)

    @unittest.skipUnless(SHIM, "CF_KILL_SHIM is not set")
    def test_kill_at_each_step_of_a_registration(self):
        # A new key's load, killed at each step from its pending record's
        # placement (before the answer) to the record's removal (after
        # startup holds the entry): the next start has the key registered,
        # once, and no record left. The saves: running's, then startup's.
        steps = [("after", "rename:2"), ("after", "rename:4"), ("before", "save:1"),
                 ("after", "save:1"), ("before", "save:2"), ("after", "save:2"),
                 ("after", "unlink:1")]
        for when, step in steps:
            with self.subTest(step=f"{when} {step}"):
                self.clear_keys()
                shutil.rmtree(self.repo, ignore_errors=True)
                self.host("export", "startup", plugin=False)  # a fresh repository
                body = make_pkcs1_key(self.dir, "r-" + step.replace(":", "-"))[1]
                script = f"action {LOAD} name=p1 private-key={body}\n"
                var = "CF_KILL_AFTER" if when == "after" else "CF_KILL_BEFORE"
                env = dict(os.environ, LD_PRELOAD=SHIM, **{var: step})
                rc, err = self.run_until(script, None, env=env)
                self.assertEqual(rc, -signal.SIGKILL, err[-2000:])
                # The restart registers what the record says.
                self.script(await_lines("startup", ["p1"], 30))
                self.assertEqual(self.names_in("running"), ["p1"])
                self.assertEqual(self.names_in("startup"), ["p1"])
                self.assertEqual(self.classify("p1", (None, None)), "new")
                self.assertEqual([f for f in self.key_files() if f.startswith(".cf-")], [])


if __name__ == "__main__":
    unittest.main()
