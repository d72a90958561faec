"""Loading librcxcomm and declaring the C calls the package makes.

The library is found as the dynamic loader finds it, by its SONAME, unless
RCXCOMM_LIBRARY names another file. Every call is declared here once; a
library that lacks one is refused at import, since the version strings of
two builds can be equal and still differ in what they export.
"""

import ctypes
import os
from ctypes import POINTER, c_char_p, c_int, c_long, c_size_t, c_void_p
from typing import Optional

from ._version import VERSION

SONAME = "librcxcomm.so.0"
"""The library's name as the dynamic loader finds an installed one."""


class Progress(ctypes.Structure):
    """rcxcomm_progress: how far a transfer has come."""

    _fields_ = [("done", c_long), ("total", c_long), ("blocks_done", c_int),
                ("blocks_total", c_int), ("retries", c_int)]


class Versions(ctypes.Structure):
    """rcxcomm_versions."""

    _fields_ = [("rom_major", c_int), ("rom_minor", c_int),
                ("firmware_major", c_int), ("firmware_minor", c_int)]


class DatalogEntry(ctypes.Structure):
    """rcxcomm_datalog_entry."""

    _fields_ = [("type", c_int), ("value", c_int)]


class StepInfo(ctypes.Structure):
    """rcxcomm_step_info: what one attempt of a transfer did."""

    _fields_ = [("progress", Progress), ("status", c_int), ("rejected", c_int),
                ("attempt", c_int), ("attempts", c_int), ("step", ctypes.c_char * 64),
                ("cause", ctypes.c_char * 160)]


_job_p = POINTER(c_void_p)
_int_p = POINTER(c_int)

# name: (result, argument types)
_CALLS = {
    "rcxcomm_open": (c_int, [c_char_p]),
    "rcxcomm_close": (c_int, [c_int]),
    "rcxcomm_exchange": (c_int, [c_int, c_void_p, c_int, c_void_p, c_int, c_int, c_int]),
    "rcxcomm_is_alive": (c_int, [c_int]),
    "rcxcomm_strerror": (c_char_p, [c_int]),
    "rcxcomm_version": (c_char_p, []),
    "rcxcomm_set_attempts": (c_int, [c_int, c_int]),
    "rcxcomm_set_reply_timeout": (c_int, [c_int, c_int]),
    "rcxcomm_get_value": (c_int, [c_int, c_int, c_int, _int_p]),
    "rcxcomm_set_variable": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_battery": (c_int, [c_int, _int_p]),
    "rcxcomm_get_versions": (c_int, [c_int, POINTER(Versions)]),
    "rcxcomm_select_program": (c_int, [c_int, c_int]),
    "rcxcomm_start_task": (c_int, [c_int, c_int]),
    "rcxcomm_stop_all_tasks": (c_int, [c_int]),
    "rcxcomm_play_sound": (c_int, [c_int, c_int]),
    "rcxcomm_send_message": (c_int, [c_int, c_int]),
    "rcxcomm_set_time": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_set_range": (c_int, [c_int, c_int]),
    "rcxcomm_set_sleep": (c_int, [c_int, c_int]),
    "rcxcomm_set_datalog_size": (c_int, [c_int, c_int]),
    "rcxcomm_clear": (c_int, [c_int]),
    "rcxcomm_set_motors": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_set_direction": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_set_power": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_set_sensor_type": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_set_sensor_mode": (c_int, [c_int, c_int, c_int, c_int]),
    "rcxcomm_get_sensor_type": (c_int, [c_int, c_int, _int_p]),
    "rcxcomm_get_sensor_mode": (c_int, [c_int, c_int, _int_p]),
    "rcxcomm_clear_sensor": (c_int, [c_int, c_int]),
    "rcxcomm_display": (c_int, [c_int, c_int]),
    "rcxcomm_play_tone": (c_int, [c_int, c_int, c_int]),
    "rcxcomm_datalog_type_name": (c_int, [c_int, c_char_p, c_int]),
    "rcxcomm_begin_firmware": (c_int, [c_int, c_char_p, c_size_t, c_char_p, _job_p, c_char_p, c_size_t]),
    "rcxcomm_begin_program": (c_int, [c_int, c_char_p, c_size_t, c_char_p, c_int, c_int, _job_p,
                                      c_char_p, c_size_t]),
    "rcxcomm_begin_datalog": (c_int, [c_int, _job_p, c_char_p, c_size_t]),
    "rcxcomm_step": (c_int, [c_void_p, POINTER(StepInfo)]),
    "rcxcomm_cancel": (c_int, [c_void_p]),
    "rcxcomm_job_text": (c_int, [c_void_p, c_int, c_char_p, c_size_t]),
    "rcxcomm_job_versions": (c_int, [c_void_p, POINTER(Versions)]),
    "rcxcomm_job_datalog": (c_int, [c_void_p, POINTER(DatalogEntry), c_int]),
    "rcxcomm_end": (c_int, [c_void_p, c_char_p, c_size_t]),
}


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", c_char_p), ("dli_fbase", c_void_p),
                ("dli_sname", c_char_p), ("dli_saddr", c_void_p)]


def _file_of(lib: ctypes.CDLL, symbol: str) -> Optional[str]:
    """The file the loader took a symbol from, for messages."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [c_void_p, POINTER(_DlInfo)]
        info = _DlInfo()
        address = ctypes.cast(getattr(lib, symbol), c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.fsdecode(info.dli_fname)
    except (AttributeError, OSError):
        pass
    return None


def load() -> ctypes.CDLL:
    """Loads the library and declares its calls; ImportError saying what to do when it cannot."""
    chosen = os.environ.get("RCXCOMM_LIBRARY") or None
    try:
        lib = ctypes.CDLL(chosen or SONAME, use_errno=True)
    except OSError as e:
        if chosen:
            raise ImportError("rcxcomm: cannot load %s, which RCXCOMM_LIBRARY names: %s" % (chosen, e)) from e
        raise ImportError("rcxcomm: cannot load %s (%s): install librcxcomm0 %s, or set RCXCOMM_LIBRARY "
                          "to the library's file" % (SONAME, e, VERSION)) from e
    missing = [name for name in _CALLS if not hasattr(lib, name)]
    if missing:
        present = next((name for name in _CALLS if name not in missing), None)
        where = (_file_of(lib, present) if present else None) or chosen or SONAME
        raise ImportError("rcxcomm: %s lacks %s, which this package (rcxcomm %s) calls: install librcxcomm0 %s, "
                          "or point RCXCOMM_LIBRARY at a librcxcomm that has them"
                          % (where, ", ".join(missing), VERSION, VERSION))
    for name, (result, arguments) in _CALLS.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


lib = load()
"""The loaded library, its calls declared."""

__all__ = ["lib", "Progress", "Versions", "DatalogEntry", "StepInfo", "SONAME"]
