#!/usr/bin/python3
"""Writes BENCHMARKS.md, all of it, and the plot of key tool start cost
against the host's memory size, from one run's output (scripts/bench.sh):
Google Benchmark's and hyperfine's JSON, the breakdown's, the heap check's
and the footprint's JSON, and machine.env.

    report.py RESULTS_DIR BENCHMARKS.md PLOT.png

Figures. Every figure is the median of per-repetition values, its spread
the 25th to 75th percentile of the same values. A ratio (or a difference)
of two benchmarks is taken pair by pair: the k-th repetition of the one
against the k-th repetition of the other, in the order each ran (Google
Benchmark's random interleaving shuffles all repetitions of a run among each
other; hyperfine's runs are made in rounds, see scripts/bench.sh); the
figure is the median of those per-pair ratios and its spread their
quartiles, so a median always lies within its own spread. A paired
benchmark, which runs both sides in turns within each repetition, gives its
ratio per repetition itself.

Prose. The text around the tables is written here, from the same figures:
every number in BENCHMARKS.md is computed from the results at report time,
and every comparison in words (met, above, within the spread) is decided
from them, so that no figure can go stale.

Goals. KEY_DIR_GOALS holds the goals judged for each key directory (tmpfs
and the disk, side by side in one table), GOALS the others. A goal is one
entry: what is measured, against what, the measure (a function of the
results, see the measures below) and the limit of its median (a number, one
per key directory, or None for a figure reported without a goal).
"""

import json
import os
import re
import statistics
import sys

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
FS = ("tmpfs", "disk")
FOOTPRINT_LIMIT = 48 * 1024  # bytes of the stripped plug-in

# --- statistics and formats ---------------------------------------------------


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) == 1:
        return xs[0], xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], statistics.median(xs), q[2]


class Spread:
    """Values of one figure (one per repetition or per pair)."""

    def __init__(self, values, unit="ms"):
        self.values = list(values)
        self.unit = unit
        self.lo, self.med, self.hi = quartiles(self.values)

    @property
    def width(self):
        return self.hi - self.lo

    def contains(self, x):
        return self.lo <= x <= self.hi

    def short(self):
        return fmt_value(self.med, self.unit)

    def text(self):
        return f"{fmt_value(self.med, self.unit)} [{fmt_value(self.lo, self.unit)} – {fmt_value(self.hi, self.unit)}]"


class Figure(Spread):
    """A measured figure with a line on what it is made of."""

    def __init__(self, values, unit, detail=""):
        super().__init__(values, unit)
        self.detail = detail

    def core(self):
        """The figure and its spread, without the detail."""
        return Spread.text(self)

    def text(self):
        return self.core() + (f": {self.detail}" if self.detail else "")


def negative_spread_note(*figs):
    """A sentence for differences whose spread reaches below zero, or ""."""
    if not any(f and f.lo < 0 for f in figs):
        return ""
    return (
        " A lower quartile below zero does not mean that the side with more to do was ever "
        "faster on the whole: each pair's difference carries the noise of two separate runs, "
        "which at this size is as large as the difference itself; the median is the figure."
    )


def fmt_ms(ms):
    a = abs(ms)
    if a >= 100:
        return f"{ms:.0f} ms"
    if a >= 1:
        return f"{ms:.2f} ms"
    if a >= 0.001:
        return f"{ms * 1000:.1f} µs"
    return f"{ms * 1e6:.0f} ns"


def fmt_us(us):
    return fmt_ms(us / 1000)


def fmt_value(v, unit):
    if unit == "ratio":
        return f"{v:.2f}"
    if unit == "ratio3":
        return f"{v:.3f}"
    if unit == "percent":
        return f"{v:.3f} %" if abs(v) < 1 else f"{v:.2f} %"
    return fmt_ms(v)


def fmt_limit(v, unit):
    if unit in ("ratio", "ratio3"):
        return f"{v:g}"
    if unit == "percent":
        return f"{v:g} %"
    return f"{v:g} ms"


def times_word(x):
    return f"{x:.1f}×" if x < 10 else f"{x:.0f}×"


def natural_key(name):
    """Sorts heap_MiB:128 before heap_MiB:1024."""
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", name)]


def least_squares(points):
    """(intercept, slope, r²) of y over x."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    syy = sum((y - my) ** 2 for y in ys)
    slope = sxy / sxx
    r2 = sxy * sxy / (sxx * syy) if syy else 1.0
    return my - slope * mx, slope, r2


# --- the results --------------------------------------------------------------

# Keys of a Google Benchmark entry that are not user counters ("threads" is
# one of both: the spawn benchmark's counter of that name overrides it).
GBENCH_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "iterations", "real_time", "cpu_time", "time_unit", "error_occurred",
    "error_message", "aggregate_name", "aggregate_unit", "label",
}


class Bench:
    """The repetitions of one benchmark, in the order they ran: times in ms
    and each user counter."""

    def __init__(self, name):
        self.name = name
        self.times = []
        self.counters = {}

    def spread(self):
        return Spread(self.times)

    def counter(self, key, unit="ms"):
        return Spread(self.counters[key], unit)


def load_gbench(path):
    """(run_name -> Bench, context) of a Google Benchmark JSON file."""
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        data = json.load(f)
    entries = [b for b in data["benchmarks"] if b.get("run_type") == "iteration" and not b.get("error_occurred")]
    entries.sort(key=lambda b: (b["run_name"], b.get("repetition_index", 0)))
    out = {}
    for b in entries:
        name = b["run_name"].removesuffix("/real_time")
        s = out.setdefault(name, Bench(name))
        s.times.append(b["real_time"] * UNIT_MS[b["time_unit"]])
        for k, v in b.items():
            if k not in GBENCH_FIELDS and isinstance(v, (int, float)):
                s.counters.setdefault(k, []).append(v)
    return out, data.get("context", {})


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_rounds(path):
    """hyperfine's rounds ({"rounds": [its JSON of each round]}): command
    name -> one list of times (ms) per round."""
    out = {}
    for rd in (load_json(path) or {}).get("rounds", []):
        for res in rd["results"]:
            out.setdefault(res["command"], []).append([t * 1000 for t in res["times"]])
    return out


def load_env(path):
    """The KEY=VALUE lines that the bench script wrote; key_dir_* grouped by fs."""
    out = {"key_dir_fs": {}, "key_dir_mount": {}}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            for group in ("key_dir_fs", "key_dir_mount"):
                if key.startswith(group + "_"):
                    out[group][key[len(group) + 1:]] = value
                    break
            else:
                out[key] = value
    return out


# --- measures: functions of the results (and a key directory) -> Figure -------


class PerPair:
    """op(a_k, b_k) for the k-th repetitions of benchmarks a and b of one
    group ("callbacks" of the key directory, "spawn", "host")."""

    def __init__(self, group, a, b, op="ratio", unit=None):
        self.group, self.a, self.b, self.op = group, a, b, op
        self.unit = unit or ("ratio" if op == "ratio" else "ms")

    def __call__(self, r, fs=None):
        g = r.group(self.group, fs)
        a, b = g.get(self.a), g.get(self.b)
        if not a or not b:
            return None
        pairs = list(zip(a.times, b.times))
        vals = [x / y if self.op == "ratio" else x - y for x, y in pairs]
        return Figure(vals, self.unit, f"{a.spread().short()} vs {b.spread().short()}")


def ratio(a, b, group="callbacks"):
    return PerPair(group, a, b)


class PairedLoad:
    """The paired load benchmark's own ratio per repetition."""

    unit = "ratio3"
    name = "action/load/paired_with_bare_derive_run"

    def __call__(self, r, fs=None):
        b = r.group("callbacks", fs).get(self.name)
        if not b or "ratio" not in b.counters:
            return None
        return Figure(
            b.counters["ratio"],
            self.unit,
            f"{b.counter('action_ms').short()} vs {b.counter('bare_ms').short()}; "
            f"own share {b.counter('own_ms').text()}",
        )


