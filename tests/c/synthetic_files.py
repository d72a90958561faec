"""Writes the files the transfer examples load, made up for the tests.

  synthetic_files.py firmware FILE.srec SIZE   random bytes with the text the RCX's ROM looks for
  synthetic_files.py image FILE.rcx SIZE       an RCX program image of two tasks and a subroutine

Beside each it writes what the RCX should store: FILE.srec.bin, and FILE.rcx.task0.bin and so on.
"""

import random
import struct
import sys

KNOCK = b"Do you byte, when I knock?"


def firmware_image(size):
    rng = random.Random(size)
    image = bytearray(rng.getrandbits(8) for _ in range(size))
    at = (size - len(KNOCK)) // 2
    image[at:at + len(KNOCK)] = KNOCK
    return bytes(image)


def record(kind, address, data):
    body = bytes([len(data) + 3, address >> 8 & 0xff, address & 0xff]) + data
    return "S%d%s%02X\n" % (kind, body.hex().upper(), ~sum(body) & 0xff)


def srec(image, start=0x8000):
    lines = [record(0, 0, b"synthetic")]
    for at in range(0, len(image), 32):
        lines.append(record(1, start + at, image[at:at + 32]))
    lines.append(record(9, start, b""))
    return "".join(lines)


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
        with open(path, "w") as f:
            f.write(srec(firmware_image(size)))
        with open(path + ".bin", "wb") as f:
            f.write(firmware_image(size))
    else:
        with open(path, "wb") as f:
            f.write(image(size))
        for kind, number, data in chunks(size):
            with open("%s.%s%d.bin" % (path, "task" if kind == 0 else "sub", number), "wb") as f:
                f.write(data)


main()
