#!/usr/bin/python3
"""Crash states of the key directory under power loss.

Each workload below runs once through cofferbox-host with record_calls.so
preloaded, which logs every call that changes or syncs a file of the key
directory, the key tool's included (openssl inherits the preload). From that
log the test builds the directory states that a power cut at any point could
leave on disk, under two models:

ext4 ordered
    Metadata changes (creations, renames, links, removals, mode changes)
    reach the disk in the order they were made: a cut leaves a prefix of
    them, at least up to the last sync that returned (any fsync commits the
    journal). A file's data is on disk as of its last fsync; data written
    after it may be missing (the synced data), empty, a prefix of the newest
    data, or all of it: an fsync orders only what it covers.
weak
    The same, and additionally directory changes made after the directory's
    last fsync reach the disk in any subset that keeps each name's own
    changes in order (a change that names two files, a rename or a link,
    counts for both names).

Every state is made in the plug-in's key directory, the plug-in (the host)
is started on it, and then:
- each key holds its complete old pair or a complete new pair: both files
  as one action left them (the public key file is the derive of the private
  one, checked with openssl once per pair), of modes 0600 and 0644; a key
  whose action had answered before the cut holds that action's pair or a
  later one (the answer is marked in the log once the host has printed it,
  a little after the reply: cuts in between count as before it);
- the key that no action touched is as it was;
- nothing of the plug-in's own is left (.cf-*) but the lock and pending
  registration records of keys that startup does not hold; a key whose
  pending registration record the state holds, with its pair in place after
  the start, is in startup.
The recovery workload then takes states whose start had a commit to finish
or undo, records that start, and checks every state that a cut of it could
leave the same way (against the first state's expectations) at the next
start.

The workloads: a load into an empty directory, a load over a key, a
generation over a key, two replacements in one run, a generation that takes
a spare key (with the pool's refill after it), and the recovery. Distinct
states of each workload and model beyond CF_CRASH_STATES (default 2000) are
sampled with CF_CRASH_SEED (default 1), which also picks the
CF_CRASH_RECOVERY_SEEDS (default 20) first states whose start is recorded;
the test prints how many states it built and checked.

Violations are put down to their cause (cause_of). The causes in KNOWN are
faults of the current plug-in, which the test reports but lets pass until
their fixes land (then remove them from KNOWN; CF_CRASH_STRICT=1 fails on
them too); a violation of any other kind fails the test.
"""
import fcntl
import itertools
import json
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import (GEN, KEYS, LOAD, OPENSSL, HostCase, entry,  # noqa: E402
                     make_pkcs1_key)

RECORDER = os.environ.get("CF_CRASH_RECORDER", "")
PLUGIN_POOL = os.environ.get("CF_E2E_PLUGIN_POOL", "")
STATES = int(os.environ.get("CF_CRASH_STATES", "2000"))
SEED = int(os.environ.get("CF_CRASH_SEED", "1"))
STRICT = os.environ.get("CF_CRASH_STRICT", "") == "1"
# Recovery workload: how many first states' starts are recorded.
RECOVERY_SEEDS = int(os.environ.get("CF_CRASH_RECOVERY_SEEDS", "20"))

# Faults of the current plug-in, each removed by one fix:
KNOWN = set()  # none: each cause found so far has its fix

COMMIT, REG, LOCK = ".cf-commit-", ".cf-reg-", ".cf-lock"
NS_KINDS = {"create", "rename", "link", "unlink", "mkdir", "rmdir"}
BARRIERS = {"fsync", "fdatasync", "fsync-dir", "sync"}


class Op:
    """One logged call: `kind`, the key directory's file `names` it changes,
    the file (`gen`: one inode's life) it changes, its data or mode."""

    def __init__(self, i, kind, text, names=(), gen=None, data=None, mode=None, to=None):
        self.i, self.kind, self.text = i, kind, text
        self.names, self.gen, self.data, self.mode, self.to = tuple(names), gen, data, mode, to

    def __repr__(self):
        return f"#{self.i} {self.text}"


