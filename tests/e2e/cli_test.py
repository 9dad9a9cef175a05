#!/usr/bin/python3
"""cofferbox-host as a tool: its options, script lines, datastores, the
repository's lock and files, signals and what it prints.

The plug-in (CF_E2E_PLUGIN) runs the tests' stand-in key tool, which runs
the real openssl; with CF_FAKE_KEYTOOL=slow:MS a genrsa run sleeps first,
and with CF_FAKE_KEYTOOL_LOG it writes its arguments to a file (here a
FIFO, which tells the test that the tool has started). The rest of the environment is
that of the end-to-end tests (tests/support/hostrun.py).
"""
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, HOST, KEYS, KS, LOAD, LOCK_FILE, YANG, HostCase, entry, entries,  # noqa: E402
                     json_objects, make_pkcs1_key, process_state)

CLEANUP = "[DBG] cofferbox plugin cleanup finished."


def names_of(text):
    return [e["name"] for o in json_objects(text) for e in entries(o)]


def keys_data(*names):
    return json.dumps({"ietf-keystore:keystore": {"private-keys": {
        "private-key": [{"name": n} for n in names]}}})


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(d))
    return found


def running(pid):
    """Is `pid` a process that has not ended (a zombie has)?"""
    state = process_state(pid)
    return state is not None and state != "Z"


