"""rcxcomm.Rcx: an RCX through its tower, over the library's C interface."""

import ctypes
import errno as _errno
import operator
import os
from typing import Callable, List, NamedTuple, Optional, Union

from . import _protocol, status
from ._errors import (FileFormatError, TowerError, TransferStopped, errno_text, file_format_error,
                      strerror, tower_error)
from ._library import DatalogEntry as _Entry, StepInfo, Versions as _Versions, lib

Progress = Callable[[int, int, int], object]
"""A transfer's progress callable, given (done, total, retries): bytes done of all, and the
attempts beyond each request's first so far. An exception it raises stops the transfer."""

PathLike = Union[str, bytes, os.PathLike]

# rcxcomm_job_text's parts (enum rcxcomm_text).
_TEXT_FAILED, _TEXT_HOLDS, _TEXT_HINT = 1, 2, 3
# The longest file a transfer reads: well above any firmware or image, which
# the library's readers bound more closely; it keeps a device or a huge file
# from being read whole.
_FILE_LIMIT = 16 << 20
# Data bytes of one message on the line, the most a reply to an opcode
# outside the RCX's table is given room for.
_MESSAGE_MAX = 255

_SOURCES = {source.name: source for source in _protocol.SOURCES}


def _facts(prefix: str, **others: int) -> "dict[str, int]":
    """The protocol table's constants named PREFIX_NAME, by name as the tool writes it ("edge-count")."""
    names = {name[len(prefix):].lower().replace("_", "-"): getattr(_protocol, name)
             for name in dir(_protocol) if name.startswith(prefix)}
    names.update(others)
    return names


_SENSOR_TYPES = _facts("SENSOR_")
_SENSOR_MODES = _facts("MODE_")
del _SENSOR_MODES["slope"]
# Float and reverse are a motor request with neither of its bits.
_MOTOR_STATES = {"on": _protocol.MOTOR_ON, "off": _protocol.MOTOR_OFF, "float": 0}
_DIRECTIONS = {"forward": _protocol.MOTOR_FORWARD, "flip": _protocol.MOTOR_FLIP, "reverse": 0}


def _choice(what: str, name: str, names: "dict[str, int]") -> int:
    if name not in names:
        raise ValueError("no %s %r: it is one of %s" % (what, name, ", ".join(names)))
    return names[name]


def _name_of(names: "dict[str, int]", code: int, what: str) -> str:
    for name, value in names.items():
        if value == code:
            return name
    return "%s %d" % (what, code)


def _motors(motors: str) -> int:
    """The mask of motors named by letters, such as "BC"."""
    letters = "ABCDEFGH"[:_protocol.MOTORS]
    if not isinstance(motors, str) or not motors or any(m not in letters for m in motors.upper()):
        raise ValueError("motors are one or more of %s, not %r" % (", ".join(letters), motors))
    mask = 0
    for m in motors.upper():
        mask |= 1 << letters.index(m)
    return mask


class Versions(NamedTuple):
    """The versions an RCX reports: its ROM's and its firmware's ((0, 0): no firmware)."""

    rom: "tuple[int, int]"
    firmware: "tuple[int, int]"

    def __str__(self) -> str:
        return "ROM %d.%d, firmware %d.%d" % (self.rom + self.firmware)


class DatalogEntry(NamedTuple):
    """One entry of the RCX's datalog."""

    index: int
    """Its place in the log, from 1."""
    source: str
    """What was logged, as the rcx tool names it: "variable 3", "timer 0", "sensor 1", "clock"."""
    value: int
    """The value, a signed 16-bit number."""
    type: int
    """The RCX's type byte of the entry."""


def _number(what: str, value: int, first: int, last: int) -> int:
    value = operator.index(value)
    if not first <= value <= last:
        raise ValueError("%s must be %d to %d, not %d" % (what, first, last, value))
    return value


def _argument(source: _protocol.Source, argument: int, what: Optional[str] = None) -> int:
    if not source.argument:
        return _number("the argument of %s" % source.name, argument, 0, 0)
    return _number(what or "the argument of %s" % source.name, argument, source.first, source.last)


def _read(path: PathLike) -> "tuple[bytes, str]":
    """A file's contents and its name for messages; OSError when it cannot be read."""
    name = os.fsdecode(os.fspath(path))
    with open(path, "rb") as f:
        return f.read(_FILE_LIMIT + 1), name


