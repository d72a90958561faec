#!/usr/bin/env python3
"""Asks an RCX for its battery level through rcxcomm's C interface, with ctypes
alone: the model for other languages' foreign-function interfaces. Python
programs use the rcxcomm package instead (battery.py).

    python3 battery_ctypes.py [PORT]

PORT is a device such as /dev/ttyUSB0, or "usb" for the USB tower; without it,
RCXTTY names the port, else /dev/ttyS0.
"""
import ctypes
import os
import sys

# By its SONAME, as the dynamic loader finds an installed library (or one on
# LD_LIBRARY_PATH).
rcx = ctypes.CDLL("librcxcomm.so.0", use_errno=True)
rcx.rcxcomm_version.restype = ctypes.c_char_p
rcx.rcxcomm_strerror.restype = ctypes.c_char_p
rcx.rcxcomm_strerror.argtypes = [ctypes.c_int]
rcx.rcxcomm_open.argtypes = [ctypes.c_char_p]
rcx.rcxcomm_is_alive.argtypes = [ctypes.c_int]
rcx.rcxcomm_exchange.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int]
rcx.rcxcomm_close.argtypes = [ctypes.c_int]
# rcxcomm_open's status when the port itself would not open (rcx_status.h): errno then tells why.
RCX_OPEN_FAIL = -8


def main():
    port = sys.argv[1] if len(sys.argv) > 1 else None
    print("rcxcomm", rcx.rcxcomm_version().decode())

    fd = rcx.rcxcomm_open(port.encode() if port else None)
    if fd < 0:
        # errno says why the port would not open; a wake-up that failed has its status alone.
        error = ctypes.get_errno()
        reason = rcx.rcxcomm_strerror(fd).decode()
        if fd == RCX_OPEN_FAIL:
            reason = "%s (%s)" % (os.strerror(error), reason)
        sys.exit("battery: cannot open %s: %s" % (port or "the default port", reason))
    try:
        if not rcx.rcxcomm_is_alive(fd):
            sys.exit("battery: no RCX answers; is it on, and facing the tower?")
        # The reply carries its opcode, then the level in millivolts, low byte first.
        request = (ctypes.c_ubyte * 1)(0x30)
        reply = (ctypes.c_ubyte * 3)()
        n = rcx.rcxcomm_exchange(fd, request, len(request), reply, len(reply), 150, 5)
        if n != 3:
            sys.exit("battery: %s" % (rcx.rcxcomm_strerror(n).decode() if n < 0 else "short reply"))
        print("battery: %d mV" % (reply[1] | reply[2] << 8))
    finally:
        rcx.rcxcomm_close(fd)


if __name__ == "__main__":
    main()
