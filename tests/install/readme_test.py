#!/usr/bin/python3
"""The README's command blocks, run as written, so that they can't go stale.

A block marked `<!-- tested: NAME -->` in README.md is run by bash with -e,
-u and pipefail, after a few lines that set what the README says the
reader has at hand:

- Examples: "examples", "remove-key" then "adopt", with `run` and `host` as the demo
  prints them, here for the build tree's host and end-to-end plug-in (whose
  key directory is CF_E2E_KEYS).
- Install: "install", in a copy of the sources, against a sysrepo 0.7 laid
  out as an installed one (scripts/stage-sysrepo-prefix.sh: our headers,
  our host library as its libsysrepo, a libsysrepo.pc with SR_PLUGINS_DIR),
  into a staged prefix:
  `sudo cmake --install` runs with DESTDIR, every other `sudo` command is
  recorded instead of run.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("CF_SOURCE", "")
WORK = os.environ.get("CF_WORK", tempfile.gettempdir())
HOST = os.environ.get("CF_E2E_HOST", "")
PLUGIN = os.environ.get("CF_E2E_PLUGIN", "")
KEYS = os.environ.get("CF_E2E_KEYS", "")
HOST_LIBRARY = os.environ.get("CF_HOST_LIBRARY", "")
READELF = os.environ.get("CF_READELF") or "readelf"

KS = "/ietf-keystore:keystore/private-keys"


def readme_blocks():
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- tested: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S))


def copy_sources(copy):
    """The project's files into `copy` as a fresh clone has them (with the
    changes not yet committed)."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        src = os.path.join(SOURCE, name)
        if not os.path.isfile(src):
            continue  # deleted in the work tree
        dst = os.path.join(copy, name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
    return copy


def run_bash(script, cwd, env=None, timeout=600):
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


class ReadmeCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SOURCE, "CF_SOURCE is not set")
        os.makedirs(WORK, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=WORK)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.blocks = readme_blocks()

    def block(self, name):
        self.assertIn(name, self.blocks, f"README.md has no block marked 'tested: {name}'")
        return self.blocks[name]


class Examples(ReadmeCase):
    def test_trying_the_host_and_removing_a_key(self):
        shutil.rmtree(KEYS, ignore_errors=True)
        os.makedirs(KEYS)
        run = os.path.join(self.dir, "run")
        os.makedirs(run)
        os.symlink(KEYS, os.path.join(run, "keys"))  # the run's key directory
        host = f"{HOST} --plugin {PLUGIN} --repo {run}/repo"  # as the demo prints it
        prologue = f"run={run}\nhost=\"{host}\"\n"
        result = run_bash(prologue + self.block("examples"), SOURCE)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        self.assertIn("<name>k3</name>", result.stdout)  # the get
        startup = subprocess.run(f"{host} --format json export startup", shell=True,
                                 capture_output=True, text=True, check=True, cwd=SOURCE).stdout
        for name in ("k3", "k4", "k5", "k6"):
            self.assertIn(f'"name": "{name}"', startup)

        result = run_bash(prologue + "ks=" + KS + "\n" + self.block("remove-key"), SOURCE)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        self.assertIn("k3.pem\nk3.pub.pem\n", result.stdout)
        for ds in ("startup", "running"):
            text = subprocess.run(f"{host} --format json export {ds}", shell=True,
                                  capture_output=True, text=True, check=True, cwd=SOURCE).stdout
            self.assertNotIn('"name": "k3"', text)
            self.assertIn('"name": "k4"', text)
        served = subprocess.run(f"{host} get {KS}", shell=True, capture_output=True, text=True,
                                check=True, cwd=SOURCE).stdout
        self.assertNotIn("<name>k3</name>", served)
        self.assertTrue(os.path.exists(os.path.join(KEYS, "k3.pem")))

        # Key files from before: a pair (with a name to escape) and a lone
        # public key file, neither in the datastores; k3's pair, left by the
        # removal above, is adopted again.
        adopted = "k7 & <co>"
        priv = os.path.join(KEYS, adopted + ".pem")
        subprocess.run(["openssl", "genrsa", "-out", priv, "1024"], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", priv, "-pubout", "-out",
                        os.path.join(KEYS, adopted + ".pub.pem")], check=True, capture_output=True)
        shutil.copy(os.path.join(KEYS, "k4.pub.pem"), os.path.join(KEYS, "lone.pub.pem"))
        result = run_bash(prologue + "ks=" + KS + "\n" + self.block("adopt"), SOURCE)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        self.assertIn("<name>k7 &amp; &lt;co&gt;</name>", result.stdout)  # the get
        startup = subprocess.run(f"{host} --format json export startup", shell=True,
                                 capture_output=True, text=True, check=True, cwd=SOURCE).stdout
        for name in ("k3", "k4", adopted):
            self.assertIn(f'"name": "{name}"', startup)
        self.assertNotIn('"name": "lone"', startup)
        with open(os.path.join(KEYS, adopted + ".pub.pem")) as f:
            body = "".join(f.read().splitlines()[1:-1])
        state = subprocess.run(f"{host} --format json get {KS}", shell=True, capture_output=True,
                               text=True, check=True, cwd=SOURCE).stdout
        self.assertIn(body, state.replace("\\n", ""))


