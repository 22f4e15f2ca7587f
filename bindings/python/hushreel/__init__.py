"""Removes every audio stream from video files, without re-encoding.

The Python binding of the hushreel library:

    import hushreel
    print(hushreel.probe("in.mkv")["audio_tracks"])
    result = hushreel.strip("in.mkv", "out.mkv",
                            on_progress=lambda p: print(p["percent"]))

    with hushreel.Job("in.mkv", "out.mkv") as job:   # runs in the background
        result = job.wait()

    result = await hushreel.strip_async("in.mkv", "out.mkv")   # from asyncio

strip() runs one copy to its end with the command's defaults; Job starts one
in the background, to poll, wait for or cancel; strip_async() and
strip_many_async() do the same for asyncio; probe() reports on a file's
streams; plan() says what a copy would do without writing anything;
hushreel.dask strips many files on a Dask cluster. The results and reports
are dicts, as the library's JSON gives them.

Errors. Every failure raises a subclass of HushreelError:
    ArgsError, BusyError, OpenError, ThreadError, NoVideoError, NoAudioError
                  a refused start, one for each of the library's start
                  codes, with .code, .name, .path and .reason;
    JobFailed     a job that ended failed, with .result, .reason and
                  .output_left;
    JobCancelled  a job that ended cancelled, with .result.

The shared library is the one named by the HUSHREEL_LIBRARY environment
variable, else (in an installed package) the one installed with it, else the
one the system's library search finds; __version__ is its version. Paths may
be str, bytes or path objects (os.fsencode is applied), so any file name
works; texts that the library returns are decoded so that os.fsencode gives
back the bytes.

Importing the module sends FFmpeg's log lines, for the whole process, to
the logger "hushreel.ffmpeg" instead of stderr; set_ffmpeg_log(False) gives
FFmpeg its own default back.

Standard library only (hushreel.dask needs Dask's distributed). The
library's functions must not be called from two threads at once; this
module serialises its own calls with a lock and never holds it while it
waits for a job.
"""

from __future__ import annotations

import asyncio
import atexit
import contextlib
import ctypes
import os
import signal
import time
import weakref
from typing import Any, Callable, Iterable, Iterator, Optional

from . import _ffmpeg_log, _native
from ._errors import _START_ERRORS
# The exceptions, exported by name ("as"): __all__ leaves them out, since
# pydoc renders each class of __all__ with all that it inherits from
# Exception, which would bury help(hushreel) under nine copies of it; the
# docstring above lists them and each has its own help().
from ._errors import ArgsError as ArgsError
from ._errors import BusyError as BusyError
from ._errors import HushreelError as HushreelError
from ._errors import JobCancelled as JobCancelled
from ._errors import JobFailed as JobFailed
from ._errors import NoAudioError as NoAudioError
from ._errors import NoVideoError as NoVideoError
from ._errors import OpenError as OpenError
from ._errors import ThreadError as ThreadError
from ._ffmpeg_log import set_ffmpeg_log
from ._native import PathArg

__all__ = [
    "strip", "Job", "strip_async", "strip_many_async", "probe", "plan", "verify", "version", "errstr",
    "set_ffmpeg_log",
    "STATE_PENDING", "STATE_RUNNING", "STATE_DONE", "STATE_CANCELLED", "STATE_FAILED",
    "KEEP_METADATA", "DROP_UNSTORABLE", "DURABLE", "ALLOW_NO_AUDIO", "FAIL_EMPTY", "VERIFY", "JOB_SLOTS",
]

_lib = _native.lib
_lock = _native.lock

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
VERIFY = 32

# How many jobs the library runs at once.
JOB_SLOTS = 4
POLL_INTERVAL_S = 0.1
# How often close() looks whether a cancelled job has ended.
_CLOSE_POLL_S = 0.005

Report = dict[str, Any]
ProgressCallback = Optional[Callable[[Report], None]]


def version() -> str:
    """The library's version text, "1.0.0 (libavformat MAJOR.MINOR.MICRO)"."""
    with _lock:
        return _lib.hushreel_version().decode("ascii")


# The loaded library's version number, such as "1.0.0".
__version__ = version().split(" ", 1)[0]


def probe(path: PathArg) -> Report:
    """Reports on one media file: a dict with "ok", and either "error" or
    "duration_ms", "format", "size_bytes", "audio_tracks",
    "audio_bytes_estimate" and "streams"."""
    encoded = _native.encode_path(path)
    with _lock, _ffmpeg_log.reading(_native.display_path(path)):
        report = _lib.hushreel_probe(encoded)
    return _native.parse(report)


