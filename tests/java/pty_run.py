"""Runs a command on a pseudo-terminal, as someone at a terminal would, and prints what it showed.

usage: pty_run.py SCRIPT -- COMMAND [ARG...]

SCRIPT is a JSON list of steps: ["wait", TEXT] waits (up to 60 s) until the terminal has shown TEXT
since the last wait; ["type", TEXT] types TEXT; ["columns", N] makes the terminal N columns wide (24
rows), as resizing a window does; ["signal", NAME] sends the signal NAME (such as "TERM") to the command's process group. Standard input, output and error of COMMAND are the
terminal. At the end (or when the command ends) everything the terminal showed is written to standard
output, then a last line "exit N".
"""

import fcntl
import json
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

BOUND = 60.0


def main():
    split = sys.argv.index("--")
    steps = json.loads(sys.argv[1])
    command = sys.argv[split + 1:]
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    shown = b""
    seen = 0
    ended = False

    def pump(timeout):
        nonlocal shown, ended
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(master, 4096)
        except OSError:
            data = b""
        if not data:
            ended = True
        shown += data

    for kind, text in steps:
        if kind == "type":
            os.write(master, text.encode())
            continue
        if kind == "columns":
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, int(text), 0, 0))
            continue
        if kind == "signal":
            os.killpg(pid, getattr(signal, "SIG" + text))
            continue
        want = text.encode()
        deadline = time.monotonic() + BOUND
        while want not in shown[seen:] and not ended and time.monotonic() < deadline:
            pump(0.1)
        at = shown.find(want, seen)
        if at < 0:
            sys.stdout.write(shown.decode(errors="replace"))
            sys.stdout.write("\nnot shown: %r\nexit -1\n" % text)
            os.kill(pid, 9)
            return 1
        seen = at + len(want)
    deadline = time.monotonic() + BOUND
    while not ended and time.monotonic() < deadline:
        pump(0.1)
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(shown.decode(errors="replace"))
    sys.stdout.write("\nexit %d\n" % os.waitstatus_to_exitcode(status))
    return 0


if __name__ == "__main__":
    sys.exit(main())