def unquote(path):
    return re.sub(r"%([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), path)


class Log:
    """The calls of one run, on the directory state `initial` (name: (content,
    mode, inode group)); inode numbers become generations, so that a number
    that the system gives again names another file."""

    def __init__(self, path, initial):
        self.initial = initial
        self.initial_gen = {name: f"i{ino}" for name, (_, _, ino) in initial.items()}
        self.ino_gen = {ino: f"i{ino}" for _, _, ino in initial.values()}
        # A record already there names the numbers of this run's files too.
        self.gens = {f"i{ino}": (self.inode_tokens(content), mode)
                     for content, mode, ino in initial.values()}
        self.ops = []
        self.answered = []  # (op index, key name)
        with open(path, "rb") as f:
            for line in f:
                self.parse(line.decode().split(" "))

    def name(self, path):
        path = unquote(path)
        for top in (KEYS, os.path.realpath(KEYS)):
            if path.startswith(top + "/"):
                return path[len(top) + 1:]
        raise AssertionError(f"{path} is not in {KEYS}")

    def gen(self, ino):
        """The file of inode `ino`; one the log did not see made is taken
        for an empty one."""
        if int(ino) not in self.ino_gen:
            self.ino_gen[int(ino)] = f"u{ino}"
            self.gens[f"u{ino}"] = (b"", 0o600)
        return self.ino_gen[int(ino)]

    def inode_tokens(self, data):
        """A commit record's inode numbers (its fields 7 to 10, each ended by
        a zero byte) as the generations they name then, "{gen}": make_state
        puts in the numbers of the files it makes, since a state is made of
        new files, and a number that the system gives again would name
        another."""
        parts = data.split(b"\0")
        if len(parts) < 8:
            return data
        for i in range(6, min(10, len(parts) - 1)):
            if parts[i].isdigit() and int(parts[i]) in self.ino_gen:
                parts[i] = b"{" + self.ino_gen[int(parts[i])].encode() + b"}"
        return b"\0".join(parts)

    def add(self, kind, text, **kw):
        self.ops.append(Op(len(self.ops), kind, text, **kw))

    def parse(self, words):
        words[-1] = words[-1].rstrip("\n")
        prog, kind, f = words[1], words[2], words[3:]
        who = f"{prog}: "
        if kind == "answered":
            self.answered.append((len(self.ops), f[0]))
        elif kind == "create":
            n = self.name(f[0])
            gen = f"n{len(self.ops)}"
            self.ino_gen[int(f[1])] = gen
            self.gens[gen] = (b"", int(f[2], 8))
            self.add("create", who + f"create {n}", names=[n], gen=gen)
        elif kind == "mkdir":
            n = self.name(f[0])
            self.add("mkdir", who + f"mkdir {n}", names=[n])
        elif kind in ("rename", "link"):
            a, b = self.name(f[0]), self.name(f[1])
            if kind == "rename" and int(f[3], 16) & 2:  # RENAME_EXCHANGE
                kind = "exchange"
            self.add(kind if kind != "exchange" else "rename", who + f"{kind} {a} -> {b}",
                     names=[a, b], to=kind, gen=self.gen(f[2]))
        elif kind in ("unlink", "rmdir"):
            n = self.name(f[0])
            self.add(kind, who + f"{kind} {n}", names=[n])
        elif kind == "data":
            gen = self.gen(f[0])
            data = self.inode_tokens(bytes.fromhex(f[1]) if len(f) > 1 else b"")
            self.add("data", who + f"write {gen} ({len(data)} bytes)", gen=gen, data=data)
        elif kind == "mode":
            gen = self.gen(f[0])
            self.add("mode", who + f"chmod {gen} {f[1]}", gen=gen, mode=int(f[1], 8))
        elif kind in ("fsync", "fdatasync"):
            gen = self.gen(f[0])
            self.add(kind, who + f"{kind} {gen}", gen=gen)
        elif kind == "fsync-dir":
            self.add("fsync-dir", who + "fsync the directory")
        elif kind == "sync":
            self.add("sync", who + "sync")
        # open, close, dup: no state of their own


def apply_names(names, op):
    """The directory's name -> gen map after the name change `op`."""
    if op.kind == "create":
        names[op.names[0]] = op.gen
    elif op.kind == "rename":
        a, b = op.names
        if op.to == "exchange":
            names[a], names[b] = names.get(b), names.get(a)
        elif a in names:
            names[b] = names.pop(a)
    elif op.kind == "link":
        a, b = op.names
        if a in names:
            names[b] = names[a]
    elif op.kind in ("unlink", "rmdir"):
        names.pop(op.names[0], None)


def closed_subsets(ops, rng, limit=512):
    """Subsets of the name changes `ops` that keep each name's changes in
    order (a change kept only when every earlier one of its names is): all
    of them, or `limit` random ones when there are more."""
    def walk(i, blocked, kept):
        if i == len(ops):
            yield list(kept)
            return
        op = ops[i]
        if not blocked.intersection(op.names):
            kept.append(op)
            yield from walk(i + 1, blocked, kept)
            kept.pop()
        yield from walk(i + 1, blocked | set(op.names), kept)

    if len(ops) <= 12:
        yield from walk(0, frozenset(), [])
        return
    for _ in range(limit):
        blocked, kept = set(), []
        for op in ops:
            if not blocked.intersection(op.names) and rng.random() < 0.5:
                kept.append(op)
            else:
                blocked.update(op.names)
        yield kept


def metadata_choices(ops, k, model, rng):
    """The metadata changes that a cut before op `k` may leave on disk."""
    done = ops[:k]
    barrier = max((o.i for o in done if o.kind in BARRIERS), default=-1)
    if model == "ext4":
        meta = [o for o in done if o.kind in NS_KINDS or o.kind == "mode"]
        durable = [o for o in meta if o.i < barrier]
        rest = [o for o in meta if o.i > barrier]
        for j in range(len(rest) + 1):
            yield durable + rest[:j]
        return
    dir_sync = max((o.i for o in done if o.kind in ("fsync-dir", "sync")), default=-1)
    ns = [o for o in done if o.kind in NS_KINDS]
    modes = [o for o in done if o.kind == "mode"]
    ns_durable = [o for o in ns if o.i < dir_sync]
    mode_durable = [o for o in modes if o.i < barrier]
    mode_rest = [o for o in modes if o.i > barrier]
    for subset in closed_subsets([o for o in ns if o.i > dir_sync], rng):
        for j in range(len(mode_rest) + 1):
            yield sorted(ns_durable + subset + mode_durable + mode_rest[:j], key=lambda o: o.i)


def data_choices(log, k):
    """For each generation: the data a cut before op `k` may leave."""
    latest, synced = {}, {}
    for gen, (content, _) in log.gens.items():
        latest[gen] = synced[gen] = content
    for o in log.ops[:k]:
        if o.kind == "data":
            latest[o.gen] = o.data
        elif o.kind in ("fsync", "fdatasync"):
            synced[o.gen] = latest[o.gen]
    out = {}
    for gen in latest:
        new, old = latest[gen], synced[gen]
        if new == old:
            out[gen] = [old]
        else:
            out[gen] = list(dict.fromkeys([old, new, b"", new[:len(new) // 2]]))
    return out


def materialise(log, meta):
    """The name -> (content gen, mode) of the directory with the metadata
    changes `meta` on disk."""
    names = dict(log.initial_gen)
    modes = {gen: mode for gen, (_, mode) in log.gens.items()}
    for o in meta:
        if o.kind == "mode":
            modes[o.gen] = o.mode
        else:
            apply_names(names, o)
    return names, modes


def crash_states(log, model, rng, cap):
    """The distinct states of `log` under `model`: {key: description}, and
    how many there were before sampling down to `cap`."""
    found = {}
    for k in range(len(log.ops) + 1):
        data = data_choices(log, k)
        for meta in metadata_choices(log.ops, k, model, rng):
            names, modes = materialise(log, meta)
            visible = sorted(set(g for g in names.values() if g))
            combos = itertools.product(*(range(len(data[g])) for g in visible))
            for combo in itertools.islice(combos, 64):
                files = {}
                for name, gen in names.items():
                    if gen:
                        files[name] = (data[gen][combo[visible.index(gen)]], modes[gen], gen)
                key = state_key(files)
                if key not in found:
                    kept = {o.i for o in meta}
                    lost = [o for o in log.ops[:k] if (o.kind in NS_KINDS or o.kind == "mode")
                            and o.i not in kept]
                    found[key] = {"cut": k, "files": files, "lost": lost,
                                  "lost_at": {o.i for o in lost},
                                  "answered": [n for i, n in log.answered if i <= k]}
    total = len(found)
    keys = sorted(found)
    if len(keys) > cap:
        keys = rng.sample(keys, cap)
    return {key: found[key] for key in keys}, total


def state_key(files):
    """A state's identity: names, contents, modes and which names share a file."""
    first = {}
    for name in sorted(files):
        first.setdefault(files[name][2], name)
    return tuple(sorted((n, c, m, first[g]) for n, (c, m, g) in files.items()))


def snapshot():
    """The key directory as `initial` states: name -> (content, mode, group)."""
    out = {}
    for name in sorted(os.listdir(KEYS)):
        st = os.lstat(os.path.join(KEYS, name))
        with open(os.path.join(KEYS, name), "rb") as f:
            out[name] = (f.read(), st.st_mode & 0o7777, st.st_ino)
    return out


def make_state(files):
    """The key directory made to hold `files` (name -> (content, mode, gen))."""
    shutil.rmtree(KEYS, ignore_errors=True)
    os.makedirs(KEYS)
    os.chmod(KEYS, 0o700)
    made = {}
    for name in sorted(files):
        content, mode, gen = files[name]
        path = os.path.join(KEYS, name)
        if gen in made:
            os.link(made[gen], path)
            continue
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, content)
        os.fchmod(fd, mode)
        os.close(fd)
        made[gen] = path
    # A record's inode numbers: those of the files made for the generations
    # it names (1, which no file has, for one that is not there).
    for gen, path in made.items():
        with open(path, "rb") as f:
            content = f.read()
        if b"{" not in content:
            continue
        fixed = re.sub(rb"\{([^{}\0]+)\}", lambda m: str(
            os.stat(made[m.group(1).decode()]).st_ino if m.group(1).decode() in made else 1
        ).encode(), content)
        with open(path, "r+b") as f:
            f.write(fixed)
            f.truncate()


def fields(content):
    return [p.decode(errors="replace") for p in content.split(b"\0")]


def kept(state, op):
    """Whether the call `op` of a state's log is on disk in the state."""
    return op.i < state["cut"] and op.i not in state["lost_at"]


def record_cause(log, state):
    """What a commit record of the state outlived or came before, if anything."""
    for name, (content, _, _) in state["files"].items():
        if not name.startswith(COMMIT):
            continue
        named = {os.path.basename(p) for p in fields(content) if p}
        backups = {os.path.basename(p) for p in fields(content)[4:6] if p}
        ops = log.ops[:state["cut"]]
        placed = [o for o in ops if o.kind in ("rename", "create") and o.names[-1] == name]
        # On disk before a call that it names and that came before it.
        if placed and any(o.i < placed[0].i and not kept(state, o) and named & set(o.names)
                          for o in ops if o.kind in NS_KINDS):
            return "record-before-its-files"
        # Its removal lost, a later removal of a second name kept.
        removed = [o for o in ops if o.kind == "unlink" and o.names[0] == name]
        if removed and not kept(state, removed[0]) and any(
                o.kind == "unlink" and o.names[0] in backups and o.i > removed[0].i
                and kept(state, o) for o in ops):
            return "record-outlives-second-name"
    return None


def mode_without_rename(log, state):
    """A public key file's 0644 on disk without the rename that came before it."""
    for o in log.ops[:state["cut"]]:
        if o.kind == "mode" and o.mode == 0o644 and kept(state, o):
            renames = [r for r in log.ops[:o.i] if r.kind == "rename" and r.gen == o.gen
                       and r.names[1].endswith(".pub.pem")]
            if renames and not kept(state, renames[-1]):
                return True
    return False


def cause_of(log, state, problems, first=None):
    """The fault behind a violating state's problems: a name for KNOWN, or
    "new: ..." for anything else. `first`: the (log, state) whose start
    `log` recorded, for the recovery's states."""
    if all(p.startswith("mode ") and p.endswith(".pub.pem") for p in problems):
        return "public-key-mode"
    if mode_without_rename(log, state):
        return "public-key-mode"
    for lg, st in ([first] if first else []) + [(log, state)]:
        cause = record_cause(lg, st)
        if cause:
            return cause
    return "new: " + "; ".join(problems)


# The recorder's own check: each call in a path-based and an *at form (the
# Python functions call the C library's), and what the log makes of them.
RECORDER_CALLS = """
import os, sys
top = sys.argv[1]
d = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
at = sys.argv[2] == "at"
p = (lambda n: n) if at else (lambda n: os.path.join(top, n))
kw = (lambda **k: k) if at else (lambda **k: {})
fd = os.open(p("a"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, **kw(dir_fd=d))
os.write(fd, b"one")
os.pwrite(fd, b"two", 3)
os.writev(fd, [b"3"])
os.fsync(fd)
os.ftruncate(fd, 4)
os.fdatasync(fd)
os.fchmod(fd, 0o640)
os.close(os.dup(fd))
os.close(fd)
os.rename(p("a"), p("b"), **kw(src_dir_fd=d, dst_dir_fd=d))
os.link(p("b"), p("c"), **kw(src_dir_fd=d, dst_dir_fd=d))
os.chmod(p("c"), 0o600, **kw(dir_fd=d))
os.unlink(p("c"), **kw(dir_fd=d))
os.mkdir(p("e"), **kw(dir_fd=d))
os.rmdir(p("e"), **kw(dir_fd=d))
os.fsync(d)
os.unlink(p("b"), **kw(dir_fd=d))
"""


class Recorder(HostCase):
    def test_path_and_at_forms_are_logged_alike(self):
        for form in ("path", "at"):
            with self.subTest(form=form):
                self.clear_keys()
                log_path = os.path.join(self.dir, f"recorder-{form}.log")
                env = dict(os.environ, LD_PRELOAD=RECORDER, CF_CRASH_DIR=KEYS,
                           CF_CRASH_LOG=log_path)
                subprocess.run([sys.executable, "-c", RECORDER_CALLS, KEYS, form], env=env,
                               check=True, timeout=60)
                log = Log(log_path, {})
                got = [(o.kind, o.names, o.data, o.mode) for o in log.ops]
                self.assertEqual(got, [
                    ("create", ("a",), None, None),
                    ("data", (), b"one", None),
                    ("data", (), b"onetwo", None),
                    ("data", (), b"one3wo", None),  # pwrite leaves the offset
                    ("fsync", (), None, None),
                    ("data", (), b"one3", None),
                    ("fdatasync", (), None, None),
                    ("mode", (), None, 0o640),
                    ("rename", ("a", "b"), None, None),
                    ("link", ("b", "c"), None, None),
                    ("mode", (), None, 0o600),
                    ("unlink", ("c",), None, None),
                    ("mkdir", ("e",), None, None),
                    ("rmdir", ("e",), None, None),
                    ("fsync-dir", (), None, None),
                    ("unlink", ("b",), None, None),
                ])
                # One file from its creation to its removal.
                self.assertEqual(len({o.gen for o in log.ops if o.gen}), 1)


class CrashStates(HostCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(RECORDER, "CF_CRASH_RECORDER is not set")
        self.assertTrue(PLUGIN_POOL, "CF_E2E_PLUGIN_POOL is not set")
        self.rng = random.Random(SEED)
        self.derived = {}
        self.checked = 0
        self.violations = []  # (workload, model, cause, description)
        self.tally = []  # (workload, model, built, checked)
        bodies = [make_pkcs1_key(self.dir, f"body{i}")[1] for i in range(2)]
        self.bodies = bodies
        self.pairs = {}
        for name in ("other", "old"):
            priv = os.path.join(self.dir, name + ".pem")
            subprocess.run([OPENSSL, "genrsa", "-out", priv, "1024"], check=True,
                           capture_output=True)
            pub = subprocess.run([OPENSSL, "rsa", "-in", priv, "-pubout"], check=True,
                                 capture_output=True).stdout
            with open(priv, "rb") as f:
                self.pairs[name] = (f.read(), pub)

    # -- runs of the host --

    def put_pair(self, name, pair):
        for suffix, content, mode in ((".pem", pair[0], 0o600), (".pub.pem", pair[1], 0o644)):
            path = os.path.join(KEYS, name + suffix)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, mode)

    def recorded_run(self, log_path, steps, plugin=True, extra=()):
        """Runs the host on `steps` with the recorder: ("line", text) is sent,
        ("wait", text) reads standard error up to a line that holds `text`;
        an action's "done" line puts an "answered" mark into the log."""
        env = dict(os.environ, LD_PRELOAD=RECORDER, CF_CRASH_DIR=KEYS, CF_CRASH_LOG=log_path)
        proc = subprocess.Popen(self.command("-", plugin=plugin,
                                             extra=("--stderr-level", "4", *extra)),
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=env)
        seen = []

        def read_until(text):
            while True:
                got = proc.stderr.readline()
                self.assertTrue(got, f"the host ended before {text!r}:\n{''.join(seen)}")
                seen.append(got)
                m = re.search(r"action \S+ \(name=(\S+)\): done", got)
                if m:
                    with open(log_path, "a") as f:
                        fcntl.flock(f, fcntl.LOCK_EX)
                        f.write(f"0 driver answered {m.group(1)}\n")
                if got.startswith("cofferbox-host: action") and ": done" not in got:
                    proc.kill()
                    self.fail(f"{got}\n{''.join(seen)}")
                if text in got:
                    return

        for kind, text in steps:
            if kind == "line":
                proc.stdin.write(text + "\n")
                proc.stdin.flush()
                if text.startswith("action "):
                    read_until(text.split()[1].rsplit("/", 1)[1] + " (name=")
            else:
                read_until(text)
        proc.stdin.close()
        rest = proc.stderr.read()
        proc.wait(300)
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0, "".join(seen) + rest)
        self.assertNotIn("[ERR]", "".join(seen) + rest)

    def start_on(self, files):
        """Starts the plug-in on the state `files`; the directory after it
        and the names that startup then holds."""
        make_state(files)
        shutil.rmtree(self.repo, ignore_errors=True)
        result = subprocess.run(self.command("get", "/ietf-keystore:keystore"),
                                capture_output=True, text=True, timeout=120)
        after = snapshot()
        registered = set()
        try:
            with open(os.path.join(self.repo, "startup.json")) as f:
                data = json.load(f)
            for e in data.get("ietf-keystore:keystore", {}).get("private-keys", {}).get(
                    "private-key", []):
                registered.add(e["name"])
        except FileNotFoundError:
            pass
        return result, after, registered

    # -- the checks of one state --

    def derive_ok(self, pair):
        if pair not in self.derived:
            got = subprocess.run([OPENSSL, "rsa", "-pubout"], input=pair[0],
                                 capture_output=True).stdout
            self.derived[pair] = got == pair[1]
        return self.derived[pair]

    def problems(self, state, exp, result, after, registered):
        out = []
        if result.returncode != 0:
            out.append(f"the start failed ({result.returncode}): {result.stderr[-300:]}")
        for key, versions in exp["versions"].items():
            need = sum(1 for n in state["answered"] if n == key) + exp.get("need", {}).get(key, 0)
            priv = after.get(key + ".pem")
            pub = after.get(key + ".pub.pem")
            pair = (priv[0] if priv else None, pub[0] if pub else None)
            if pair not in versions:
                privs = [v[0] for v in versions]
                pubs = [v[1] for v in versions]
                which = [f"version {xs.index(x)}" if x in xs else ("none" if x is None else "torn")
                         for x, xs in ((pair[0], privs), (pair[1], pubs))]
                out.append(f"{key}: mixed or torn pair ({key}.pem {which[0]}, "
                           f"{key}.pub.pem {which[1]})")
                continue
            index = versions.index(pair)
            if index < need:
                out.append(f"{key}: version {index} after an answer for version {need}")
            if priv and priv[1] != 0o600:
                out.append(f"mode {priv[1]:o} of {key}.pem")
            if pub and pub[1] != 0o644:
                out.append(f"mode {pub[1]:o} of {key}.pub.pem")
        for name in ("other.pem", "other.pub.pem"):
            if after.get(name, (None,))[0:2] != exp["other"][name][0:2]:
                out.append(f"{name} changed")
        known = {k + s for k in list(exp["versions"]) + ["other"] for s in (".pem", ".pub.pem")}
        for name in sorted(after):
            if name in known or name == LOCK:
                continue
            if name.startswith(REG):
                key = after[name][0].rstrip(b"\0").decode(errors="replace")
                if key not in registered:
                    continue
            out.append(f"{name} left after the start")
        for name, (content, _, _) in state["files"].items():
            key = content.rstrip(b"\0").decode(errors="replace")
            if (name.startswith(REG) and key + ".pem" in after and key + ".pub.pem" in after
                    and key not in registered):
                out.append(f"{key}: pending registration ({name}) not registered")
        return out

    def describe(self, log, state):
        ops = log.ops
        cut = state["cut"]
        where = f"cut before {ops[cut]!r}" if cut < len(ops) else "cut after the last call"
        lost = ", ".join(repr(o) for o in state["lost"][-6:]) or "nothing"
        return f"{where}; lost: {lost}; files: {', '.join(sorted(state['files']))}"

    def check_log(self, workload, log, exp, model, seeds=None, first=None):
        states, built = crash_states(log, model, self.rng, STATES)
        n = 0
        for key in sorted(states):
            state = states[key]
            result, after, registered = self.start_on(state["files"])
            n += 1
            problems = self.problems(state, exp, result, after, registered)
            if problems:
                self.violations.append((workload, model, cause_of(log, state, problems, first),
                                        self.describe(log, state), problems))
            elif seeds is not None and any(f.startswith(COMMIT) for f in state["files"]):
                seeds.append((log, state, exp))
        self.checked += n
        self.tally.append((workload, model, built, n))

    def expectations(self, log, keys):
        """The pairs each key may hold: its pair before, then each pair that
        a commit put in place, in order."""
        versions = {k: [(log.initial.get(k + ".pem", (None,))[0],
                         log.initial.get(k + ".pub.pem", (None,))[0])] for k in keys}
        names = dict(log.initial_gen)
        content = {g: c for g, (c, _) in log.gens.items()}
        pending = {}
        for o in log.ops:
            if o.kind == "data":
                content[o.gen] = o.data
            elif o.kind == "rename" and o.names[0] in names:
                gen = names[o.names[0]]
                for k in keys:
                    if o.names[1] == k + ".pem":
                        pending[k] = content[gen]
                    elif o.names[1] == k + ".pub.pem" and k in pending:
                        versions[k].append((pending.pop(k), content[gen]))
            if o.kind in NS_KINDS:
                apply_names(names, o)
        for k, vs in versions.items():
            for v in vs[1:]:
                self.assertTrue(self.derive_ok(v), f"{k}: a committed pair is no pair")
        other = {n: log.initial[n] for n in ("other.pem", "other.pub.pem")}
        return {"versions": versions, "other": other}

    # -- the workloads --

    def workloads(self):
        k1 = entry("k1")
        await_k1 = ("line", f"await startup \"{k1}\" 30")
        load = [("line", f"action {LOAD} name=k1 private-key={self.bodies[0]}")]
        gen = [("line", f"action {GEN} name=k1 algorithm=rsa key-length=1024")]
        spare_ready = ("wait", "Spare key refill (1024 bits) ended: the spare is ready.")
        return [
            ("load into an empty directory", False, True, load + [await_k1]),
            ("load over a key", True, True, load + [await_k1]),
            ("generation over a key", True, True, gen + [await_k1]),
            ("two replacements in one run", True, True,
             load + gen + [await_k1]),
            ("pooled generation and refill", True, PLUGIN_POOL,
             [spare_ready] + gen + [await_k1, spare_ready]),
        ]

    def run_workload(self, workload, with_old, plugin, steps, seeds):
        self.clear_keys()
        self.put_pair("other", self.pairs["other"])
        if with_old:
            self.put_pair("k1", self.pairs["old"])
        initial = snapshot()
        log_path = os.path.join(self.dir, f"calls-{len(self.tally)}.log")
        shutil.rmtree(self.repo, ignore_errors=True)
        self.recorded_run(log_path, steps, plugin=plugin)
        log = Log(log_path, initial)
        exp = self.expectations(log, ["k1"])
        self.assertGreater(len(exp["versions"]["k1"]), 1, f"{workload}: no commit was logged")
        for model in ("ext4", "weak"):
            self.check_log(workload, log, exp, model, seeds)

    def run_recovery(self, seeds):
        """Starts recorded on first states with a commit record, and every
        state that a cut of such a start leaves."""
        self.rng.shuffle(seeds)
        for n, (first_log, state, exp) in enumerate(seeds[:RECOVERY_SEEDS]):
            make_state(state["files"])
            initial = snapshot()
            log_path = os.path.join(self.dir, f"recovery-{n}.log")
            shutil.rmtree(self.repo, ignore_errors=True)
            self.recorded_run(log_path, [("line", "get /ietf-keystore:keystore")])
            log = Log(log_path, initial)
            # The first state's answers count for every cut of its start.
            need = {k: sum(1 for a in state["answered"] if a == k) for k in exp["versions"]}
            rexp = dict(exp, need=need)
            for model in ("ext4", "weak"):
                self.check_log("recovery", log, rexp, model, first=(first_log, state))

    def test_crash_states(self):
        seeds = []
        for workload, with_old, plugin, steps in self.workloads():
            with self.subTest(workload=workload):
                self.run_workload(workload, with_old, plugin, steps, seeds)
        with self.subTest(workload="recovery"):
            self.assertTrue(seeds, "no state with a commit record to recover from")
            self.run_recovery(seeds)
        self.report()

    def report(self):
        print(f"\ncrash states (seed {SEED}, at most {STATES} per workload and model):")
        for workload, model, built, n in self.tally:
            print(f"  {workload} [{model}]: {built} distinct states, {n} checked")
        print(f"  {self.checked} states checked, {len(self.violations)} violations")
        by_cause = {}
        for v in self.violations:
            by_cause.setdefault(v[2], []).append(v)
        for cause, vs in sorted(by_cause.items()):
            tag = "known" if cause in KNOWN else "NEW"
            print(f"  [{tag}] {cause}: {len(vs)}")
            # One example of each workload and model.
            shown = set()
            for workload, model, _, where, problems in vs:
                if (workload, model) in shown:
                    continue
                shown.add((workload, model))
                n = sum(1 for v in vs if v[:2] == (workload, model))
                print(f"      {workload} [{model}], {n}x, e.g. {where}\n"
                      f"        -> {'; '.join(problems)}")
        unseen = sorted(KNOWN - set(by_cause))
        if unseen:
            print(f"  known causes not seen in this run: {', '.join(unseen)}")
        failing = [c for c in by_cause if STRICT or c not in KNOWN]
        self.assertEqual(failing, [], "violations of an unknown kind (or CF_CRASH_STRICT=1)")


if __name__ == "__main__":
    unittest.main()