@unittest.skipUnless(HOST_LIBRARY, "the build has no host library to stand in for sysrepo's")
class Install(ReadmeCase):
    def installed_sysrepo(self):
        """A prefix laid out as a sysrepo 0.7 installation, and its plug-in folder."""
        prefix = os.path.join(self.dir, "sysrepo")
        subprocess.run([os.path.join(SOURCE, "scripts", "stage-sysrepo-prefix.sh"), prefix,
                        os.path.dirname(HOST_LIBRARY)], check=True, capture_output=True)
        # Not any default of ours: the plug-in lands there only if
        # libsysrepo.pc was asked.
        return prefix, os.path.join(prefix, "lib", "sysrepo", "plugins")

    def test_install_section_into_a_staged_prefix(self):
        copy = copy_sources(os.path.join(self.dir, "src"))
        sysrepo, plugins_dir = self.installed_sysrepo()
        stage = os.path.join(self.dir, "stage")
        record = os.path.join(self.dir, "sudo.log")
        prologue = (
            f"sudo() {{\n"
            f"    if [ \"$1\" = cmake ]; then DESTDIR={stage} \"$@\"\n"
            f"    else printf '%s\\n' \"$*\" >>{record}; fi\n"
            f"}}\n")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(sysrepo, "lib", "pkgconfig"))
        for var in ("DESTDIR", "CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS"):
            env.pop(var, None)
        result = run_bash(prologue + self.block("install"), copy, env=env, timeout=900)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
        # The configure summary names the folder libsysrepo.pc gave.
        self.assertRegex(result.stdout, r"plug-in folder +" + re.escape(plugins_dir) +
                         r" \(libsysrepo's SR_PLUGINS_DIR\)")

        files = []
        for folder, _, names in os.walk(stage):
            files += ["/" + os.path.relpath(os.path.join(folder, n), stage) for n in names]
        plugin = plugins_dir + "/libcofferbox.so"
        with open(record) as f:
            commands = f.read().splitlines()
        yang = [c.split("--yang=")[1].split()[0] for c in commands if "sysrepoctl" in c]
        self.assertEqual(len(yang), 1, commands)
        self.assertEqual(sorted(files), sorted([plugin, yang[0]]))
        self.assertEqual([f for f in files if os.path.basename(f).startswith("libsysrepo")], [])
        staged = stage + plugin
        sections = subprocess.run([READELF, "-S", staged], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".symtab", sections)  # stripped
        dynamic = subprocess.run([READELF, "-d", staged], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("Shared library: [libsysrepo.so.0.7]", dynamic)
        self.assertNotRegex(dynamic, r"\((RUN)?PATH\)")
        # The key directory made is the one compiled in.
        key_dir = re.search(r"-DCOFFERBOX_KEY_DIR=(\S+)", self.block("install")).group(1)
        with open(staged, "rb") as f:
            self.assertIn(key_dir.encode() + b"\0", f.read())
        self.assertTrue(any(c.startswith("install -d -m 0700") and c.endswith(" " + key_dir)
                            for c in commands), commands)
        self.assertTrue(any("restart" in c for c in commands), commands)


if __name__ == "__main__":
    unittest.main()
