#!/usr/bin/python3
"""Turns the benchmarks' own output (Google Benchmark and hyperfine JSON, the
heap check's and the footprint's JSON) into the goals table, BENCHMARKS.md
and the plot of key tool start cost against the host's memory size.

    report.py RESULTS_DIR BENCHMARKS.md PLOT.png [NOTES.md]

NOTES.md, when given, is put into BENCHMARKS.md after the plot.

Every figure is a median over the repetitions of one run; the spread is the
interquartile range (25th to 75th percentile). A ratio is the ratio of the
two medians, and its spread runs from the ratio of the two 25th percentiles
to that of the two 75th percentiles. Both sides of a ratio ran in the same
process, their repetitions shuffled among each other.
"""

import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def quantiles(xs):
    xs = sorted(xs)
    if len(xs) == 1:
        return xs[0], xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], statistics.median(xs), q[2]


class Sample:
    """The repetitions of one benchmark: times in ms, and its counters."""

    def __init__(self, name, times_ms, counters):
        self.name = name
        self.times = times_ms
        self.counters = counters  # name -> list, one value per repetition

    @property
    def q(self):
        return quantiles(self.times)

    @property
    def median(self):
        return self.q[1]

    def counter(self, key):
        return quantiles(self.counters[key])


def load_gbench(path):
    """run_name -> Sample, from the per-repetition entries."""
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].removesuffix("/real_time")
        s = out.setdefault(name, Sample(name, [], {}))
        s.times.append(b["real_time"] * UNIT_MS[b["time_unit"]])
        for k, v in b.items():
            if k in ("heap_MiB", "threads", "rss_MiB", "tool_ms", "own_ms", "keys", "action_ms", "bare_ms", "ratio"):
                s.counters.setdefault(k, []).append(v)
    return out, data.get("context", {})


def natural_key(name):
    """Sorts heap_MiB:128 before heap_MiB:1024."""
    import re

    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", name)]


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_env(path):
    """The KEY=VALUE lines that the bench script wrote; key_dir_fs_* grouped."""
    out = {"key_dir_fs": {}}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.startswith("key_dir_fs_"):
                out["key_dir_fs"][key[len("key_dir_fs_"):]] = value
            else:
                out[key] = value
    return out


def fmt_ms(ms):
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 1:
        return f"{ms:.2f} ms"
    if ms >= 0.001:
        return f"{ms * 1000:.2f} µs"
    return f"{ms * 1e6:.0f} ns"


def fmt_time(s):
    lo, med, hi = s.q
    return f"{fmt_ms(med)} [{fmt_ms(lo)} – {fmt_ms(hi)}]"


def ratio(a, b):
    """(median ratio, low, high) of sample a over sample b."""
    alo, amed, ahi = a.q
    blo, bmed, bhi = b.q
    lo, hi = sorted((alo / blo, ahi / bhi))
    return amed / bmed, lo, hi


def fmt_ratio(r, digits=2):
    med, lo, hi = r
    return f"{med:.{digits}f} [{lo:.{digits}f} – {hi:.{digits}f}]"


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**missed**"


