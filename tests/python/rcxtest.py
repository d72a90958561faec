"""What the package's tests share: rcxsim in a process of its own, and the
firmware files and program images they make up.

The build names its tools in the environment: RCXSIM, and JAVA and RCX_JAR for
the rcx tool.
"""

import os
import random
import select
import shutil
import subprocess
import tempfile
import time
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


# --- made-up firmware and program images ---

KNOCK = b"Do you byte, when I knock?"


def firmware_image(size: int, seed: int = 1) -> bytes:
    """size random bytes with the text the RCX's ROM looks for before it unlocks."""
    image = bytearray(random.Random(seed).randbytes(size) if hasattr(random.Random, "randbytes")
                      else bytes(random.Random(seed).getrandbits(8) for _ in range(size)))
    at = (size - len(KNOCK)) // 2
    image[at:at + len(KNOCK)] = KNOCK
    return bytes(image)


def record(kind: int, address: int, data: bytes = b"") -> str:
    """One S-record of kind 0 to 9, its count and checksum worked out."""
    width = {2: 3, 6: 3, 8: 3, 3: 4, 7: 4}.get(kind, 2)
    body = bytes([width + len(data) + 1]) + address.to_bytes(width, "big") + data
    return "S%d%s%02X" % (kind, body.hex().upper(), ~sum(body) & 0xFF)


def srec(image: bytes, start: int = 0x8000, per_record: int = 32) -> str:
    """A firmware file: a header, S1 records of the image from start, a count and a start record."""
    lines = [record(0, 0, b"synthetic")]
    lines += [record(1, start + at, image[at:at + per_record]) for at in range(0, len(image), per_record)]
    lines += [record(5, len(lines) - 1), record(9, start)]
    return "\n".join(lines) + "\n"


def code(length: int, seed: int) -> bytes:
    """Bytecode of a length whose bytes differ from one chunk to another."""
    return bytes((seed * 31 + i * 7 + 1) & 0xFF for i in range(length))


def program_image(tasks: "dict[int, bytes]", subroutines: "dict[int, bytes]" = None, *, signature: bytes = b"RCXI",
                  target: int = 0) -> bytes:
    """An RCX program image as a compiler lays it out: the header, each chunk padded to 4 bytes."""
    chunks = [(0, n, c) for n, c in tasks.items()] + [(1, n, c) for n, c in (subroutines or {}).items()]
    body = b""
    for kind, number, chunk in chunks:
        body += bytes([kind, number]) + len(chunk).to_bytes(2, "little") + chunk
        body += bytes(-len(chunk) % 4)
    header = signature + b"".join(v.to_bytes(2, "little") for v in (0x0102, len(chunks), 0)) + bytes([target, 0])
    return header + body


def write(directory: str, name: str, data) -> str:
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def wait_for(condition, what: str, bound: float = BOUND) -> None:
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %.0f s" % (what, bound))
        time.sleep(0.05)
