#!/usr/bin/python3
"""End-to-end tests: cofferbox-host with the plug-in and the real openssl.

Run by ctest one test at a time (they share the plug-in's key directory);
the environment names the host, the plug-in, the YANG folder, the key
directory, openssl and a work folder.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, HOST, KEYS, KS, LOAD, LOCK_FILE, PLUGIN, YANG, HostCase,  # noqa: E402
                     await_lines, derived_public_key, entry, key_bits, make_pkcs1_key,
                     pem_body_lines, pem_body_one_line)

# Several actions at once: not what 0.7 does, but what these tests need.
POOL = ("--callback-threads", "4")


class HostTest(HostCase):
    """A fresh repository for each test and an empty key directory."""

    def key_digests(self):
        digests = {}
        for name in self.key_files():
            with open(os.path.join(KEYS, name), "rb") as f:
                digests[name] = hashlib.sha256(f.read()).hexdigest()
        return digests

    def make_pkcs1_key(self, name, bits=2048):
        """A PKCS #1 key file, its body on one line, and a file of that line."""
        path, body = make_pkcs1_key(self.dir, name, bits)
        body_file = os.path.join(self.dir, name + ".b64")
        with open(body_file, "w") as f:
            f.write(body)
        return path, body, body_file

    def assert_pair_served(self, name, served):
        """The key's files belong together and its public key is served."""
        private = os.path.join(KEYS, name + ".pem")
        with open(os.path.join(KEYS, name + ".pub.pem")) as f:
            public = f.read()
        derived = derived_public_key(private)
        self.assertIsNotNone(derived, f"{name}: the private key file is no key")
        self.assertEqual(pem_body_lines(derived), pem_body_lines(public), name)
        self.assertIn(name, served)
        self.assertEqual(served[name].get("public-key"), pem_body_one_line(public), name)
        self.assertEqual(served[name].get("algorithm"), "ietf-keystore:rsa", name)
        self.assertEqual(served[name].get("key-length"), key_bits(private), name)
        self.assertEqual(os.stat(private).st_mode & 0o777, 0o600, name)


class Actions(HostTest):
    def test_generate_with_and_without_key_length(self):
        self.script([f"action {GEN} name=plain algorithm=rsa",
                     f"action {GEN} name=short algorithm=ietf-keystore:rsa key-length=1024",
                     *await_lines("startup", ["plain", "short"])])
        self.assertEqual(key_bits(os.path.join(KEYS, "short.pem")), 1024)
        self.assertEqual(key_bits(os.path.join(KEYS, "plain.pem")), 2048)  # openssl's default
        served = self.served()
        for name in ("plain", "short"):
            self.assert_pair_served(name, served)
        self.assertEqual(self.names_in("running"), ["plain", "short"])
        self.assertEqual(self.names_in("startup"), ["plain", "short"])

    def test_load_serves_the_public_key_openssl_derives(self):
        original, body, body_file = self.make_pkcs1_key("client")
        self.script([f"action {LOAD} name=loaded private-key=@{body_file}",
                     *await_lines("startup", ["loaded"])])
        with open(os.path.join(KEYS, "loaded.pem")) as f:
            written = f.read()
        # The body went on one line; the file is what openssl wrote.
        with open(original) as f:
            self.assertEqual(written, f.read())
        served = self.served()
        self.assert_pair_served("loaded", served)
        self.assertEqual(served["loaded"]["public-key"],
                         pem_body_one_line(derived_public_key(original)))
        self.assertEqual(self.names_in("running"), ["loaded"])
        self.assertEqual(self.names_in("startup"), ["loaded"])

    def test_action_given_as_xml_and_json(self):
        xml = ('<keystore xmlns="urn:ietf:params:xml:ns:yang:ietf-keystore"><private-keys>'
               '<generate-private-key><key-length>1024</key-length><name>x</name>'
               '<algorithm>rsa</algorithm></generate-private-key></private-keys></keystore>')
        _, body, _ = self.make_pkcs1_key("j", 1024)
        js = json.dumps({"ietf-keystore:keystore": {"private-keys": {
            "load-private-key": {"name": "j", "private-key": body}}}})
        self.script([f"action {GEN} '{xml}'", f"action {LOAD} '{js}'",
                     *await_lines("startup", ["x", "j"])])
        self.assertEqual(key_bits(os.path.join(KEYS, "x.pem")), 1024)
        served = self.served()
        self.assert_pair_served("x", served)
        self.assert_pair_served("j", served)


