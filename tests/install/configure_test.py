#!/usr/bin/python3
"""The settings that configuring refuses, each with the message that says
what to give instead, and the values next to them that it takes: cmake
configures the sources into scratch build folders (nothing is built), with
the tests and the host off where they are not the point, so that only the
setting under test decides.
"""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("CF_SOURCE", "")
CMAKE = os.environ.get("CF_CMAKE") or "cmake"
GENERATOR = os.environ.get("CF_GENERATOR") or "Ninja"
WORK = os.environ.get("CF_WORK", tempfile.gettempdir())
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
CC = shutil.which("cc") or "gcc"

QUICK = ["-DCOFFERBOX_TESTS=OFF", "-DCOFFERBOX_HOST=OFF"]


class ConfigureCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SOURCE, "CF_SOURCE is not set")
        os.makedirs(WORK, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=WORK)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ)
        for var in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS", "PKG_CONFIG_PATH"):
            self.env.pop(var, None)

    def configure(self, build, *args, env=None):
        """cmake's configure of the sources into `build` (under the scratch
        folder), run from the scratch folder itself."""
        return subprocess.run([CMAKE, "-S", SOURCE, "-B", os.path.join(self.dir, build),
                               "-G", GENERATOR, *args], cwd=self.dir, env=env or self.env,
                              capture_output=True, text=True, timeout=300)

    def assert_refused(self, result, *parts):
        self.assertNotEqual(result.returncode, 0, result.stdout[-2000:])
        # cmake wraps a message's lines: compare with its spaces and breaks as one.
        said = " ".join(result.stderr.split())
        for part in parts:
            self.assertIn(part, said, result.stderr[-3000:])

    def assert_configured(self, result):
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-3000:])
        return result.stdout

    def summary(self, stdout, what):
        m = re.search(r"-- +" + re.escape(what) + r" +(.*)", stdout)
        self.assertIsNotNone(m, stdout[-2000:])
        return m.group(1).strip()


class KeyTool(ConfigureCase):
    def test_a_relative_key_tool_is_refused(self):
        for arg in ("-DCOFFERBOX_KEY_TOOL=openssl", "-DCOFFERBOX_KEY_TOOL:FILEPATH=openssl",
                    "-DCOFFERBOX_KEY_TOOL=bin/openssl"):
            with self.subTest(arg=arg):
                value = arg.split("=", 1)[1]
                result = self.configure("relative", arg, *QUICK)
                self.assert_refused(result, f"COFFERBOX_KEY_TOOL must be an absolute path, got "
                                    f"'{value}'", "-DCOFFERBOX_KEY_TOOL=/usr/bin/openssl")
                # Never taken as a path in the folder cmake ran in.
                self.assertNotIn(os.path.join(self.dir, value), result.stdout + result.stderr)
                shutil.rmtree(os.path.join(self.dir, "relative"))

    def test_an_absolute_key_tool_is_taken_as_it_is(self):
        stdout = self.assert_configured(
            self.configure("absolute", f"-DCOFFERBOX_KEY_TOOL={OPENSSL}", *QUICK))
        self.assertEqual(self.summary(stdout, "key tool"), OPENSSL)


