"""What the package's tests share: rcxsim in a process of its own, and the
firmware files and program images they make up.

The build names its tools in the environment: RCXSIM, and JAVA and RCX_JAR for
the rcx tool.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

RCXSIM = os.environ["RCXSIM"]
# A wait bounded for a loaded machine, past any line time the tests use.
BOUND = 30.0


class Sim:
    """rcxsim as a user runs it: a process whose first line is the device.

    With usb, it plays the USB tower, which the library opens as "usb" with
    RCXUSB naming the device: port gives the name to open.
    """

    def __init__(self, *options: str, usb: bool = False, log: bool = True) -> None:
        self.dir = tempfile.mkdtemp(prefix="rcxcomm-python-")
        self.log = os.path.join(self.dir, "traffic.log")
        self.errors = open(os.path.join(self.dir, "rcxsim.err"), "w+b")
        args = [RCXSIM, "--quiet"] + (["--usb"] if usb else []) + (["--log", self.log] if log else [])
        self.process = subprocess.Popen(args + list(options), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors)
        ready, _, _ = select.select([self.process.stdout], [], [], BOUND)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        if not line:
            self.close()
            raise AssertionError("rcxsim printed no device: %s" % self.stderr())
        self.device = line
        self.usb = usb
        self._rcxusb = os.environ.get("RCXUSB")
        if usb:
            os.environ["RCXUSB"] = line
        self.port = "usb" if usb else line

    def stderr(self) -> str:
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def requests(self) -> "list[str]":
        """The names of the requests rcxsim heard, in order, from its log: rcxsim
        writes the log out as it ends, so this ends it first."""
        self.stop()
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [fields[-1] for fields in (line.split() for line in f)
                    if len(fields) > 2 and fields[1] == "rx" and not _is_hex(fields[-1])]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def close(self) -> None:
        self.stop()
        self.process.stdin.close()
        self.process.stdout.close()
        self.errors.close()
        if self.usb:
            if self._rcxusb is None:
                os.environ.pop("RCXUSB", None)
            else:
                os.environ["RCXUSB"] = self._rcxusb
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "Sim":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _is_hex(word: str) -> bool:
    return len(word) == 2 and all(c in "0123456789abcdef" for c in word)


TOWERS = ((False, "serial"), (True, "usb"))
"""Each tower kind, as (usb, name): for usb, name in TOWERS: with self.subTest(tower=name): ..."""


# --- made-up firmware and program images, as the C examples' tests make them ---

SYNTHETIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "c", "synthetic_files.py")


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def firmware_file(directory: str, size: int) -> "tuple[str, bytes]":
    """An S-record firmware file of size bytes that rcxsim unlocks, and the image it holds."""
    path = os.path.join(directory, "firm.srec")
    subprocess.run([sys.executable, SYNTHETIC, "firmware", path, str(size), RCXSIM], check=True)
    return path, _read(path + ".bin")


def program_file(directory: str, size: int) -> "tuple[str, dict[str, bytes]]":
    """An RCX program image of size bytes of code, and its pieces by name ("task0", "sub1", ...)."""
    path = os.path.join(directory, "prog.rcx")
    subprocess.run([sys.executable, SYNTHETIC, "image", path, str(size)], check=True)
    prefix = os.path.basename(path) + "."
    return path, {name[len(prefix):-len(".bin")]: _read(os.path.join(directory, name))
                  for name in os.listdir(directory) if name.startswith(prefix) and name.endswith(".bin")}


def write(directory: str, name: str, data) -> str:
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path
