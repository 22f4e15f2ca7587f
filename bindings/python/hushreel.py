"""Python binding of hushreel: remove every audio stream from a video file
without re-encoding anything.

    import hushreel
    print(hushreel.probe("in.mkv")["audio_tracks"])
    print(hushreel.plan("in.mkv", "out.mp4", drop_unstorable=True))
    result = hushreel.strip("in.mkv", "out.mkv",
                            on_progress=lambda p: print(p["percent"]))

    with hushreel.Job("in.mkv", "out.mkv") as job:   # runs in the background
        while job.status < hushreel.STATE_DONE:
            time.sleep(0.1)
        print(job.result())

The shared library is the one named by the HUSHREEL_LIBRARY environment
variable, else (in an installed module) the one installed with it, else the
one the system's library search finds. Paths may be str
or bytes (os.fsencode is applied), so any file name works; texts that the
library returns are decoded so that os.fsencode gives back the bytes.

Standard library only. The library's functions must not be called from two
threads at once; this module serialises its own calls with a lock.
"""

import ctypes
import ctypes.util
import json
import os
import threading
import time

__all__ = [
    "STATE_PENDING", "STATE_RUNNING", "STATE_DONE", "STATE_CANCELLED", "STATE_FAILED",
    "HushreelError", "ArgsError", "BusyError", "OpenError", "ThreadError", "NoVideoError",
    "NoAudioError", "Job", "probe", "plan", "strip", "version", "errstr", "KEEP_METADATA", "DROP_UNSTORABLE",
    "DURABLE", "ALLOW_NO_AUDIO", "FAIL_EMPTY",
]

STATE_PENDING = 0
STATE_RUNNING = 2
STATE_DONE = 3
STATE_CANCELLED = 4
STATE_FAILED = 5

# Option bits of hushreel_start_with().
KEEP_METADATA = 1
DROP_UNSTORABLE = 2
DURABLE = 4
ALLOW_NO_AUDIO = 8
FAIL_EMPTY = 16

POLL_INTERVAL_S = 0.1


class HushreelError(Exception):
    """A job could not start. `code` is the library's negative start code,
    `name` its name, such as "ERR_NO_AUDIO", and the message the library's
    text for it."""

    code = 0
    name = "ERR_UNKNOWN"

    def __init__(self, message, code=None):
        super().__init__(message)
        if code is not None:
            self.code = code


class ArgsError(HushreelError):
    code, name = -1, "ERR_ARGS"


class BusyError(HushreelError):
    code, name = -2, "ERR_BUSY"


class OpenError(HushreelError):
    code, name = -3, "ERR_OPEN"


class ThreadError(HushreelError):
    code, name = -4, "ERR_THREAD"


class NoVideoError(HushreelError):
    code, name = -5, "ERR_NO_VIDEO"


class NoAudioError(HushreelError):
    code, name = -7, "ERR_NO_AUDIO"


_START_ERRORS = {cls.code: cls for cls in (ArgsError, BusyError, OpenError, ThreadError, NoVideoError,
                                             NoAudioError)}


# In an installed copy, "cmake --install" sets this to the library's path
# relative to this file, so that an install under any prefix loads its own
# library before the system's.
_INSTALLED_LIBRARY = ""


def _load_library():
    names = []
    if os.environ.get("HUSHREEL_LIBRARY"):
        names.append(os.environ["HUSHREEL_LIBRARY"])
    if _INSTALLED_LIBRARY:
        names.append(os.path.join(os.path.dirname(os.path.realpath(__file__)), _INSTALLED_LIBRARY))
    found = ctypes.util.find_library("hushreel")
    if found:
        names.append(found)
    names += ["libhushreel.so.1", "libhushreel.so"]
    errors = []
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise OSError("cannot load the hushreel library (set HUSHREEL_LIBRARY): " + "; ".join(errors))

    lib.hushreel_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.hushreel_start.restype = ctypes.c_int32
    lib.hushreel_start_with.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]
    lib.hushreel_start_with.restype = ctypes.c_int32
    lib.hushreel_status.argtypes = [ctypes.c_int32]
    lib.hushreel_status.restype = ctypes.c_int32
    for name in ("hushreel_progress", "hushreel_result"):
        getattr(lib, name).argtypes = [ctypes.c_int32]
        getattr(lib, name).restype = ctypes.c_char_p
    for name in ("hushreel_cancel", "hushreel_free"):
        getattr(lib, name).argtypes = [ctypes.c_int32]
        getattr(lib, name).restype = None
    lib.hushreel_version.argtypes = []
    lib.hushreel_version.restype = ctypes.c_char_p
    lib.hushreel_probe.argtypes = [ctypes.c_char_p]
    lib.hushreel_probe.restype = ctypes.c_char_p
    lib.hushreel_plan.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32]
    lib.hushreel_plan.restype = ctypes.c_char_p
    lib.hushreel_errstr.argtypes = [ctypes.c_int32]
    lib.hushreel_errstr.restype = ctypes.c_char_p
    return lib


_lib = _load_library()
# Re-entrant, so that a Job collected (and freed) while this thread holds the
# lock does not deadlock.
_lock = threading.RLock()


