"""FFmpeg's log lines, handed to Python's logging as records of the logger
"hushreel.ffmpeg" instead of being printed on stderr.

FFmpeg's callback is the library's hushreel_log_forward(), which drops the
lines above av_log_get_level() in C: FFmpeg hands every line to its
callback, per-packet debug lines too, and entering Python for each would
cost each worker the interpreter's lock per packet. The lines left reach
_log_line on the library's worker threads. It never takes the binding's
lock and calls nothing in the library: a thread that holds the lock may be
waiting for that very worker. Only libavutil's formatting is called."""

from __future__ import annotations

import ctypes
import logging
import threading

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
_LEVEL_MASK = 0xFF  # the bits above are FFmpeg's colour hints

# The text of a line that FFmpeg has not ended yet, per native thread. The
# callback's thread state is made afresh for every call from a thread that
# Python did not start, so threading.local would forget it.
_partial_lines: dict[int, str] = {}
# The native threads that are inside the callback now.
_threads_in_callback: set[int] = set()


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
        if text:
            logger.log(python_level, text)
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