class GenerationLimits(ConfigureCase):
    def test_defaults_are_the_longest_key_and_no_time_limit(self):
        stdout = self.assert_configured(self.configure("defaults", *QUICK))
        self.assertEqual(self.summary(stdout, "longest key"), "16384 bits")
        self.assertEqual(self.summary(stdout, "generation limit"), "none")

    def test_given_values_are_taken(self):
        stdout = self.assert_configured(
            self.configure("given", "-DCOFFERBOX_MAX_KEY_BITS=4096",
                           "-DCOFFERBOX_GENERATE_TIME_LIMIT=300",
                           "-DCOFFERBOX_KEY_POOL=default:1;4096:1", *QUICK))
        self.assertEqual(self.summary(stdout, "longest key"), "4096 bits")
        self.assertEqual(self.summary(stdout, "generation limit"), "300 s")
        self.assertEqual(self.summary(stdout, "spare-key pool"), "default:1;4096:1")

    def test_values_out_of_range_are_refused(self):
        cases = [
            ("-DCOFFERBOX_MAX_KEY_BITS=16385", "COFFERBOX_MAX_KEY_BITS must be a number of bits "
             "from 512 to 16384", "got '16385'"),
            ("-DCOFFERBOX_MAX_KEY_BITS=256", "COFFERBOX_MAX_KEY_BITS must be", "got '256'"),
            ("-DCOFFERBOX_MAX_KEY_BITS=4k", "COFFERBOX_MAX_KEY_BITS must be", "got '4k'"),
            ("-DCOFFERBOX_GENERATE_TIME_LIMIT=-1", "COFFERBOX_GENERATE_TIME_LIMIT must be a "
             "number of seconds from 0 (no limit) to 86400", "got '-1'"),
            ("-DCOFFERBOX_GENERATE_TIME_LIMIT=1.5", "COFFERBOX_GENERATE_TIME_LIMIT must be",
             "got '1.5'"),
            ("-DCOFFERBOX_GENERATE_TIME_LIMIT=86401", "COFFERBOX_GENERATE_TIME_LIMIT must be",
             "got '86401'"),
        ]
        for i, (arg, *parts) in enumerate(cases):
            with self.subTest(arg=arg):
                self.assert_refused(self.configure(f"range-{i}", arg, *QUICK), *parts)

    def test_a_pooled_length_above_the_longest_key_is_refused(self):
        result = self.configure("pool-above", "-DCOFFERBOX_MAX_KEY_BITS=2048",
                                "-DCOFFERBOX_KEY_POOL=default:1;3072:1", *QUICK)
        self.assert_refused(result, "COFFERBOX_KEY_POOL: the length 3072 is not within 512 to "
                            "2048 bits (the longest is COFFERBOX_MAX_KEY_BITS)")
        stdout = self.assert_configured(
            self.configure("pool-at", "-DCOFFERBOX_MAX_KEY_BITS=2048",
                           "-DCOFFERBOX_KEY_POOL=default:1;2048:1", *QUICK))
        self.assertEqual(self.summary(stdout, "spare-key pool"), "default:1;2048:1")


class SysrepoRelease(ConfigureCase):
    def installed_sysrepo(self, version):
        """A pkg-config module libsysrepo of `version` with its headers and
        library files (enough for a configure, not for a build)."""
        prefix = os.path.join(self.dir, "sysrepo-" + version)
        os.makedirs(os.path.join(prefix, "include", "sysrepo"))
        os.makedirs(os.path.join(prefix, "lib", "pkgconfig"))
        for name in ("include/sysrepo.h", "include/sysrepo/plugins.h", "lib/libsysrepo.so"):
            open(os.path.join(prefix, name), "w").close()
        with open(os.path.join(prefix, "lib", "pkgconfig", "libsysrepo.pc"), "w") as f:
            f.write(f"prefix={prefix}\nincludedir=${{prefix}}/include\nlibdir=${{prefix}}/lib\n"
                    f"SR_PLUGINS_DIR=${{prefix}}/lib/sysrepo/plugins\n\n"
                    f"Name: libsysrepo\nDescription: a stand-in\nVersion: {version}\n"
                    f"Libs: -L${{libdir}} -lsysrepo\nCflags: -I${{includedir}}\n")
        return dict(self.env, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))

    def test_a_release_other_than_the_installed_one_is_refused(self):
        env = self.installed_sysrepo("0.7.7")
        result = self.configure("mismatch", "-DCOFFERBOX_SYSTEM_SYSREPO=ON",
                                "-DCOFFERBOX_SYSREPO_RELEASE=0.7.4", *QUICK, env=env)
        self.assert_refused(result, "COFFERBOX_SYSREPO_RELEASE is 0.7.4, but the installed sysrepo",
                            "is 0.7.7", "Leave COFFERBOX_SYSREPO_RELEASE out",
                            "or give 0.7.7")

    def test_a_sysrepo_of_another_series_is_refused(self):
        env = self.installed_sysrepo("1.4.2")
        result = self.configure("series", "-DCOFFERBOX_SYSTEM_SYSREPO=ON", *QUICK, env=env)
        self.assert_refused(result, "the installed sysrepo (pkg-config libsysrepo) is release "
                            "'1.4.2', not a 0.7 one")

    def test_the_installed_release_wins_unless_another_is_given(self):
        env = self.installed_sysrepo("0.7.7")
        cases = [  # (what, the configures of one build folder, the release they end with)
            ("the installed one", [["-DCOFFERBOX_SYSTEM_SYSREPO=ON"]], "0.7.7"),
            ("given as the installed one",
             [["-DCOFFERBOX_SYSTEM_SYSREPO=ON", "-DCOFFERBOX_SYSREPO_RELEASE=0.7.7"]], "0.7.7"),
            # The default of a first configure without it follows the switch.
            ("switched on later", [[], ["-DCOFFERBOX_SYSTEM_SYSREPO=ON"]], "0.7.7"),
            ("own headers", [[]], "0.7.4"),
            # A release given once stays, as every setting does.
            ("own headers, given once", [["-DCOFFERBOX_SYSREPO_RELEASE=0.7.7"], []], "0.7.7"),
        ]
        for what, configures, release in cases:
            with self.subTest(what):
                build = re.sub(r"\W+", "-", what)
                for args in configures:
                    stdout = self.assert_configured(self.configure(build, *args, *QUICK, env=env))
                self.assertTrue(self.summary(stdout, "interface release").startswith(release + " "),
                                stdout[-1500:])