class Refusals(HostTest):
    def test_bad_input_is_refused_by_the_host(self):
        cases = [  # (action, input, exit status, text in the host's message)
            (GEN, ["name=k", "algorithm=dsa"], 12, 'Invalid identityref "dsa"'),
            (GEN, ["name=k", "algorithm=other-module:rsa"], 12, "Invalid identityref"),
            (GEN, ["algorithm=rsa"], 12, 'Mandatory node "name"'),
            (GEN, ["name=k"], 12, 'Mandatory node "algorithm"'),
            (GEN, ["name=k", "algorithm=rsa", "key-length=-1"], 12, "key-length"),
            (LOAD, ["name=k", "private-key=AB!C"], 12, "Invalid Base64 character"),
            (LOAD, ["name=k", "private-key=ABC"], 12, "divisible by 4"),
            (LOAD, ["private-key=QUJD"], 12, 'Mandatory node "name"'),
            (LOAD, ["name=k", "private-key=QUJD", "colour=red"], 11, 'Not found node "colour"'),
            (LOAD, ["name=k", "name=k2", "private-key=QUJD"], 1, "given twice"),
            (KS + "/no-such-action", ["name=k"], 11, "no-such-action"),
        ]
        for action, pairs, status, text in cases:
            with self.subTest(action=action, pairs=pairs):
                result = self.host("action", action, *pairs, expect=status,
                                   level=3)
                self.assertIn(text, result.stderr)
                self.assertNotIn("[ERR] Unexpected input", result.stderr)
                self.assertNotIn("[INF] Only RSA keys", result.stderr)  # load never called
        self.assertEqual(self.key_files(), [])
        self.assertEqual(self.names_in("startup"), [])

    def test_plugin_refusals_come_back_as_its_codes(self):
        cases = [  # (action, input, exit status, plug-in's log line)
            (GEN, ["name=a/b", "algorithm=rsa"], 4, "[ERR] Unexpected input from sysrepo."),
            (GEN, ["name=o'k", "algorithm=rsa"], 4, "[ERR] Unexpected input from sysrepo."),
            (LOAD, ["name=a/b", "private-key=QUJD"], 4, "[ERR] Unexpected input from sysrepo."),
            (GEN, ["name=ec", "algorithm=secp256r1"], 9,
             "[ERR] Generating EC private keys not supported yet."),
            (GEN, ["name=ec", "algorithm=ietf-keystore:secp384r1", "key-length=384"], 9,
             "[ERR] Generating EC private keys not supported yet."),
        ]
        for action, pairs, status, line in cases:
            with self.subTest(pairs=pairs):
                result = self.host("action", action, *pairs, expect=status)
                self.assertIn(line, result.stderr.splitlines())
                self.assertIn(f"({status})", result.stderr)
        self.assertEqual(self.key_files(), [])
        self.assertEqual(self.names_in("startup"), [])

    def test_plugin_loading(self):
        cases = [  # (plug-in path, text in the message)
            (os.path.join(self.dir, "missing.so"), "cannot load the plug-in"),
            (os.path.join(os.path.dirname(HOST), "libsysrepo.so.0.7"),
             "does not export sr_plugin_init_cb"),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                result = self.host("--plugin", path, "export", "startup", plugin=False,
                                   expect=5)
                self.assertIn("Initialization failed (5)", result.stderr)
                self.assertIn(text, result.stderr)


class Datastores(HostTest):
    def test_restart_keeps_startup_key_files_and_state(self):
        _, _, body_file = self.make_pkcs1_key("r2")
        self.script([f"action {GEN} name=r1 algorithm=rsa key-length=1024",
                     f"action {LOAD} name=r2 private-key=@{body_file}",
                     *await_lines("startup", ["r1", "r2"])])
        before = self.key_digests()
        served_before = self.served()
        # Without its running file, the host rebuilds running from startup
        # when the plug-in subscribes again.
        os.remove(os.path.join(self.repo, "running.json"))
        self.assertEqual(self.names_in("startup"), ["r1", "r2"])
        served_after = self.served()
        self.assertEqual(served_after, served_before)
        for name in ("r1", "r2"):
            self.assert_pair_served(name, served_after)
        after = self.key_digests()
        self.assertEqual(after, before)

    def test_configuration_changes_reach_the_plugin_and_are_accepted(self):
        cert = ('{"ietf-keystore:keystore": {"trusted-certificates": {"certificate": '
                '[{"name": "ca", "data": "QUJD"}]}}}')
        result = self.script([f"action {GEN} name=c1 algorithm=rsa key-length=1024",
                              *await_lines("startup", ["c1"]),
                              f"edit '{cert}'",
                              f'delete "{entry("c1")}"',
                              "get /ietf-keystore:keystore"],
                             level=4)
        events = [line for line in result.stderr.splitlines() if "event" in line]
        for path in (KS + "/private-key", "/ietf-keystore:keystore/trusted-certificates"):
            for event in ("verify", "apply"):
                self.assertIn(f'[DBG] host: Change event {event} for "{path}".', events)
        running = json.loads(result.stdout)["ietf-keystore:keystore"]
        self.assertEqual(running["trusted-certificates"],
                         {"certificate": [{"name": "ca", "data": "QUJD"}]})
        self.assertNotIn("private-keys", running)
        # Deleting the entry leaves the key files; startup keeps the entry.
        self.assertEqual(self.key_files(), ["c1.pem", "c1.pub.pem"])
        self.assertEqual(self.names_in("startup"), ["c1"])

    def test_running_is_not_editable_without_a_subscriber(self):
        cert = ('{"ietf-keystore:keystore": {"trusted-certificates": {"certificate": '
                '[{"name": "x"}]}}}')
        result = self.host("edit", cert, plugin=False, expect=1)
        self.assertIn("The node is not enabled in running datastore", result.stderr)


class Concurrency(HostTest):
    def test_parallel_actions_leave_consistent_pairs_and_whole_registrations(self):
        _, _, body_a = self.make_pkcs1_key("la", 1024)
        _, _, body_b = self.make_pkcs1_key("lb", 1024)
        lines = [f"action {GEN} name=p{i} algorithm=rsa key-length=1024 &" for i in range(4)]
        lines += [f"action {LOAD} name=pa private-key=@{body_a} &",
                  f"action {LOAD} name=pb private-key=@{body_b} &"]
        # The same name from several actions at once.
        lines += [f"action {GEN} name=same algorithm=rsa key-length=1024 &" for _ in range(3)]
        lines += [f"action {LOAD} name=same private-key=@{body_a} &",
                  f"action {LOAD} name=same private-key=@{body_b} &"]
        names = ["p0", "p1", "p2", "p3", "pa", "pb", "same"]
        result = self.script(lines + ["wait"] + await_lines("startup", names), extra=POOL)
        self.assertNotIn("[ERR]", result.stderr)
        self.assertEqual(self.key_files(), sorted(
            f for n in names for f in (n + ".pem", n + ".pub.pem")))  # no staging file left
        served = self.served()
        for name in names:
            self.assert_pair_served(name, served)
        self.assertEqual(sorted(self.names_in("running")), sorted(names))
        self.assertEqual(sorted(self.names_in("startup")), sorted(names))

    def test_stop_with_registrations_in_flight_is_clean(self):
        # No await: the host stops while the registrations still run; the
        # stop waits for them, and the sanitizers (in their builds) watch.
        names = [f"s{i}" for i in range(6)]
        lines = [f"action {GEN} name={n} algorithm=rsa key-length=1024 &" for n in names]
        result = self.script(lines + ["wait"], extra=POOL)
        self.assertNotIn("[ERR]", result.stderr)
        self.assertEqual(sorted(self.names_in("startup")), names)
        self.assertEqual(sorted(self.names_in("running")), names)


    def test_second_process_on_the_key_directory_is_refused(self):
        # A first host holds the key directory from its start on: it waits
        # for an entry that never comes. A staging file of one of its
        # actions in flight must survive the second host's start.
        first = subprocess.Popen(self.command("-", level=4), stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            first.stdin.write(f'await startup "{entry("never")}" 120\n')
            first.stdin.flush()
            for line in first.stderr:
                if line.startswith("[DBG] cofferbox plugin initialized successfully."):
                    break
            in_flight = os.path.join(KEYS, ".cf-stage-0000abcd")
            with open(in_flight, "w") as f:
                f.write("half a key")
            os.chmod(in_flight, 0o600)
            second = subprocess.run(
                [HOST, "--repo", os.path.join(self.dir, "repo2"), "--yang", YANG, "--plugin",
                 PLUGIN, "action", GEN, "name=k1", "algorithm=rsa", "key-length=1024"],
                capture_output=True, text=True, timeout=120)
        finally:
            first.kill()
            first.wait()
            first.stdin.close()
            first.stderr.close()
        in_use = (f'[ERR] Key directory "{KEYS}" is in use by another process (it holds '
                  f'"{KEYS}/{LOCK_FILE}")')
        self.assertEqual(second.returncode, 6, second.stderr)
        self.assertIn(in_use + ": recovery skipped.\n", second.stderr)
        self.assertIn(in_use + ".\n", second.stderr)
        self.assertEqual(self.key_files(), [".cf-stage-0000abcd"])


class OneCallbackThread(HostTest):
    """The host's default model, as in a 0.7.4 daemon: every callback on one
    thread, a long action holding back every other callback. The plug-in with
    the stand-in key tool makes generations slow on purpose."""

    def setUp(self):
        super().setUp()
        self.assertTrue(os.environ.get("CF_E2E_PLUGIN_FAKE_TOOL"), "CF_E2E_PLUGIN_FAKE_TOOL")
        self.tool_log = os.path.join(self.dir, "tool.log")

    def slow_host(self, lines, slow_ms, extra=(), expect=0):
        env = dict(os.environ, CF_FAKE_KEYTOOL=f"slow:{slow_ms}", CF_FAKE_KEYTOOL_LOG=self.tool_log)
        return self.script(lines, plugin=os.environ["CF_E2E_PLUGIN_FAKE_TOOL"], extra=extra,
                           expect=expect, env=env)

    def tool_runs(self):
        """The stand-in's log as (sub-command, slept) events in order."""
        with open(self.tool_log) as f:
            lines = f.read().splitlines()
        events, start = [], True
        for line in lines:
            if line == "slept":
                events.append("slept")
            elif line == "--":
                start = True
            elif start:
                events.append(line)
                start = False
        return [e for e in events if e in ("genrsa", "slept")]

    def assert_registered_and_served(self, names):
        self.assertEqual(sorted(self.names_in("running")), sorted(names))
        self.assertEqual(sorted(self.names_in("startup")), sorted(names))
        served = self.served()
        for name in names:
            self.assert_pair_served(name, served)

    def test_registration_outlasts_a_long_generation(self):
        # Each generation holds the one thread longer than a commit waits
        # for its verifiers: whichever runs first, its registration's commit
        # times out behind the other and must be tried again; the pending
        # edit of the timed-out commit must not ride along with the other's.
        lines = [f"action {GEN} name=q{i} algorithm=rsa key-length=1024 &" for i in (1, 2)]
        lines += ["wait"] + await_lines("startup", ["q1", "q2"])
        result = self.slow_host(lines, 2500, extra=("--commit-timeout", "1",
                                                    "--stderr-level", "3"))
        self.assertIn("[ERR] Failed to commit (Timeout has expired).", result.stderr)
        self.assertIn("retried in", result.stderr)
        self.assert_registered_and_served(["q1", "q2"])

    def test_actions_in_flight_run_one_after_the_other(self):
        lines = [f"action {GEN} name=o{i} algorithm=rsa key-length=1024 &" for i in (1, 2)]
        self.slow_host(lines + ["wait"], 300)
        self.assertEqual(self.tool_runs(), ["genrsa", "slept", "genrsa", "slept"])
        # The pool that the stress tests ask for does run them at once.
        os.remove(self.tool_log)
        self.slow_host(lines + ["wait"], 300, extra=POOL)
        self.assertEqual(self.tool_runs(), ["genrsa", "genrsa", "slept", "slept"])

    def stop_while_a_registration_waits(self, sig):
        """a1 answers; its registration's commit then waits for the one
        callback thread behind b1's long generation, and the host gets `sig`
        half a second after a1's answer. The seconds from the signal to the
        host's end, and what it wrote."""
        env = dict(os.environ, CF_FAKE_KEYTOOL="slow:4000", CF_FAKE_KEYTOOL_LOG=self.tool_log)
        cmd = self.command("-", plugin=os.environ["CF_E2E_PLUGIN_FAKE_TOOL"],
                           extra=("--stderr-level", "3"))
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=env)
        # b1 comes while a1's generation runs, so it is next on the thread
        # when a1 answers. stdin stays open: the host runs until the signal.
        for name in ("a1", "b1"):
            proc.stdin.write(f"action {GEN} name={name} algorithm=rsa key-length=1024 &\n")
            proc.stdin.flush()
            time.sleep(0.5)
        seen, answered = [], threading.Event()

        def read():
            for line in proc.stderr:
                seen.append(line)
                if "(name=a1): done" in line:
                    answered.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            self.assertTrue(answered.wait(120), "".join(seen))
            time.sleep(0.5)  # a1's registration now waits behind b1
            signalled = time.monotonic()
            proc.send_signal(sig)
            proc.wait(120)
            ended = time.monotonic() - signalled
        finally:
            if proc.poll() is None:  # a failed wait leaves no host behind
                proc.kill()
                proc.wait(60)
        reader.join(60)
        proc.stdin.close()
        proc.stderr.close()
        return ended, "".join(seen)

    # The thread sanitizer holds a signal back until the thread it reached
    # calls a function that the sanitizer intercepts; the host's main thread
    # then waits in stdio's own read of the script, so the SIGTERM would
    # wait for ever. The plain and the address sanitizer builds run it.
    @unittest.skipIf("thread" in os.environ.get("CF_E2E_SANITIZE", ""),
                     "a signal to a thread in stdio's read waits under the thread sanitizer")
    def test_stop_does_not_wait_for_a_registration_behind_a_long_action(self):
        # Without a connection of the plug-in's own, the host's stop checks
        # the plug-in's session first, which waits for the commit timeout
        # (10 s) behind the waiting registration commit. Now the stop ends
        # the key tool (2 s at most) and a1 is registered before the end.
        ended, err = self.stop_while_a_registration_waits(signal.SIGTERM)
        self.assertLess(ended, 8, err)
        self.assertIn("[ERR] Key tool \"genrsa\" ended: the plug-in is stopping.", err)
        self.assertEqual(self.names_in("startup"), ["a1"], err)
        self.assertEqual([f for f in self.key_files() if f.startswith(".cf-")], [])

    def test_key_answered_before_a_kill_is_registered_by_the_next_start(self):
        _, err = self.stop_while_a_registration_waits(signal.SIGKILL)
        self.assertEqual(self.names_in("startup"), [], err)  # the kill came first
        records = [f for f in self.key_files() if f.startswith(".cf-reg-")]
        self.assertEqual(len(records), 1, self.key_files())
        result = self.script(await_lines("startup", ["a1"], 30), extra=("--stderr-level", "3"))
        self.assertIn('[INF] Registration of key "a1" resumed', result.stderr)
        self.assert_registered_and_served(["a1"])
        self.assertEqual([f for f in self.key_files() if f.startswith(".cf-")], [])

    def test_client_timeout_leaves_a_registered_served_key(self):
        lines = [f"action {GEN} name=late algorithm=rsa key-length=1024",
                 f'await startup "{entry("late")}" 60']
        result = self.slow_host(lines, 2000, extra=("--action-timeout", "0.5"), expect=19)
        self.assertIn("Timeout has expired", result.stderr)
        self.assert_registered_and_served(["late"])


class SparePool(HostTest):
    """The plug-in built with a spare-key pool ("default:1;1024:1") and the
    stand-in key tool, in the host's default model: one callback thread."""

    def setUp(self):
        super().setUp()
        self.plugin = os.environ.get("CF_E2E_PLUGIN_POOL", "")
        self.assertTrue(self.plugin, "CF_E2E_PLUGIN_POOL")
        self.tool_log = os.path.join(self.dir, "tool.log")

    def start(self, mode):
        env = dict(os.environ, CF_FAKE_KEYTOOL=mode, CF_FAKE_KEYTOOL_LOG=self.tool_log)
        cmd = self.command("-", plugin=self.plugin, extra=("--stderr-level", "4"))
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)

    def read_until(self, proc, line, seen):
        """The host's standard error up to `line` (a whole line), into `seen`."""
        while True:
            got = proc.stderr.readline()
            self.assertTrue(got, f"the host ended before {line!r}:\n{''.join(seen)}")
            seen.append(got)
            if got.rstrip("\n") == line:
                return

    def finish(self, proc, lines, seen):
        # The rest through the same readers: communicate() reads the pipes
        # itself and so misses what proc.stderr holds already past the last
        # line that read_until took.
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
        proc.stdin.write("\n".join(lines) + "\n")
        proc.stdin.close()
        err = proc.stderr.read()
        reader.join(300)
        proc.wait(300)
        proc.stdout.close()
        proc.stderr.close()
        seen.append(err)
        self.assertNotIn("Sanitizer", err)
        self.assertEqual(proc.returncode, 0, "".join(seen))
        return out[0]

    def tool_runs(self):
        """The argument vectors of the stand-in's runs (its "slept" lines apart)."""
        with open(self.tool_log) as f:
            lines = [l for l in f.read().splitlines() if l != "slept"]
        runs, run = [], []
        for line in lines:
            if line == "--":
                runs.append(run)
                run = []
            else:
                run.append(line)
        return runs

    def spare_processes(self):
        """Processes whose arguments name a spare file of the key directory."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if any(a.startswith(os.path.join(KEYS, ".cf-spare-")) for a in args):
                found.append(pid)
        return found

    def test_warm_pool_generation_runs_no_key_generation(self):
        # Every genrsa run takes 1.5 s more here: the refills', in the
        # background, and any that an action would make on the one callback
        # thread.
        proc = self.start("slow:1500")
        seen = []
        self.read_until(proc, "[DBG] Spare key refill (1024 bits) ended: the spare is ready.", seen)
        proc.stdin.write(f"action {GEN} name=w1 algorithm=rsa key-length=1024\n")
        proc.stdin.flush()
        self.read_until(proc, '[DBG] Spare key (1024 bits) used for key "w1".', seen)
        self.finish(proc, await_lines("startup", ["w1"]), seen)
        text = "".join(seen)
        self.assertIn("action generate-private-key (name=w1): done", text)
        self.assertNotIn("[ERR]", text)
        action_runs = [r for r in self.tool_runs() if ".cf-spare-" not in " ".join(r)]
        self.assertEqual([r[0] for r in action_runs], ["rsa"])
        self.assertEqual(key_bits(os.path.join(KEYS, "w1.pem")), 1024)
        self.assertEqual(self.names_in("startup"), ["w1"])
        self.assert_pair_served("w1", self.served())
        # Spares never outlive the process.
        self.assertEqual(self.key_files(), ["w1.pem", "w1.pub.pem"])
        self.assertEqual(self.spare_processes(), [])

    def test_stop_ends_a_refill_that_would_never_end(self):
        proc = self.start("pause")
        seen = []
        self.read_until(proc, "[DBG] Spare key refill (default length) started.", seen)
        # The paused tool has logged its run: it is ready for the signal.
        give_up = time.monotonic() + 120
        while not (os.path.exists(self.tool_log) and self.tool_runs()):
            self.assertLess(time.monotonic(), give_up, "the refill's tool did not start")
            time.sleep(0.005)
        self.finish(proc, [f"get {KS}"], seen)
        text = "".join(seen)
        self.assertIn("[DBG] Spare key refill (default length) ended: the plug-in is stopping.",
                      text)
        self.assertNotIn("[ERR]", text)
        self.assertEqual(self.key_files(), [])
        self.assertEqual(self.spare_processes(), [])


if __name__ == "__main__":
    unittest.main()
