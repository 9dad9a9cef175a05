#!/usr/bin/python3
"""What `cmake --install` of the build tree puts where, into a staged prefix
(DESTDIR): by default the stripped plug-in and the ietf-keystore module
only, never a library named libsysrepo*; the host, when asked for, into a
folder of its own that it runs from. The environment names the build tree,
its install folders and readelf.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("CF_BUILD", "")
PLUGIN_DIR = os.environ.get("CF_PLUGIN_DIR", "")
YANG_DIR = os.environ.get("CF_YANG_DIR", "")
HOST_DIR = os.environ.get("CF_HOST_DIR", "")
HOST_LIBRARY = os.environ.get("CF_HOST_LIBRARY", "")
READELF = os.environ.get("CF_READELF") or "readelf"
CMAKE = os.environ.get("CF_CMAKE") or "cmake"
WORK = os.environ.get("CF_WORK", tempfile.gettempdir())


def under(prefix, folder):
    """An install folder as installed with `prefix` (relative: under it)."""
    return folder if os.path.isabs(folder) else os.path.join(prefix, folder)


def files_in(stage):
    out = []
    for folder, _, names in os.walk(stage):
        for n in names:
            out.append("/" + os.path.relpath(os.path.join(folder, n), stage))
    return sorted(out)


def readelf(*args):
    return subprocess.run([READELF, *args], capture_output=True, text=True, check=True).stdout


def dynamic(path, tag):
    return [line.split("[", 1)[1].rstrip("]") for line in readelf("-d", path).splitlines()
            if f"({tag})" in line]


class Install(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD, "CF_BUILD is not set")
        os.makedirs(WORK, exist_ok=True)
        self.stage = tempfile.mkdtemp(prefix="stage-", dir=WORK)
        self.addCleanup(shutil.rmtree, self.stage, True)

    def install(self, prefix, *args):
        env = dict(os.environ, DESTDIR=self.stage)
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix, *args], env=env,
                       check=True, capture_output=True, text=True)

    def staged(self, prefix, folder):
        """An install folder as the staged host sees it: a relative one
        under the staged prefix, an absolute one where it is."""
        if os.path.isabs(folder) or os.path.isabs(HOST_DIR):
            return under(prefix, folder)
        return self.stage + under(prefix, folder)

    def assert_no_sysrepo_library_outside(self, host_folder):
        for f in files_in(self.stage):
            if os.path.basename(f).startswith("libsysrepo"):
                self.assertEqual(os.path.dirname(f), host_folder, f)

    def test_default_install_holds_the_stripped_plugin_and_the_module_only(self):
        for prefix in ("/usr/local", "/opt/cb"):  # the prefix given when installing
            with self.subTest(prefix=prefix):
                shutil.rmtree(self.stage)
                self.install(prefix, "--strip")
                plugin = under(prefix, PLUGIN_DIR) + "/libcofferbox.so"
                module = under(prefix, YANG_DIR) + "/ietf-keystore.yang"
                self.assertEqual(files_in(self.stage), sorted([plugin, module]))
                self.assert_no_sysrepo_library_outside(None)
                staged = self.stage + plugin
                self.assertNotIn(".symtab", readelf("-S", staged))  # stripped
                self.assertIn("libsysrepo.so.0.7", dynamic(staged, "NEEDED"))
                self.assertEqual(dynamic(staged, "RUNPATH") + dynamic(staged, "RPATH"), [])
                with open(self.stage + module) as f:
                    self.assertIn("module ietf-keystore", f.read())

    @unittest.skipUnless(HOST_LIBRARY, "the build has no host of its own")
    def test_host_installs_into_a_folder_of_its_own_and_runs_from_there(self):
        prefix = "/opt/cb"
        self.install(prefix)
        self.install(prefix, "--component", "host")
        folder = under(prefix, HOST_DIR)
        release = os.path.basename(os.path.realpath(HOST_LIBRARY))  # libsysrepo.so.0.7.N
        host_files = [f for f in files_in(self.stage) if os.path.dirname(f) == folder]
        self.assertEqual(sorted(os.path.basename(f) for f in host_files),
                         sorted(["cofferbox-host", "libsysrepo.so.0.7", release]))
        self.assert_no_sysrepo_library_outside(folder)
        host = self.stage + folder + "/cofferbox-host"
        self.assertEqual(dynamic(host, "RUNPATH"), ["$ORIGIN"])
        # The staged host loads the staged library and finds the staged
        # module by its own place.
        ldd = subprocess.run(["ldd", host], capture_output=True, text=True, check=True).stdout
        self.assertIn(f"libsysrepo.so.0.7 => {self.stage + folder}/libsysrepo.so.0.7", ldd)
        yang = os.path.normpath(self.staged(prefix, YANG_DIR))
        plugin = os.path.normpath(self.staged(prefix, PLUGIN_DIR) + "/libcofferbox.so")
        help_text = subprocess.run([host, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        self.assertIn(f"(default: {yang})", help_text)
        self.assertIn(f"(default: {plugin})", help_text)
        # Neither --yang nor --plugin is needed, and giving them changes nothing.
        repo = os.path.join(self.stage, "repo")
        for options in ([], ["--yang", yang, "--plugin", plugin]):
            with self.subTest(options=options):
                result = subprocess.run([host, "--repo", repo, *options, "--format", "json",
                                         "--log-level", "4", "get", "/ietf-keystore:keystore"],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), "{\n}")
                self.assertIn("[DBG] cofferbox plugin initialized successfully.", result.stderr)

    @unittest.skipUnless(HOST_LIBRARY, "the build has no host of its own")
    def test_the_host_alone_comes_with_its_module(self):
        prefix = "/opt/cb"
        self.install(prefix, "--component", "host")
        folder = under(prefix, HOST_DIR)
        module = under(prefix, YANG_DIR) + "/ietf-keystore.yang"
        self.assertIn(module, files_in(self.stage))
        self.assertNotIn("libcofferbox.so", [os.path.basename(f) for f in files_in(self.stage)])
        host = self.stage + folder + "/cofferbox-host"
        repo = os.path.join(self.stage, "repo")
        result = subprocess.run([host, "--repo", repo, "--no-plugin", "export", "startup"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The plug-in is not part of it: its default says which option helps.
        result = subprocess.run([host, "--repo", repo, "export", "startup"],
                                capture_output=True, text=True, timeout=120)
        self.assertNotEqual(result.returncode, 0)
        plugin = os.path.normpath(self.staged(prefix, PLUGIN_DIR) + "/libcofferbox.so")
        self.assertIn(f"load plug-in {plugin}: ", result.stderr)
        self.assertIn("cofferbox-host: that is the default plug-in: name one with --plugin PATH, "
                      "or none with --no-plugin\n", result.stderr)

    def uninstall(self):
        env = dict(os.environ, DESTDIR=self.stage)
        return subprocess.run([CMAKE, "--build", BUILD, "--target", "uninstall"], env=env,
                              check=True, capture_output=True, text=True).stdout

    def test_uninstall_removes_what_the_install_put_in_place(self):
        prefix = "/opt/cb"
        components = [[]] + ([["--component", "host"]] if HOST_LIBRARY else [])
        for args in components:
            self.install(prefix, "--strip", *args)
        installed = files_in(self.stage)
        self.assertIn(under(prefix, PLUGIN_DIR) + "/libcofferbox.so", installed)
        # A file of the user's in the daemon's plug-in folder, which stays.
        plugins = self.stage + under(prefix, PLUGIN_DIR)
        open(plugins + "/other-plugin.so", "w").close()

        said = self.uninstall()
        self.assertEqual(files_in(self.stage), [under(prefix, PLUGIN_DIR) + "/other-plugin.so"])
        for f in installed:
            self.assertIn(f"Removing: {self.stage}{f}", said)
        # The folders of cofferbox's own go when they are left empty.
        folders = [os.path.relpath(folder, self.stage) for folder, _, _ in os.walk(self.stage)]
        self.assertEqual([f for f in folders if "cofferbox" in f.split(os.sep)], [])
        # A second run finds nothing left and says so.
        said = self.uninstall()
        self.assertNotIn("Removing: ", said)
        self.assertIn(f"Not installed: {self.stage}{installed[0]}", said)


if __name__ == "__main__":
    unittest.main()