def errstr(code: int) -> str:
    """The library's text for a start code; "unknown code" for any other
    number. Safe from any thread."""
    return _lib.hushreel_errstr(code).decode("ascii")


def _options(keep_metadata: bool = False, drop_unstorable: bool = False, durable: bool = False,
             allow_no_audio: bool = False, fail_empty: bool = False, verify: bool = False) -> int:
    return ((KEEP_METADATA if keep_metadata else 0) | (DROP_UNSTORABLE if drop_unstorable else 0)
            | (DURABLE if durable else 0) | (ALLOW_NO_AUDIO if allow_no_audio else 0)
            | (FAIL_EMPTY if fail_empty else 0) | (VERIFY if verify else 0))


def plan(in_path: PathArg, out_path: PathArg, keep_metadata: bool = False, drop_unstorable: bool = False,
         allow_no_audio: bool = False, fail_empty: bool = False, durable: bool = False,
         verify: bool = False) -> Report:
    """What a Job with these arguments would do, found without writing
    anything: a dict with "ok" and either "format", "method" (with
    keep_metadata: "boxes" for an MP4 or MOV copied by editing its boxes,
    every other byte kept, else "remux"), "streams" (each with its
    "action": "copy", "remove" or "leave_out") and "dropped_streams"; or
    "code" and "error" for a start the library would refuse; or "job_error"
    (with "reason", or "refused_stream" where the container refuses a
    stream, as the job's result gives them) for a job that would fail before
    its first packet; "verify" says whether the job would read its output
    back. Options default as Job's."""
    encoded_in, encoded_out = _native.encode_path(in_path), _native.encode_path(out_path)
    options = _options(keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty, verify)
    with _lock, _ffmpeg_log.reading(_native.display_path(in_path)):
        report = _lib.hushreel_plan(encoded_in, encoded_out, options)
    return _native.parse(report)


def verify(in_path: PathArg, out_path: PathArg, left_out: Iterable[int] = ()) -> Report:
    """Compares out_path with in_path as a verified job compares its copy:
    every stream of in_path but audio and those whose indexes are in
    left_out, against out_path's streams in order. Returns a dict with
    "equal", and "verified" ({"streams", "packets"}) when equal, else
    "difference" ({"stream", "packet", "what"}) or "error" (with "reason")
    for a file that cannot be read. Reads both files whole on the calling
    thread."""
    encoded_in, encoded_out = _native.encode_path(in_path), _native.encode_path(out_path)
    indexes = list(left_out)
    array = (ctypes.c_int32 * max(len(indexes), 1))(*indexes)
    with _lock:
        report = _lib.hushreel_verify(encoded_in, encoded_out, array, len(indexes))
    return _native.parse(report)


def _refusal(code: int, in_path: PathArg, out_path: PathArg, options: int) -> HushreelError:
    # The plan makes the start's checks again and says why (a busy or
    # thread refusal depends on the moment, which a plan does not see).
    reason = None
    if code not in (BusyError.code, ThreadError.code):
        with _lock:
            verdict = _native.parse(_lib.hushreel_plan(_native.encode_path(in_path),
                                                       _native.encode_path(out_path), options))
        reason = verdict.get("reason")
    path = _native.display_path(in_path)
    error = _START_ERRORS.get(code, HushreelError)(
        f"{path}: {errstr(code)}: {reason}" if reason else f"{path}: {errstr(code)}", code)
    error.path, error.reason = path, reason
    return error


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    # The signals with a Python handler are blocked in this thread meanwhile;
    # one that comes is delivered when the block ends.
    handled = {number for number in signal.valid_signals() if callable(signal.getsignal(number))}
    held = signal.pthread_sigmask(signal.SIG_BLOCK, handled)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


# Jobs not yet closed, closed at exit: a worker must not outlive the library.
_open_jobs = weakref.WeakSet["Job"]()
# Ids of jobs collected on a library worker thread, where nothing may wait
# for a worker: the next start or close frees those that have ended.
_orphans = list[int]()


def _wait_until_ended(job_id: int) -> None:
    # Polled without holding the lock, so other threads' calls go on.
    while True:
        with _lock:
            state = _lib.hushreel_status(job_id)
        if state < 0 or state >= STATE_DONE:
            return
        time.sleep(_CLOSE_POLL_S)


def _end_and_free(job_id: int) -> None:
    with _lock:
        _lib.hushreel_cancel(job_id)
    try:
        _wait_until_ended(job_id)
    finally:
        with _lock:
            _lib.hushreel_free(job_id)


