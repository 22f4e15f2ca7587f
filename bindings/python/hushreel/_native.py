"""Loads the shared library and declares its functions; holds the lock that
serialises every call into it."""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import threading
from typing import Any, Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# In an installed copy, "cmake --install" sets this to the library's path
# relative to this file, so that an install under any prefix loads its own
# library before the system's.
_INSTALLED_LIBRARY = ""


def _candidates() -> list[str]:
    names = []
    if os.environ.get("HUSHREEL_LIBRARY"):
        names.append(os.environ["HUSHREEL_LIBRARY"])
    if _INSTALLED_LIBRARY:
        names.append(os.path.join(os.path.dirname(os.path.realpath(__file__)), _INSTALLED_LIBRARY))
    found = ctypes.util.find_library("hushreel")
    if found:
        names.append(found)
    return names + ["libhushreel.so.1", "libhushreel.so"]


def _declare(lib: ctypes.CDLL) -> None:
    c_char_p, c_int32 = ctypes.c_char_p, ctypes.c_int32
    signatures = {
        "hushreel_start": ([c_char_p, c_char_p], c_int32),
        "hushreel_start_with": ([c_char_p, c_char_p, ctypes.c_uint32], c_int32),
        "hushreel_status": ([c_int32], c_int32),
        "hushreel_progress": ([c_int32], c_char_p),
        "hushreel_result": ([c_int32], c_char_p),
        "hushreel_cancel": ([c_int32], None),
        "hushreel_free": ([c_int32], None),
        "hushreel_version": ([], c_char_p),
        "hushreel_probe": ([c_char_p], c_char_p),
        "hushreel_plan": ([c_char_p, c_char_p, ctypes.c_uint32], c_char_p),
        "hushreel_errstr": ([c_int32], c_char_p),
        "hushreel_log_forward_to": ([ctypes.c_void_p], None),
        "hushreel_verify": ([c_char_p, c_char_p, ctypes.POINTER(c_int32), c_int32], c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = argtypes, restype


def _load_library() -> ctypes.CDLL:
    errors = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise OSError("cannot load the hushreel library (set HUSHREEL_LIBRARY): " + "; ".join(errors))
    _declare(lib)
    return lib


lib = _load_library()
# Re-entrant, so that a Job collected (and closed) while this thread holds the
# lock does not deadlock.
lock = threading.RLock()


def libavutil_function(name: str, restype: Any, *argtypes: Any) -> Any:
    """A function of libavutil, looked up through the library's own handle,
    which also searches the libraries it links: so it is the libavutil that
    the library itself logs through, whatever other copy the process has."""
    return ctypes.CFUNCTYPE(restype, *argtypes)((name, lib))


def encode_path(path: PathArg) -> bytes:
    encoded = os.fsencode(path)
    # C would see only the text before a NUL: refuse it as os functions do.
    if b"\0" in encoded:
        raise ValueError("embedded null byte in path")
    return encoded


def parse(text: bytes) -> dict[str, Any]:
    # Paths in reports are raw bytes: decode them the way os.fsdecode does.
    return json.loads(text.decode("utf-8", "surrogateescape"))


def display_path(path: PathArg) -> str:
    """A path as str for messages, decoded as os.fsdecode does."""
    return os.fsdecode(os.fspath(path))
