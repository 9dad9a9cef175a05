#!/usr/bin/python3
"""Checks of bench/report.py on small result sets made here: ratios taken
pair by pair (their spread the quartiles of the per-pair ratios), the pairs
by repetition order, each key directory judged against its own limit, and
the prose agreeing with the tables."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def gbench_entry(name, rep, ms, **counters):
    return {
        "name": name + "/real_time",
        "run_name": name + "/real_time",
        "run_type": "iteration",
        "repetitions": 0,
        "repetition_index": rep,
        "threads": 1,
        "iterations": 1,
        "real_time": ms * 1000,
        "cpu_time": 1.0,
        "time_unit": "us",
        **counters,
    }


def write_gbench(path, entries, **context):
    with open(path, "w") as f:
        json.dump({"context": context, "benchmarks": entries}, f)


class Results:
    """A results folder of one run, written piece by piece."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = {"key_dir_fs_tmpfs": "tmpfs", "key_dir_fs_disk": "ext4"}

    def callbacks(self, fs, entries):
        write_gbench(os.path.join(self.dir, f"callbacks-{fs}.json"), entries, key_dir=f"/{fs}/keys")

    def report(self):
        with open(os.path.join(self.dir, "machine.env"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in self.env.items())
        return report.Report(self.dir)

    def close(self):
        self.tmp.cleanup()


def series(name, times, **counters):
    """Repetitions 0, 1, ... of `name` with these times (ms) and counters."""
    return [
        gbench_entry(name, i, t, **{k: v[i] for k, v in counters.items()}) for i, t in enumerate(times)
    ]


def paired_load(ratios):
    n = len(ratios)
    return series(
        "action/load/paired_with_bare_derive_run",
        [14.0] * n,
        ratio=ratios,
        action_ms=[7.0 * r for r in ratios],
        bare_ms=[7.0] * n,
        tool_ms=[7.0] * n,
        own_ms=[7.0 * (r - 1) for r in ratios],
    )


class PerPairRatios(unittest.TestCase):
    def setUp(self):
        self.res = Results()

    def tearDown(self):
        self.res.close()

    def test_spread_is_the_quartiles_of_the_per_pair_ratios(self):
        # Pairs (1/5, 2/4, 3/3, 4/2, 5/1): the ratios' quartiles are 0.5 and
        # 2; a ratio of the two sides' quartiles would give 1 and 1.
        plugin = series("state/algorithm/plugin", [1, 2, 3, 4, 5])
        access = series("state/algorithm/access", [5, 4, 3, 2, 1])
        self.res.callbacks("tmpfs", plugin + access)
        f = self.res.report().fig("algorithm", "tmpfs")
        self.assertEqual([round(v, 9) for v in (f.lo, f.med, f.hi)], [0.5, 1.0, 2.0])

    def test_a_spread_below_zero_is_explained_only_where_it_is(self):
        for values, explained in (([-3, -2, 5, 6], True), ([-1, 2, 3], False), ([1, 2, 3], False)):
            with self.subTest(values=values):
                note = report.negative_spread_note(None, report.Figure(values, "ms"))
                self.assertEqual("below zero" in note, explained)

    def test_pairs_follow_the_repetition_index_not_the_file_order(self):
        plugin = series("state/algorithm/plugin", [1, 2, 4])
        access = series("state/algorithm/access", [1, 2, 4])
        self.res.callbacks("tmpfs", plugin[::-1] + access)
        f = self.res.report().fig("algorithm", "tmpfs")
        self.assertEqual([round(v, 9) for v in f.values], [1.0, 1.0, 1.0])

    def test_median_lies_within_its_spread(self):
        # Sides whose medians' ratio lies outside the ratio of their
        # quartiles (the fault of a ratio of quartiles).
        a = [6.0, 6.1, 6.2, 6.3, 6.7, 6.9, 7.0]
        b = [4.9, 4.6, 4.8, 4.7, 5.2, 5.0, 4.5]
        self.res.callbacks("disk", series("state/public_key/plugin", a)
                           + series("state/public_key/open_fstat_read_close", b))
        f = self.res.report().fig("public_key", "disk")
        self.assertTrue(f.lo <= f.med <= f.hi, (f.lo, f.med, f.hi))
        for got, want in zip(f.values, [x / y for x, y in zip(a, b)], strict=True):
            self.assertAlmostEqual(got, want)

    def test_rounds_pair_runs_within_each_round(self):
        rounds = [
            {"results": [{"command": report.HOST_START, "times": [0.010, 0.020]},
                         {"command": report.HOST_CAT, "times": [0.002, 0.004]}]},
            {"results": [{"command": report.HOST_CAT, "times": [0.001]},
                         {"command": report.HOST_START, "times": [0.006]}]},
        ]
        with open(os.path.join(self.res.dir, "host-start.json"), "w") as f:
            json.dump({"rounds": rounds}, f)
        fig = self.res.report().fig("host_start")
        self.assertEqual([round(v, 9) for v in fig.values], [8.0, 16.0, 5.0])


class KeyDirectoryVerdicts(unittest.TestCase):
    def setUp(self):
        self.res = Results()
        # The same load ratio on both: within the disk's limit, above tmpfs'.
        self.res.callbacks("tmpfs", paired_load([1.08, 1.10, 1.12]))
        self.res.callbacks("disk", paired_load([1.08, 1.10, 1.12]))
        self.rep = self.res.report()

    def tearDown(self):
        self.res.close()

    def test_each_key_directory_has_its_own_limit(self):
        self.assertIs(self.rep.ok("load", "tmpfs"), False)
        self.assertIs(self.rep.ok("load", "disk"), True)
        row = next(line for line in self.rep.key_dir_table() if line.startswith("| load action, 2048"))
        cells = [c.strip() for c in row.strip("|").split("|")]
        self.assertEqual(cells[-3], "**missed**")  # tmpfs
        self.assertEqual(cells[-1], "met")  # disk

    def test_prose_gives_the_tables_figure_and_verdict(self):
        prose = "\n".join(self.rep.prose_load())
        self.assertIn("**Load action, tmpfs: missed (1.100, goal ≤ 1.03).**", prose)
        self.assertIn("**Load action, disk (ext4): met (1.100, goal ≤ 1.15).**", prose)

    def test_a_missing_benchmark_is_no_result_not_a_verdict(self):
        row = next(line for line in self.rep.key_dir_table() if line.startswith("| `algorithm`"))
        self.assertEqual(row.count("no result"), 4)
        self.assertNotIn("met", row)


class SparePoolRows(unittest.TestCase):
    """The pool's rows: each key directory judged on its own paired ratio,
    the held time shown beside the build without a pool, a refill's CPU."""

    def setUp(self):
        self.res = Results()
        for fs, ratios in (("tmpfs", [1.04, 1.06, 1.08]), ("disk", [1.10, 1.12, 1.20])):
            self.res.callbacks(fs, paired_load([1.0, 1.0, 1.0]))
            n = len(ratios)
            on = series("pool/generate/paired_with_load/iterations:8/manual_time", [20.0] * n,
                        ratio=ratios, ratio_pkcs1=[r * 1.05 for r in ratios],
                        gen_ms=[8.0 * r for r in ratios], load_ms=[8.0] * n,
                        load_pkcs1_ms=[7.6] * n)
            on += series("pool/generate/warm/iterations:8", [8.0, 9.0, 10.0])
            on += series("pool/refill/iterations:3/manual_time", [300.0] * n, cpu_ms=[280.0, 290.0, 300.0])
            write_gbench(os.path.join(self.res.dir, f"pool-on-{fs}.json"), on)
            write_gbench(os.path.join(self.res.dir, f"pool-off-{fs}.json"),
                         series("pool/generate/off/iterations:3", [250.0, 270.0, 290.0]))
        self.rep = self.res.report()

    def tearDown(self):
        self.res.close()

    def test_each_key_directory_is_judged_on_its_own_pairs(self):
        self.assertIs(self.rep.ok("pool_generate", "tmpfs"), True)
        self.assertIs(self.rep.ok("pool_generate", "disk"), False)
        self.assertAlmostEqual(self.rep.fig("pool_generate", "disk").med, 1.12)
        self.assertIsNone(self.rep.ok("pool_held", "tmpfs"))  # reported, no goal
        self.assertIn("without a pool 270 ms", self.rep.fig("pool_held", "tmpfs").text())
        self.assertEqual(self.rep.fig("pool_refill_cpu", "disk").med, 290.0)

    def test_prose_follows_the_verdicts(self):
        prose = "\n".join(self.rep.prose_pool())
        self.assertIn("**Spare-key pool: missed.**", prose)
        self.assertIn("1.060 times a load", prose)
        self.assertIn("30× shorter", prose)

    def test_without_pool_results_no_row_is_judged(self):
        res = Results()
        try:
            res.callbacks("tmpfs", paired_load([1.0]))
            rep = res.report()
            self.assertIsNone(rep.fig("pool_generate", "tmpfs"))
            self.assertEqual(rep.prose_pool(), [])
        finally:
            res.close()


class PhasesTable(unittest.TestCase):
    def test_one_row_a_call_whether_timed_in_or_beside_the_own_share(self):
        res = Results()
        try:
            res.callbacks("tmpfs", paired_load([1.0]))
            phase = {"actions": 3, "action_us": 300.0, "tool_us": 200.0, "rest_us": 20.0,
                     "calls": {"open": [2, 17.0], "fsync": [3, 2.0], "link": [2, 18.0]},
                     "meanwhile": {"open": [2, 19.0], "write": [6, 15.0]}}
            for fs in ("tmpfs", "disk"):
                with open(os.path.join(res.dir, f"phases-{fs}.json"), "w") as f:
                    json.dump({"load": phase, "generate": phase}, f)
            rows = [line.split("|")[1].strip() for line in res.report().phases_table()
                    if line.startswith("| `")]
            self.assertEqual(rows, ["`open`", "`fsync`", "`link`", "`write`"])
        finally:
            res.close()


class WholeReport(unittest.TestCase):
    def test_report_from_a_partial_run(self):
        res = Results()
        try:
            res.callbacks("tmpfs", paired_load([1.01, 1.02, 1.03]))
            out = os.path.join(res.dir, "B.md")
            res.report().write(out, os.path.join(res.dir, "p.png"), "scripts/bench.sh")
            with open(out) as f:
                text = f.read()
            self.assertIn("## Goals on each key directory", text)
            self.assertIn("1.020 [1.015 – 1.025]", text)
        finally:
            res.close()


if __name__ == "__main__":
    unittest.main()