def _free_ended_orphans() -> None:
    with _lock:
        for job_id in list(_orphans):
            _lib.hushreel_cancel(job_id)
            if _lib.hushreel_status(job_id) >= STATE_DONE:
                _lib.hushreel_free(job_id)
                _orphans.remove(job_id)


class Job:
    """One background job that copies in_path to out_path without audio.

    keep_metadata also carries metadata and chapters, and copies an MP4 or
    MOV written back as the same kind of file by editing its boxes (every
    byte but the audio's kept; the result's "method" says "boxes" or
    "remux"); drop_unstorable leaves
    out the non-video streams that the output container cannot store (listed
    in the result's "dropped_streams") instead of failing; durable makes a
    done output survive a power cut; allow_no_audio copies an input that has
    video and no audio instead of refusing it; fail_empty makes a job that
    copies no packet fail ("no packet copied") instead of writing a file with
    only a header; verify reads the output back before it is named and
    fails the job ("copy differs from its input", with "difference") where
    it is not what was copied, else the result holds "verified". These
    default to the library's plain job (strip()
    defaults as the command does). It starts on construction
    (raising a HushreelError subclass when the library refuses it) and holds
    one of the library's four job slots until close(), which cancels it if
    it still runs. Use it as a context manager so that the slot is always
    freed."""

    def __init__(self, in_path: PathArg, out_path: PathArg, keep_metadata: bool = False,
                 drop_unstorable: bool = False, durable: bool = False, allow_no_audio: bool = False,
                 fail_empty: bool = False, verify: bool = False):
        self._id: int | None = None
        self.out_path = _native.display_path(out_path)
        encoded_in, encoded_out = _native.encode_path(in_path), _native.encode_path(out_path)
        options = _options(keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty, verify)
        _free_ended_orphans()
        # A signal handler's exception (KeyboardInterrupt) between the start
        # and the record of its id would leak the slot: the signals that
        # Python handles wait until the id is recorded, when close() (or
        # __del__, if the exception leaves __init__) frees the slot.
        with _lock, _signals_held(), _ffmpeg_log.reading(_native.display_path(in_path)):
            # The library gives the lowest free slot: its worker's lines find
            # their input from the first.
            expected = next((i for i in range(4) if _lib.hushreel_status(i) < 0), None)
            if expected is not None:
                _ffmpeg_log.name_job(expected, _native.display_path(in_path))
            code = _lib.hushreel_start_with(encoded_in, encoded_out, options)
            if code >= 0:
                self._id = code
                _open_jobs.add(self)
            if code != expected:
                if expected is not None:
                    _ffmpeg_log.name_job(expected, None)
                if code >= 0:
                    _ffmpeg_log.name_job(code, _native.display_path(in_path))
        if code < 0:
            raise _refusal(code, in_path, out_path, options)

    def _call(self, function: Callable[[int], Any], blocking: bool = True) -> Any:
        # Without blocking, None when another thread holds the lock.
        if not _lock.acquire(blocking):
            return None
        try:
            if self._id is None:
                raise ValueError("the job is closed")
            return function(self._id)
        finally:
            _lock.release()

    @property
    def id(self) -> int | None:
        """The library's job id, 0 to 3; None once closed."""
        return self._id

    @property
    def status(self) -> int:
        """The job's state: one of the STATE_* values."""
        return self._call(_lib.hushreel_status)

    def progress(self) -> Report:
        """{"state", "percent", "processed_ms", "total_ms", "packets"}."""
        return _native.parse(self._call(_lib.hushreel_progress))

    def result(self) -> Report:
        """The result report: "ok" is True only for a done job."""
        return _native.parse(self._call(_lib.hushreel_result))

    def cancel(self) -> None:
        """Asks the job to stop; it ends cancelled unless it ends first."""
        self._call(_lib.hushreel_cancel)

    def _ending(self, result: Report) -> Report:
        if result["state"] == STATE_FAILED:
            raise JobFailed(self.out_path, result)
        if result["state"] == STATE_CANCELLED:
            raise JobCancelled(self.out_path, result)
        return result

    def wait(self, on_progress: ProgressCallback = None, interval: float = POLL_INTERVAL_S) -> Report:
        """Polls every interval seconds until the job ends; returns the
        result of a done job, raises JobFailed or JobCancelled for the other
        endings. on_progress, when given, receives each progress dict."""
        while True:
            progress = self.progress()
            if on_progress is not None:
                on_progress(progress)
            if progress["state"] >= STATE_DONE:
                return self._ending(self.result())
            time.sleep(interval)

    async def wait_async(self, on_progress: ProgressCallback = None, interval: float = POLL_INTERVAL_S) -> Report:
        """wait() for asyncio: never blocks the event loop. A poll that
        finds the binding's lock held by another thread is put off to the
        next interval instead of waiting for it."""
        while True:
            progress = self._call(_lib.hushreel_progress, blocking=False)
            if progress is not None:
                progress = _native.parse(progress)
                if on_progress is not None:
                    on_progress(progress)
                if progress["state"] >= STATE_DONE:
                    result = self._call(_lib.hushreel_result, blocking=False)
                    if result is not None:
                        return self._ending(_native.parse(result))
            await asyncio.sleep(interval)

    def close(self) -> None:
        """Stops the job if it runs, waits for it to end and frees its slot.
        The output of a done job stays; no other ending leaves a file. The
        lock is not held while it waits, so other threads' calls go on.
        Calling it again does nothing."""
        with _lock:
            job_id, self._id = self._id, None
            _open_jobs.discard(self)
        if job_id is not None:
            _end_and_free(job_id)
        _free_ended_orphans()

    def __enter__(self) -> Job:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A slot that is never freed stays taken for good.
        job_id = getattr(self, "_id", None)
        if job_id is None:
            return
        if _ffmpeg_log.on_callback_thread():
            # Collected inside the log callback on a worker thread: freeing
            # waits for a worker, perhaps this one; leave it to another thread.
            self._id = None
            _orphans.append(job_id)
            return
        self.close()


