#!/usr/bin/python3
"""No key tool outlives the host's process.

The host, with a plug-in that runs the tests' stand-in key tool, is killed
with SIGKILL while a tool runs that never ends by itself (CF_FAKE_KEYTOOL
"pause"): a generation's run, the derive run of a load, and a spare-key
refill of the pool's plug-in. Nobody is left to end the tool, yet it ends
within seconds of the host's death.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostrun import GEN, LOAD, HostCase, make_pkcs1_key, process_state  # noqa: E402

FAKE_TOOL_PLUGIN = os.environ.get("CF_E2E_PLUGIN_FAKE_TOOL", "")
POOL_PLUGIN = os.environ.get("CF_E2E_PLUGIN_POOL", "")


def ended(pid):
    """Gone, or a zombie that its new parent has not collected yet."""
    state = process_state(pid)
    return state is None or state in "ZX"


def within(seconds, done):
    """Whether done() holds within `seconds`; looks every few milliseconds."""
    give_up = time.monotonic() + seconds
    while not done():
        if time.monotonic() > give_up:
            return False
        time.sleep(0.005)
    return True


class ToolsEndWithTheHost(HostCase):

    def read_pids(self):
        try:
            with open(self.pids_file) as f:
                return [int(line) for line in f.read().split()]
        except FileNotFoundError:
            return []

    def kill_host_during(self, plugin, lines):
        """Runs the host on `lines` (stdin left open), kills it once a key
        tool runs, and returns the tools' process ids."""
        self.pids_file = os.path.join(self.dir, "tool.pids")
        if os.path.exists(self.pids_file):
            os.unlink(self.pids_file)
        env = dict(os.environ, CF_FAKE_KEYTOOL="pause", CF_FAKE_KEYTOOL_PIDS=self.pids_file)
        with open(os.path.join(self.dir, "host.err"), "w+") as err:
            proc = subprocess.Popen(self.command("-", plugin=plugin), stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=err, env=env, text=True)
            proc.stdin.write("".join(line + "\n" for line in lines))
            proc.stdin.flush()
            started = within(120, lambda: self.read_pids() or proc.poll() is not None)
            proc.send_signal(signal.SIGKILL)
            proc.wait(60)
            proc.stdin.close()
            err.seek(0)
            text = err.read()
        self.assertNotIn("Sanitizer", text)
        self.assertTrue(started and self.read_pids(), f"no key tool started:\n{text}")
        self.assertEqual(proc.returncode, -signal.SIGKILL, text)
        return self.read_pids()

    def test_no_tool_outlives_the_host(self):
        self.assertTrue(FAKE_TOOL_PLUGIN, "CF_E2E_PLUGIN_FAKE_TOOL is not set")
        self.assertTrue(POOL_PLUGIN, "CF_E2E_PLUGIN_POOL is not set")
        _, body = make_pkcs1_key(self.dir, "source")
        cases = [
            ("generation", FAKE_TOOL_PLUGIN,
             [f"action {GEN} name=g1 algorithm=rsa key-length=1024"]),
            ("derive run of a load", FAKE_TOOL_PLUGIN, [f"action {LOAD} name=l1 private-key={body}"]),
            ("spare-key refill", POOL_PLUGIN, []),
        ]
        for what, plugin, lines in cases:
            with self.subTest(what):
                self.clear_keys()
                pids = self.kill_host_during(plugin, lines)
                gone = within(10, lambda: all(ended(p) for p in pids))
                left = [p for p in pids if not ended(p)]
                for p in left:  # the next case must not find them
                    os.kill(p, signal.SIGKILL)
                self.assertTrue(gone, f"{what}: key tools {left} outlived the host")


if __name__ == "__main__":
    unittest.main()
