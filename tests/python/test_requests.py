"""The named calls against rcxsim, serial and USB: what they read back, what they
refuse before anything is sent, and the errors a user meets."""

import errno
import os
import tempfile
import unittest

import rcxcomm
from rcxtest import TOWERS, Sim, program_file


class NamedCallsTest(unittest.TestCase):
    def test_named_calls_read_back_what_rcxsim_holds(self):
        for usb, name in TOWERS:
            with self.subTest(tower=name):
                with Sim("--battery", "8765", usb=usb) as sim, rcxcomm.Rcx(sim.port) as rcx:
                    rcx.ping()
                    self.assertEqual(rcx.battery(), 8765)
                    self.assertEqual(str(rcx.versions()), "ROM 3.1, firmware 3.9")
                    self.assertEqual(rcx.versions().firmware, (3, 9))
                    for n, value in ((0, 1), (3, -1234), (31, 32767)):
                        rcx.set_variable(n, value)
                        self.assertEqual(rcx.get_variable(n), value)
                        self.assertEqual(rcx.get_value("variable", n), value)
                        self.assertEqual(rcx.get_value(0, n), value)
                    self.assertEqual(rcx.get_value("constant", 77), 77)
                    rcx.program(3)
                    self.assertEqual(rcx.get_value("program"), 2, "slot 3 is 2 on the line")
                    for call in (rcx.stop, lambda: rcx.sound(2), lambda: rcx.run(0),
                                 lambda: rcx.message(200), lambda: rcx.set_time(13, 45),
                                 lambda: rcx.set_range(True), lambda: rcx.set_sleep(10),
                                 lambda: rcx.set_datalog_size(50)):
                        call()
                    reply = rcx.exchange(bytes([0x30]))
                    self.assertEqual(len(reply), 3)
                    # The complement of the opcode as sent, its toggle bit either way.
                    self.assertEqual(reply[0] | 0x08, 0xcf)
                    self.assertEqual(reply[1] | reply[2] << 8, 8765)
                    rcx.close()
                    # Each named call is one request of its own, as rcxsim names it.
                    heard = sim.requests()
                    for request in ("battery", "get-versions", "set-variable", "get-value", "stop-all-tasks", "play-sound",
                                 "select-program", "start-task", "set-message", "set-time", "range",
                                 "power-down-delay", "datalog-size"):
                        self.assertIn(request, heard)

    def test_motors_sensors_the_display_and_tones(self):
        with Sim() as sim:
            with rcxcomm.Rcx(sim.port) as rcx:
                rcx.motor("A", "on", "forward", 5)
                rcx.motor("bc", "float")
                rcx.sensor(1, "touch", "boolean")
                rcx.sensor(3, "rotation", "angle", 0)
                rcx.sensor(2, "light")
                self.assertEqual((rcx.get_sensor_type(1), rcx.get_sensor_mode(1)), ("touch", ("boolean", 0)))
                self.assertEqual(rcx.get_sensor_type(2), "light")
                self.assertEqual(rcx.get_sensor_mode(3), ("angle", 0))
                rcx.clear_sensor(3)
                rcx.display("sensor", 2)
                rcx.display("motor", "C")
                rcx.display("clock")
                rcx.tone(440, 500)
            heard = sim.requests()
            for request in ("motor-direction", "motor-power", "motor-on-off", "set-sensor-type", "set-sensor-mode",
                            "clear-sensor", "set-display", "play-tone"):
                self.assertIn(request, heard)
            # Direction and power before the motor turns on.
            self.assertLess(heard.index("motor-power"), heard.index("motor-on-off"))

    def test_sensors_and_timers_are_read(self):
        with Sim() as sim, rcxcomm.Rcx(sim.port) as rcx:
            for n in (1, 2, 3):
                self.assertIsInstance(rcx.get_sensor(n), int)
            for n in range(4):
                self.assertIsInstance(rcx.get_timer(n), int)

    def test_out_of_range_numbers_raise_before_anything_is_sent(self):
        with tempfile.TemporaryDirectory() as work:
            image, _ = program_file(work, 64)
            with Sim() as sim:
                with rcxcomm.Rcx(sim.port) as rcx:
                    rcx.ping()
                    cases = {
                        "variable 32": lambda: rcx.get_variable(32),
                        "variable -1": lambda: rcx.set_variable(-1, 0),
                        "value 32768": lambda: rcx.set_variable(0, 32768),
                        "timer 4": lambda: rcx.get_timer(4),
                        "sensor 0": lambda: rcx.get_sensor(0),
                        "sensor 4": lambda: rcx.get_sensor(4),
                        "source by name": lambda: rcx.get_value("no-such-source"),
                        "argument of clock": lambda: rcx.get_value("clock", 1),
                        "argument of a source by number": lambda: rcx.get_value(9, 3),
                        "program 0": lambda: rcx.program(0),
                        "program 6": lambda: rcx.program(6),
                        "task 10": lambda: rcx.run(10),
                        "sound 6": lambda: rcx.sound(6),
                        "message 256": lambda: rcx.message(256),
                        "hours 24": lambda: rcx.set_time(24, 0),
                        "motor D": lambda: rcx.motor("D", "on"),
                        "no motor": lambda: rcx.motor("", "on"),
                        "motor state": lambda: rcx.motor("A", "spin"),
                        "motor power 8": lambda: rcx.motor("A", "on", power=8),
                        "motor direction": lambda: rcx.motor("A", "on", "sideways"),
                        "sensor type": lambda: rcx.sensor(1, "sonar"),
                        "sensor mode": lambda: rcx.sensor(1, "touch", "loud"),
                        "slope 32": lambda: rcx.sensor(1, "touch", "boolean", 32),
                        "sensor 4 type": lambda: rcx.get_sensor_type(4),
                        "display motor D": lambda: rcx.display("motor", "D"),
                        "display sensor 0": lambda: rcx.display("sensor", 0),
                        "display nothing": lambda: rcx.display("time"),
                        "tone 0 Hz": lambda: rcx.tone(0, 100),
                        "tone 5 ms": lambda: rcx.tone(440, 5),
                        "empty request": lambda: rcx.exchange(b""),
                        "download slot 0": lambda: rcx.download_program(image, slot=0),
                        "download slot 6": lambda: rcx.download_program(image, slot=6),
                    }
                    for name, call in cases.items():
                        with self.subTest(name):
                            self.assertRaises(ValueError, call)
                    with self.assertRaises(TypeError):
                        rcx.get_variable(1.5)
                    rcx.ping()
                self.assertEqual(set(sim.requests()), {"alive"})

    def test_settings_out_of_range_are_refused(self):
        with Sim() as sim:
            for options in ({"attempts": 0}, {"reply_timeout": 0}, {"reply_timeout": 1000}):
                with self.subTest(**options):
                    self.assertRaises(ValueError, rcxcomm.Rcx, sim.port, **options)
            with rcxcomm.Rcx(sim.port, attempts=1, reply_timeout=0.2) as rcx:
                self.assertEqual(rcx.battery(), 9000)