class SysrepoLibrary(ConfigureCase):
    """With COFFERBOX_SYSTEM_SYSREPO the plug-in links the libsysrepo that
    pkg-config names, by its full path, also in a cross build whose
    toolchain file confines library searches to the sysroot, and installs
    into the plug-in folder the device's daemon uses."""

    def sysrepo_files(self, root, prefix):
        """Headers, library and libsysrepo.pc of a sysrepo 0.7.4 installed
        into `prefix`, laid out under `root` (a sysroot, or / itself)."""
        top = root + prefix
        for folder in ("include/sysrepo", "lib/pkgconfig"):
            os.makedirs(os.path.join(top, folder), exist_ok=True)
        for name in ("include/sysrepo.h", "include/sysrepo/plugins.h"):
            open(os.path.join(top, name), "w").close()
        # A shared library with the SONAME (cmake links one without it by
        # -l, as the dynamic linker would have to find it by that name).
        subprocess.run([CC, "-shared", "-xc", "/dev/null", "-Wl,-soname,libsysrepo.so.0.7", "-o",
                        os.path.join(top, "lib", "libsysrepo.so")], check=True)
        with open(os.path.join(top, "lib", "pkgconfig", "libsysrepo.pc"), "w") as f:
            f.write(f"prefix={prefix}\nincludedir=${{prefix}}/include\nlibdir=${{prefix}}/lib\n"
                    f"SR_PLUGINS_DIR=${{prefix}}/lib/sysrepo/plugins\n\n"
                    f"Name: libsysrepo\nDescription: a stand-in\nVersion: 0.7.4\n"
                    f"Libs: -L${{libdir}} -lsysrepo\nCflags: -I${{includedir}}\n")
        return os.path.join(top, "lib", "pkgconfig")

    def toolchain(self, sysroot):
        """A cross toolchain file as the device's are: the build machine's
        compilers, libraries, headers and packages from `sysroot` only."""
        path = os.path.join(self.dir, "toolchain.cmake")
        with open(path, "w") as f:
            f.write(f"set(CMAKE_SYSTEM_NAME Linux)\n"
                    f"set(CMAKE_FIND_ROOT_PATH {sysroot})\n"
                    f"set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n"
                    f"set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)\n"
                    f"set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)\n"
                    f"set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n")
        return path

    def plugin_link_line(self, build):
        folder = os.path.join(self.dir, build)
        for name in ("build.ninja", "cofferbox/CMakeFiles/cofferbox.dir/link.txt"):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                if name != "build.ninja":
                    return text
                m = re.search(r"^build cofferbox/libcofferbox\.so:.*?(?=^build )", text, re.S | re.M)
                self.assertIsNotNone(m, "no link of libcofferbox.so in build.ninja")
                return m.group(0)
        self.fail(f"no link command of the plug-in in {folder}")

    def test_the_library_pkg_config_names_is_linked_by_its_full_path(self):
        sysroot = os.path.join(self.dir, "sysroot")
        own = os.path.join(self.dir, "device-sysrepo")
        cases = [  # (what, cross build, sysroot of pkg-config, sysrepo's prefix, plug-in folder)
            ("native, a prefix of its own", False, "", own, own + "/lib/sysrepo/plugins"),
            ("cross, a prefix outside the sysroot", True, "", own, own + "/lib/sysrepo/plugins"),
            # pkg-config puts the sysroot in front of its paths; the device's
            # daemon sees the plug-in folder without it.
            ("cross, in the sysroot", True, sysroot, "/usr", "/usr/lib/sysrepo/plugins"),
        ]
        # A sysrepo of the sysroot's own as well, which only the third case names.
        self.sysrepo_files(sysroot, "/usr")
        self.sysrepo_files("", own)
        for what, cross, pc_sysroot, prefix, plugins in cases:
            with self.subTest(what):
                build = re.sub(r"\W+", "-", what)
                env = dict(self.env, PKG_CONFIG_LIBDIR=pc_sysroot + prefix + "/lib/pkgconfig")
                args = ["-DCOFFERBOX_SYSTEM_SYSREPO=ON", *QUICK]
                if cross:
                    args.append("-DCMAKE_TOOLCHAIN_FILE=" + self.toolchain(sysroot))
                if pc_sysroot:
                    env["PKG_CONFIG_SYSROOT_DIR"] = pc_sysroot
                stdout = self.assert_configured(self.configure(build, *args, env=env))
                library = pc_sysroot + prefix + "/lib/libsysrepo.so"
                self.assertEqual(self.summary(stdout, "sysrepo library"), library)
                self.assertEqual(self.summary(stdout, "plug-in folder"),
                                 plugins + " (libsysrepo's SR_PLUGINS_DIR)")
                link = self.plugin_link_line(build)
                self.assertIn(library, link)
                self.assertNotIn("-lsysrepo", link)

    def test_a_library_missing_from_its_folder_is_refused(self):
        pc = self.sysrepo_files("", os.path.join(self.dir, "device-sysrepo"))
        os.remove(os.path.join(os.path.dirname(pc), "libsysrepo.so"))
        env = dict(self.env, PKG_CONFIG_LIBDIR=pc)
        sysroot = os.path.join(self.dir, "empty-sysroot")
        os.makedirs(sysroot)
        result = self.configure("missing", "-DCOFFERBOX_SYSTEM_SYSREPO=ON", *QUICK,
                                "-DCMAKE_TOOLCHAIN_FILE=" + self.toolchain(sysroot), env=env)
        self.assert_refused(result, "COFFERBOX_SYSTEM_SYSREPO: libsysrepo.so is not in the "
                            f"folders that pkg-config libsysrepo names ('{os.path.dirname(pc)}')")


