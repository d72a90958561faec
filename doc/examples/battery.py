#!/usr/bin/env python3
"""Asks an RCX for its battery level with the rcxcomm package.

    python3 battery.py [PORT]

PORT is a device such as /dev/ttyUSB0, or "usb" for the USB tower; without it,
RCXTTY names the port, else /dev/ttyS0.
"""
import sys

import rcxcomm


def main() -> None:
    port = sys.argv[1] if len(sys.argv) > 1 else None
    print("rcxcomm", rcxcomm.library_version())
    try:
        with rcxcomm.Rcx(port) as rcx:
            print("battery: %d mV" % rcx.battery())
    except rcxcomm.TowerError as e:
        # It says what failed and what to try.
        sys.exit("battery: %s" % e)


if __name__ == "__main__":
    main()
