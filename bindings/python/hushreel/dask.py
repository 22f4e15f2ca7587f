"""Strips many files over a Dask distributed cluster: one task per file,
each running hushreel.strip() on one worker, on a file system that every
worker shares.

    from distributed import Client
    import hushreel.dask
    records = hushreel.dask.strip_files(paths, "/shared/out", Client("tcp://scheduler:8786"))

Safe to run again and after faults:
- an input whose output exists and is newer than it is skipped, unless
  force=True;
- a task lost with its worker (killed, out of memory, its machine gone) is
  rerun by the scheduler on another worker, up to the scheduler's
  distributed.scheduler.allowed-failures (3 by default); a task lost more
  often than that ends with Dask's KilledWorker, which comes back here as a
  "failed" record whose reason says so (the input itself is often the cause:
  it crashed every worker that tried it);
- a job writes its output under a temporary name and renames it only when
  done, so no output name ever holds half a file. Each attempt of a task
  writes inside a staging folder of its own beside the output
  (".hushreel-part-HASH-XXXXXXXX"), so a rerun that Dask starts while an
  earlier attempt still copies (a worker that missed its heartbeat) never
  touches that attempt's files: each renames a whole output into place, and
  the last rename decides which one stays. A live attempt touches its folder
  while its job runs; a folder untouched for ten minutes is a dead
  attempt's (on a file system without O_TMPFILE, NFS often, it holds that
  attempt's ".hushreel-*.tmp" file) and the next attempt in that folder
  removes it;
- an error that a later attempt may not meet (BusyError: another user of
  the library holds the worker's four slots; an OSError or a failed job for
  EAGAIN, EBUSY, EINTR, EIO, ESTALE or ETIMEDOUT) is raised after a pause,
  so that Dask runs the task again, up to `retries` more times (2 by
  default); one that persists comes back as a "failed" record.
"""

from __future__ import annotations

import errno
import hashlib
import os
import shutil
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Iterable, Optional

import hushreel

from ._native import PathArg, display_path

__all__ = ["strip_files"]

Record = dict[str, Any]

# A worker process runs at most this many jobs at once, whatever its thread
# count: the library has no more slots.
_slots = threading.BoundedSemaphore(hushreel.JOB_SLOTS)


def _output_paths(inputs: list[str], out_dir: str) -> list[str]:
    # The inputs' paths below their deepest common folder, under out_dir, so
    # that a/clip.mp4 and b/clip.mp4 stay apart.
    folders = [os.path.dirname(os.path.abspath(p)) for p in inputs]
    common = os.path.commonpath(folders) if folders else ""
    return [os.path.join(out_dir, os.path.relpath(os.path.abspath(p), common)) for p in inputs]


_STAGING_PREFIX = ".hushreel-part-"
# A live attempt touches its staging folder this often while its job runs;
# one untouched for _STALE_AFTER_S is a dead attempt's.
_TOUCH_EVERY_S = 60.0
_STALE_AFTER_S = 600.0
# Errors that a later attempt may not meet, and the pause before Dask's
# retry of the task.
_TRANSIENT_ERRNOS = (errno.EAGAIN, errno.EBUSY, errno.EINTR, errno.EIO, errno.ESTALE, errno.ETIMEDOUT)
_TRANSIENT_REASONS = {os.strerror(code) for code in _TRANSIENT_ERRNOS}
_TRANSIENT_PAUSE_S = 1.0
DEFAULT_RETRIES = 2


def _new_staging_folder(out_path: str) -> str:
    # The output's name in the folder's name tells whose it is; the rest is
    # this attempt's own.
    folder, name = os.path.split(out_path)
    tag = hashlib.sha256(os.fsencode(name)).hexdigest()[:16]
    return tempfile.mkdtemp(prefix=f"{_STAGING_PREFIX}{tag}-", dir=folder)


def _sweep_dead_attempts(folder: str) -> None:
    now = time.time()
    with os.scandir(folder) as entries:
        for entry in entries:
            if not entry.name.startswith(_STAGING_PREFIX):
                continue
            try:
                dead = entry.is_dir(follow_symlinks=False) and now - entry.stat().st_mtime > _STALE_AFTER_S
            except FileNotFoundError:
                continue  # swept by another attempt meanwhile
            if dead:
                shutil.rmtree(entry.path, ignore_errors=True)


def _keeping_alive(staging: str, on_progress: Optional[Callable[[Any], None]]) -> Callable[[Any], None]:
    # Wraps the caller's own on_progress, if any.
    touched = time.monotonic()

    def touch(progress: Any) -> None:
        nonlocal touched
        if time.monotonic() - touched >= _TOUCH_EVERY_S:
            os.utime(staging)
            touched = time.monotonic()
        if on_progress is not None:
            on_progress(progress)

    return touch