def strip(in_path: PathArg, out_path: PathArg, on_progress: ProgressCallback = None, keep_metadata: bool = True,
          drop_unstorable: bool = True, durable: bool = False, allow_no_audio: bool = True,
          fail_empty: bool = True, verify: bool = False) -> Report:
    """Runs one job to its end with the command's defaults (keep metadata,
    leave out what the container cannot store, copy a file without audio,
    fail an empty copy) and returns its result dict; raises a HushreelError
    subclass for a refused start and JobFailed for a failed job. on_progress,
    when given, receives each progress dict. Interrupting it
    (KeyboardInterrupt) cancels the job and leaves no output."""
    with Job(in_path, out_path, keep_metadata, drop_unstorable, durable, allow_no_audio, fail_empty, verify) as job:
        return job.wait(on_progress)


def _close_when_started(start: asyncio.Future[Job]) -> None:
    # The start of a cancelled strip_async() ran on: close its job off the loop.
    if not start.cancelled() and start.exception() is None:
        start.get_loop().run_in_executor(None, start.result().close)


async def strip_async(in_path: PathArg, out_path: PathArg, on_progress: ProgressCallback = None,
                      interval: float = POLL_INTERVAL_S, keep_metadata: bool = True, drop_unstorable: bool = True,
                      durable: bool = False, allow_no_audio: bool = True, fail_empty: bool = True,
                      verify: bool = False) -> Report:
    """strip() for asyncio: the start (which opens the input) and the final
    free run in a thread (asyncio.to_thread), the polls await asyncio.sleep,
    so the event loop is never blocked. Cancelling the task cancels the job."""
    start = asyncio.ensure_future(
        asyncio.to_thread(Job, in_path, out_path, keep_metadata, drop_unstorable, durable, allow_no_audio,
                          fail_empty, verify))
    try:
        job = await asyncio.shield(start)
    except asyncio.CancelledError:
        start.add_done_callback(_close_when_started)
        raise
    try:
        return await job.wait_async(on_progress, interval)
    finally:
        await asyncio.to_thread(job.close)


async def strip_many_async(pairs: Iterable[tuple[PathArg, PathArg]], limit: int = JOB_SLOTS,
                           **options: Any) -> list[Report | BaseException]:
    """Runs strip_async() on each (in_path, out_path) pair, at most limit
    at once (1 to 4; leave room for the process's other jobs, which share
    the library's four slots). Returns one entry per pair, in order: the
    result dict, or the exception that pair raised. options are
    strip_async()'s."""
    if not 1 <= limit <= JOB_SLOTS:
        raise ValueError(f"limit must be 1 to {JOB_SLOTS}")
    gate = asyncio.Semaphore(limit)

    async def one(in_path: PathArg, out_path: PathArg) -> Report:
        async with gate:
            return await strip_async(in_path, out_path, **options)

    return await asyncio.gather(*(one(i, o) for i, o in pairs), return_exceptions=True)


@atexit.register
def _end_at_exit() -> None:
    # Before the interpreter goes: no worker may call into Python after it,
    # nor outlive the library's code.
    set_ffmpeg_log(False)
    for job in list(_open_jobs):
        job.close()
    for job_id in _orphans:
        _end_and_free(job_id)
    _orphans.clear()


set_ffmpeg_log(True)
