"""Drive a LEGO RCX through its infrared tower, over librcxcomm's C interface.

    import rcxcomm

    with rcxcomm.Rcx("usb") as rcx:       # or "/dev/ttyUSB0"; None: RCXTTY, else /dev/ttyS0
        print(rcx.battery(), "mV")
        rcx.download_program("hello.rcx", slot=1, run=True)
        for entry in rcx.datalog():
            print(entry.index, entry.source, entry.value)

Failures raise TowerError or one of its kinds (NoTowerError, NoRcxError,
TowerBusyError); a file that is no firmware or program image raises
FileFormatError, and a number out of range ValueError, before anything is
sent. Ctrl-C during a transfer stops it after the attempt on the air and
raises TransferStopped, a KeyboardInterrupt that says what the RCX holds.

The package loads librcxcomm.so.0 as the dynamic loader finds it;
RCXCOMM_LIBRARY names another file.
"""

from . import status
from ._errors import FileFormatError, NoRcxError, NoTowerError, TowerBusyError, TowerError, TransferStopped
from ._library import lib as _lib
from ._rcx import DatalogEntry, Progress, Rcx, Versions
from ._version import VERSION

__version__ = VERSION


# Tracebacks and help() name them as users import them.
for _public in (Rcx, Versions, DatalogEntry, TowerError, NoTowerError, NoRcxError, TowerBusyError, FileFormatError,
                TransferStopped):
    _public.__module__ = __name__
del _public


def library_version() -> str:
    """The version of the librcxcomm loaded, such as "0.1.0"."""
    return _lib.rcxcomm_version().decode()


__all__ = ["Rcx", "Versions", "DatalogEntry", "Progress", "TowerError", "NoTowerError", "NoRcxError",
           "TowerBusyError", "FileFormatError", "TransferStopped", "status", "library_version", "VERSION"]
