#!/usr/bin/python3
"""The README's first commands as a new user meets them.

- InstallDeps: scripts/install-deps.sh with stand-ins for dpkg-query (every
  package missing) and apt-get (records its arguments; `update` first finds
  apt's lock held), so nothing is installed: which packages each job asks
  for, and the wait for the lock.
- Demo: scripts/demo.sh twice in a copy of the sources: each run in a fresh
  folder of its own, nothing the user put in an earlier run's folder (or the
  old demo/ folder) removed, and the lines it prints at the end work.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readme_test import SOURCE, ReadmeCase, copy_sources  # noqa: E402

DEMO_ONLY = {"build-essential", "cmake", "ninja-build", "pkg-config", "libyang2-dev", "openssl"}
TEST_TOOLS = {"clang", "valgrind", "qemu-user", "g++-mips-linux-gnu", "libgtest-dev"}


class InstallDeps(ReadmeCase):
    def fake_tools(self, lock_held_times):
        folder = tempfile.mkdtemp(dir=self.dir)
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        log = os.path.join(folder, "apt.log")
        count = os.path.join(folder, "update-count")
        tools = {
            "dpkg-query": "#!/bin/sh\nexit 1\n",
            "apt-get": f"""#!/bin/sh
echo "$*" >>{log}
if [ "$1" = update ]; then
    n=$(cat {count} 2>/dev/null || echo 0)
    echo $((n + 1)) >{count}
    if [ "$n" -lt {lock_held_times} ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt)" >&2
        exit 100
    fi
fi
""",
            "id": "#!/bin/sh\necho 0\n",
        }
        for name, text in tools.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        return bin_dir, log

    def run_script(self, job, lock_held_times=0, timeout="600"):
        bin_dir, log = self.fake_tools(lock_held_times)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], APT_LOCK_RETRY="1",
                   APT_LOCK_TIMEOUT=timeout)
        result = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps.sh"), job],
                                capture_output=True, text=True, env=env, timeout=120)
        with open(log) as f:
            return result, f.read().splitlines()

    def installed(self, calls):
        install = [c for c in calls if c.split()[-1] != "update" and " install " in f" {c} "]
        self.assertEqual(len(install), 1, calls)
        self.assertIn("-o DPkg::Lock::Timeout=", install[0])
        return set(install[0].split()[install[0].split().index("--no-install-recommends") + 1:])

    def test_each_job_asks_for_its_own_packages(self):
        cases = [  # (job, packages it must ask for, packages it must not)
            ("demo", DEMO_ONLY, TEST_TOOLS | {"hyperfine", "python3-matplotlib"}),
            ("test", DEMO_ONLY | TEST_TOOLS, {"hyperfine", "python3-matplotlib"}),
            ("mips", {"g++-mips-linux-gnu", "qemu-user"}, {"clang", "valgrind", "hyperfine"}),
            ("bench", DEMO_ONLY | {"hyperfine", "libbenchmark-dev"}, {"qemu-user", "clang"}),
        ]
        for job, wanted, unwanted in cases:
            with self.subTest(job=job):
                result, calls = self.run_script(job)
                self.assertEqual(result.returncode, 0, result.stderr)
                packages = self.installed(calls)
                self.assertLessEqual(wanted, packages)
                self.assertEqual(packages & unwanted, set())
        self.assertEqual(set(self.installed(self.run_script("demo")[1])), DEMO_ONLY)

    def test_it_waits_for_apts_lock_and_gives_up_at_its_limit(self):
        result, calls = self.run_script("demo", lock_held_times=2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls.count("update"), 3)
        self.assertIn("waiting for apt's lock, held by another package manager: process 4242 (apt)",
                      result.stdout)
        self.installed(calls)

        result, calls = self.run_script("demo", lock_held_times=100, timeout="2")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("apt's lock still held after 2 s (APT_LOCK_TIMEOUT)", result.stderr)
        self.assertEqual([c for c in calls if c != "update"], [])  # nothing installed

    def test_an_unknown_job_is_refused(self):
        result = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps.sh"), "all"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 64)
        self.assertIn("unknown job 'all'", result.stderr)


class Demo(ReadmeCase):
    def test_a_second_run_starts_afresh_and_removes_nothing(self):
        copy = copy_sources(os.path.join(self.dir, "src"))
        # What a user made: keys of their own in the old folder and in a run's.
        mine = [os.path.join(copy, "demo", "keys", "mine.pem")]
        env = dict(os.environ)
        for var in ("CC", "CXX", "DESTDIR"):
            env.pop(var, None)
        outputs = []
        for run in (1, 2):
            if run == 2:
                mine.append(os.path.join(copy, "build", "demo", "run-1", "keys", "mine.pem"))
            for path in mine:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("mine\n")
            result = subprocess.run([os.path.join(copy, "scripts", "demo.sh")], cwd=copy,
                                    capture_output=True, text=True, env=env, timeout=900)
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
            outputs.append(result.stdout)
            self.assertIn(f"run=build/demo/run-{run}\n", result.stdout)
            self.assertIn("k2: public key matches", result.stdout)
            # The plug-in's lock file stays beside the keys.
            keys = sorted(os.listdir(os.path.join(copy, "build", "demo", f"run-{run}", "keys")))
            self.assertEqual(keys, [".cf-lock", "k1.pem", "k1.pub.pem", "k2.pem", "k2.pub.pem"])
        for path in mine:
            with open(path) as f:
                self.assertEqual(f.read(), "mine\n", path)
        self.assertEqual(sorted(os.listdir(os.path.join(copy, "build", "demo", "run-1", "keys"))),
                         [".cf-lock", "k1.pem", "k1.pub.pem", "k2.pem", "k2.pub.pem", "mine.pem"])
        # The two lines printed last give a working host for that run, an
        # earlier run's too: its keys go to its own key directory and
        # repository.
        ks = "/ietf-keystore:keystore/private-keys"
        for run, output in enumerate(outputs, 1):
            with self.subTest(run=run):
                lines = re.search(r"^(run=.*)\n(host=.*)\n\Z", output, re.M)
                self.assertIsNotNone(lines, output[-500:])
                name = f"again{run}"
                result = subprocess.run(
                    ["bash", "-euc", f"{lines.group(1)}\n{lines.group(2)}\n"
                     f"$host action {ks}/generate-private-key name={name} algorithm=rsa "
                     "key-length=1024\n"
                     f"$host await startup \"{ks}/private-key[name='{name}']\" 60\n"
                     "$host --format json export startup"], cwd=copy,
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn('"name": "k2"', result.stdout)
                self.assertIn(f'"name": "{name}"', result.stdout)
                self.assertNotIn(f'"name": "again{3 - run}"', result.stdout)
        for run in (1, 2):
            keys = os.listdir(os.path.join(copy, "build", "demo", f"run-{run}", "keys"))
            self.assertIn(f"again{run}.pem", keys, run)
            self.assertNotIn(f"again{3 - run}.pem", keys, run)


if __name__ == "__main__":
    unittest.main()
