"""Rows 16 and 17: the Python package against rcxsim run as its own process.

    python_bench.py --rcxsim RCXSIM --alive ALIVE [--rounds N] [--quick]

Row 16: Rcx.ping() in a loop against rcxsim answering at once, serial and USB,
beside the same alive check made from C (ALIVE, bench/python/alive.c) through
the same library, rounds alternating. Row 17: a 16 KB firmware download
through Rcx.download_firmware against rcxsim paced at 2400 baud, serial and
USB, against its wire floor: every byte rcxsim's log shows on the line during
the download, 11 bits a byte (serial: what the tower sends back, the echo
overlapping the request; USB: the request and the reply). Prints the rows as
scripts/bench reads them: tab-separated, nothing judged but the verdict.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

import rcxcomm

BYTE_SECONDS = 11 / 2400
# The firmware the C examples' tests load, made up for them.
SYNTHETIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "c",
                         "synthetic_files.py")


class Sim:
    """rcxsim as its own process; with log, it logs the traffic (which costs it time)."""

    def __init__(self, rcxsim, usb, *options, log=False):
        self.dir = tempfile.mkdtemp(prefix="rcxcomm-bench-")
        self.log = os.path.join(self.dir, "log")
        self.process = subprocess.Popen([rcxsim, "--quiet"] + (["--log", self.log] if log else [])
                                        + (["--usb"] if usb else [])
                                        + list(options), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        self.device = self.process.stdout.readline().decode().strip() if ready else ""
        if not self.device:
            raise RuntimeError("rcxsim printed no device")
        if usb:
            os.environ["RCXUSB"] = self.device
        self.port = "usb" if usb else self.device

    def lines(self):
        with open(self.log) as f:
            return f.readlines()

    def close(self):
        self.process.terminate()
        self.process.wait()
        subprocess.run(["rm", "-rf", self.dir])


def emit(row, what, measured, reference, ratio, goal, verdict):
    print("\t".join([str(row), what, measured, reference, ratio, goal, verdict, "-"]), flush=True)


def alive_row(args, usb, count, rounds):
    mode = "USB" if usb else "serial"
    sim = Sim(args.rcxsim, usb)
    try:
        python_times, c_times = [], []
        for r in range(rounds):
            sides = ["python", "c"] if r % 2 == 0 else ["c", "python"]
            for side in sides:
                if side == "c":
                    out = subprocess.run([args.alive, sim.port, str(count)], capture_output=True, text=True,
                                         check=True).stdout
                    c_times.append(float(out) / count)
                else:
                    with rcxcomm.Rcx(sim.port) as rcx:
                        rcx.ping()
                        start = time.perf_counter()
                        for _ in range(count):
                            rcx.ping()
                        python_times.append((time.perf_counter() - start) / count)
        ratios = [p / c for p, c in zip(python_times, c_times)]
        ratio = statistics.median(ratios)
        goal = 1.05
        emit(16, "alive check from Python (Rcx.ping), %s, unpaced" % mode,
             "%.1f us" % (statistics.median(python_times) * 1e6),
             "from C %.1f us" % (statistics.median(c_times) * 1e6), "%.4f" % ratio, "<= %.2f" % goal,
             "ran" if args.quick else "ok" if ratio <= goal else "MISSED")
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        emit(16, "alive check from Python, %s" % mode, "-", "-", "-", "-", "not measured: %s" % e)
    finally:
        sim.close()


def firmware_row(args, usb, size, paced):
    mode = "USB" if usb else "serial"
    sim = Sim(args.rcxsim, usb, "--no-firmware", *(["--baud", "2400"] if paced else []), log=True)
    try:
        path = os.path.join(sim.dir, "firm.srec")
        subprocess.run([sys.executable, SYNTHETIC, "firmware", path, str(size), args.rcxsim], check=True)
        with rcxcomm.Rcx(sim.port) as rcx:
            before = len(sim.lines())
            cpu = time.process_time()
            start = time.perf_counter()
            rcx.download_firmware(path, progress=lambda done, total, retries: None)
            seconds = time.perf_counter() - start
            cpu = (time.process_time() - cpu) / seconds
        on_line = 0
        for line in sim.lines()[before:]:
            fields = line.split()
            if len(fields) > 2 and (fields[1] == "tx" or usb and fields[1] == "rx"):
                on_line += sum(1 for f in fields[2:] if len(f) == 2 and all(c in "0123456789abcdef" for c in f))
        floor = on_line * BYTE_SECONDS
        what = "%d KB firmware download from Python, %s" % (size // 1024, mode)
        if paced:
            ratio = seconds / floor
            emit(17, what, "%.3f s" % seconds, "floor %.3f s" % floor, "%.4f" % ratio, "<= 1.01",
                 "ok" if ratio <= 1.01 else "MISSED")
        else:
            emit(17, what + " (unpaced, quick)", "%.3f s" % seconds, "-", "-", "-", "ran")
        emit(17, "CPU during the firmware download from Python, %s" % mode, "%.4f CPU s/s" % cpu, "-", "-",
             "-", "ran")
    except (OSError, RuntimeError, rcxcomm.TowerError) as e:
        emit(17, "firmware download from Python, %s" % mode, "-", "-", "-", "-", "not measured: %s" % e)
    finally:
        sim.close()


def main():
    parser = argparse.ArgumentParser(description="Rows 16 and 17: the Python package against rcxsim.")
    parser.add_argument("--rcxsim", required=True)
    parser.add_argument("--alive", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--rows", default="16,17")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows = args.rows.split(",")
    for usb in (False, True):
        if "16" in rows:
            alive_row(args, usb, 20 if args.quick else 1000, 1 if args.quick else 2 * args.rounds)
        if "17" in rows:
            firmware_row(args, usb, 2048 if args.quick else 16384, not args.quick)


if __name__ == "__main__":
    sys.exit(main())
