"""FFmpeg's log lines, handed to Python's logging as records of the logger
"hushreel.ffmpeg" instead of being printed on stderr.

FFmpeg's callback is the library's hushreel_log_forward(), which drops the
lines above av_log_get_level() in C: FFmpeg hands every line to its
callback, per-packet debug lines too, and entering Python for each would
cost each worker the interpreter's lock per packet. The lines left reach
_log_line on the library's worker threads. It never takes the binding's
lock and calls nothing in the library: a thread that holds the lock may be
waiting for that very worker. Only libavutil's formatting is called.

Each record names the input it comes from, in its message ("clip.mkv:
[h264 @ 0x...] ...") and as its attribute input_path (None for a line of no
input): a line of a start, a probe or a plan by the thread that called it,
a line of a job's worker thread by the thread's name, which the library
gives as "hushreel job N", N the job's id."""

from __future__ import annotations

import contextlib
import ctypes
import logging
import threading
from collections.abc import Iterator

from . import _native

logger = logging.getLogger("hushreel.ffmpeg")
# As a library should: with no handler configured, records are dropped rather
# than printed by logging's last resort on stderr.
logging.getLogger("hushreel").addHandler(logging.NullHandler())

_c_int, _c_void_p, _c_char_p = ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p
_LOG_CALLBACK = ctypes.CFUNCTYPE(None, _c_void_p, _c_int, _c_char_p, _c_void_p)
_av_log_set_callback = _native.libavutil_function("av_log_set_callback", None, _c_void_p)
# On x86-64 and AArch64 Linux a va_list is passed on as a pointer.
_av_log_format_line2 = _native.libavutil_function(
    "av_log_format_line2", _c_int, _c_void_p, _c_int, _c_char_p, _c_void_p, _c_char_p, _c_int,
    ctypes.POINTER(_c_int))
_DEFAULT_CALLBACK = ctypes.cast(_native.libavutil_function("av_log_default_callback", None), _c_void_p).value

_LINE_BYTES = 1024
_JOB_THREAD_PREFIX = "hushreel job "  # the library's name for a job's worker thread, and its id
_LEVEL_MASK = 0xFF  # the bits above are FFmpeg's colour hints

# The text of a line that FFmpeg has not ended yet, per native thread. The
# callback's thread state is made afresh for every call from a thread that
# Python did not start, so threading.local would forget it.
_partial_lines: dict[int, str] = {}
# The native threads that are inside the callback now.
_threads_in_callback: set[int] = set()
# The input that each job (by id) reads, for the lines of its worker thread,
# and the input that a thread's call into the library (a start, a probe, a
# plan) reads, by thread.
_job_inputs: dict[int, str] = {}
_call_inputs: dict[int, str] = {}


@contextlib.contextmanager
def reading(path: str) -> Iterator[None]:
    """The lines of the calling thread's calls into the library meanwhile
    are about the input path."""
    thread = threading.get_ident()
    _call_inputs[thread] = path
    try:
        yield
    finally:
        _call_inputs.pop(thread, None)


def name_job(job_id: int, path: str | None) -> None:
    """The lines of job job_id's worker thread are about the input path
    (None: the id names no job now)."""
    if path is None:
        _job_inputs.pop(job_id, None)
    else:
        _job_inputs[job_id] = path


def _input_of_line() -> str | None:
    path = _call_inputs.get(threading.get_ident())
    if path is not None:
        return path
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/comm", encoding="utf-8", errors="replace") as f:
            name = f.read().rstrip("\n")
    except OSError:
        return None
    if not name.startswith(_JOB_THREAD_PREFIX) or not name[len(_JOB_THREAD_PREFIX):].isdigit():
        return None
    return _job_inputs.get(int(name[len(_JOB_THREAD_PREFIX):]))


def _python_level(av_level: int) -> int:
    if av_level <= 8:  # AV_LOG_PANIC, AV_LOG_FATAL
        return logging.CRITICAL
    if av_level <= 16:  # AV_LOG_ERROR
        return logging.ERROR
    if av_level <= 24:  # AV_LOG_WARNING
        return logging.WARNING
    if av_level <= 32:  # AV_LOG_INFO
        return logging.INFO
    return logging.DEBUG  # AV_LOG_VERBOSE, AV_LOG_DEBUG, AV_LOG_TRACE


def _log_line(avcl: int | None, level: int, fmt: bytes | None, args: int | None) -> None:
    python_level = _python_level(level & _LEVEL_MASK)
    if not logger.isEnabledFor(python_level):
        return
    thread = threading.get_ident()
    _threads_in_callback.add(thread)
    try:
        pending = _partial_lines.pop(thread, None)
        # A line continued from an earlier call carries no second "[name @ 0x...]" prefix.
        print_prefix = _c_int(0 if pending is not None else 1)
        line = ctypes.create_string_buffer(_LINE_BYTES)
        _av_log_format_line2(avcl, level, fmt, args, line, _LINE_BYTES, ctypes.byref(print_prefix))
        text = (pending or "") + line.value.decode("utf-8", "replace")
        if not text.endswith("\n"):
            _partial_lines[thread] = text
            return
        text = text.rstrip()
        if not text:
            return
        path = _input_of_line()
        if path is None:
            logger.log(python_level, "%s", text, extra={"input_path": None})
        else:
            logger.log(python_level, "%s: %s", path, text, extra={"input_path": path})
    finally:
        _threads_in_callback.discard(thread)


# Lives as long as the module: the library keeps only its address.
_handler = _LOG_CALLBACK(_log_line)
_native.lib.hushreel_log_forward_to(_handler)
_FORWARD = ctypes.cast(_native.lib.hushreel_log_forward, _c_void_p).value


def on_callback_thread() -> bool:
    """True on a library worker thread inside the log callback, where
    nothing may wait for a worker."""
    return threading.get_ident() in _threads_in_callback


def set_ffmpeg_log(to_logging: bool = True) -> None:
    """Sends FFmpeg's log lines to the logger "hushreel.ffmpeg" (True, what
    importing hushreel does) or gives FFmpeg its default back, which prints
    them on stderr (False). Either way this holds for the whole process."""
    _av_log_set_callback(_FORWARD if to_logging else _DEFAULT_CALLBACK)