def _type_names() -> Callable[[int], str]:
    names = {}

    def name(kind: int) -> str:
        if kind not in names:
            buf = ctypes.create_string_buffer(32)
            lib.rcxcomm_datalog_type_name(kind, buf, len(buf))
            names[kind] = buf.value.decode()
        return names[kind]

    return name


class Rcx:
    """An RCX reached through an infrared tower.

    Opening wakes a serial tower (up to 4 s); every request then makes up to
    ``attempts`` attempts, each waiting ``reply_timeout`` seconds of silence
    for the RCX's reply. Use it as a context manager, or call :meth:`close`::

        with rcxcomm.Rcx("usb") as rcx:
            print(rcx.battery(), "mV")

    Failures raise :class:`TowerError` (:class:`NoTowerError`,
    :class:`NoRcxError`, :class:`TowerBusyError`); a number out of range
    raises ValueError before anything is sent. An Rcx is for one thread at
    a time; each keeps its own link mode, so one program may hold a serial
    tower and a USB tower at once.
    """

    def __init__(self, port: Optional[str] = None, *, attempts: int = 5, reply_timeout: float = 0.5) -> None:
        """Opens the tower on port and makes it ready.

        Args:
            port: a device such as "/dev/ttyUSB0"; "usb" for the USB tower (at
                the device RCXUSB names, else /dev/lego0); None for the port
                RCXTTY names, else /dev/ttyS0.
            attempts: how often each request is tried before it fails.
            reply_timeout: the silence, in seconds, that ends the wait for a reply.
        """
        attempts = operator.index(attempts)
        timeout_ms = round(float(reply_timeout) * 1000)
        self._fd = -1
        self._port = port
        fd = lib.rcxcomm_open(os.fsencode(port) if port else None)
        if fd < 0:
            raise self._open_error(fd, ctypes.get_errno() if fd == status.OPEN_FAIL else 0)
        self._fd = fd
        try:
            if lib.rcxcomm_set_attempts(fd, attempts) == status.BAD_ARGUMENT:
                raise ValueError("attempts=%d is out of the range the library takes" % attempts)
            if lib.rcxcomm_set_reply_timeout(fd, timeout_ms) == status.BAD_ARGUMENT:
                raise ValueError("reply_timeout=%r is out of the range the library takes" % reply_timeout)
        except BaseException:
            self.close()
            raise
        self._attempts = attempts
        self._timeout_ms = timeout_ms

    def _name(self) -> str:
        if self._port == "usb":
            return "the USB tower"
        return self._port if self._port else "the default port"

    def _open_error(self, code: int, error: int) -> TowerError:
        where = self._name()
        usb = self._port == "usb"
        if not error:
            what = "cannot open %s: %s" % (where, strerror(code))
            hint = "is the tower plugged in, and its batteries fresh?" if code in (
                status.NO_TOWER, status.BAD_LINK) else None
            return tower_error(code, what, port=self._port, hint=hint)
        hints = {
            "EBUSY": "another program is using %s; close it and try again" % where,
            "EACCES": ("give your user access to the USB tower's device node (rcxcomm's udev rule does)" if usb
                       else "add your user to the group that owns %s (usually dialout), then log in again" % where),
            "ENOENT": ("is the USB tower plugged in? Set RCXUSB to its device node" if usb
                       else "check the port's name; set RCXTTY to the tower's serial port, or use the port "
                            "\"usb\" for a USB tower"),
            "ENOTTY": "%s is not a serial port; name the tower's serial port, or \"usb\"" % where,
        }
        name = _errno.errorcode.get(error, "")
        hint = hints.get("EACCES" if name == "EPERM" else "ENOENT" if name in ("ENODEV", "ENXIO") else name)
        return tower_error(code, "cannot open %s: %s" % (where, errno_text(error)), port=self._port,
                           error=error, hint=hint)

    @property
    def port(self) -> Optional[str]:
        """The port as it was given; None for the default one."""
        return self._port

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._fd < 0

    def close(self) -> None:
        """Closes the tower. Closing a closed Rcx does nothing."""
        fd, self._fd = self._fd, -1
        if fd >= 0:
            lib.rcxcomm_close(fd)

    def __enter__(self) -> "Rcx":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A tower left open is closed with its object; at the interpreter's
        # end the library may already be gone, and nothing is left to do.
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return "<rcxcomm.Rcx %s%s>" % (self._name(), " closed" if self.closed else "")

    def _open_fd(self) -> int:
        if self._fd < 0:
            raise ValueError("I/O operation on a closed Rcx")
        return self._fd

    def _check(self, code: int, what: str) -> None:
        if code >= 0:
            return
        if code == status.BAD_ARGUMENT:
            raise ValueError("%s: an argument is out of range" % what)
        raise tower_error(code, "%s: %s: %s" % (self._name(), what, strerror(code)), port=self._port)

    def _read_int(self, call: Callable[..., int], what: str, *arguments: int) -> int:
        value = ctypes.c_int()
        self._check(call(self._open_fd(), *arguments, ctypes.byref(value)), what)
        return value.value

    # --- named requests ---

    def ping(self) -> None:
        """Checks that an RCX answers the alive message; NoRcxError when none does."""
        if lib.rcxcomm_is_alive(self._open_fd()) != 1:
            raise tower_error(status.NO_RESPONSE, "%s: no RCX answers" % self._name(), port=self._port)

    def battery(self) -> int:
        """The RCX's battery voltage in millivolts (about 9000 when fresh)."""
        return self._read_int(lib.rcxcomm_battery, "battery")

    def versions(self) -> Versions:
        """The ROM's and the firmware's versions; the firmware's is (0, 0) when there is none."""
        v = _Versions()
        self._check(lib.rcxcomm_get_versions(self._open_fd(), ctypes.byref(v)), "versions")
        return Versions((v.rom_major, v.rom_minor), (v.firmware_major, v.firmware_minor))

    def get_value(self, source: Union[str, int], argument: int = 0) -> int:
        """A value by its source and argument: get_value("sensor-raw", 0).

        Args:
            source: a source's name ("variable", "timer", "constant", "program",
                "sensor", "sensor-type", "sensor-mode", "sensor-raw", "clock",
                "message"), or its number on the line.
            argument: which one of the source: a variable's, timer's or sensor's
                number as the RCX numbers them (sensors from 0); 0 for a source
                that takes none.
        """
        if isinstance(source, str):
            if source not in _SOURCES:
                raise ValueError("no source %r: the sources are %s" % (source, ", ".join(_SOURCES)))
            known = _SOURCES[source]
            return self._get(known.number, _argument(known, argument), "get %s" % source)
        number = operator.index(source)
        known = next((s for s in _protocol.SOURCES if s.number == number), None)
        argument = _argument(known, argument) if known else operator.index(argument)
        return self._get(number, argument, "get source %d" % number)

    def _get(self, source: int, argument: int, what: str) -> int:
        return self._read_int(lib.rcxcomm_get_value, what, source, argument)

    def get_variable(self, n: int) -> int:
        """Variable n's value."""
        source = _SOURCES["variable"]
        return self._get(source.number, _argument(source, n, "variable"), "get variable %d" % n)

    def get_timer(self, n: int) -> int:
        """Timer n's value, in tenths of a second."""
        source = _SOURCES["timer"]
        return self._get(source.number, _argument(source, n, "timer"), "get timer %d" % n)

    def get_sensor(self, n: int) -> int:
        """Sensor n's value (1 to 3, as the RCX's inputs are marked), as its type and mode make it."""
        source = _SOURCES["sensor"]
        n = _number("sensor", n, source.first + 1, source.last + 1)
        return self._get(source.number, n - 1, "get sensor %d" % n)

    def set_variable(self, n: int, value: int) -> None:
        """Sets variable n to a signed 16-bit value."""
        variable, constant = _SOURCES["variable"], _SOURCES["constant"]
        n = _argument(variable, n, "variable")
        value = _number("a variable's value", value, constant.first, constant.last)
        self._check(lib.rcxcomm_set_variable(self._open_fd(), n, value), "set variable %d" % n)

    def program(self, slot: int) -> None:
        """Selects program slot 1 to 5, as the RCX's display shows it."""
        slot = _number("program slot", slot, 1, _protocol.PROGRAM_SLOTS)
        self._check(lib.rcxcomm_select_program(self._open_fd(), slot), "program %d" % slot)

    def run(self, task: int = 0) -> None:
        """Starts a task of the selected program (task 0 by default)."""
        task = _number("task", task, 0, _protocol.TASKS - 1)
        self._check(lib.rcxcomm_start_task(self._open_fd(), task), "run task %d" % task)

    def stop(self) -> None:
        """Stops all tasks."""
        self._check(lib.rcxcomm_stop_all_tasks(self._open_fd()), "stop")

    def sound(self, n: int) -> None:
        """Plays one of the RCX's system sounds."""
        n = _number("sound", n, 0, _protocol.SOUNDS - 1)
        self._check(lib.rcxcomm_play_sound(self._open_fd(), n), "sound %d" % n)

    def message(self, n: int) -> None:
        """Sets the RCX's message (a byte), as another RCX would; the RCX does not answer it."""
        n = _number("message", n, 0, 255)
        self._check(lib.rcxcomm_send_message(self._open_fd(), n), "message %d" % n)

    def set_time(self, hours: int, minutes: int) -> None:
        """Sets the RCX's clock."""
        self._check(lib.rcxcomm_set_time(self._open_fd(), operator.index(hours), operator.index(minutes)),
                    "time %s:%s" % (hours, minutes))

    def set_range(self, far: bool) -> None:
        """Sets the IR transmitter's range: far (True) or near (False)."""
        self._check(lib.rcxcomm_set_range(self._open_fd(), 1 if far else 0), "range")

    def set_sleep(self, minutes: int) -> None:
        """Minutes without use before the RCX switches itself off; 0 for never."""
        self._check(lib.rcxcomm_set_sleep(self._open_fd(), operator.index(minutes)), "sleep %s" % minutes)

    def set_datalog_size(self, entries: int) -> None:
        """Sets the datalog's size in entries, which empties it."""
        self._check(lib.rcxcomm_set_datalog_size(self._open_fd(), operator.index(entries)),
                    "datalog size %s" % entries)

    def clear(self) -> None:
        """Stops all tasks, deletes every slot's tasks and subroutines and clears the datalog."""
        self._check(lib.rcxcomm_clear(self._open_fd()), "clear")

    # --- driving the RCX: motors, sensors, the display, tones ---

    def motor(self, motors: str, state: str, direction: Optional[str] = None, power: Optional[int] = None) -> None:
        """Turns motors on, off (braking) or lets them float (coasting), as rcx motor does.

        Args:
            motors: one or more of "A", "B" and "C", such as "BC".
            state: "on", "off" or "float".
            direction: "forward", "reverse" or "flip" (the other way than before); None keeps it.
            power: 0 to 7; None keeps it.

        The direction and the power are set before the motors are turned on.
        """
        mask = _motors(motors)
        code = _choice("state", state, _MOTOR_STATES)
        fd = self._open_fd()
        if direction is not None:
            turn = _choice("direction", direction, _DIRECTIONS)
            self._check(lib.rcxcomm_set_direction(fd, mask, turn), "motor %s %s" % (motors, direction))
        if power is not None:
            power = _number("power", power, 0, _protocol.MOTOR_POWER_MAX)
            self._check(lib.rcxcomm_set_power(fd, mask, power), "motor %s power %d" % (motors, power))
        self._check(lib.rcxcomm_set_motors(fd, mask, code), "motor %s %s" % (motors, state))

    def sensor(self, n: int, type: str, mode: Optional[str] = None, slope: int = 0) -> None:
        """Tells the RCX what is plugged into sensor n (1 to 3), and with mode how to read it.

        Args:
            type: "none", "touch", "temperature", "light" or "rotation".
            mode: "raw", "boolean", "edge-count", "pulse-count", "percent",
                "celsius", "fahrenheit" or "angle"; None keeps the mode it has.
            slope: with mode, 0 for a boolean value by fixed thresholds, or 1 to 31.
        """
        n = self._sensor_number(n)
        kind = _choice("sensor type", type, _SENSOR_TYPES)
        how = None if mode is None else _choice("sensor mode", mode, _SENSOR_MODES)
        slope = _number("slope", slope, 0, _protocol.MODE_SLOPE)
        fd = self._open_fd()
        self._check(lib.rcxcomm_set_sensor_type(fd, n, kind), "sensor %d %s" % (n, type))
        if how is not None:
            self._check(lib.rcxcomm_set_sensor_mode(fd, n, how, slope), "sensor %d %s" % (n, mode))

    def get_sensor_type(self, n: int) -> str:
        """What the RCX was told is plugged into sensor n (1 to 3): "touch", "light", ..."""
        n = self._sensor_number(n)
        code = self._read_int(lib.rcxcomm_get_sensor_type, "sensor %d's type" % n, n)
        return _name_of(_SENSOR_TYPES, code, "type")

    def get_sensor_mode(self, n: int) -> "tuple[str, int]":
        """How sensor n (1 to 3) is read: its mode ("boolean", "percent", ...) and its slope."""
        n = self._sensor_number(n)
        code = self._read_int(lib.rcxcomm_get_sensor_mode, "sensor %d's mode" % n, n)
        return _name_of(_SENSOR_MODES, code & ~_protocol.MODE_SLOPE, "mode"), code & _protocol.MODE_SLOPE

    def clear_sensor(self, n: int) -> None:
        """Sets sensor n's (1 to 3) count or angle back to 0."""
        n = self._sensor_number(n)
        self._check(lib.rcxcomm_clear_sensor(self._open_fd(), n), "sensor %d clear" % n)

    def display(self, what: str, which: Union[int, str, None] = None) -> None:
        """Chooses what the RCX's display shows: display("clock"), display("sensor", 1), display("motor", "A")."""
        if what == "clock" and which is None:
            code = _protocol.DISPLAY_CLOCK
        elif what == "sensor":
            code = _protocol.DISPLAY_SENSOR + self._sensor_number(which) - 1
        elif what == "motor" and isinstance(which, str) and len(which) == 1:
            code = _protocol.DISPLAY_MOTOR + _motors(which).bit_length() - 1
        else:
            raise ValueError("the display shows the clock, a sensor (1 to 3) or a motor (A, B or C), not %r"
                             % " ".join(str(w) for w in (what, which) if w is not None))
        self._check(lib.rcxcomm_display(self._open_fd(), code), "display %s" % what)

    def tone(self, hz: int, ms: int) -> None:
        """Plays a tone of hz (1 to 65535) for ms milliseconds (10 to 2550, in tens)."""
        self._check(lib.rcxcomm_play_tone(self._open_fd(), operator.index(hz), operator.index(ms)),
                    "tone %s %s" % (hz, ms))

    def _sensor_number(self, n: object) -> int:
        source = _SOURCES["sensor"]
        return _number("sensor", n, source.first + 1, source.last + 1)

    def exchange(self, request: bytes) -> bytes:
        """One raw request (its opcode first) and the RCX's reply, opcode first.

        The opcode's toggle bit is the library's to set. Returns b"" for a request
        the RCX never answers.
        """
        request = bytes(request)
        if not 1 <= len(request) <= _MESSAGE_MAX:
            raise ValueError("a request has 1 to %d bytes, not %d" % (_MESSAGE_MAX, len(request)))
        opcode = _protocol.BY_CODE.get(request[0] & ~_protocol.TOGGLE & 0xFF)
        size = _MESSAGE_MAX + 1
        if opcode is not None:
            size = 1 + max(opcode.reply.of(request), 0)
        reply = ctypes.create_string_buffer(size)
        n = lib.rcxcomm_exchange(self._open_fd(), request, len(request), reply, size, self._timeout_ms,
                                 self._attempts)
        self._check(n, "request %02x" % request[0])
        return reply.raw[:n]

    # --- transfers ---

    def download_firmware(self, path: PathLike, progress: Optional[Progress] = None) -> Versions:
        """Loads S-record firmware into the RCX, about 2 min 40 s for 16 KB at 2400 baud.

        Nothing is deleted when no RCX answers. Returns the versions the RCX
        reports after it. Ctrl-C stops after the attempt on the air and raises
        TransferStopped, which says what the RCX holds.
        """
        text, name = _read(path)
        fd = self._open_fd()
        versions = _Versions()
        self._transfer(lambda job, msg: lib.rcxcomm_begin_firmware(
            fd, text, len(text), os.fsencode(name), job, msg, len(msg)), name, progress,
            lambda job: lib.rcxcomm_job_versions(job, ctypes.byref(versions)))
        return Versions((versions.rom_major, versions.rom_minor),
                        (versions.firmware_major, versions.firmware_minor))

    def download_program(self, path: PathLike, slot: int = 1, run: bool = False,
                         progress: Optional[Progress] = None) -> None:
        """Downloads an RCX program image into slot 1 to 5, replacing what it held.

        With run, starts its task 0 afterwards. Ctrl-C stops after the attempt
        on the air and raises TransferStopped.
        """
        slot = _number("program slot", slot, 1, _protocol.PROGRAM_SLOTS)
        image, name = _read(path)
        fd = self._open_fd()
        self._transfer(lambda job, msg: lib.rcxcomm_begin_program(
            fd, image, len(image), os.fsencode(name), slot, 1 if run else 0, job, msg, len(msg)), name, progress)

    def datalog(self, progress: Optional[Progress] = None) -> List[DatalogEntry]:
        """Reads the RCX's datalog. A stop by Ctrl-C raises TransferStopped with the entries read so far."""
        fd = self._open_fd()
        entries: List[DatalogEntry] = []

        def collect(job: ctypes.c_void_p) -> None:
            count = lib.rcxcomm_job_datalog(job, None, 0)
            if count > 0:
                raw = (_Entry * count)()
                count = lib.rcxcomm_job_datalog(job, raw, count)
                name = _type_names()
                entries.extend(DatalogEntry(i + 1, name(e.type), e.value, e.type)
                               for i, e in enumerate(raw[:count]))

        self._transfer(lambda job, msg: lib.rcxcomm_begin_datalog(fd, job, msg, len(msg)), None, progress,
                       collect, entries)
        return entries

    def _transfer(self, begin: Callable[..., int], name: Optional[str], progress: Optional[Progress],
                  collect: Optional[Callable[[ctypes.c_void_p], object]] = None,
                  entries: Optional[list] = None) -> None:
        """Makes the job, steps it one attempt at a time, ends it and raises what its end calls for.

        The job is ended whatever stops it, Ctrl-C included, so that the tower
        is free for the next transfer.
        """
        job = ctypes.c_void_p()
        message = ctypes.create_string_buffer(1024)
        info = StepInfo()
        stopped: Optional[BaseException] = None
        code = status.OK
        try:
            code = begin(ctypes.byref(job), message)
            going = code == status.OK
            while going:
                result = lib.rcxcomm_step(job, ctypes.byref(info))
                going = result == 1
                # After every attempt while the job goes on, and once more when it has ended well.
                if progress is not None and result >= 0:
                    p = info.progress
                    progress(p.done, p.total, p.retries)
        except BaseException as e:  # Ctrl-C, or the progress callable's own exception
            stopped = e
        if not job.value:
            if stopped is not None:
                raise stopped
            self._refused(code, message.value.decode(errors="replace"), name)
        if stopped is not None:
            lib.rcxcomm_cancel(job)
        # The job's texts and results go with it at its end.
        holds = self._job_text(job, _TEXT_HOLDS)
        hint = self._job_text(job, _TEXT_HINT) or None
        if collect is not None:
            collect(job)
        code = lib.rcxcomm_end(job, message, len(message))
        text = message.value.decode(errors="replace")
        done, total = info.progress.done, info.progress.total
        if isinstance(stopped, KeyboardInterrupt) and code == status.CANCELLED:
            raise TransferStopped(text or strerror(code), holds, done, total, entries) from stopped
        if stopped is not None:
            raise stopped
        if code < 0:
            raise tower_error(code, "%s: %s" % (self._name(), text or strerror(code)), port=self._port,
                              left_behind=holds or None, hint=hint)

    def _refused(self, code: int, text: str, name: Optional[str]) -> None:
        """Raises what a job that could not begin calls for: nothing was sent."""
        if code == status.BAD_FILE and name is not None:
            raise file_format_error(text, name)
        if code == status.BAD_ARGUMENT:
            raise ValueError(text or strerror(code))
        raise tower_error(code, "%s: %s" % (self._name(), text or strerror(code)), port=self._port)

    @staticmethod
    def _job_text(job: ctypes.c_void_p, part: int) -> str:
        buf = ctypes.create_string_buffer(512)
        lib.rcxcomm_job_text(job, part, buf, len(buf))
        return buf.value.decode(errors="replace")


__all__ = ["Rcx", "Versions", "DatalogEntry", "Progress"]
