"""A program that a test stops with SIGINT in the middle of a firmware download:

    interrupted.py PORT FILE [--uncaught]

It prints each step's progress, and once stopped what TransferStopped says.
"""

import sys

import rcxcomm


def progress(done: int, total: int, retries: int) -> None:
    print("progress", done, total, retries, flush=True)


def main() -> None:
    port, path = sys.argv[1], sys.argv[2]
    with rcxcomm.Rcx(port) as rcx:
        if "--uncaught" in sys.argv:
            rcx.download_firmware(path, progress)
            return
        try:
            rcx.download_firmware(path, progress)
            print("finished")
        except rcxcomm.TransferStopped as e:
            print("stopped", e.done, e.total, isinstance(e, KeyboardInterrupt))
            print("message", e)
            print("left", e.left_behind)
            rcx.ping()
            print("alive after the stop", flush=True)


if __name__ == "__main__":
    main()