class ErrorsTest(unittest.TestCase):
    def test_a_missing_port_is_no_tower_with_its_errno(self):
        with self.assertRaises(rcxcomm.NoTowerError) as caught:
            rcxcomm.Rcx("/nonexistent/ttyS9")
        e = caught.exception
        self.assertEqual((e.status, e.name, e.errno), (rcxcomm.status.OPEN_FAIL, "RCX_OPEN_FAIL", errno.ENOENT))
        self.assertTrue(str(e).startswith("cannot open /nonexistent/ttyS9: No such file or directory (ENOENT); "),
                        str(e))
        self.assertIsInstance(e, OSError)

    def test_a_port_in_use_is_busy(self):
        with Sim() as sim, rcxcomm.Rcx(sim.port):
            with self.assertRaises(rcxcomm.TowerBusyError) as caught:
                rcxcomm.Rcx(sim.port)
            self.assertEqual(caught.exception.errno, errno.EBUSY)
            self.assertIn("close it and try again", str(caught.exception))

    def test_a_silent_rcx_is_no_rcx(self):
        for usb, name in TOWERS:
            with self.subTest(tower=name):
                with Sim("--silent-rcx", usb=usb) as sim, rcxcomm.Rcx(sim.port, attempts=2, reply_timeout=0.1) as rcx:
                    for call in (rcx.ping, rcx.battery):
                        with self.assertRaises(rcxcomm.NoRcxError) as caught:
                            call()
                        self.assertEqual(caught.exception.status, rcxcomm.status.NO_RESPONSE)
                        self.assertIn("is the RCX on", str(caught.exception))

    def test_a_tower_that_echoes_nothing_is_no_tower(self):
        with Sim("--echo", "none") as sim:
            with self.assertRaises(rcxcomm.NoTowerError) as caught:
                rcxcomm.Rcx(sim.port)
            self.assertEqual(caught.exception.status, rcxcomm.status.NO_TOWER)
            self.assertIsNone(caught.exception.errno)

    def test_a_closed_rcx_refuses_calls(self):
        with Sim() as sim:
            rcx = rcxcomm.Rcx(sim.port)
            rcx.close()
            rcx.close()
            self.assertTrue(rcx.closed)
            self.assertRaises(ValueError, rcx.battery)
            # The port is free again.
            with rcxcomm.Rcx(sim.port) as again:
                again.ping()


if __name__ == "__main__":
    unittest.main()
