"""The package's exceptions, and the one place a status becomes one."""

import errno as _errno
import os
from typing import Optional

from . import status
from ._library import lib


def strerror(code: int) -> str:
    """The library's message of a status code, such as "no response from rcx"."""
    return lib.rcxcomm_strerror(code).decode()


class TowerError(OSError):
    """A tower or an RCX that failed: the port would not open, the tower did not
    wake, the RCX did not answer or refused, the tower went away.

    The message says what failed, on which port, and what to try. The parts
    are also there one by one.

    Attributes:
        status: the library's status code, such as -4 (rcxcomm.status.NO_RESPONSE).
        name: its name, such as "RCX_NO_RESPONSE".
        errno: the system's error number of a failed open, else None.
        port: the port as it was given (None for the default one).
        left_behind: after a failed transfer, what the RCX may hold now; else None.
        hint: what to try, or None.
    """

    def __init__(self, message: str, code: int, *, port: Optional[str] = None, error: Optional[int] = None,
                 left_behind: Optional[str] = None, hint: Optional[str] = None) -> None:
        super().__init__(message)
        self.status = code
        self.name = status.NAMES.get(code, "status %d" % code)
        self.errno = error
        self.strerror = os.strerror(error) if error else strerror(code)
        self.port = port
        self.left_behind = left_behind
        self.hint = hint

    def __str__(self) -> str:
        return str(self.args[0])


class NoTowerError(TowerError):
    """No tower answers on the port, or there is no such port."""


class NoRcxError(TowerError):
    """The tower works but no RCX answers: is it on, in range, facing the tower?"""


class TowerBusyError(TowerError):
    """The port is in use: by another program, or by a transfer under way on this tower."""


class FileFormatError(ValueError):
    """A firmware file or a program image that is not one, found before anything is sent.

    Attributes:
        file: the file, as it was named.
        line: for an S-record file, the line at fault (from 1), or None for the whole file.
        offset: for a program image, the byte at fault (from 0), or None for the whole image.
        problem: what is wrong, without the file's name.
    """

    def __init__(self, message: str, file: str, problem: str, *, line: Optional[int] = None,
                 offset: Optional[int] = None) -> None:
        super().__init__(message)
        self.file = file
        self.line = line
        self.offset = offset
        self.problem = problem


class TransferStopped(KeyboardInterrupt):
    """A transfer stopped by Ctrl-C after the attempt that was on the air.

    It is a KeyboardInterrupt, so that code which handles Ctrl-C handles it;
    a program that does not catch it ends with its message, which says what
    the RCX holds.

    Attributes:
        left_behind: what the RCX may hold now, such as "the RCX now holds no firmware, ...".
        done: bytes sent (for the datalog: read) before the stop.
        total: bytes the transfer had to move.
        entries: for the datalog, the entries read before the stop; else None.
    """

    def __init__(self, message: str, left_behind: str, done: int, total: int, entries=None) -> None:
        super().__init__(message)
        self.left_behind = left_behind
        self.done = done
        self.total = total
        self.entries = entries

    def __str__(self) -> str:
        return str(self.args[0])


# The classes of failures a caller most often tells apart.
_CLASSES = {
    status.NO_TOWER: NoTowerError,
    status.BAD_LINK: NoTowerError,
    status.NO_RESPONSE: NoRcxError,
    status.ALREADY_OPEN: TowerBusyError,
}
_OPEN_ERRNOS = {
    _errno.EBUSY: TowerBusyError,
    _errno.ENOENT: NoTowerError,
    _errno.ENODEV: NoTowerError,
    _errno.ENXIO: NoTowerError,
}


def tower_error(code: int, what: str, *, port: Optional[str] = None, error: Optional[int] = None,
                left_behind: Optional[str] = None, hint: Optional[str] = None) -> TowerError:
    """The exception for a failed call's status; what says what failed, the library's words when it has some."""
    cls = _OPEN_ERRNOS.get(error, TowerError) if error else _CLASSES.get(code, TowerError)
    if hint is None and cls is NoRcxError:
        hint = "is the RCX on, within range and facing the tower?"
    message = what if hint is None or hint in what else "%s; %s" % (what, hint)
    return cls(message, code, port=port, error=error, left_behind=left_behind, hint=hint)


def errno_text(error: int) -> str:
    """The system's reason and the error's name, such as "Device or resource busy (EBUSY)"."""
    name = _errno.errorcode.get(error)
    return "%s (%s)" % (os.strerror(error), name) if name else os.strerror(error)


def file_format_error(message: str, name: str) -> FileFormatError:
    """The reader's one line split into its parts: "NAME:12: problem", "NAME: byte 40: problem", "NAME problem"."""
    rest = message[len(name):] if message.startswith(name) else message
    line = offset = None
    problem = rest.lstrip(": ")
    head, _, tail = rest.partition(": ")
    if head.startswith(":") and head[1:].isdigit():
        line, problem = int(head[1:]), tail
    elif rest.startswith(": byte "):
        number, _, tail = rest[len(": byte "):].partition(": ")
        if number.isdigit():
            offset, problem = int(number), tail
    return FileFormatError(message, name, problem, line=line, offset=offset)


__all__ = ["TowerError", "NoTowerError", "NoRcxError", "TowerBusyError", "FileFormatError", "TransferStopped"]