class OwnShare:
    """An action's own share (the action less its key tool runs, both timed
    inside the call), per repetition: in ms, or as a part of the action."""

    def __init__(self, name, percent=False):
        self.name, self.percent = name, percent
        self.unit = "percent" if percent else "ms"

    def __call__(self, r, fs=None):
        b = r.group("callbacks", fs).get(self.name)
        if not b or "own_ms" not in b.counters:
            return None
        own = b.counters["own_ms"]
        if self.percent:
            return Figure([o / t * 100 for o, t in zip(own, b.times)], self.unit, f"of {b.spread().short()}")
        return Figure(own, self.unit, f"key tool runs {b.counter('tool_ms').short()}")


class PoolPaired:
    """The pool's paired benchmark: a generation that takes the ready spare
    against a load (counter `ratio`, or `ratio_pkcs1` for the PKCS #1 load),
    per repetition."""

    unit = "ratio3"
    name = "pool/generate/paired_with_load"

    def __init__(self, counter, load):
        self.counter, self.load = counter, load

    def __call__(self, r, fs=None):
        b = r.pool_bench("on", fs, self.name)
        if not b or self.counter not in b.counters:
            return None
        return Figure(b.counters[self.counter], self.unit,
                      f"{b.counter('gen_ms').short()} vs {b.counter(self.load).short()}")


class PoolHeld:
    """How long a generation without key-length holds the host's callback
    thread with the pool warm; the build without a pool beside it."""

    unit = "ms"

    def __call__(self, r, fs=None):
        warm = r.pool_bench("on", fs, "pool/generate/warm")
        if not warm:
            return None
        off = r.pool_bench("off", fs, "pool/generate/off")
        return Figure(warm.times, self.unit,
                      f"without a pool {off.spread().text()}" if off else "no run without a pool")


def refill_cpu_over_wall(refill):
    """In how many of its repetitions the refill's CPU exceeds its wall time."""
    pairs = list(zip(refill.counters.get("cpu_ms", []), refill.times))
    return sum(c > t for c, t in pairs), len(pairs)


class PoolRefillCpu:
    """The CPU time (user and system) of a refill's key tool."""

    unit = "ms"

    def __call__(self, r, fs=None):
        refill = r.pool_bench("on", fs, "pool/refill")
        if not refill or "cpu_ms" not in refill.counters:
            return None
        detail = f"in {refill.spread().short()} at the lowest priority"
        over, reps = refill_cpu_over_wall(refill)
        if over:
            detail += f"; above its wall time in {over} of {reps} repetitions (all children collected meanwhile)"
        bare = r.pool_bench("on", fs, "pool/bare_genrsa")
        if bare and "cpu_ms" in bare.counters:
            detail += f"; a bare `genrsa` run takes {bare.counter('cpu_ms').short()} of CPU"
        return Figure(refill.counters["cpu_ms"], self.unit, detail)


def host_reads(r):
    """[(N, Bench)] of the reads through our host, by N."""
    out = [(int(b.counters["keys"][0]), b) for b in r.host.values() if "keys" in b.counters]
    return sorted(out, key=lambda nb: nb[0])


class PerKey:
    """A read of the largest N keys through our host, per key."""

    unit = "ms"

    def __call__(self, r, fs=None):
        reads = host_reads(r)
        if not reads:
            return None
        n, b = reads[-1]
        return Figure([t / n for t in b.times], self.unit, f"N = {n}, {b.spread().short()} a read")


class PerKeyGrowth:
    """Per-key cost at the largest N over that at N = `ref`, per pair."""

    unit = "ratio"

    def __init__(self, ref):
        self.ref = ref

    def __call__(self, r, fs=None):
        reads = dict(host_reads(r))
        if self.ref not in reads or max(reads) == self.ref:
            return None
        n = max(reads)
        big, small = reads[n], reads[self.ref]
        vals = [(x / n) / (y / self.ref) for x, y in zip(big.times, small.times)]
        return Figure(vals, self.unit, f"N = {n} against N = {self.ref}")


class RoundsDiff:
    """Per-pair difference of two hyperfine commands run in the same rounds."""

    unit = "ms"

    def __init__(self, a, b):
        self.a, self.b = a, b

    def __call__(self, r, fs=None):
        a, b = r.host_start.get(self.a), r.host_start.get(self.b)
        if not a or not b:
            return None
        vals = [x - y for ra, rb in zip(a, b) for x, y in zip(ra, rb)]
        flat = lambda rounds: Spread([t for rd in rounds for t in rd])  # noqa: E731
        return Figure(vals, self.unit, f"{flat(a).short()} vs {flat(b).short()}")


class Footprint:
    """Checks the stripped size and the needed libraries of one build."""

    def __init__(self, arch):
        self.arch = arch

    def __call__(self, r):
        f = r.footprint.get(self.arch)
        if not f:
            return "not built", None
        size, needed = f["stripped_bytes"], f["needed"]
        allowed = all(n.startswith(("libc.so", "libpthread.so")) or n == "libsysrepo.so.0.7" for n in needed)
        return (
            f"{size} bytes ({size / 1024:.1f} KiB); needed: {', '.join(needed) or 'none'}",
            size <= FOOTPRINT_LIMIT and allowed,
        )


def heap_check(r):
    warm = r.heap["warm"]
    if not warm:
        return "not run", None
    between = [p for p in warm["points"] if p["point"] != "after stop"]
    held = sorted({p["blocks"] for p in between})
    stop = [p["blocks"] for p in warm["points"] if p["point"] == "after stop"]
    return (
        f"{'/'.join(map(str, held))} block(s) after the start and after each of {len(between) - 1} "
        f"kinds of request; {stop[0] if stop else '?'} after the stop",
        warm["misses"] == 0 and warm["wrong_results"] == 0,
    )


# --- the goals ----------------------------------------------------------------


class Goal:
    """One row of a goals table. `limit`: the most the figure's median may
    be (a number, a {fs: number} dict for KEY_DIR_GOALS, or None for a figure
    reported without a goal)."""

    def __init__(self, key, what, against, measure, limit=None):
        self.key, self.what, self.against, self.measure, self.limit = key, what, against, measure, limit

    def limit_for(self, fs=None):
        return self.limit.get(fs) if isinstance(self.limit, dict) else self.limit

    def goal_text(self, fss=(None,)):
        unit = self.measure.unit
        limits = [(fs, self.limit_for(fs)) for fs in fss]
        if all(lim is None for _, lim in limits):
            return "(reported)"
        if len({lim for _, lim in limits}) == 1:
            return f"median ≤ {fmt_limit(limits[0][1], unit)}"
        return "median " + ", ".join(
            f"≤ {fmt_limit(lim, unit)} ({fs})" if lim is not None else f"none ({fs})" for fs, lim in limits
        )