def _is_transient(error: BaseException) -> bool:
    if isinstance(error, hushreel.BusyError):
        return True
    if isinstance(error, hushreel.JobFailed):
        return error.reason in _TRANSIENT_REASONS
    return isinstance(error, OSError) and error.errno in _TRANSIENT_ERRNOS


def _is_up_to_date(in_path: str, out_path: str) -> bool:
    try:
        return os.stat(out_path).st_mtime_ns > os.stat(in_path).st_mtime_ns
    except OSError:
        return False


def _record(in_path: str, out_path: str, status: str, bytes_saved: int = 0,
            reason: Optional[str] = None) -> Record:
    return {"input": in_path, "output": out_path, "status": status, "bytes_saved": bytes_saved,
            "reason": reason}


def _flush_folder(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _strip_one(in_path: str, out_path: str, force: bool, options: dict[str, Any]) -> Record:
    """The task: runs on a worker and returns a record for a file's
    failure, but raises an error that a later attempt may not meet, after a
    pause, for Dask to retry."""
    staging = None
    try:
        folder = os.path.dirname(out_path)
        os.makedirs(folder, exist_ok=True)
        _sweep_dead_attempts(folder)
        if not force and _is_up_to_date(in_path, out_path):
            return _record(in_path, out_path, "skipped")
        staging = _new_staging_folder(out_path)
        staged = os.path.join(staging, os.path.basename(out_path))
        job_options = dict(options)
        on_progress = _keeping_alive(staging, job_options.pop("on_progress", None))
        with _slots:
            result = hushreel.strip(in_path, staged, on_progress=on_progress, **job_options)
        # Every attempt's output is whole: the last rename decides which stays.
        os.replace(staged, out_path)
        if options.get("durable"):
            _flush_folder(folder)
        return _record(in_path, out_path, "done", result["bytes_saved"])
    except (hushreel.HushreelError, OSError) as e:
        if _is_transient(e):
            time.sleep(_TRANSIENT_PAUSE_S)
            raise
        if isinstance(e, hushreel.JobFailed):
            # Its text names the staged path; the record names the output.
            return _record(in_path, out_path, "failed",
                           reason=": ".join(text for text in (e.result.get("error"), e.reason) if text))
        return _record(in_path, out_path, "failed", reason=str(e))
    finally:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)


def _lost_task_record(in_path: str, out_path: str, error: BaseException, retries: int) -> Record:
    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        why = f"every worker that ran it was lost ({type(error).__name__}: {error})"
    elif _is_transient(error):
        why = f"{error} (retried {'once' if retries == 1 else f'{retries} times'})" if retries else str(error)
    else:
        why = f"{type(error).__name__}: {error}"
    return _record(in_path, out_path, "failed", reason=why)


def _gather(futures: list[Any], inputs: list[str], outputs: list[str], retries: int) -> list[Record]:
    if sys.stdout.isatty():
        from distributed import progress

        progress(futures)
    records = []
    for future, in_path, out_path in zip(futures, inputs, outputs):
        try:
            records.append(future.result())
        except Exception as e:  # Dask lost the task, or its retries did not help
            records.append(_lost_task_record(in_path, out_path, e, retries))
    return records


def strip_files(inputs: Iterable[PathArg], out_dir: PathArg, client: Any = None, force: bool = False,
                retries: int = DEFAULT_RETRIES, **options: Any) -> list[Record]:
    """Strips each input into out_dir, one Dask task per file, and returns
    one record per input, in order: {"input", "output", "status" ("done",
    "skipped" or "failed"), "bytes_saved", "reason" (None unless failed)}.
    It never stops at a failure. Inputs from different folders keep their
    paths below their common folder; out_dir and its folders are made as
    needed. options are hushreel.strip()'s (the command's defaults).
    retries is how many more times Dask runs a task whose error a later
    attempt may not meet (a busy worker, EIO, ESTALE, ...).

    client is a distributed.Client; without one, a LocalCluster of worker
    processes on this machine runs the tasks and is shut down after. Paths
    are made absolute here: every worker must see them the same way. Dask's
    progress bar is shown when stdout is a terminal."""
    in_paths = [os.path.abspath(display_path(p)) for p in inputs]
    out_paths = _output_paths(in_paths, os.path.abspath(display_path(out_dir)))
    if not in_paths:
        return []
    own_client = client is None
    if own_client:
        from distributed import Client, LocalCluster

        client = Client(LocalCluster(threads_per_worker=hushreel.JOB_SLOTS, processes=True, dashboard_address=None))
    try:
        futures = client.map(_strip_one, in_paths, out_paths, force=force, options=options, pure=False,
                             retries=retries)
        return _gather(futures, in_paths, out_paths, retries)
    finally:
        if own_client:
            cluster = client.cluster
            client.close()
            cluster.close()
