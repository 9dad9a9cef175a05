"""Driving cofferbox-host for the end-to-end, command-line and stress tests.

The environment names the host (CF_E2E_HOST), the plug-in built for the
key directory CF_E2E_KEYS (CF_E2E_PLUGIN), the YANG folder (CF_E2E_YANG),
openssl (CF_E2E_OPENSSL) and a work folder (CF_E2E_WORK); ctest sets them.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

HOST = os.environ.get("CF_E2E_HOST", "")
PLUGIN = os.environ.get("CF_E2E_PLUGIN", "")
YANG = os.environ.get("CF_E2E_YANG", "")
KEYS = os.environ.get("CF_E2E_KEYS", "")
OPENSSL = os.environ.get("CF_E2E_OPENSSL", "/usr/bin/openssl")
WORK = os.environ.get("CF_E2E_WORK", tempfile.gettempdir())

KS = "/ietf-keystore:keystore/private-keys"
LOCK_FILE = ".cf-lock"  # the plug-in's own, held while it runs
GEN = KS + "/generate-private-key"
LOAD = KS + "/load-private-key"
STAGE_PREFIX = ".cf-stage-"


def entry(name):
    return f"{KS}/private-key[name='{name}']"


def _pem_body(text):
    """The lines between a PEM text's armour lines."""
    lines = text.strip("\n").split("\n")
    if len(lines) < 2 or not lines[0].startswith("-----BEGIN ") or \
            not lines[-1].startswith("-----END "):
        raise ValueError("not PEM: %r" % text[:80])
    return lines[1:-1]


def pem_body_lines(text):
    """The base64 body of a PEM text in its lines, joined by line feeds, as
    a key file holds it."""
    return "\n".join(_pem_body(text))


def pem_body_one_line(text):
    """The base64 body of a PEM text on one line, as a client may send it
    and as the host prints the public-key leaf."""
    return "".join(_pem_body(text))


def openssl(*args, input_text=None, check=True):
    return subprocess.run([OPENSSL, *args], input=input_text, capture_output=True, text=True,
                          check=check, timeout=120)


def derived_public_key(private_key_file):
    """The PEM text of `openssl rsa -pubout` of the file, None if it is no key."""
    result = openssl("rsa", "-in", private_key_file, "-pubout", check=False)
    return result.stdout if result.returncode == 0 else None


def key_bits(private_key_file):
    """The length in bits of the RSA private key in the file."""
    text = openssl("rsa", "-in", private_key_file, "-noout", "-text").stdout
    first = text.splitlines()[0]  # "Private-Key: (2048 bit, 2 primes)"
    return int(first.split("(")[1].split()[0])


def make_pkcs1_key(folder, name, bits=1024):
    """A PKCS #1 private key file and its base64 body on one line."""
    path = os.path.join(folder, name + ".pem")
    openssl("genrsa", "-traditional", "-out", path, str(bits))
    with open(path) as f:
        text = f.read()
    assert text.startswith("-----BEGIN RSA PRIVATE KEY-----\n"), text
    return path, pem_body_one_line(text)


def await_lines(ds, names, seconds=60):
    """Script lines that wait for each key's entry in the datastore `ds`."""
    return [f'await {ds} "{entry(n)}" {seconds}' for n in names]