class Check:
    """A goals row that is a check rather than a measured figure."""

    def __init__(self, key, what, against, goal, check):
        self.key, self.what, self.against, self.goal, self.check = key, what, against, goal, check


def verdict(fig, limit):
    if fig is None:
        return "no result"
    if limit is None:
        return "(reported)"
    return "met" if fig.med <= limit else "**missed**"


KEY_DIR_GOALS = [
    Goal(
        "load",
        "load action, 2048-bit key (`cf_privkey_load_cb`), paired",
        "bare derive run (`openssl` argv[0] \"rsa\") on the same key, in turns with the action "
        "within each iteration",
        PairedLoad(),
        {"tmpfs": 1.03, "disk": 1.15},
    ),
    Goal(
        "load_separate",
        "load action, as a benchmark of its own (cross-check of the paired figure)",
        "bare derive run as a benchmark of its own",
        ratio("action/load/plugin", "action/load/bare_derive_run"),
    ),
    Goal(
        "generate_own",
        "generate action, 2048 bits (`cf_privkey_gen_cb`): own share",
        "the same calls' two key tool runs (timed inside the call)",
        OwnShare("action/generate/plugin"),
        {"tmpfs": 0.3, "disk": 1.0},
    ),
    Goal(
        "generate_share",
        "generate action: own share as a part of the action",
        "the whole action",
        OwnShare("action/generate/plugin", percent=True),
        {"tmpfs": 1.0, "disk": 1.0},
    ),
    Goal(
        "public_key",
        "`public-key` state read, 451-byte file (`cf_privkey_get_cb`)",
        "open+fstat+read+close of the same file",
        ratio("state/public_key/plugin", "state/public_key/open_fstat_read_close"),
        1.5,
    ),
    Goal(
        "public_key_syscalls",
        "(breakdown) the plug-in's `public-key` system calls alone: `open` (also the existence "
        "test), `fstat`, two `read`s, `close`",
        "open+fstat+read+close of the same file",
        ratio("state/public_key/syscalls_of_plugin", "state/public_key/open_fstat_read_close"),
    ),
    Goal(
        "public_key_one_read",
        "(breakdown) the same with the file read in one `read`",
        "open+fstat+read+close of the same file",
        ratio("state/public_key/syscalls_with_one_read", "state/public_key/open_fstat_read_close"),
    ),
    Goal(
        "key_length",
        "`key-length` state read, same file (`cf_privkey_get_cb`)",
        "the `public-key` state read above",
        ratio("state/key_length/plugin", "state/public_key/plugin"),
        1.5,
    ),
    Goal(
        "algorithm",
        "`algorithm` state read (`cf_privkey_get_cb`)",
        "`access(F_OK)` on the same file",
        ratio("state/algorithm/plugin", "state/algorithm/access"),
        2.0,
    ),
    Goal(
        "pool_generate",
        "generation without key-length, a spare ready (pool `default:1`, `cf_privkey_gen_cb`), "
        "paired",
        "load of a 2048-bit key in the generated keys' form (PKCS #8), in turns with it within "
        "each iteration, the pool at rest for each",
        PoolPaired("ratio", "load_ms"),
        {"tmpfs": 1.1, "disk": 1.1},
    ),
    Goal(
        "pool_generate_pkcs1",
        "(beside) the same generation against a load of a PKCS #1 key",
        "load of a 2048-bit PKCS #1 key, a form the key tool reads faster",
        PoolPaired("ratio_pkcs1", "load_pkcs1_ms"),
    ),
    Goal(
        "pool_held",
        "host callback thread held by a generation without key-length: the pool warm",
        "the same generation built without a pool (shown beside)",
        PoolHeld(),
    ),
    Goal(
        "pool_refill_cpu",
        "CPU of a refill after each use of a spare (its key tool, user + system), default length",
        "a bare `genrsa` run (shown beside)",
        PoolRefillCpu(),
    ),
]

SPAWN_ROWS = [  # method, program, limit
    ("plugin_key_tool_run", "openssl_version", 1.2),
    ("posix_spawn", "openssl_version", None),
    ("posix_spawn", "true", None),
    ("fork", "openssl_version", None),
    ("fork", "true", None),
]
SPAWN_BIG = "heap_MiB:1024/threads:8"
SPAWN_SMALL = "heap_MiB:0/threads:0"
HOST_START = "host start-up: export running, no plug-in"
HOST_CAT = "cat of running.json"
HOST_GET = "one-key get, with the plug-in"

GOALS = [
    *(
        Goal(
            f"spawn_{method}_{prog}",
            f"key tool start from a host with 1 GiB touched heap and 8 threads: "
            f"{method.replace('_', ' ')}, `{prog.replace('_', ' ')}`",
            "the same from a small host (no heap, no other thread)",
            ratio(f"start/{method}/{prog}/{SPAWN_BIG}", f"start/{method}/{prog}/{SPAWN_SMALL}", "spawn"),
            limit,
        )
        for method, prog, limit in SPAWN_ROWS
    ),
    Goal(
        "host_per_key",
        "operational read of N keys through our host (`srh_get` of the private-key list), per key, "
        "at the largest N",
        "—",
        PerKey(),
        0.030,
    ),
    Goal(
        "host_growth",
        "the same: cost per key at the largest N against N = 100",
        "cost per key at N = 100",
        PerKeyGrowth(100),
        1.5,
    ),
    Goal(
        "host_start",
        "`cofferbox-host --repo R --yang Y export running` without a plug-in: the host's start-up",
        "`cat` of the same repository's `running.json` (difference)",
        RoundsDiff(HOST_START, HOST_CAT),
    ),
    Goal(
        "host_get",
        "`cofferbox-host` with the plug-in, `get /ietf-keystore:keystore` of one key",
        "the host's start-up alone (the row above; difference)",
        RoundsDiff(HOST_GET, HOST_START),
    ),
    Check(
        "footprint_x86_64",
        "stripped `libcofferbox.so` for x86_64",
        "—",
        "≤ 48 KiB; needed only the C library, threads and `libsysrepo.so.0.7`",
        Footprint("x86_64"),
    ),
    Check(
        "footprint_mips",
        "stripped `libcofferbox.so` for MIPS with glibc",
        "—",
        "≤ 48 KiB; needed only the C library, threads and `libsysrepo.so.0.7`",
        Footprint("mips"),
    ),
    Check(
        "footprint_mips_musl",
        "stripped `libcofferbox.so` for MIPS with musl (the device's C library)",
        "—",
        "≤ 48 KiB; needed only the C library, threads and `libsysrepo.so.0.7`",
        Footprint("mips-musl"),
    ),
    Check(
        "heap",
        "memory held by the plug-in between requests (valgrind, live heap blocks)",
        "—",
        "the context record alone",
        heap_check,
    ),
]


