#!/usr/bin/python3
"""Load through cofferbox-host: actions in parallel, reads beside them, a stop.

Each wave is one host process that starts the plug-in, sends a burst of
background commands at once (generations and loads of shared names and of
names of their own, and state reads), waits for them, reads the state once
more while nothing runs, and stops. The last wave stops the plug-in
("unload") while its burst is still running.

What must hold:
- every public key served during the bursts belongs to its key name: it is
  the public key of one of the bodies loaded under that name, or a key of
  exactly the length that the name's generations ask for (each name asks
  for a length of its own); it is never a torn or foreign file;
- the read after each burst serves for every key the public key of the
  stored private key (`openssl rsa -pubout`);
- the six host calls of each registration on the plug-in's session come as
  one unbroken group with one name, in order, each succeeding;
- after the stop no plug-in line is logged and no call is made on its
  session; actions that come later fail with "no subscriber";
- at the end every key on disk is a matching pair, registered in running
  and startup, with no staging file left.

Size: CF_LOAD_WAVES (default 6), CF_LOAD_SHARED names shared by the
actions of a wave (default 3), CF_LOAD_OWN names of their own per wave
(default 4), CF_LOAD_READS reads per wave (default 6), CF_LOAD_REPEAT
actions per shared name and wave (default 6).
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, KS, LOAD, HostCase, entries, entry, json_objects,  # noqa: E402
                     make_pkcs1_key, plugin_lines)

WAVES = int(os.environ.get("CF_LOAD_WAVES", "6"))
# The plug-in's lines for actions that the stop refuses or whose key tool it ends.
STOPPING = re.compile(r'\[ERR\] (cofferbox plugin is stopping\.|Key tool "(genrsa|rsa)" '
                      r'(ended|not started): the plug-in is stopping\.)$')
SHARED = int(os.environ.get("CF_LOAD_SHARED", "3"))
OWN = int(os.environ.get("CF_LOAD_OWN", "4"))
READS = int(os.environ.get("CF_LOAD_READS", "6"))
REPEAT = int(os.environ.get("CF_LOAD_REPEAT", "6"))

SESSION = re.compile(r"\[DBG\] host: Session (\S+) (switched to (\w+)|set \"(.*)\" \((\d+)\)|"
                     r"committed (\w+) \((\d+)\))\.$")
CLEANUP = "[DBG] cofferbox plugin cleanup finished."


def wrap(body):
    """A served public key (base64 on one line) as a PEM text."""
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


class Load(HostCase):
    callback_threads = 4

    def setUp(self):
        super().setUp()
        self.bits_cache = {}
        self.figures = {"actions": 0, "reads": 0, "served": 0, "no state": 0, "no state after stop": 0,
                        "after stop": 0, "refused stopping": 0, "failed": 0, "max in flight": 0}

    def key_bits(self, served):
        """The modulus length of a served public key, None if it is no key."""
        if served not in self.bits_cache:
            result = subprocess.run(["openssl", "pkey", "-pubin", "-noout", "-text"],
                                    input=wrap(served), capture_output=True, text=True)
            m = re.search(r"Public-Key: \((\d+) bit\)", result.stdout)
            self.bits_cache[served] = int(m.group(1)) if result.returncode == 0 and m else None
        return self.bits_cache[served]

    def plan(self):
        """Names, the length each name's generations ask for, loadable bodies."""
        self.shared = [f"s{i}" for i in range(SHARED)]
        self.own = [[f"w{w}n{j}" for j in range(OWN)] for w in range(WAVES)]
        names = self.shared + [n for wave in self.own for n in wave]
        self.length = {n: 1024 + 16 * i for i, n in enumerate(names)}
        self.bodies = {}
        self.loaded_pub = {n: set() for n in names}
        for n in names:
            count = 2 if n in self.shared else 1
            self.bodies[n] = []
            for k in range(count):
                path, body = make_pkcs1_key(self.dir, f"{n}-{k}", 1024)
                self.bodies[n].append(body)
                derived = subprocess.run(["openssl", "rsa", "-in", path, "-pubout"],
                                         capture_output=True, text=True, check=True).stdout
                self.loaded_pub[n].add("".join(derived.strip().splitlines()[1:-1]))

    def burst(self, wave):
        lines = []
        actions = []
        for n in self.shared:
            for k in range(REPEAT):
                if k % 2 == 0:
                    actions.append(f"action {GEN} name={n} algorithm=rsa "
                                   f"key-length={self.length[n]} &")
                else:
                    body = self.bodies[n][(k // 2) % len(self.bodies[n])]
                    actions.append(f"action {LOAD} name={n} private-key={body} &")
        for j, n in enumerate(self.own[wave]):
            if j % 2 == 0:
                actions.append(f"action {GEN} name={n} algorithm=rsa key-length={self.length[n]} &")
            else:
                actions.append(f"action {LOAD} name={n} private-key={self.bodies[n][0]} &")
        # Reads spread among the actions.
        step = max(1, len(actions) // max(1, READS))
        reads = 0
        for i, a in enumerate(actions):
            lines.append(a)
            if i % step == 0 and reads < READS:
                lines.append(f"get {KS} &")
                reads += 1
        while reads < READS:
            lines.append(f"get {KS} &")
            reads += 1
        self.figures["actions"] += len(actions)
        self.figures["reads"] += READS
        self.figures["max in flight"] = max(self.figures["max in flight"], len(actions) + READS)
        return lines

    def check_served(self, objs, stop_wave):
        for obj in objs:
            for e in entries(obj):
                name, served = e["name"], e.get("public-key")
                # Read at its own moment: the length of a loaded key (1024) or
                # of a generated one, never anything else.
                if "key-length" in e:
                    self.assertIn(e["key-length"], (1024, self.length.get(name)), name)
                if served is None:
                    # After the stop no provider is left; before it, a failed read.
                    self.figures["no state after stop" if stop_wave else "no state"] += 1
                    continue
                self.figures["served"] += 1
                if served in self.loaded_pub.get(name, ()):
                    continue
                self.assertEqual(self.key_bits(served), self.length.get(name),
                                 f"{name}: a public key served that is not its own: {served}")

    def check_quiet_read(self, obj):
        served = {e["name"]: e.get("public-key") for e in entries(obj)}
        for name in self.key_names_on_disk()[0]:
            body = self.assert_pair(name)
            self.assertEqual(served.get(name), body.replace("\n", ""), name)

    def check_sessions(self, stderr):
        """Registrations on the plug-in's session: whole groups of six."""
        calls = []
        for line in stderr.splitlines():
            m = SESSION.match(line)
            if m:
                calls.append(m)
        plugin_sessions = {m.group(1) for m in calls if m.group(3)}
        self.assertLessEqual(len(plugin_sessions), 1, plugin_sessions)
        seq = [m for m in calls if m.group(1) in plugin_sessions]
        self.assertEqual(len(seq) % 6, 0, [m.group(0) for m in seq[-6:]])
        registered = []
        for i in range(0, len(seq), 6):
            g = seq[i:i + 6]
            text = [m.group(0) for m in g]
            self.assertEqual([m.group(3) for m in (g[0], g[3])], ["running", "startup"], text)
            self.assertEqual([m.group(6) for m in (g[2], g[5])], ["running", "startup"], text)
            self.assertEqual(g[1].group(4), g[4].group(4), text)
            self.assertIsNotNone(g[1].group(4), text)
            self.assertEqual([g[1].group(5), g[2].group(7), g[4].group(5), g[5].group(7)],
                             ["0"] * 4, text)
            registered.append(g[1].group(4))
        return registered, seq

    def run_wave(self, wave, stop_in_the_middle=False):
        lines = self.burst(wave)
        if stop_in_the_middle:
            # Half the burst, the stop, then the other half: those find no
            # subscriber, or were already running and the stop waits.
            half = len(lines) // 2
            lines = lines[:half] + ["unload"] + lines[half:] + ["wait"]
        else:
            # The actions have answered; their registrations may still run.
            names = self.shared + self.own[wave]
            lines += ["wait", *[f'await running "{entry(n)}" 120' for n in names], f"get {KS}"]
        result = self.script(lines, level=4, expect=None, timeout=900)
        # An action whose key tool still runs at the stop fails (6): the
        # stop ends the tool.
        allowed = (0, 3, 4, 6) if stop_in_the_middle else (0, 3, 4)
        self.assertIn(result.returncode, allowed, result.stderr[-4000:])
        own = plugin_lines(result.stderr)
        refused = own.count("[ERR] cofferbox plugin is stopping.")
        self.assertEqual([l for l in own if l.startswith("[ERR]") and
                          not (stop_in_the_middle and STOPPING.match(l))],
                         [],
                         "\n".join(l for l in result.stderr.splitlines()
                                   if "Session" in l or "ERR" in l)[-5000:])
        registered, _ = self.check_sessions(result.stderr)
        for r in registered:
            self.assertRegex(r, r"^/ietf-keystore:keystore/private-keys/private-key\[name='.*'\]$")
        # Nothing of the plug-in after its stop.
        lines_out = result.stderr.splitlines()
        self.assertEqual(lines_out.count(CLEANUP), 1)
        after = lines_out[lines_out.index(CLEANUP) + 1:]
        self.assertEqual(plugin_lines("\n".join(after)), [])
        self.assertEqual([l for l in after if SESSION.match(l) and "switched" in l], [])
        # The host's reports of failed commands (a successful action's line
        # ends in "done in N s").
        reports = [l for l in lines_out if l.startswith("cofferbox-host: ") and
                   not re.search(r": done in [0-9.]+ s$", l)]
        # Refused by the host once unsubscribed, or by the plug-in during its
        # stop (4), or failed by it when the stop ended their key tool (6).
        gone = [l for l in reports if stop_in_the_middle and
                re.search(r'\(3\): (no subscriber for ".*"|the subscriber of ".*" left)$|'
                          r'\((4|6)\): the subscriber of ".*" answered \2$', l)]
        self.assertEqual(len([l for l in gone if l.endswith("answered 4")]), refused)
        self.assertEqual(len([l for l in gone if l.endswith("answered 6")]),
                         len([l for l in own if STOPPING.match(l) and "Key tool" in l]))
        self.figures["after stop"] += len(gone)
        self.figures["refused stopping"] += refused
        failures = [l for l in reports if l not in gone]
        self.figures["failed"] += len(failures)
        self.assertEqual(failures, [])
        objs = json_objects(result.stdout)
        self.check_served(objs, stop_in_the_middle)
        if not stop_in_the_middle:
            self.check_quiet_read(objs[-1])
        return result

    def test_parallel_actions_reads_and_a_stop(self):
        self.plan()
        start = time.monotonic()
        for wave in range(WAVES):
            with self.subTest(wave=wave):
                self.run_wave(wave, stop_in_the_middle=wave == WAVES - 1)
        elapsed = time.monotonic() - start
        # The end state: matching pairs, registered in both datastores.
        names, stage = self.key_names_on_disk()
        self.assertEqual(stage, [])
        for n in names:
            self.assert_pair(n)
        running, startup = self.names_in("running"), self.names_in("startup")
        for n in names:
            self.assertIn(n, running)
            self.assertIn(n, startup)
        self.assert_datastores_agree()
        f = self.figures
        print(f"\nload: {WAVES} waves, {f['actions']} actions and {f['reads']} reads tried, "
              f"up to {f['max in flight']} commands in flight (4 action threads in the host), "
              f"{f['served']} public keys served and checked, {f['no state']} entries read "
              f"without state before the stop ({f['no state after stop']} after it), {f['after stop']} actions refused at the stop "
              f"({f['refused stopping']} of them by the plug-in while stopping), "
              f"{f['failed']} other failures, {len(names)} keys at the end, {elapsed:.1f} s",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
