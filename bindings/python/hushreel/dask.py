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
  done, so no output name ever holds half a file. Each task writes inside a
  staging folder of its own beside the output (".hushreel-part-HASH"), where
  a task killed on a file system without O_TMPFILE (NFS, often) leaves its
  ".hushreel-*.tmp" file: the rerun of that output removes the folder,
  which no other output's task uses.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import sys
import threading
from typing import Any, Iterable, Optional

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


def _staging_folder(out_path: str) -> str:
    folder, name = os.path.split(out_path)
    tag = hashlib.sha256(os.fsencode(name)).hexdigest()[:16]
    return os.path.join(folder, ".hushreel-part-" + tag)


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
    """The task: runs on a worker, never raises for a file's failure."""
    staging = _staging_folder(out_path)
    try:
        # What a killed earlier run of this output left.
        shutil.rmtree(staging, ignore_errors=True)
        if not force and _is_up_to_date(in_path, out_path):
            return _record(in_path, out_path, "skipped")
        os.makedirs(staging, exist_ok=True)
        staged = os.path.join(staging, os.path.basename(out_path))
        with _slots:
            result = hushreel.strip(in_path, staged, **options)
        os.replace(staged, out_path)
        if options.get("durable"):
            _flush_folder(os.path.dirname(out_path))
        return _record(in_path, out_path, "done", result["bytes_saved"])
    except hushreel.JobFailed as e:
        # Its text names the staged path; the record names the output.
        why = ": ".join(text for text in (e.result.get("error"), e.reason) if text)
        return _record(in_path, out_path, "failed", reason=why)
    except (hushreel.HushreelError, OSError) as e:
        return _record(in_path, out_path, "failed", reason=str(e))
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _lost_task_record(in_path: str, out_path: str, error: BaseException) -> Record:
    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        why = f"every worker that ran it was lost ({type(error).__name__}: {error})"
    else:
        why = f"{type(error).__name__}: {error}"
    return _record(in_path, out_path, "failed", reason=why)


def _gather(futures: list[Any], inputs: list[str], outputs: list[str]) -> list[Record]:
    if sys.stdout.isatty():
        from distributed import progress

        progress(futures)
    records = []
    for future, in_path, out_path in zip(futures, inputs, outputs):
        try:
            records.append(future.result())
        except Exception as e:  # the task itself never raises: Dask lost it
            records.append(_lost_task_record(in_path, out_path, e))
    return records


def strip_files(inputs: Iterable[PathArg], out_dir: PathArg, client: Any = None, force: bool = False,
                **options: Any) -> list[Record]:
    """Strips each input into out_dir, one Dask task per file, and returns
    one record per input, in order: {"input", "output", "status" ("done",
    "skipped" or "failed"), "bytes_saved", "reason" (None unless failed)}.
    It never stops at a failure. Inputs from different folders keep their
    paths below their common folder; out_dir and its folders are made as
    needed. options are hushreel.strip()'s (the command's defaults).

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
        futures = client.map(_strip_one, in_paths, out_paths, force=force, options=options, pure=False)
        return _gather(futures, in_paths, out_paths)
    finally:
        if own_client:
            cluster = client.cluster
            client.close()
            cluster.close()
