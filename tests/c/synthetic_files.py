"""Writes the files the transfer examples load, made up for the tests.

  synthetic_files.py firmware FILE.srec SIZE RCXSIM   the image rcxsim --write-firmware writes
  synthetic_files.py image FILE.rcx SIZE              an RCX program image of two tasks and a subroutine

Beside each it writes what the RCX should store: FILE.srec.bin, and FILE.rcx.task0.bin and so on.
"""

import struct
import subprocess
import sys


def stored(srec_path):
    """The bytes the data records of an S-record file hold, in address order
    from the lowest: what the RCX keeps of a firmware image without gaps."""
    pieces = {}
    with open(srec_path) as f:
        for line in f:
            if line.startswith("S1"):
                body = bytes.fromhex(line[2:].strip())
                pieces[body[1] << 8 | body[2]] = body[3:-1]
    image = bytearray()
    for address in sorted(pieces):
        image += pieces[address]
    return bytes(image)


def code(length, seed):
    return bytes((seed * 31 + i * 7 + 1) & 0xff for i in range(length))


def chunks(size):
    """Task 0, subroutine 1 and task 2, size bytes of code in all."""
    sub = max(1, size // 5)
    task2 = max(1, size // 4)
    return [(0, 0, code(size - sub - task2, 1)), (1, 1, code(sub, 2)), (0, 2, code(task2, 3))]


def image(size):
    body = b""
    for kind, number, data in chunks(size):
        body += struct.pack("<BBH", kind, number, len(data)) + data + bytes(-len(data) % 4)
    names = [(0, 0, b"main"), (2, 0, b"count")]
    for kind, index, name in names:
        body += struct.pack("<BBH", kind, index, len(name) + 1) + name + b"\0"
    return b"RCXI" + struct.pack("<HHHBB", 0x0102, 3, len(names), 0, 0) + body


def main():
    what, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if what == "firmware":
        # rcxsim writes the only image it unlocks; this reads back what it holds.
        made = subprocess.run([sys.argv[4], "--write-firmware", path, "--size", str(size)],
                              stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            sys.exit(made.stderr.strip() or "rcxsim --write-firmware ended with status %d" % made.returncode)
        with open(path + ".bin", "wb") as f:
            f.write(stored(path))
    else:
        with open(path, "wb") as f:
            f.write(image(size))
        for kind, number, data in chunks(size):
            with open("%s.%s%d.bin" % (path, "task" if kind == 0 else "sub", number), "wb") as f:
                f.write(data)


main()