class Tests(ConfigureCase):
    # GoogleTest is installed here: find_package(GTest) is made to find none.
    NO_GTEST = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"

    def test_tests_without_googletest_are_refused_with_what_to_do(self):
        for args in ([], ["-DCOFFERBOX_TESTS=ON"]):  # the default, and asked for
            with self.subTest(args=args):
                result = self.configure("no-gtest-" + str(len(args)), self.NO_GTEST, *args,
                                        "-DCOFFERBOX_HOST=OFF")
                self.assert_refused(result, "The tests (COFFERBOX_TESTS, on by default) need "
                                    "GoogleTest and GoogleMock", "libgtest-dev libgmock-dev",
                                    "scripts/install-deps.sh test", "-DCOFFERBOX_TESTS=OFF")

    def test_without_the_tests_googletest_is_not_needed(self):
        self.assert_configured(self.configure("no-tests", self.NO_GTEST, *QUICK))

    def test_the_readme_building_command_needs_no_googletest(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            text = f.read()
        block = re.search(r"## Building\n\n```sh\n(.*?)```", text, re.S).group(1)
        command = shlex.split(block.replace("\\\n", " ").splitlines()[0])
        self.assertEqual(command[:5], ["cmake", "-S", ".", "-B", "build"], command)
        result = subprocess.run([CMAKE, "-S", SOURCE, "-B", os.path.join(self.dir, "readme"),
                                 *command[5:], self.NO_GTEST], cwd=self.dir, env=self.env,
                                capture_output=True, text=True, timeout=300)
        self.assert_configured(result)


if __name__ == "__main__":
    unittest.main()