def _path(path):
    encoded = os.fsencode(path)
    # C would see only the text before a NUL: refuse it as os functions do.
    if b"\0" in encoded:
        raise ValueError("embedded null byte in path")
    return encoded


def _parse(text):
    # Paths in reports are raw bytes: decode them the way os.fsdecode does.
    return json.loads(text.decode("utf-8", "surrogateescape"))


def version():
    """The library's version text, "1.0.0 (libavformat MAJOR.MINOR.MICRO)"."""
    with _lock:
        return _lib.hushreel_version().decode("ascii")


def probe(path):
    """Reports on one media file: a dict with "ok", and either "error" or
    "duration_ms", "format", "size_bytes", "audio_tracks",
    "audio_bytes_estimate" and "streams"."""
    path = _path(path)
    with _lock:
        report = _lib.hushreel_probe(path)
    return _parse(report)


def errstr(code):
    """The library's text for a start code; "unknown code" for any other
    number."""
    return _lib.hushreel_errstr(code).decode("ascii")


def _options(keep_metadata=False, drop_unstorable=False, durable=False, allow_no_audio=False, fail_empty=False):
    return ((KEEP_METADATA if keep_metadata else 0) | (DROP_UNSTORABLE if drop_unstorable else 0)
            | (DURABLE if durable else 0) | (ALLOW_NO_AUDIO if allow_no_audio else 0)
            | (FAIL_EMPTY if fail_empty else 0))


def plan(in_path, out_path, keep_metadata=False, drop_unstorable=False, allow_no_audio=False, fail_empty=False,
         durable=False):
    """What a Job with these arguments would do, found without writing
    anything: a dict with "ok" and either "format", "streams" (each with its
    "action": "copy", "remove" or "leave_out") and "dropped_streams"; or
    "code" and "error" for a start the library would refuse; or "job_error"
    (with "reason", or "refused_stream" where the container refuses a
    stream, as the job's result gives them) for a job that would fail before
    its first packet."""
    in_path, out_path = _path(in_path), _path(out_path)
    options = _options(keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty)
    with _lock:
        report = _lib.hushreel_plan(in_path, out_path, options)
    return _parse(report)


class Job:
    """One background job that copies in_path to out_path without audio.

    keep_metadata also carries metadata and chapters; drop_unstorable leaves
    out the non-video streams that the output container cannot store (listed
    in the result's "dropped_streams") instead of failing; durable makes a
    done output survive a power cut; allow_no_audio copies an input that has
    video and no audio instead of refusing it; fail_empty makes a job that
    copies no packet fail ("no packet copied") instead of writing a file with
    only a header. It starts on construction (raising a HushreelError
    subclass when the library refuses it) and holds one of the library's four
    job slots until close(), which cancels it if it still runs. Use it as a
    context manager so that the slot is always freed."""

    def __init__(self, in_path, out_path, keep_metadata=False, drop_unstorable=False, durable=False,
                 allow_no_audio=False, fail_empty=False):
        self._id = None
        in_path, out_path = _path(in_path), _path(out_path)
        options = _options(keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty)
        with _lock:
            code = _lib.hushreel_start_with(in_path, out_path, options)
        if code < 0:
            raise _START_ERRORS.get(code, HushreelError)(errstr(code), code)
        self._id = code

    def _call(self, function):
        with _lock:
            if self._id is None:
                raise ValueError("the job is closed")
            return function(self._id)

    @property
    def id(self):
        """The library's job id, 0 to 3; None once closed."""
        return self._id

    @property
    def status(self):
        """The job's state: one of the STATE_* values."""
        return self._call(_lib.hushreel_status)

    def progress(self):
        """{"state", "percent", "processed_ms", "total_ms", "packets"}."""
        return _parse(self._call(_lib.hushreel_progress))

    def result(self):
        """The result report: "ok" is True only for a done job."""
        return _parse(self._call(_lib.hushreel_result))

    def cancel(self):
        """Asks the job to stop; it ends cancelled unless it ends first."""
        self._call(_lib.hushreel_cancel)

    def wait(self, on_progress=None):
        """Polls about ten times a second until the job ends; returns its
        result. on_progress, when given, receives each progress dict."""
        while True:
            progress = self.progress()
            if on_progress is not None:
                on_progress(progress)
            if progress["state"] >= STATE_DONE:
                return self.result()
            time.sleep(POLL_INTERVAL_S)

    def close(self):
        """Stops the job if it runs, waits for it and frees its slot. The
        output of a done job stays; no other ending leaves a file. Calling
        it again does nothing."""
        with _lock:
            if self._id is not None:
                _lib.hushreel_free(self._id)
                self._id = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # A slot that is never freed stays taken for good.
        if getattr(self, "_id", None) is not None:
            self.close()


def strip(in_path, out_path, on_progress=None, keep_metadata=False, drop_unstorable=False, durable=False,
          allow_no_audio=False, fail_empty=False):
    """Runs one job to its end and returns its result dict; on_progress, when
    given, receives each progress dict; the options are Job's. Interrupting it
    (KeyboardInterrupt) cancels the job and leaves no output."""
    with Job(in_path, out_path, keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty) as job:
        return job.wait(on_progress)
