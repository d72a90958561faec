"""Firmware, program images and the datalog through the package, against rcxsim:
what rcxsim stores is the oracle, and the rcx tool's datalog is the reference."""

import csv
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import rcxcomm
from rcxtest import BOUND, TOWERS, Sim, firmware_file, program_file, write


class TransfersTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="rcxcomm-python-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_firmware_is_stored_byte_for_byte(self):
        path, image = firmware_file(self.work, 4096)
        for usb, name in TOWERS:
            with self.subTest(tower=name):
                stored = os.path.join(self.work, "stored-%s.bin" % usb)
                with Sim("--no-firmware", "--firmware-out", stored, usb=usb) as sim, rcxcomm.Rcx(sim.port) as rcx:
                    self.assertEqual(rcx.versions().firmware, (0, 0))
                    seen = []
                    versions = rcx.download_firmware(path, progress=lambda *p: seen.append(p))
                    self.assertEqual(versions.firmware, (3, 9))
                    self.assertEqual(rcx.versions(), versions)
                with open(stored, "rb") as f:
                    self.assertEqual(f.read(), image)
                done = [p[0] for p in seen]
                self.assertEqual(done, sorted(done))
                self.assertEqual(seen[-1][:2], (len(image), len(image)))

    def test_lost_replies_are_retried_and_counted(self):
        path, image = firmware_file(self.work, 2048)
        stored = os.path.join(self.work, "stored.bin")
        with Sim("--no-firmware", "--drop", "0.2", "--seed", "3", "--firmware-out", stored) as sim, \
                rcxcomm.Rcx(sim.port, reply_timeout=0.2) as rcx:
            seen = []
            rcx.download_firmware(path, progress=lambda *p: seen.append(p))
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), image)
        retries = [p[2] for p in seen]
        self.assertEqual(retries, sorted(retries))
        self.assertGreater(retries[-1], 0)

    def test_a_program_image_is_stored_byte_for_byte(self):
        path, pieces = program_file(self.work, 1024)
        for usb, name in TOWERS:
            with self.subTest(tower=name):
                out = os.path.join(self.work, "usb" if usb else "serial")
                os.mkdir(out)
                with Sim("--program-out", out, usb=usb) as sim, rcxcomm.Rcx(sim.port) as rcx:
                    rcx.download_program(path, slot=2, run=True)
                    rcx.close()
                    self.assertEqual(sim.requests()[-1], "start-task")
                stored = {}
                for file in os.listdir(out):
                    with open(os.path.join(out, file), "rb") as f:
                        stored[file] = f.read()
                self.assertEqual(stored, {"program2-%s.bin" % piece: data for piece, data in pieces.items()})

    def test_the_datalog_equals_the_tools(self):
        with Sim("--datalog", "300") as sim:
            with rcxcomm.Rcx(sim.port) as rcx:
                seen = []
                entries = rcx.datalog(progress=lambda *p: seen.append(p))
            empty = os.path.join(self.work, "empty")
            os.mkdir(empty)
            tool = subprocess.run([os.environ["JAVA"], "-jar", os.environ["RCX_JAR"], "--port", sim.port,
                                   "datalog", "--csv"], cwd=empty, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        rows = list(csv.reader(io.StringIO(tool.stdout)))
        self.assertEqual(rows[0], ["index", "type", "value"])
        self.assertEqual(len(entries), 300)
        self.assertEqual([[str(e.index), e.source, str(e.value)] for e in entries], rows[1:])
        self.assertEqual({e.source for e in entries} >= {"sensor 1", "timer 0", "variable 3", "clock"}, True)
        self.assertEqual(seen[-1][0], seen[-1][1])

    def test_bad_files_raise_before_anything_is_sent(self):
        firmware = write(self.work, "firm.srec", "S1130000\nnot a record\n")
        good, _ = program_file(self.work, 64)
        with open(good, "rb") as f:
            image = f.read()
        # The header's target byte: 2 is the Scout's.
        scout = write(self.work, "scout.rcx", image[:10] + b"\x02" + image[11:])
        unsigned = write(self.work, "plain.bin", b"ABCD" + image[4:])
        with Sim() as sim:
            with rcxcomm.Rcx(sim.port) as rcx:
                rcx.ping()
                with self.assertRaises(rcxcomm.FileFormatError) as caught:
                    rcx.download_firmware(firmware)
                e = caught.exception
                self.assertEqual((e.file, e.offset), (firmware, None))
                self.assertIsInstance(e.line, int)
                self.assertTrue(str(e).startswith("%s:%d: " % (firmware, e.line)), str(e))
                self.assertTrue(str(e).endswith(e.problem))
                with self.assertRaises(rcxcomm.FileFormatError) as caught:
                    rcx.download_program(unsigned)
                e = caught.exception
                self.assertEqual((e.file, e.line, e.offset), (unsigned, None, 0))
                self.assertIn("RCXI", e.problem)
                with self.assertRaises(rcxcomm.FileFormatError) as caught:
                    rcx.download_program(scout)
                self.assertIn("Scout", caught.exception.problem)
                self.assertRaises(FileNotFoundError, rcx.download_firmware, os.path.join(self.work, "none.srec"))
                self.assertRaises(IsADirectoryError, rcx.download_program, self.work)
                rcx.ping()
            self.assertEqual(set(sim.requests()), {"alive"})

    def test_an_exception_from_progress_stops_the_transfer(self):
        class Enough(Exception):
            pass

        def progress(done, total, retries):
            if done > 0:
                raise Enough()

        path, _ = firmware_file(self.work, 2048)
        with Sim() as sim, rcxcomm.Rcx(sim.port) as rcx:
            self.assertRaises(Enough, rcx.download_firmware, path, progress)
            # The tower is free for the next transfer, which starts again from the delete.
            self.assertEqual(rcx.download_firmware(path).firmware, (3, 9))
            rcx.close()
            heard = sim.requests()
            self.assertEqual(heard.count("unlock-firmware"), 1)
            second = heard.index("delete-firmware", heard.index("delete-firmware") + 1)
            self.assertEqual(heard[:second].count("transfer-data"), 1, "the stop came after the first block")

    def test_a_failed_transfer_says_what_the_rcx_holds(self):
        path, _ = firmware_file(self.work, 2048)
        with Sim("--hangup-after", "5") as sim, rcxcomm.Rcx(sim.port, attempts=2, reply_timeout=0.2) as rcx:
            with self.assertRaises(rcxcomm.TowerError) as caught:
                rcx.download_firmware(path)
            e = caught.exception
            self.assertTrue(e.left_behind, str(e))
            self.assertIn(e.left_behind, str(e))


if __name__ == "__main__":
    unittest.main()