class Report:
    def __init__(self, results):
        self.results = results
        self.spawn, self.spawn_ctx = load_gbench(os.path.join(results, "spawn.json"))
        self.cb = {}
        self.cb_ctx = {}
        for fs in ("tmpfs", "disk"):
            self.cb[fs], self.cb_ctx[fs] = load_gbench(os.path.join(results, f"callbacks-{fs}.json"))
        self.host, self.host_ctx = load_gbench(os.path.join(results, "host.json"))
        self.heap = {m: load_json(os.path.join(results, f"heap-{m}.json")) for m in ("warm", "cold")}
        self.footprint = load_json(os.path.join(results, "footprint.json")) or {}
        self.machine = load_env(os.path.join(results, "machine.env"))
        self.hyperfine = load_json(os.path.join(results, "hyperfine.json"))
        self.phases = {fs: load_json(os.path.join(results, f"phases-{fs}.json")) for fs in ("tmpfs", "disk")}
        self.goals = []  # (what, against, goal, measured, verdict)
        self.details = []  # markdown lines

    # --- goals -----------------------------------------------------------

    def fs_list(self):
        return [fs for fs in ("tmpfs", "disk") if self.cb[fs]]

    def fs_label(self, fs):
        ctx = self.cb_ctx[fs]
        kind = self.machine.get("key_dir_fs", {}).get(fs, fs)
        return f"{fs} ({kind}, `{ctx.get('key_dir', '?')}`)"

    def goal_ratio(self, what, against, goal_text, fs_pairs, limit, role=None):
        for fs in self.fs_list():
            a, b = (self.cb[fs].get(n) for n in fs_pairs)
            if not a or not b:
                self.goals.append((f"{what} ({fs})", against, goal_text, "no result", verdict(None)))
                continue
            r = ratio(a, b)
            ok = r[0] <= limit if fs == "tmpfs" or len(self.fs_list()) == 1 else None
            shown = verdict(ok) if ok is not None else ("within" if r[0] <= limit else "above") + " (report only)"
            if role:
                shown = f"({role}: {'within' if r[0] <= limit else 'above'} {limit})"
            self.goals.append(
                (
                    f"{what} ({fs})",
                    against,
                    goal_text,
                    f"{fmt_ratio(r)}: {fmt_ms(a.median)} vs {fmt_ms(b.median)}",
                    shown,
                )
            )

    def goal_load(self):
        for fs in self.fs_list():
            s = self.cb[fs].get("action/load/paired_with_bare_derive_run")
            if not s:
                continue
            r = s.counter("ratio")
            own = s.counter("own_ms")
            main = fs == "tmpfs" or len(self.fs_list()) == 1
            ok = r[1] <= 1.05
            self.goals.append(
                (
                    f"load action, 2048-bit key, `cf_privkey_load_cb` ({fs}), paired",
                    "bare derive run (`openssl` argv[0] \"rsa\") on the same key, "
                    "run in turns with the action in each iteration",
                    "median ratio ≤ 1.05",
                    f"{r[1]:.3f} [{r[0]:.3f} – {r[2]:.3f}]: {fmt_ms(s.counter('action_ms')[1])} vs "
                    f"{fmt_ms(s.counter('bare_ms')[1])}; own share {fmt_ms(own[1])} "
                    f"[{fmt_ms(own[0])} – {fmt_ms(own[2])}]",
                    verdict(ok) if main else ("within" if ok else "above") + " (report only)",
                )
            )
        self.goal_ratio(
            "load action, 2048-bit key, `cf_privkey_load_cb`, separate benchmarks",
            "bare derive run as a benchmark of its own (cross-check of the paired figure)",
            "median ratio ≤ 1.05",
            ("action/load/plugin", "action/load/bare_derive_run"),
            1.05,
            role="cross-check",
        )

    def goal_generate(self):
        for fs in self.fs_list():
            s = self.cb[fs].get("action/generate/plugin")
            if not s:
                self.goals.append((f"generate action ({fs})", "", "", "no result", verdict(None)))
                continue
            own = s.counter("own_ms")
            shares = [o / t * 100 for o, t in zip(s.counters["own_ms"], s.times)]
            sh = quantiles(shares)
            ok = own[1] <= 0.3 and sh[1] <= 1.0
            main = fs == "tmpfs" or len(self.fs_list()) == 1
            self.goals.append(
                (
                    f"generate action, 2048 bits, `cf_privkey_gen_cb` ({fs})",
                    "the same calls' two key tool runs (timed inside the call)",
                    "own share ≤ 0.3 ms median and ≤ 1 %",
                    f"own {fmt_ms(own[1])} [{fmt_ms(own[0])} – {fmt_ms(own[2])}] = "
                    f"{sh[1]:.3f} % [{sh[0]:.3f} – {sh[2]:.3f}] of {fmt_ms(s.median)}",
                    verdict(ok) if main else ("within" if ok else "above") + " (report only)",
                )
            )

    def goal_state(self):
        self.goal_ratio(
            "`public-key` state read, 451-byte file, `cf_privkey_get_cb`",
            "open+fstat+read+close of the same file",
            "median ratio ≤ 1.5",
            ("state/public_key/plugin", "state/public_key/open_fstat_read_close"),
            1.5,
        )
        self.goal_ratio(
            "(breakdown) the plug-in's `public-key` system calls alone: `open` (also the "
            "existence test), `fstat`, two `read`s, `close`",
            "open+fstat+read+close of the same file",
            "(what bounds the ratio above)",
            ("state/public_key/syscalls_of_plugin", "state/public_key/open_fstat_read_close"),
            1.5,
            role="breakdown",
        )
        self.goal_ratio(
            "(breakdown) the same with the file read in one `read`",
            "open+fstat+read+close of the same file",
            "(what reading in one part would leave)",
            ("state/public_key/syscalls_with_one_read", "state/public_key/open_fstat_read_close"),
            1.5,
            role="breakdown",
        )
        self.goal_ratio(
            "`key-length` state read, same file, `cf_privkey_get_cb`",
            "the `public-key` state read above",
            "median ratio ≤ 1.5",
            ("state/key_length/plugin", "state/public_key/plugin"),
            1.5,
        )
        self.goal_ratio(
            "`algorithm` state read, `cf_privkey_get_cb`",
            "`access(F_OK)` on the same file",
            "median ratio ≤ 2",
            ("state/algorithm/plugin", "state/algorithm/access"),
            2.0,
        )

    def spawn_sample(self, method, prog, mib, threads):
        return self.spawn.get(f"start/{method}/{prog}/heap_MiB:{mib}/threads:{threads}")

    def goal_spawn(self):
        rows = []
        for method, prog in (
            ("plugin_key_tool_run", "openssl_version"),
            ("posix_spawn", "openssl_version"),
            ("posix_spawn", "true"),
            ("fork", "openssl_version"),
            ("fork", "true"),
        ):
            big = self.spawn_sample(method, prog, 1024, 8)
            small = self.spawn_sample(method, prog, 0, 0)
            if big and small:
                rows.append((method, prog, ratio(big, small), big, small))
        if not rows:
            self.goals.append(("key tool start, 1 GiB host", "", "", "no result", verdict(None)))
            return
        for method, prog, r, big, small in rows:
            main = method == "plugin_key_tool_run"
            self.goals.append(
                (
                    f"key tool start from a host with 1 GiB touched heap and 8 threads: "
                    f"{method.replace('_', ' ')}, `{prog.replace('_', ' ')}`",
                    "the same from a small host (no heap, no other thread)",
                    "ratio ≤ 1.2" if main or method == "posix_spawn" else "(fork, for comparison)",
                    f"{fmt_ratio(r)}: {fmt_ms(big.median)} vs {fmt_ms(small.median)}",
                    verdict(r[0] <= 1.2) if main else ("within" if r[0] <= 1.2 else "above") + " (beside)",
                )
            )

    def goal_host(self):
        per_key = []
        for name, s in sorted(self.host.items(), key=lambda kv: kv[1].counters.get("keys", [0])[0]):
            if "keys" not in s.counters:
                continue
            n = s.counters["keys"][0]
            per_key.append((int(n), s, [t / n for t in s.times]))
        if not per_key:
            self.goals.append(
                ("operational read of N keys through our host", "N × one key", "per-key cost flat within 1.5×", "no result", verdict(None))
            )
            return
        meds = [quantiles(p)[1] for _, _, p in per_key]
        flat = max(meds) / min(meds)
        text = "; ".join(
            f"N={n}: {fmt_ms(quantiles(p)[1])}/key [{fmt_ms(quantiles(p)[0])} – {fmt_ms(quantiles(p)[2])}]"
            for n, _, p in per_key
        )
        self.goals.append(
            (
                "operational read of N keys through our host, N = "
                + ", ".join(str(n) for n, _, _ in per_key),
                "N × one key",
                "cost per key flat in N (within 1.5×)",
                f"{text}; largest/smallest per-key median {flat:.2f}",
                verdict(flat <= 1.5),
            )
        )

    def goal_footprint(self):
        for arch in ("x86_64", "mips"):
            f = self.footprint.get(arch)
            if not f:
                if arch == "mips":
                    self.goals.append(("stripped `libcofferbox.so` for MIPS", "—", "≤ 48 KiB", "not built", verdict(None)))
                continue
            size = f["stripped_bytes"]
            needed = f["needed"]
            allowed = all(n.startswith(("libc.so", "libpthread.so")) or n == "libsysrepo.so.0.7" for n in needed)
            ok = size <= 48 * 1024 and allowed
            self.goals.append(
                (
                    f"stripped `libcofferbox.so` for {arch} ({f.get('build_type', '?')})",
                    "—",
                    "≤ 48 KiB; needed only the C library, threads and `libsysrepo.so.0.7`",
                    f"{size} bytes ({size / 1024:.1f} KiB); needed: {', '.join(needed) or 'none'}",
                    verdict(ok),
                )
            )

    def goal_heap(self):
        warm = self.heap["warm"]
        if not warm:
            self.goals.append(("memory held between requests", "—", "the context record alone", "not run", verdict(None)))
            return
        between = [p for p in warm["points"] if p["point"] not in ("after stop",)]
        held = sorted({p["blocks"] for p in between})
        stop = [p["blocks"] for p in warm["points"] if p["point"] == "after stop"]
        ok = warm["misses"] == 0 and warm["wrong_results"] == 0
        self.goals.append(
            (
                "memory held by the plug-in between requests (valgrind, live heap blocks)",
                "—",
                "the context record alone",
                f"{'/'.join(map(str, held))} block(s) after start and after each of "
                f"{len(between) - 1} kinds of request; {stop[0] if stop else '?'} after stop",
                verdict(ok),
            )
        )

    # --- output ----------------------------------------------------------

    def goals_table(self):
        lines = [
            "| what | measured against | goal | measured: median [25th – 75th percentile] | verdict |",
            "|---|---|---|---|---|",
        ]
        for row in self.goals:
            lines.append("| " + " | ".join(row) + " |")
        return lines

    def all_results_table(self):
        lines = ["| benchmark | median [25th – 75th percentile] | repetitions |", "|---|---|---|"]
        for label, group in [("spawn", self.spawn), ("host", self.host)] + [
            (f"callbacks, {fs}", self.cb[fs]) for fs in self.fs_list()
        ]:
            for name, s in sorted(group.items(), key=lambda kv: natural_key(kv[0])):
                extra = ""
                if "own_ms" in s.counters:
                    extra = (
                        f"; key tool runs {fmt_ms(s.counter('tool_ms')[1])}, "
                        f"own {fmt_ms(s.counter('own_ms')[1])}"
                    )
                lines.append(f"| {label}: `{name}` | {fmt_time(s)}{extra} | {len(s.times)} |")
        for r in (self.hyperfine or {}).get("results", []):
            times = [t * 1000 for t in r["times"]]
            s = Sample(r["command"], times, {})
            lines.append(f"| whole command (hyperfine): `{r['command']}` | {fmt_time(s)} | {len(times)} |")
        return lines

    def phases_table(self):
        fss = [fs for fs in ("tmpfs", "disk") if self.phases.get(fs)]
        if not fss:
            return []
        cols = [(fs, kind) for fs in fss for kind in ("load", "generate")]
        lines = [
            "## Where an action's own time goes",
            "",
            "`bench/action_phases.cpp` runs actions one after another (the counts are in the "
            "header) and times every system service that the action's own thread calls; "
            "\"rest\" is the action's time less the key tool runs and those calls: the "
            "plug-in's own code, the timing itself and whatever the scheduler took. Means per "
            "action, one run (no repetitions), so a rougher figure than the goals table.",
            "",
            "| call | " + " | ".join(f"{kind}, {fs} ({self.phases[fs][kind]['actions']} actions)" for fs, kind in cols) + " |",
            "|---|" + "---|" * len(cols),
        ]
        names = list(self.phases[fss[0]]["load"]["calls"].keys())
        for name in names:
            cells = []
            for fs, kind in cols:
                n, us = self.phases[fs][kind]["calls"][name]
                cells.append(f"{n:.2f} × = {us:.1f} µs" if n else "—")
            lines.append(f"| `{name}` | " + " | ".join(cells) + " |")
        lines.append("| rest | " + " | ".join(f"{self.phases[fs][kind]['rest_us']:.1f} µs" for fs, kind in cols) + " |")
        lines.append(
            "| **own share** (action less key tool runs) | "
            + " | ".join(
                f"**{self.phases[fs][kind]['action_us'] - self.phases[fs][kind]['tool_us']:.0f} µs**"
                for fs, kind in cols
            )
            + " |"
        )
        lines.append(
            "| key tool runs | " + " | ".join(f"{self.phases[fs][kind]['tool_us'] / 1000:.2f} ms" for fs, kind in cols) + " |"
        )
        return lines + [""]

    def plot(self, path):
        series = [
            ("plugin_key_tool_run", "openssl_version", "plug-in's key tool run (posix_spawn), openssl version", "C0", "o-"),
            ("posix_spawn", "openssl_version", "posix_spawn, openssl version", "C1", "s-"),
            ("posix_spawn", "true", "posix_spawn, /bin/true", "C2", "^-"),
            ("fork", "openssl_version", "fork + exec, openssl version", "C3", "s--"),
            ("fork", "true", "fork + exec, /bin/true", "C4", "^--"),
        ]
        fig, ax = plt.subplots(figsize=(10, 5.5), dpi=110)
        drawn = False
        for method, prog, label, color, style in series:
            pts = []
            for name, s in self.spawn.items():
                if not name.startswith(f"start/{method}/{prog}/") or s.counters.get("threads", [0])[0] != 8:
                    continue
                pts.append((s.counters["heap_MiB"][0], s.q))
            if not pts:
                continue
            pts.sort()
            xs = [p[0] for p in pts]
            meds = [p[1][1] for p in pts]
            err = [[p[1][1] - p[1][0] for p in pts], [p[1][2] - p[1][1] for p in pts]]
            ax.errorbar(xs, meds, yerr=err, fmt=style, color=color, label=label, capsize=3, markersize=5)
            small = self.spawn_sample(method, prog, 0, 0)
            if small:
                ax.plot([0], [small.median], marker="x", color=color, markersize=9, linestyle="none")
            drawn = True
        if not drawn:
            return False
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
        for fs, kind in m.get("key_dir_fs", {}).items():
            out.append(f"- key directory `{fs}`: {kind}, `{self.cb_ctx.get(fs, {}).get('key_dir', '?')}`")
        if any(c.get("library_build_type") == "debug" for c in [self.spawn_ctx, *self.cb_ctx.values()]):
            out.append(
                "- Debian's libbenchmark reports itself as a debug build; that concerns only the "
                "harness's own loop, which is the same on both sides of every ratio"
            )
        return out

    def write(self, md_path, png_path, command, notes_path):
        self.goal_load()
        self.goal_generate()
        self.goal_state()
        self.goal_spawn()
        self.goal_host()
        self.goal_footprint()
        self.goal_heap()
        plotted = self.plot(png_path)
        notes = ""
        if notes_path and os.path.exists(notes_path):
            with open(notes_path) as f:
                notes = f.read().strip()
        rel_png = os.path.relpath(png_path, os.path.dirname(os.path.abspath(md_path)))
        lines = [
            "# Benchmarks",
            "",
            "Produced by one command from a fresh build of this tree:",
            "",
            "```sh",
            command,
            "```",
            "",
            "It builds `build/bench` (RelWithDebInfo, the benchmarks on), runs every benchmark "
            "with its repetitions shuffled among each other (Google Benchmark's random "
            "interleaving), the heap check under valgrind and the footprint check, and writes "
            "this file and the plot from the benchmarks' JSON output "
            "(`bench/report.py`, from the JSON kept in `bench/results/`).",
            "",
            "Medians over the repetitions, with the spread as the 25th to 75th percentile. A ratio "
            "is the ratio of the two medians; its spread runs from the ratio of the two 25th "
            "percentiles to that of the two 75th percentiles. The goals hold for the key "
            "directory on tmpfs; the figures for the key directory on the disk's file system "
            "are reported beside them.",
            "",
            "## Goals",
            "",
            *self.goals_table(),
            "",
        ]
        if plotted:
            lines += [
                "## Key tool start cost against host memory size",
                "",
                f"![key tool start cost]({rel_png})",
                "",
            ]
        lines += self.phases_table()
        if notes:
            lines += [notes, ""]
        lines += ["## Machine", "", *self.machine_lines(), "", "## Every result", "", *self.all_results_table(), ""]
        with open(md_path, "w") as f:
            f.write("\n".join(lines))
        return lines


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    results, md, png = sys.argv[1:4]
    notes = sys.argv[4] if len(sys.argv) > 4 else None
    command = os.environ.get("COFFERBOX_BENCH_COMMAND", "scripts/bench.sh")
    r = Report(results)
    r.write(md, png, command, notes)
    print("\n".join(r.goals_table()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