def process_state(pid):
    """The state letter of `pid` in /proc (R, S, Z, ...); None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def json_objects(text):
    """The JSON objects printed one after another."""
    decoder = json.JSONDecoder()
    out, i = [], 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return out
        obj, i = decoder.raw_decode(text, i)
        out.append(obj)


def entries(obj):
    keystore = obj.get("ietf-keystore:keystore", {})
    return keystore.get("private-keys", {}).get("private-key", [])


def plugin_lines(stderr):
    """The plug-in's own log lines (the host's carry "host:")."""
    return [l for l in stderr.splitlines()
            if l[:6] in ("[ERR] ", "[INF] ", "[DBG] ") and not l[6:].startswith("host: ")]


class HostCase(unittest.TestCase):
    """A fresh repository and an empty key directory for each test."""

    # None: the host's default, every callback on one thread as in 0.7.4;
    # a number: actions on a pool of that many threads, for tests that need
    # several actions at once.
    callback_threads = None

    def setUp(self):
        for var in ("CF_E2E_HOST", "CF_E2E_PLUGIN", "CF_E2E_YANG", "CF_E2E_KEYS"):
            self.assertTrue(os.environ.get(var), f"{var} is not set")
        self.clear_keys()
        os.makedirs(WORK, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=WORK)
        self.repo = os.path.join(self.dir, "repo")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def clear_keys():
        shutil.rmtree(KEYS, ignore_errors=True)
        os.makedirs(KEYS)
        os.chmod(KEYS, 0o700)  # the plug-in's rule: not writable by group or others

    def command(self, *args, plugin=True, level=None, wrapper=(), extra=()):
        """The host's command line: `plugin` True for the plug-in of the
        environment, or a path, or False for none; `extra` options before
        the command's words `args`."""
        cmd = [*wrapper, HOST, "--repo", self.repo, "--yang", YANG, "--format", "json"]
        if level is not None:
            cmd += ["--log-level", str(level)]
        if self.callback_threads is not None:
            cmd += ["--callback-threads", str(self.callback_threads)]
        cmd += list(extra)
        if plugin:
            cmd += ["--plugin", PLUGIN if plugin is True else plugin]
        else:
            cmd += ["--no-plugin"]  # not even the host's default one
        return cmd + list(args)

    def host(self, *args, stdin=None, plugin=True, level=None, expect=0, timeout=300,
             wrapper=(), extra=(), env=None):
        result = subprocess.run(self.command(*args, plugin=plugin, level=level, wrapper=wrapper,
                                             extra=extra),
                                input=stdin, capture_output=True, text=True, timeout=timeout,
                                errors="surrogateescape", env=env)
        self.assertNotIn("Sanitizer", result.stderr)
        if expect is not None:
            self.assertEqual(result.returncode, expect,
                             f"{args}: exit {result.returncode}\n{result.stderr[-4000:]}")
        return result

    def script(self, lines, **kw):
        return self.host("-", stdin="\n".join(lines) + "\n", **kw)

    def names_in(self, ds):
        objs = json_objects(self.host("export", ds, plugin=False).stdout)
        return sorted(e["name"] for o in objs for e in entries(o))

    def served(self):
        """The private-key entries of running with the plug-in's state, by name."""
        objs = json_objects(self.host("get", KS).stdout)
        return {e["name"]: e for o in objs for e in entries(o)}

    def key_files(self):
        return sorted(f for f in os.listdir(KEYS) if f != LOCK_FILE)

    def assert_datastores_agree(self):
        """No registration left running and startup with different entries."""
        self.assertEqual(self.names_in("running"), self.names_in("startup"))

    def key_names_on_disk(self):
        """Names with a private or a public key file; staging files apart."""
        names, stage = set(), []
        for f in self.key_files():
            if f.startswith(STAGE_PREFIX) and not f.endswith(".pem"):
                stage.append(f)
            elif f.endswith(".pub.pem"):
                names.add(f[:-len(".pub.pem")])
            elif f.endswith(".pem"):
                names.add(f[:-len(".pem")])
            else:
                self.fail(f"unexpected file {f!r} in the key directory")
        return sorted(names), stage

    def pair_of(self, name):
        """The bodies (in lines) of the public key derived from the key's
        private key file and of its public key file; None for a missing
        file, or a private key file that is no key."""
        priv = os.path.join(KEYS, name + ".pem")
        pub = os.path.join(KEYS, name + ".pub.pem")
        derived = derived_public_key(priv) if os.path.exists(priv) else None
        body = None
        if os.path.exists(pub):
            with open(pub) as f:
                body = pem_body_lines(f.read())
        return pem_body_lines(derived) if derived else None, body

    def assert_pair(self, name):
        derived, body = self.pair_of(name)
        self.assertIsNotNone(derived, f"{name}: the private key file is no key")
        self.assertEqual(derived, body, f"{name}: the public key file is of another key")
        mode = os.stat(os.path.join(KEYS, name + ".pem")).st_mode & 0o777
        self.assertEqual(mode, 0o600, name)
        return body