# --- the report ---------------------------------------------------------------


class Report:
    def __init__(self, results):
        self.results = results
        p = lambda name: os.path.join(results, name)  # noqa: E731
        self.spawn, self.spawn_ctx = load_gbench(p("spawn.json"))
        self.cb, self.cb_ctx = {}, {}
        for fs in FS:
            self.cb[fs], self.cb_ctx[fs] = load_gbench(p(f"callbacks-{fs}.json"))
        self.host, self.host_ctx = load_gbench(p("host.json"))
        self.host_start = load_rounds(p("host-start.json"))
        self.heap = {m: load_json(p(f"heap-{m}.json")) for m in ("warm", "cold")}
        self.footprint = load_json(p("footprint.json")) or {}
        self.machine = load_env(p("machine.env"))
        self.hyperfine = load_json(p("hyperfine.json"))
        self.phases = {fs: load_json(p(f"phases-{fs}.json")) for fs in FS}
        # The spare-key pool: its build ("on") and one without a pool ("off").
        self.pool, self.pool_ctx = {}, {}
        for variant in ("on", "off"):
            for fs in FS:
                self.pool[variant, fs], self.pool_ctx[variant, fs] = load_gbench(p(f"pool-{variant}-{fs}.json"))
        self.goals = {g.key: g for g in KEY_DIR_GOALS + GOALS}
        self._figs = {}

    def group(self, name, fs=None):
        return {"callbacks": self.cb.get(fs, {}), "spawn": self.spawn, "host": self.host}[name]

    def pool_bench(self, variant, fs, name):
        """The pool benchmark `name`, whatever its iteration count and time suffix."""
        for run, b in self.pool.get((variant, fs), {}).items():
            if run == name or run.startswith(name + "/"):
                return b
        return None

    def fs_list(self):
        return [fs for fs in FS if self.cb[fs]]

    def fs_kind(self, fs):
        return self.machine["key_dir_fs"].get(fs, "?")

    def fig(self, key, fs=None):
        if (key, fs) not in self._figs:
            self._figs[key, fs] = self.goals[key].measure(self, fs)
        return self._figs[key, fs]

    def ok(self, key, fs=None):
        """True/False against the goal's limit, None without a result or goal."""
        f, lim = self.fig(key, fs), self.goals[key].limit_for(fs)
        return None if f is None or lim is None else f.med <= lim

    # --- tables -----------------------------------------------------------

    def key_dir_table(self):
        fss = self.fs_list()
        if not fss:
            return ["(no callback benchmark ran)"]
        head = "| what | measured against | goal | " + " | ".join(
            f"{self.fs_name(fs)}: median [25th – 75th percentile] | verdict" for fs in fss
        )
        lines = [head + " |", "|---|---|---|" + "---|---|" * len(fss)]
        for g in KEY_DIR_GOALS:
            cells = []
            for fs in fss:
                f = self.fig(g.key, fs)
                cells += [f.text() if f else "no result", verdict(f, g.limit_for(fs))]
            lines.append(f"| {g.what} | {g.against} | {g.goal_text(fss)} | " + " | ".join(cells) + " |")
        return lines

    def goals_table(self):
        lines = [
            "| what | measured against | goal | measured: median [25th – 75th percentile] | verdict |",
            "|---|---|---|---|---|",
        ]
        for g in GOALS:
            if isinstance(g, Check):
                text, ok = g.check(self)
                shown = "not measured" if ok is None else ("met" if ok else "**missed**")
                lines.append(f"| {g.what} | {g.against} | {g.goal} | {text} | {shown} |")
                continue
            f = self.fig(g.key)
            lines.append(
                f"| {g.what} | {g.against} | {g.goal_text()} | {f.text() if f else 'no result'} | "
                f"{verdict(f, g.limit_for())} |"
            )
        return lines

    def all_results_table(self):
        lines = ["| benchmark | median [25th – 75th percentile] | repetitions |", "|---|---|---|"]
        groups = [("spawn", self.spawn), ("host", self.host)] + [(f"callbacks, {fs}", self.cb[fs]) for fs in self.fs_list()]
        groups += [(f"pool {v}, {fs}", self.pool[v, fs]) for v in ("on", "off") for fs in FS if self.pool[v, fs]]
        for label, group in groups:
            for name, b in sorted(group.items(), key=lambda kv: natural_key(kv[0])):
                extra = ""
                if "own_ms" in b.counters:
                    extra = f"; key tool runs {b.counter('tool_ms').short()}, own {b.counter('own_ms').short()}"
                lines.append(f"| {label}: `{name}` | {b.spread().text()}{extra} | {len(b.times)} |")
        for res in (self.hyperfine or {}).get("results", []):
            s = Spread([t * 1000 for t in res["times"]])
            lines.append(f"| whole command (hyperfine): `{res['command']}` | {s.text()} | {len(s.values)} |")
        for name, rounds in self.host_start.items():
            s = Spread([t for rd in rounds for t in rd])
            lines.append(f"| whole command (hyperfine, {len(rounds)} rounds): {name} | {s.text()} | {len(s.values)} |")
        return lines

    def phase(self, fs, kind):
        ph = self.phases.get(fs)
        return ph.get(kind) if ph else None

    def phases_table(self):
        cols = [(fs, kind) for fs in FS for kind in ("load", "generate") if self.phase(fs, kind)]
        if not cols:
            return []
        lines = [
            "## Where an action's own time goes",
            "",
            "`bench/action_phases.cpp` runs actions one after another (the counts are in the "
            "header) and times every system service that the action's own thread calls; "
            "\"rest\" is the action's time less the key tool runs and those calls: the "
            "plug-in's own code, the timing itself and whatever the scheduler took. Calls made "
            "while a key tool runs, which the action would otherwise spend waiting for it, are "
            "shown in brackets: they are no part of the own share. Means per action of one run "
            "(no repetitions); the own share's median and quartiles are over its actions.",
            "",
            "| call | " + " | ".join(f"{kind}, {fs} ({self.phase(fs, kind)['actions']} actions)" for fs, kind in cols) + " |",
            "|---|" + "---|" * len(cols),
        ]
        # One row a call, in the order the columns first name it.
        names = list(dict.fromkeys(
            n for fs, kind in cols for n in [*self.phase(fs, kind)["calls"], *self.phase(fs, kind).get("meanwhile", {})]))
        for name in names:
            cells = []
            for fs, kind in cols:
                ph = self.phase(fs, kind)
                n, us = ph["calls"].get(name, (0, 0))
                mn, mus = ph.get("meanwhile", {}).get(name, (0, 0))
                cell = f"{n:.2f} × = {us:.1f} µs" if n else "—"
                if mn:
                    cell += f" (+ {mn:.2f} × = {mus:.1f} µs)"
                cells.append(cell)
            if any(c != "—" for c in cells):
                lines.append(f"| `{name}` | " + " | ".join(cells) + " |")
        lines.append("| rest | " + " | ".join(f"{self.phase(fs, kind)['rest_us']:.1f} µs" for fs, kind in cols) + " |")
        lines.append(
            "| **own share**, mean | "
            + " | ".join(f"**{self.phase(fs, k)['action_us'] - self.phase(fs, k)['tool_us']:.0f} µs**" for fs, k in cols)
            + " |"
        )
        if all("own_us" in self.phase(fs, k) for fs, k in cols):
            lines.append(
                "| own share, median [25th – 75th percentile] | "
                + " | ".join(Spread([u / 1000 for u in self.phase(fs, k)["own_us"]]).text() for fs, k in cols)
                + " |"
            )
        lines.append("| key tool runs | " + " | ".join(fmt_us(self.phase(fs, k)["tool_us"]) for fs, k in cols) + " |")
        return lines + [""]

    # --- prose ------------------------------------------------------------

    def fs_name(self, fs):
        kind = self.fs_kind(fs)
        return fs if kind == fs else f"{fs} ({kind})"

    def biggest_calls(self, fs, kind, count=3):
        ph = self.phase(fs, kind)
        calls = sorted(((us, name, n) for name, (n, us) in ph["calls"].items() if n), reverse=True)[:count]
        return ", ".join(f"`{name}` {n:g} × = {fmt_us(us)}" for us, name, n in calls)

    def prose_method(self):
        return [
            "**How each side is measured.** Every benchmark links the plug-in's own code as the "
            "unit tests do (`cofferbox_objects`, with a key directory of its own) with the real "
            "system calls (`cofferbox/sys_posix.cpp`) and the real key tool; the callback "
            "benchmarks use the tests' recording fake host, whose registration commits stay in "
            "memory. A callback is called directly, as the host calls it, and the value it hands "
            "back is freed as the host frees it (inside the timing). Log levels are 1 (errors "
            "only), as a daemon usually runs. The key tool runs of an action are timed inside the "
            "action: the benchmark executables define `posix_spawn` and `waitpid` themselves and "
            "forward them to the C library, so every run is timed from the spawn to the end of "
            "the wait that collects it (`bench/tool_timer.cpp`); the plug-in is not changed for "
            "it. The registration thread that an action starts is waited for outside the timing. "
            "The callback benchmarks run once for each key directory, in one run: on tmpfs and on "
            "the file system of the build tree (the machine's disk); both are judged.",
            "",
        ]

    def prose_load(self):
        out = []
        for fs in self.fs_list():
            f = self.fig("load", fs)
            b = self.cb[fs].get(PairedLoad.name)
            if not f or not b:
                continue
            c = b.counters
            action, bare, own = b.counter("action_ms"), b.counter("bare_ms"), b.counter("own_ms")
            excess = Spread([a - x for a, x in zip(c["action_ms"], c["bare_ms"])])
            tool_vs_bare = Spread([t / x for t, x in zip(c["tool_ms"], c["bare_ms"])], "ratio")
            lim = self.goals["load"].limit_for(fs)
            text = (
                f"**Load action, {self.fs_name(fs)}: {'met' if f.med <= lim else 'missed'} "
                f"({f.short()}, goal ≤ {lim:g}).** In the paired benchmark the action took "
                f"{action.short()} and the bare derive run beside it {bare.short()} (medians of the "
                f"repetitions' means); the action exceeded the bare run by {excess.short()} "
                f"[{fmt_ms(excess.lo)} – {fmt_ms(excess.hi)}]. Its own share, timed inside the same "
                f"calls, was {own.text()}; the derive run inside the action took "
                f"{tool_vs_bare.med:.3f}× "
                f"the bare one's time (per repetition, {tool_vs_bare.text()}). At this derive run's "
                f"length the goal leaves {fmt_ms((lim - 1) * bare.med)} for everything the action "
                f"does besides it."
            )
            ph = self.phase(fs, "load")
            if ph:
                text += (
                    f" In the breakdown run ({ph['actions']} loads one after another) the own share "
                    f"was {fmt_us(ph['action_us'] - ph['tool_us'])} a load (mean); its largest parts: "
                    f"{self.biggest_calls(fs, 'load')}, and {fmt_us(ph['rest_us'])} of the rest."
                )
            out += [text, ""]
        sep = [(fs, self.fig("load_separate", fs), self.fig("load", fs)) for fs in self.fs_list()]
        sep = [(fs, s, p) for fs, s, p in sep if s and p]
        if sep:
            parts = [
                f"{s.short()} [{fmt_value(s.lo, 'ratio')} – {fmt_value(s.hi, 'ratio')}] on {fs}, "
                f"a spread {times_word(s.width / p.width) if p.width else 'of'} as wide as the paired figure's"
                for fs, s, p in sep
            ]
            out += [
                "The cross-check, the action and the bare derive run each as a benchmark of its "
                "own, their repetitions paired by order, gave " + "; ".join(parts) + ". The paired "
                "benchmark runs both sides in turns within each iteration, in alternating order, "
                "so that the machine's drift falls on both alike; that is why it carries the goal.",
                "",
            ]
        if len(self.fs_list()) == 2 and all(self.phase(fs, "load") for fs in FS):
            t, d = self.phase("tmpfs", "load"), self.phase("disk", "load")
            own_t, own_d = t["action_us"] - t["tool_us"], d["action_us"] - d["tool_us"]
            grown = sorted(
                ((d["calls"][n][1] - t["calls"].get(n, (0, 0))[1], n) for n in d["calls"]), reverse=True
            )[:2]
            out += [
                f"On the disk a load's own share (breakdown means) was {times_word(own_d / own_t)} "
                f"that on tmpfs, {fmt_us(own_d)} against {fmt_us(own_t)}; the calls that grew most: "
                + ", ".join(
                    f"`{n}` from {fmt_us(t['calls'].get(n, (0, 0))[1])} to {fmt_us(d['calls'][n][1])}"
                    for _, n in grown
                )
                + ". A replacement is durable before the action answers (both new files, the "
                "commit record and the directory on disk), so these waits are bounded by the "
                "storage's flush latency.",
                "",
            ]
        return out

    def prose_generate(self):
        out = []
        for fs in self.fs_list():
            own, share = self.fig("generate_own", fs), self.fig("generate_share", fs)
            b = self.cb[fs].get("action/generate/plugin")
            if not own or not share or not b:
                continue
            lo, lp = self.goals["generate_own"].limit_for(fs), self.goals["generate_share"].limit_for(fs)
            ok = own.med <= lo and share.med <= lp
            text = (
                f"**Generate action, {self.fs_name(fs)}: {'met' if ok else 'missed'} "
                f"({own.short()}, {share.short()}; goals ≤ {fmt_ms(lo)} and ≤ {lp:g} %).** The own "
                f"share was {own.core()} of actions of "
                f"{b.spread().text()}, whose two key tool runs took {b.counter('tool_ms').short()}."
            )
            ph = self.phase(fs, "generate")
            if ph:
                text += (
                    f" In the breakdown run ({ph['actions']} generations) its largest parts were "
                    f"{self.biggest_calls(fs, 'generate')}."
                )
            out += [text, ""]
        return out

    def prose_state(self):
        def verdict(fs, leaf, fig, goal, against=""):  # a state read against its goal
            lim = self.goals[goal].limit_for(fs)
            return (
                f"the `{leaf}` read {'met' if fig.med <= lim else 'missed'} its goal at "
                f"{fig.short()}{against} (≤ {lim:g})"
            )

        def diff(fs, a, b):  # per pair, of two state benchmarks of the callbacks
            return PerPair("callbacks", f"state/{a}", f"state/{b}", "diff")(self, fs)

        out = []
        for fs in self.fs_list():
            pk, sysc, one = (self.fig(k, fs) for k in ("public_key", "public_key_syscalls", "public_key_one_read"))
            alg = self.fig("algorithm", fs)
            parts = []
            if pk:
                extra = diff(fs, "public_key/plugin", "public_key/syscalls_of_plugin")
                parts.append(
                    verdict(fs, "public-key", pk, "public_key")
                    + (
                        f"; its system calls alone, made as the plug-in makes them, give {sysc.short()}, "
                        f"and the plug-in's code above them (its path text, the armour check, the value "
                        f"record and the host's frees) took {extra.core()} a read"
                        if sysc and extra
                        else ""
                    )
                    + (f"; one `read` instead of two would give {one.short()}" if one else "")
                )
            kl = self.fig("key_length", fs)
            if kl:
                extra = diff(fs, "key_length/plugin", "public_key/plugin")
                parts.append(
                    verdict(fs, "key-length", kl, "key_length", " of the `public-key` read")
                    + ": the same reading of the file, "
                    f"and {fmt_ms(abs(extra.med))} {'more' if extra.med >= 0 else 'less'} a read "
                    f"(per-pair difference, [{fmt_ms(extra.lo)} – {fmt_ms(extra.hi)}]) for decoding the "
                    f"body and walking its DER instead of handing back the body's text"
                )
            if alg:
                extra = diff(fs, "algorithm/plugin", "algorithm/access")
                parts.append(
                    verdict(fs, "algorithm", alg, "algorithm")
                    + f", {fmt_ms(extra.med)} above the `access` call "
                    f"(its existence test, three small allocations and the host's three frees)"
                )
            if parts:
                out += [f"**State reads, {self.fs_name(fs)}:** " + "; ".join(parts) + ".", ""]
        return out

    def prose_spawn(self):
        plug = self.fig("spawn_plugin_key_tool_run_openssl_version")
        if not plug:
            return []
        rows = []
        for method, prog, _ in SPAWN_ROWS:
            f = self.fig(f"spawn_{method}_{prog}")
            if f:
                rows.append(f"{method.replace('_', ' ')} of `{prog.replace('_', ' ')}` {f.short()}")
        lim = self.goals["spawn_plugin_key_tool_run_openssl_version"].limit_for()
        text = (
            f"**Key tool start from a large host: {'met' if plug.med <= lim else 'missed'} "
            f"({plug.short()}, goal ≤ {lim:g}).** Against "
            f"the small host, the start from the one with 1 GiB of touched heap and 8 threads "
            f"took (per-pair medians): " + "; ".join(rows) + "."
        )
        series = []
        for name, b in self.spawn.items():
            if name.startswith("start/plugin_key_tool_run/") and b.counters.get("threads", [0])[0] == 8:
                series.append(b.spread().med)
        if series:
            text += (
                f" The plug-in's run (`posix_spawn`) stayed between {fmt_ms(min(series))} and "
                f"{fmt_ms(max(series))} (medians) over every heap size measured"
                + (
                    ": its child shares the parent's memory until its `exec`, so its start does not "
                    "grow with the host."
                    if max(series) / min(series) <= 1.2
                    else f", {max(series) / min(series):.2f}× from the least to the most."
                )
            )
        pts = [
            (b.counters["heap_MiB"][0], b.spread().med)
            for name, b in self.spawn.items()
            if name.startswith("start/fork/true/") and b.counters.get("threads", [0])[0] == 8
        ]
        small = self.spawn.get(f"start/fork/true/{SPAWN_SMALL}")
        if len(pts) >= 3 and small:
            _, slope, r2 = least_squares(pts)
            big = max(p[0] for p in pts)
            text += (
                f" `fork` + `exec` copies the page table entries of every touched page "
                f"({int(big * 256):,} of 4 KiB at {big:g} MiB) and the child drops them at its "
                f"`exec`: for `/bin/true` its cost rose by {fmt_ms(slope * 100)} per 100 MiB of "
                f"touched heap (least squares over the medians at 8 threads, r² = {r2:.3f}), "
                f"against {small.spread().short()} from the small host (the plot)."
            )
        return [text, ""]

    def prose_host(self):
        out = []
        reads = host_reads(self)
        if reads:
            per = "; ".join(f"N = {n}: {fmt_ms(b.spread().med / n)}" for n, b in reads)
            a, slope, r2 = least_squares([(n, b.spread().med) for n, b in reads])
            pk, gr = self.fig("host_per_key"), self.fig("host_growth")
            text = f"**Reads of N keys through our host.** Per key (medians): {per}."
            if pk:
                text += (
                    f" At N = {reads[-1][0]} a key costs {pk.core()}, "
                    f"{'within' if self.ok('host_per_key') else 'above'} the goal of "
                    f"{fmt_ms(self.goals['host_per_key'].limit_for())}"
                )
                text += (
                    f", and {gr.short()}× its cost at N = 100 (goal ≤ {self.goals['host_growth'].limit_for():g})."
                    if gr
                    else "."
                )
            text += (
                f" A line through the medians of the whole reads gives {fmt_ms(slope)} a key"
                + (f" and {fmt_ms(a)} a read besides" if a > 0 else "")
                + f" (least squares, r² = {r2:.4f})."
            )
            fs = self.host_key_dir_fs()
            cbs = [n for n in ("state/algorithm/plugin", "state/key_length/plugin", "state/public_key/plugin") if fs and n in self.cb[fs]]
            if cbs:
                total = sum(self.cb[fs][n].spread().med for n in cbs)
                text += (
                    f" The plug-in's own callbacks for a key ({', '.join('`' + n.split('/')[1].replace('_', '-') + '`' for n in cbs)} "
                    f"as benchmarked above on {fs}, the host benchmark's key directory) take about "
                    f"{fmt_ms(total)} of it ({total / slope * 100:.0f} % of the cost a key); the rest "
                    f"is the host's."
                )
            out += [text, ""]
        st, get = self.fig("host_start"), self.fig("host_get")
        if st:
            start = Spread([t for rd in self.host_start[HOST_START] for t in rd])
            cat = Spread([t for rd in self.host_start[HOST_CAT] for t in rd])
            text = (
                f"**The host's start-up alone.** `cofferbox-host … export running` without a plug-in "
                f"took {start.short()} against {cat.short()} for `cat` of the same `running.json` "
                f"(medians of {len(start.values)} runs each, in {len(self.host_start[HOST_START])} "
                f"rounds); the difference, pair by pair, is {st.core()}: "
                f"the host's own start (its dynamic loading, the YANG modules' compilation, the "
                f"repository's lock and datastore) and stop."
            )
            if get:
                text += (
                    f" A one-key `get` of `/ietf-keystore:keystore` with the plug-in loaded took "
                    f"{get.core()} more than that: the plug-in's loading, "
                    f"start and stop, and the read with its state."
                )
            text += negative_spread_note(st, get)
            out += [text, ""]
        return out

    def host_key_dir_fs(self):
        hk = self.host_ctx.get("key_dir")
        for fs in self.fs_list():
            if hk and os.path.dirname(hk) == os.path.dirname(self.cb_ctx[fs].get("key_dir", "")):
                return fs
        return None

    def prose_pool(self):
        fss = [fs for fs in self.fs_list() if self.fig("pool_generate", fs)]
        if not fss:
            return []
        oks = [self.ok("pool_generate", fs) for fs in fss]
        parts = []
        for fs in fss:
            gen, pkcs1 = self.fig("pool_generate", fs), self.fig("pool_generate_pkcs1", fs)
            held, cpu = self.fig("pool_held", fs), self.fig("pool_refill_cpu", fs)
            text = f"{gen.short()} times a load of the same kind of key on {self.fs_name(fs)}"
            if pkcs1:
                text += f" ({pkcs1.short()} against a PKCS #1 load)"
            off = self.pool_bench("off", fs, "pool/generate/off")
            if held and off:
                text += (f", holding the callback thread {held.short()} against {off.spread().short()} "
                         f"without a pool ({times_word(off.spread().med / held.med)} shorter)")
            if cpu:
                text += f", for a refill of {cpu.short()} of CPU afterwards"
            parts.append(text)
        verdict_word = "met" if all(oks) else "missed"
        cpu_note = ""
        counts = [refill_cpu_over_wall(b) for fs in fss if (b := self.pool_bench("on", fs, "pool/refill"))]
        if any(self.fig("pool_refill_cpu", fs) for fs in fss):
            cpu_note = (
                " A refill's time runs from the end of the action that took the spare, before which "
                "it cannot start, to the new spare; its CPU is that of the children that the "
                "benchmark's process collected in that time (`getrusage(RUSAGE_CHILDREN)`), which "
                "are the refill's key tool runs."
            )
            over, reps = sum(c for c, _ in counts), sum(n for _, n in counts)
            if over:
                cpu_note += (
                    f" In {over} of {reps} repetitions the CPU exceeds the wall time, which "
                    "single-threaded runs within that time cannot: another child was collected in it."
                )

        return [
            f"**Spare-key pool: {verdict_word}.** With the pool of the shipped default (`default:1`), "
            "a generation without key-length that finds its spare runs one key tool run, the derive, "
            "and otherwise what a load does less writing the body; it is compared with a load of a key "
            "in the form `genrsa` writes (PKCS #8), since the key tool derives from a PKCS #1 key "
            "faster. Each side runs with the pool at rest: the refill waits for the end of the action "
            "that took the spare. Measured: " + "; ".join(parts) + "." + cpu_note,
            "",
        ]

    def prose_footprint(self):
        parts = []
        for arch in ("x86_64", "mips", "mips-musl"):
            f = self.footprint.get(arch)
            if f:
                parts.append(
                    f"{f['stripped_bytes'] / 1024:.1f} KiB stripped for {arch} ({f.get('build_type', '?')}), "
                    f"needing {', '.join(f['needed'])}"
                )
        if not parts:
            return []
        ok = all(Footprint(a)(self)[1] is not False for a in ("x86_64", "mips", "mips-musl"))
        musl = "mips-musl" in self.footprint
        return [
            f"**Footprint: {'met' if ok else 'missed'}.** " + "; ".join(parts) + ". Threads are part of "
            "the C library (glibc's `libc.so.6` since 2.34, musl's `libc.so`); "
            + (
                "the musl build is the device's (Debian's MIPS compilers on a musl sysroot built "
                "from Debian's source package, `scripts/musl-sysroot.sh`)."
                if musl
                else "no musl build was made in this run: the MIPS figure is glibc's, not the device's."
            ),
            "",
        ]

    def prose_heap(self):
        warm, cold = self.heap["warm"], self.heap["cold"]
        if not warm:
            return []
        text, ok = heap_check(self)
        out = (
            f"**Memory between requests: {'met' if ok else 'missed'}.** The heap check runs the "
            f"plug-in under valgrind with a host that allocates nothing itself (`bench/nullhost.cpp`) "
            f"and counts every live heap block of the process: {text}, with the C library's cache of "
            f"thread stacks filled beforehand, as in any host that has run threads."
        )
        if cold:
            extra = [(p["point"], p["blocks"] - p["expected"]) for p in cold["points"]]
            grown = [(point, n) for point, n in extra if n > 0]
            if not grown:
                out += " Without that (`heap-cold.json`) the counts were the same."
            else:
                first = next(i for i, (_, n) in enumerate(extra) if n > 0)
                steady = len({n for _, n in extra[first:]}) == 1
                out += (
                    f" Without that (`heap-cold.json`) {grown[0][1]} block(s) more were alive from "
                    f"the point \"{grown[0][0]}\" on"
                    + (
                        ", the same number after every later request and after the stop: what the "
                        "C library keeps of the first thread for the next one (the warm run, with "
                        "it kept beforehand, shows no such block)."
                        if steady
                        else "; the count then changed: "
                        + ", ".join(f"{n} {point}" for point, n in extra[first:])
                        + "."
                    )
                )
        return [out, ""]

    def prose_machine(self):
        m = self.machine
        if "load_before" not in m:
            return []
        before = float(m["load_before"].split()[0])
        after = float(m.get("load_after", "0").split()[0])
        busy = max(before, after) >= 1.0
        return [
            f"**The machine.** The load average (1 minute) was {before:.2f} before the runs and "
            f"{after:.2f} after them"
            + (
                ": other work ran beside the benchmarks, which widens the times' spreads; the "
                "per-pair ratios, whose two sides ran close together, less so."
                if busy
                else ", an idle machine."
            ),
            "",
        ]

    def missed_goals(self):
        """The goals whose median is above their limit (with the key directory)."""
        out = []
        for g in KEY_DIR_GOALS:
            out += [f"{g.what} ({self.fs_name(fs)})" for fs in self.fs_list() if self.ok(g.key, fs) is False]
        for g in GOALS:
            ok = g.check(self)[1] if isinstance(g, Check) else self.ok(g.key)
            if ok is False:
                out.append(g.what)
        return out

    def summary(self):
        """A paragraph of the main figures for someone deciding on the plug-in."""
        per_fs = lambda key, form: [  # noqa: E731
            form(f, self.fs_name(fs)) for fs in self.fs_list() if (f := self.fig(key, fs))
        ]
        parts = []
        load = per_fs("load", lambda f, fs: f"{f.short()}× on {fs}")
        if load:
            parts.append(
                "A load of a 2048-bit key costs " + " and ".join(load) + " the time of the bare key "
                "tool run it needs (`openssl rsa`), in turns with it."
            )
        own = per_fs("generate_own", lambda f, fs: f"{f.short()} on {fs}")
        share = per_fs("generate_share", lambda f, fs: f"{f.short()} of the action on {fs}")
        if own:
            parts.append(
                "A generation adds " + " and ".join(own) + " to its key tool runs"
                + (" (" + ", ".join(share) + ")" if share else "") + "."
            )
        pool = []
        for fs in self.fs_list():
            gen, held = self.fig("pool_generate", fs), self.fig("pool_held", fs)
            off = self.pool_bench("off", fs, "pool/generate/off")
            if gen and held and off:
                pool.append(
                    f"{gen.short()}× a load on {self.fs_name(fs)}, holding the callback thread "
                    f"{held.short()} instead of {off.spread().short()}"
                )
        if pool:
            parts.append(
                "With the spare-key pool (the default), a generation without key-length that finds "
                "its spare costs " + "; ".join(pool) + "; the key is made afterwards, at the lowest "
                "priority."
            )
        sizes = [(a, f["stripped_bytes"]) for a in ("x86_64", "mips", "mips-musl") if (f := self.footprint.get(a))]
        if sizes:
            parts.append(
                "The stripped plug-in is "
                + ", ".join(f"{b / 1024:.1f} KiB for {a}" for a, b in sizes)
                + f" (goal ≤ {FOOTPRINT_LIMIT // 1024} KiB)."
            )
        missed = self.missed_goals()
        if missed:
            parts.append(
                ("The one goal missed: " if len(missed) == 1 else f"{len(missed)} goals missed: ")
                + "; ".join(missed) + " (below)."
            )
        elif parts:
            parts.append("Every goal with a result was met.")
        return ["**In short.** " + " ".join(parts), ""] if parts else []

    def prose(self):
        return [
            "## What the figures show",
            "",
            *self.prose_method(),
            *self.prose_load(),
            *self.prose_generate(),
            *self.prose_state(),
            *self.prose_spawn(),
            *self.prose_host(),
            *self.prose_pool(),
            *self.prose_footprint(),
            *self.prose_heap(),
            *self.prose_machine(),
        ]

    # --- output -----------------------------------------------------------

    def plot(self, path):
        series = [
            ("plugin_key_tool_run", "openssl_version", "plug-in's key tool run (posix_spawn), openssl version", "C0", "o-"),
            ("posix_spawn", "openssl_version", "posix_spawn, openssl version", "C1", "s-"),
            ("posix_spawn", "true", "posix_spawn, /bin/true", "C2", "^-"),
            ("fork", "openssl_version", "fork + exec, openssl version", "C3", "s--"),
            ("fork", "true", "fork + exec, /bin/true", "C4", "^--"),
        ]
        drawn = []
        for method, prog, label, color, style in series:
            pts = []
            for name, b in self.spawn.items():
                if not name.startswith(f"start/{method}/{prog}/") or b.counters.get("threads", [0])[0] != 8:
                    continue
                s = b.spread()
                pts.append((b.counters["heap_MiB"][0], s))
            if pts:
                pts.sort(key=lambda p: p[0])
                drawn.append((method, prog, label, color, style, pts))
        if not drawn:
            return False
        # Only a plot needs matplotlib (the bench job installs it): the
        # report's tables, and their checks, run without it.
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(10, 5.5), dpi=110)
        for method, prog, label, color, style, pts in drawn:
            xs = [p[0] for p in pts]
            meds = [p[1].med for p in pts]
            err = [[p[1].med - p[1].lo for p in pts], [p[1].hi - p[1].med for p in pts]]
            ax.errorbar(xs, meds, yerr=err, fmt=style, color=color, label=label, capsize=3, markersize=5)
            small = self.spawn.get(f"start/{method}/{prog}/{SPAWN_SMALL}")
            if small:
                ax.plot([0], [small.spread().med], marker="x", color=color, markersize=9, linestyle="none")
        ax.set_yscale("log")
        ax.set_xlabel("touched heap of the starting process (MiB), 8 idle threads")
        ax.set_ylabel("start + wait for the child (ms, log scale)")
        ax.set_title("Key tool start cost against host memory size\n(median, bars: 25th–75th percentile; × = small host, no threads)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
        fig.tight_layout()
        fig.savefig(path)
        return True

    def machine_lines(self):
        m = self.machine
        keys = [
            ("date", "date"),
            ("commit", "git commit"),
            ("cpu", "CPU"),
            ("cpus", "CPUs online"),
            ("memory", "memory"),
            ("kernel", "kernel"),
            ("libc", "C library"),
            ("compiler", "compiler"),
            ("openssl", "key tool"),
            ("build_type", "build type"),
            ("load_before", "load average before the runs"),
            ("load_after", "load average after the runs"),
        ]
        out = [f"- {label}: {m[k]}" for k, label in keys if k in m]
        for fs, kind in m["key_dir_fs"].items():
            mount = m["key_dir_mount"].get(fs)
            out.append(
                f"- key directory `{fs}`: {kind}, `{self.cb_ctx.get(fs, {}).get('key_dir', '?')}`"
                + (f" (mounted from `{mount}`)" if mount else "")
            )
        dates = sorted({c["date"] for c in self.pool_ctx.values() if c.get("date")})
        if dates:
            out.append(f"- spare-key pool benchmarks run from {dates[0]} to {dates[-1]}")
        if any(c.get("library_build_type") == "debug" for c in [self.spawn_ctx, *self.cb_ctx.values()]):
            out.append(
                "- Debian's libbenchmark reports itself as a debug build; that concerns only the "
                "harness's own loop, which is the same on both sides of every ratio"
            )
        return out

    def write(self, md_path, png_path, command):
        plotted = self.plot(png_path)
        rel_png = os.path.relpath(png_path, os.path.dirname(os.path.abspath(md_path)))
        lines = [
            "# Benchmarks",
            "",
            *self.summary(),
            "Produced by one command from a fresh build of this tree, every word and figure of "
            "this file written by `bench/report.py` from the run's JSON (kept in `bench/results/`, "
            "so that `bench/report.py bench/results BENCHMARKS.md bench/spawn-cost.png` makes it "
            "again):",
            "",
            "```sh",
            command,
            "```",
            "",
            "It builds `build/bench` (RelWithDebInfo, the benchmarks on), runs every benchmark "
            "with its repetitions shuffled among each other (Google Benchmark's random "
            "interleaving), the whole commands with hyperfine, the heap check under valgrind and "
            "the footprint check.",
            "",
            "Each figure is the median of per-repetition values, with the 25th and 75th "
            "percentile of the same values as its spread. A ratio of two benchmarks is taken pair "
            "by pair, the k-th repetition of one against the k-th of the other (a paired "
            "benchmark gives its ratio per repetition itself): the figure is the median of the "
            "per-pair ratios and the spread their quartiles. A difference is taken the same way.",
            "",
            "## Goals on each key directory",
            "",
            *self.key_dir_table(),
            "",
            "## Other goals",
            "",
            *self.goals_table(),
            "",
            *self.prose(),
        ]
        if plotted:
            lines += ["## Key tool start cost against host memory size", "", f"![key tool start cost]({rel_png})", ""]
        lines += self.phases_table()
        lines += ["## Machine", "", *self.machine_lines(), "", "## Every result", "", *self.all_results_table(), ""]
        with open(md_path, "w") as f:
            f.write("\n".join(lines))


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    results, md, png = sys.argv[1:4]
    command = os.environ.get("COFFERBOX_BENCH_COMMAND", "scripts/bench.sh")
    r = Report(results)
    r.write(md, png, command)
    print("\n".join(r.key_dir_table() + [""] + r.goals_table()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
