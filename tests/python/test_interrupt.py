"""Ctrl-C during a paced firmware download: the transfer ends after the attempt
on the air, within a few seconds, naming what the RCX holds."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from rcxtest import BOUND, TOWERS, Sim, firmware_file

HERE = os.path.dirname(os.path.abspath(__file__))


class InterruptTest(unittest.TestCase):
    def interrupt(self, sim: Sim, path: str, *extra: str) -> "tuple[subprocess.CompletedProcess, float]":
        """Runs interrupted.py, sends SIGINT once a block is through, and waits for its end."""
        child = subprocess.Popen([sys.executable, os.path.join(HERE, "interrupted.py"), sim.port, path] + list(extra),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            line = child.stdout.readline()
            if not line:
                break
            lines.append(line)
            fields = line.split()
            if fields[:1] == ["progress"] and int(fields[1]) > 0:
                break
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=BOUND)
        return subprocess.CompletedProcess(child.args, child.returncode, "".join(lines) + out, err), \
            time.monotonic() - sent

    def test_sigint_stops_a_download_and_names_the_rcx_state(self):
        with tempfile.TemporaryDirectory() as work:
            path, _ = firmware_file(work, 8192)
            for usb, name in TOWERS:
                with self.subTest(tower=name):
                    with Sim("--baud", "2400", usb=usb) as sim:
                        result, took = self.interrupt(sim, path)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        # One attempt at 2400 baud is well under a second; a few seconds is the bound.
                        self.assertLess(took, 10.0)
                        out = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
                        done, total, interrupt = out["stopped"].split()
                        self.assertTrue(0 < int(done) < int(total), out["stopped"])
                        self.assertEqual(interrupt, "True")
                        self.assertIn("firmware", out["left"])
                        self.assertIn(out["left"], out["message"])
                        self.assertIn("alive after the stop", result.stdout)
                        self.assertNotIn("finished", result.stdout)
                        # Nothing was sent after the stop but the ping.
                        heard = sim.requests()
                        self.assertEqual(heard[-1], "alive")
                        self.assertNotIn("unlock-firmware", heard)

    def test_an_uncaught_stop_ends_the_program_saying_what_the_rcx_holds(self):
        with tempfile.TemporaryDirectory() as work:
            path, _ = firmware_file(work, 8192)
            with Sim("--baud", "2400") as sim:
                result, _ = self.interrupt(sim, path, "--uncaught")
                self.assertNotEqual(result.returncode, 0)
                last = result.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("rcxcomm.TransferStopped: "), result.stderr)
                self.assertIn("firmware", last)


if __name__ == "__main__":
    unittest.main()