class ToolStarts:
    """A FIFO as the stand-in key tool's log: opening it blocks each run of
    the tool until read, so the first line read means a tool has started.
    Every later run is read too, so none blocks."""

    def __init__(self, folder):
        # A folder of its own: the test's folder is gone before clean-ups.
        self.dir = tempfile.mkdtemp(prefix="tool-", dir=folder)
        self.path = os.path.join(self.dir, "log.fifo")
        os.mkfifo(self.path)
        self.lines = []
        self.started = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stop:
            with open(self.path) as f:  # blocks until a run of the tool opens it
                for line in f:
                    self.lines.append(line.rstrip("\n"))
                    self.started.set()

    def close(self):
        self.stop = True
        try:  # wakes a reader that waits for a writer
            os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # no reader waits
            pass
        self.thread.join(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class CliCase(HostCase):
    def fresh_repo(self):
        shutil.rmtree(self.repo, ignore_errors=True)

    def raw(self, *args, expect=None, stdin=None, env=None):
        """The host with exactly these arguments."""
        result = subprocess.run([HOST, *args], input=stdin, capture_output=True, text=True,
                                timeout=300, env=env)
        if expect is not None:
            self.assertEqual(result.returncode, expect, result.stderr)
        return result

    def tool_env(self, mode):
        env = dict(os.environ)
        env["CF_FAKE_KEYTOOL"] = mode
        return env


class Usage(CliCase):
    def test_option_errors_say_what_is_missing(self):
        repo = ["--repo", self.repo]
        cases = [  # (arguments, message)
            (["--repo"], "--repo needs a value: DIR, the repository folder"),
            (repo + ["--plugin"], "--plugin needs a value: PATH, a plug-in to load"),
            (repo + ["--yang"], "--yang needs a value: DIR, the folder of the YANG modules"),
            (repo + ["--lock-timeout"], "--lock-timeout needs a value: SECONDS"),
            (["--repo", "--plugin", "x.so", "get"], "--repo needs a value: DIR"),
            (repo + ["--format=yaml", "get"], '--format: xml or json expected, not "yaml"'),
            (repo + ["--datastore", "candidate", "get"],
             '--datastore: running or startup expected, not "candidate"'),
            (repo + ["--lock-timeout", "-1", "get"], "--lock-timeout: SECONDS"),
            (repo + ["--log-level", "5", "get"], "--log-level: a level from 0 to 4 expected"),
            (repo + ["--bogus", "get"], "unknown option --bogus"),
            (repo, "a COMMAND (or - for standard input) is needed"),
            (["get"], "--repo DIR is required"),
            (repo + ["--yang", YANG, "frobnicate"], 'unknown command "frobnicate"'),
            (repo + ["--yang", YANG, "delete", "--datastore", "candidate", "/m:x"],
             "delete: --datastore needs running or startup"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.raw(*args, expect=64)
                self.assertIn(f"cofferbox-host: {message}", result.stderr)
                self.assertIn("(try cofferbox-host --help)", result.stderr)

    def test_version_and_help(self):
        result = self.raw("--version", expect=0)
        self.assertRegex(result.stdout,
                         r"^cofferbox-host \d+\.\d+\.\d+ \(sysrepo 0\.7\.\d+ interface")
        result = self.raw("--help", expect=0)
        for text in ("--datastore running|startup", "--lock-timeout SECONDS", "--version",
                     "128 + the signal's number"):
            self.assertIn(text, result.stdout)

    def test_the_build_trees_host_needs_no_yang_and_no_plugin(self):
        defaults = re.findall(r"\(default: (/[^)]*)\)", self.raw("--help", expect=0).stdout)
        plugin = os.path.join(os.path.dirname(os.path.dirname(HOST)), "cofferbox",
                              "libcofferbox.so")
        self.assertEqual(defaults[:2], [plugin, YANG])  # --plugin, then --yang
        result = self.raw("--repo", self.repo, "--log-level", "4", "--format", "json", "get",
                          KS, expect=0)
        self.assertIn("[DBG] cofferbox plugin initialized successfully.", result.stderr)
        self.assertEqual(result.stdout.strip(), "{\n}")
        # Only those that --plugin names, if any.
        for extra in ([], ["--plugin", self.plugin_copy()]):
            with self.subTest(extra=extra):
                result = self.raw("--repo", self.repo, "--log-level", "4", "--no-plugin", *extra,
                                  "export", "startup", expect=0)
                self.assertEqual(result.stderr.count("plugin initialized successfully"),
                                 len(extra) // 2, result.stderr)

    def plugin_copy(self):
        path = os.path.join(self.dir, "libother.so")
        shutil.copy(os.environ["CF_E2E_PLUGIN"], path)
        return path

    def test_a_yang_folder_that_cant_be_used_is_named_with_its_option(self):
        # A copy of the host outside the build tree looks for an installed
        # module beside itself.
        bin_dir = os.path.join(self.dir, "libexec", "cofferbox")
        os.makedirs(bin_dir)
        copy = shutil.copy(HOST, bin_dir)
        missing = os.path.join(self.dir, "share", "cofferbox", "yang")
        cases = [  # (host, options, the folder, how it was chosen, why it can't be used)
            (HOST, ["--yang", missing], missing, "given with", "No such file or directory"),
            (HOST, ["--yang", HOST], HOST, "given with", "not a folder"),
            (copy, [], missing, "the default of", "No such file or directory"),
        ]
        for host, options, folder, how, why in cases:
            with self.subTest(host=host, options=options):
                result = subprocess.run([host, "--repo", self.repo, *options, "export",
                                         "startup"], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 5, result.stderr)
                self.assertEqual(result.stderr, "cofferbox-host: connect: Initialization failed "
                                 f'(5): the YANG folder "{folder}" ({how} --yang DIR) can\'t be '
                                 f"used: {why}\n")

    def test_relative_paths_get_our_own_message(self):
        cases = [
            ["action", "ietf-keystore:keystore/private-keys/generate-private-key", "name=k"],
            ["get", "ietf-keystore:keystore"],
            ["delete", "private-key[name='k']"],
            ["await", "startup", "keystore", "1"],
        ]
        for words in cases:
            with self.subTest(words=words):
                path = words[-2] if words[0] == "await" else words[1]
                result = self.host(*words, expect=64)
                self.assertIn(f'cofferbox-host: {words[0]}: "{path}" is not an absolute path',
                              result.stderr)
                self.assertNotIn("libyang", result.stderr.lower())


class Scripts(CliCase):
    def test_a_predicate_in_a_script_line_selects_what_it_says(self):
        # The case that lost a key: the quotes of the predicate were taken
        # as the script's own, and the path then selected the key "".
        self.host("edit", "--datastore", "startup", keys_data("", "big2"), plugin=False)
        result = self.script([f"delete {entry('big2')}",
                              f"await startup \"{entry('nokey')}\" 1",
                              f"await running {entry('')} 1"], expect=19)
        self.assertIn("Timeout has expired (19)", result.stderr)
        self.assertIn("nokey", result.stderr)
        self.assertEqual(names_of(self.host("export", "running", plugin=False).stdout), [""])
        self.assertEqual(names_of(self.host("export", "startup", plugin=False).stdout),
                         ["", "big2"])

    def test_unbalanced_lines_are_refused_and_the_rest_runs(self):
        line = "get /ietf-keystore:keystore[x='1"
        result = self.script([line, "export startup"], plugin=False, expect=64)
        self.assertIn(f"line 1: unclosed [ from column {line.index('[') + 1}", result.stderr)
        self.assertEqual(json.loads(result.stdout), {})


class Datastores(CliCase):
    def test_removing_a_key_for_good_takes_both_datastores(self):
        cases = [  # (delete commands, the key back after a restart)
            ([f"delete {entry('k1')}"], True),
            ([f"delete --datastore startup {entry('k1')}", f"delete {entry('k1')}"], False),
            ([f"delete {entry('k1')}", f"delete --datastore=startup {entry('k1')}"], False),
        ]
        for deletes, back in cases:
            with self.subTest(deletes=deletes):
                self.clear_keys()
                self.fresh_repo()
                self.script([f"action {GEN} name=k1 algorithm=rsa key-length=1024",
                             f"await startup \"{entry('k1')}\" 60"])
                self.script(deletes)
                served = names_of(self.host("get", KS).stdout)  # a new start
                self.assertEqual(served, ["k1"] if back else [])
                self.assertEqual(names_of(self.host("export", "startup").stdout),
                                 ["k1"] if back else [])
                # The key files stay, by design.
                self.assertEqual(self.key_files(), ["k1.pem", "k1.pub.pem"])

    def test_edit_goes_to_the_datastore_asked_for(self):
        cert = ('{"ietf-keystore:keystore": {"trusted-certificates": {"certificate": '
                '[{"name": "ca", "data": "QUJD"}]}}}')
        cases = [  # (options, command words)
            ([], ["edit", "--datastore", "startup", cert]),
            (["--datastore", "startup"], ["edit", cert]),
            (["--datastore=running"], ["edit", "--datastore=startup", cert]),
        ]
        for options, words in cases:
            with self.subTest(options=options, words=words[:-1]):
                self.fresh_repo()
                self.raw("--repo", self.repo, "--yang", YANG, "--no-plugin", *options, *words,
                         expect=0)
                startup = json.loads(self.host("export", "startup", plugin=False).stdout)
                self.assertIn("trusted-certificates", startup["ietf-keystore:keystore"])
                # Running has it from startup once the plug-in subscribes.
                running = json.loads(self.host("get", "/ietf-keystore:keystore").stdout)
                self.assertEqual(running["ietf-keystore:keystore"]["trusted-certificates"],
                                 {"certificate": [{"name": "ca", "data": "QUJD"}]})

    def test_delete_of_nothing_fails_with_not_found(self):
        self.host("edit", "--datastore", "startup", keys_data("a"), plugin=False)
        for ds in ("running", "startup"):
            with self.subTest(ds=ds):
                result = self.host("delete", "--datastore", ds, entry("none"), expect=3)
                self.assertIn(f"Item not found (3): \"{entry('none')}\" selects nothing in {ds}",
                              result.stderr)
                self.assertEqual(names_of(self.host("export", ds, plugin=False).stdout), ["a"])


class Repository(CliCase):
    def hold_repository(self):
        """A host that holds the repository until its standard input ends."""
        holder = subprocess.Popen(self.command("-", plugin=False), stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(holder.stdin.close)
        lock = os.path.join(self.repo, ".lock")
        deadline = time.monotonic() + 60
        while True:  # the lock file names its holder once it has the lock
            try:
                with open(lock) as f:
                    if f.read() == f"{holder.pid}\n":
                        return holder
            except FileNotFoundError:
                pass
            self.assertLess(time.monotonic(), deadline, "the first host did not take the lock")
            time.sleep(0.01)

    def test_a_second_process_says_whom_it_waits_for_and_gives_up(self):
        holder = self.hold_repository()
        busy = f'the repository "{self.repo}" is in use by process {holder.pid} (cofferbox-host)'
        cases = [  # (--lock-timeout, lines on standard error)
            ("1", [f"cofferbox-host: {busy}; waiting up to 1 s (--lock-timeout)",
                   "cofferbox-host: connect: Requested resource is already locked (18): "
                   f"{busy}; gave up after 1 s"]),
            ("0", [f"cofferbox-host: connect: Requested resource is already locked (18): {busy}"]),
        ]
        for timeout, lines in cases:
            with self.subTest(timeout=timeout):
                result = self.host("--lock-timeout", timeout, "export", "startup", plugin=False,
                                   expect=18)
                self.assertEqual(result.stderr.splitlines(), lines)

    def test_a_waiting_process_goes_on_when_the_repository_is_free(self):
        holder = self.hold_repository()
        waiter = subprocess.Popen(self.command("export", "startup", plugin=False),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("waiting up to 30 s (--lock-timeout)", waiter.stderr.readline())
        holder.stdin.close()
        self.assertEqual(holder.wait(60), 0)
        out, err = waiter.communicate(timeout=60)
        self.assertEqual(waiter.returncode, 0, err)
        self.assertEqual(json.loads(out), {})

    def test_the_lock_file_is_never_followed(self):
        os.makedirs(self.repo)
        lock = os.path.join(self.repo, ".lock")
        target = os.path.join(self.dir, "precious")
        with open(target, "w") as f:
            f.write("precious\n")
        cases = [  # (how .lock is made, text of the refusal)
            (lambda: os.symlink(target, lock), "is a symbolic link"),
            (lambda: os.symlink(os.path.join(self.dir, "missing"), lock), "is a symbolic link"),
            (lambda: os.mkfifo(lock), "is not a regular file"),
        ]
        for make, text in cases:
            with self.subTest(text=text):
                make()
                result = self.host("export", "startup", plugin=False, expect=6)
                self.assertIn(f'Input/output error (6): "{lock}" {text}', result.stderr)
                os.remove(lock)
        with open(target) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "missing")))

    def test_a_broken_running_file_is_rebuilt_from_startup(self):
        self.host("edit", "--datastore", "startup", keys_data("a", "b"), plugin=False)
        running = os.path.join(self.repo, "running.json")
        cases = [  # (content of running.json, what libyang says)
            ('{"ietf-keystore:keystore": {"private-keys": {"priv', "Missing quotation-mark"),
            ('{"ietf-keystore:keystore": {"private-keys": {"private-key": [{"nam": 1}]}}}',
             "nam"),
            ("\x00" * 64, "it holds a NUL byte"),
            ('{"ietf-keystore:keystore": {}}\x00\x00\x00', "it holds a NUL byte"),
        ]
        for content, text in cases:
            with self.subTest(content=content):
                with open(running, "w") as f:
                    f.write(content)
                result = self.host("export", "running", plugin=False)
                self.assertEqual(names_of(result.stdout), ["a", "b"])
                self.assertRegex(result.stderr, r'\[WRN\] host: datastore file ".*running.json" '
                                                r'is not valid: .*; running rebuilt from startup\.')
                self.assertIn(text, result.stderr)
                # Written anew: the next start says nothing.
                result = self.host("export", "running", plugin=False)
                self.assertEqual(result.stderr, "")

    def test_temporary_files_that_a_crash_left_are_removed(self):
        self.host("export", "startup", plugin=False)
        left = ["running.json.Ab12Cd", "startup.json.x9Y8z7"]
        kept = ["running.json.keep", "startup.json.1234567", "startup.jsonXabcdef", "notes"]
        for name in left + kept:
            with open(os.path.join(self.repo, name), "w") as f:
                f.write("{}\n")
        before = set(os.listdir(self.repo))
        result = self.host("export", "startup", plugin=False)
        self.assertEqual(set(os.listdir(self.repo)), before - set(left))
        for name in left:
            self.assertIn(f'Removed "{os.path.join(self.repo, name)}", a temporary datastore '
                          "file that an ended process left.", result.stderr)


def default_signals():
    """The stop signals as a shell gives them to a command in the foreground."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


class Signals(CliCase):
    def start_long_action(self, name, preexec=default_signals):
        """A generation whose key tool sleeps 3 s first; returns once the tool runs."""
        starts = ToolStarts(os.path.dirname(self.dir))
        self.addCleanup(starts.close)
        env = self.tool_env("slow:3000")
        env["CF_FAKE_KEYTOOL_LOG"] = starts.path
        host = subprocess.Popen(
            self.command("action", GEN, f"name={name}", "algorithm=rsa", "key-length=1024",
                         level=4),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
            preexec_fn=preexec)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        self.assertTrue(starts.started.wait(60), "the key tool did not start")
        tools = children_of(host.pid)
        self.assertTrue(tools, "no key tool under the host")
        return host, tools

    def assert_nothing_left(self, tools):
        for pid in tools:
            self.assertFalse(running(pid), f"key tool {pid} still runs")
        self.assertEqual([f for f in os.listdir(KEYS) if f.startswith(".cf-") and f != LOCK_FILE],
                         [])

    def test_a_signal_runs_the_plugins_cleanup_and_ends_with_its_number(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.clear_keys()
                host, tools = self.start_long_action("s")
                host.send_signal(sig)
                out, err = host.communicate(timeout=120)
                self.assertEqual(host.returncode, 128 + sig, err)
                lines = err.splitlines()
                self.assertIn(f"cofferbox-host: {sig.name}: stopping the plug-ins (a second "
                              "signal ends the host at once)", lines)
                self.assertIn(CLEANUP, lines)
                stopped = f"cofferbox-host: stopped by {sig.name}"
                self.assertIn(stopped, lines)
                self.assertLess(lines.index(CLEANUP), lines.index(stopped))
                self.assert_nothing_left(tools)

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        def nohup():
            default_signals()
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        host, tools = self.start_long_action("n", preexec=nohup)
        host.send_signal(signal.SIGHUP)
        host.send_signal(signal.SIGTERM)  # stops it; the ignored SIGHUP was dropped
        out, err = host.communicate(timeout=120)
        self.assertEqual(host.returncode, 128 + signal.SIGTERM, err)
        self.assertNotIn("SIGHUP", err)
        self.assert_nothing_left(tools)

    def test_a_second_signal_ends_the_host_at_once(self):
        host, tools = self.start_long_action("t")
        host.send_signal(signal.SIGTERM)
        first = ""
        while "stopping the plug-ins" not in first:
            first = host.stderr.readline()
            self.assertTrue(first, "the host did not say that it stops")
        host.send_signal(signal.SIGTERM)
        # The rest through the same reader: communicate() reads the pipe
        # itself and so misses what the reader holds already past that line
        # (the plug-ins' cleanup may have been through by then).
        host.wait(timeout=120)
        err = host.stderr.read()
        host.stderr.close()
        host.stdout.close()
        for pid in tools:  # the tool of an ended host is left to itself
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        self.assertEqual(host.returncode, 128 + signal.SIGTERM, err)
        if "cofferbox-host: stopped by SIGTERM" in err.splitlines():
            self.skipTest("the plug-ins' cleanup was through before the second signal")
        self.assertIn("cofferbox-host: SIGTERM again: ending without waiting for the plug-ins' "
                      "cleanup", err.splitlines())
        self.assertNotIn(CLEANUP, err)


class LateActions(CliCase):
    """An action that outlives its client's timeout (--action-timeout 0.5):
    the one-command host, client and daemon at once, says so and waits for
    the action's end before it stops the plug-ins; a signal stops them at
    once, a second one ends the host."""

    TIMEOUT = ("--action-timeout", "0.5")
    TIMED_OUT = (f"cofferbox-host: action {GEN}: Timeout has expired (19): no answer within "
                 "0.5 s (--action-timeout); the action goes on")

    def test_the_key_is_made_and_registered_before_the_stop(self):
        result = self.host("action", GEN, "name=late", "algorithm=rsa", "key-length=1024",
                           level=4, extra=self.TIMEOUT, env=self.tool_env("slow:2000"),
                           expect=19)
        lines = result.stderr.splitlines()
        timed_out = [i for i, l in enumerate(lines) if l.startswith(self.TIMED_OUT)]
        self.assertEqual(len(timed_out), 1, result.stderr)
        done = [i for i, l in enumerate(lines) if re.fullmatch(
            r"cofferbox-host: action generate-private-key \(name=late\): done in (\d+\.\d) s, "
            r"after its client's timeout", l)]
        self.assertEqual(len(done), 1, result.stderr)
        self.assertGreaterEqual(float(re.search(r"in (\S+) s", lines[done[0]]).group(1)), 2.0)
        self.assertLess(timed_out[0], done[0])
        self.assertLess(done[0], lines.index(CLEANUP))
        self.assertNotIn("the plug-in is stopping", result.stderr)
        self.assert_pair("late")
        for ds in ("running", "startup"):
            self.assertEqual(names_of(self.host("export", ds, plugin=False).stdout), ["late"], ds)

    def test_a_signal_during_the_wait_stops_the_plugins_and_a_second_ends_the_host(self):
        cases = [  # (key tool, signals sent, the host's last line, the plug-ins' cleanup ran)
            ("slow:3000", 1, "cofferbox-host: stopped by SIGINT", True),
            # The tool outlasts the first stop's grace: the second signal comes first.
            ("pause-ignoring-term", 2, "cofferbox-host: SIGINT again: ending without waiting "
             "for the plug-ins' cleanup", False),
        ]
        for mode, signals, last, cleanup in cases:
            with self.subTest(mode=mode):
                self.clear_keys()
                host = subprocess.Popen(
                    self.command("action", GEN, "name=cut", "algorithm=rsa", "key-length=1024",
                                 level=4, extra=self.TIMEOUT),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                    env=self.tool_env(mode), preexec_fn=default_signals)
                self.addCleanup(lambda h=host: h.poll() is None and h.kill())
                seen = []
                for sent, wanted in enumerate([self.TIMED_OUT, "cofferbox-host: SIGINT: stopping"
                                               " the plug-ins"][:signals]):
                    while not (seen and seen[-1].startswith(wanted)):
                        seen.append(host.stderr.readline())
                        self.assertTrue(seen[-1], f"no {wanted!r}:\n{''.join(seen)}")
                    if sent == 0:
                        tools = children_of(host.pid)
                        self.assertTrue(tools, "no key tool under the host")
                    host.send_signal(signal.SIGINT)
                host.wait(timeout=120)
                # The tool of an ended host is left to itself, and holds the
                # host's standard error open.
                for pid in tools:
                    if running(pid):
                        os.kill(pid, signal.SIGKILL)
                err = "".join(seen) + host.stderr.read()
                host.stderr.close()
                self.assertEqual(host.returncode, 128 + signal.SIGINT, err)
                lines = err.splitlines()
                self.assertIn(last, lines)
                self.assertEqual(CLEANUP in lines, cleanup, err)
                self.assertNotIn("after its client's timeout", err)
                if cleanup:
                    self.assertIn('[ERR] Key tool "genrsa" ended: the plug-in is stopping.',
                                  lines)
                    self.assertEqual(self.key_files(), [])


class ClosedStandardStreams(CliCase):
    """Started with some of descriptors 0-2 closed (as a daemon's init may
    start it), the host has /dev/null there before it opens anything: its
    signal pipe and files never take those numbers."""

    def test_a_command_works_with_its_standard_streams_closed(self):
        for closed in ((0, 1, 2), (2,), (0,), (1, 2)):
            with self.subTest(closed=closed):
                self.clear_keys()
                name = "closed" + "".join(map(str, closed))

                def close_them():
                    default_signals()
                    for fd in closed:
                        os.close(fd)
                host = subprocess.run(
                    self.command("action", GEN, f"name={name}", "algorithm=rsa",
                                 "key-length=1024"),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, preexec_fn=close_them, timeout=300)
                self.assertEqual(host.returncode, 0, f"closed {closed}")
                self.assert_pair(name)
                self.assertIn(name, self.served())
                self.assert_datastores_agree()


class Output(CliCase):
    def test_progress_only_on_a_terminal_and_one_line_at_the_end(self):
        for terminal in (True, False):
            with self.subTest(terminal=terminal):
                self.clear_keys()
                cmd = self.command("action", GEN, "name=p", "algorithm=rsa", "key-length=1024")
                if terminal:
                    parent, child = pty.openpty()
                    host = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=child,
                                            env=self.tool_env("slow:2000"))
                    os.close(child)
                    chunks = []
                    while True:
                        try:
                            data = os.read(parent, 4096)
                        except OSError:  # EIO: the terminal's other side closed
                            break
                        if not data:
                            break
                        chunks.append(data)
                    os.close(parent)
                    err = b"".join(chunks).decode().replace("\r\n", "\n")
                    self.assertEqual(host.wait(60), 0, err)
                else:
                    err = self.host("action", GEN, "name=p", "algorithm=rsa", "key-length=1024",
                                    env=self.tool_env("slow:2000")).stderr
                done = re.search(r"cofferbox-host: action generate-private-key \(name=p\): "
                                 r"done in (\d+\.\d) s\n", err)
                self.assertIsNotNone(done, repr(err))
                self.assertGreaterEqual(float(done.group(1)), 2.0)
                progress = "\r\x1b[Kaction generate-private-key (name=p): 1 s"
                if terminal:
                    self.assertIn(progress, err)
                    # Wiped before the last line.
                    self.assertIn("\r\x1b[Kcofferbox-host: action generate-private-key", err)
                else:
                    self.assertNotIn("\r", err)
                    self.assertNotIn(": 1 s", err)

    def test_the_line_of_a_load_names_the_key_and_not_its_body(self):
        _, body = make_pkcs1_key(self.dir, "l")
        err = self.host("action", LOAD, "name=l", f"private-key={body}").stderr
        self.assertRegex(err, r"(?m)^cofferbox-host: action load-private-key \(name=l\): "
                              r"done in \d+\.\d s$")
        self.assertNotIn(body[:32], err)


if __name__ == "__main__":
    unittest.main()
