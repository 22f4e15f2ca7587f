"""The binding's exceptions: one per start code, and two for the way a job
ended."""

from __future__ import annotations

from typing import Any

Report = dict[str, Any]


class HushreelError(Exception):
    """Every failure of the binding. For a refused start, `code` is the
    library's negative start code, `name` its name, such as "ERR_NO_AUDIO",
    `path` the input and `reason` the cause where one is known; the text is
    "PATH: hushreel_errstr(code)[: REASON]"."""

    code = 0
    name = "ERR_UNKNOWN"
    path: str | None = None
    reason: str | None = None

    def __init__(self, message: str, code: int | None = None):
        super().__init__(message)
        if code is not None:
            self.code = code


class ArgsError(HushreelError):
    """A start refused for its arguments: an empty or too long path, an
    unknown option, or an output that cannot be used (a folder or device, the
    input itself, another job's output, a file the caller may not write, a
    container that writes many files)."""

    code, name = -1, "ERR_ARGS"


class BusyError(HushreelError):
    """A start refused because the library's four job slots are in use."""

    code, name = -2, "ERR_BUSY"


class OpenError(HushreelError):
    """A start refused because the input cannot be opened as a file or its
    streams cannot be read; `reason` says why where the system or FFmpeg
    did."""

    code, name = -3, "ERR_OPEN"


class ThreadError(HushreelError):
    """A start refused because no worker thread could be started."""

    code, name = -4, "ERR_THREAD"


class NoVideoError(HushreelError):
    """A start refused because the input has no video stream."""

    code, name = -5, "ERR_NO_VIDEO"


class NoAudioError(HushreelError):
    """A start refused because the input has no audio stream to remove
    (allow_no_audio copies such a file instead)."""

    code, name = -7, "ERR_NO_AUDIO"


class JobFailed(HushreelError):
    """A job ended failed. `result` is its result dict, `reason` the cause
    that it gives beside its "error" (for a header that a container refused,
    which container refused which stream: "mp4 cannot store stream 3
    (subrip)"; None where it gives none), `output_left` whether the new
    output stays in place all the same (a durable job whose folder could not
    be flushed), and `difference` what a verified job's read-back found
    ({"stream", "packet", "what"}; None otherwise)."""

    name = "JOB_FAILED"

    def __init__(self, path: str, result: Report):
        self.result = result
        self.reason: str | None = result.get("reason") or _refused_stream(result)
        self.output_left: bool = result.get("output_left", False)
        self.difference: Report | None = result.get("difference")
        text = f"{path}: {result.get('error', 'failed')}"
        if self.difference:
            where = [f"{name} {self.difference[name]}" for name in ("stream", "packet") if name in self.difference]
            text += ": " + ", ".join(where + [self.difference["what"]])
        if self.reason:
            text += f": {self.reason}"
        if self.output_left:
            text += " (the new output is in place)"
        super().__init__(text)


def _refused_stream(result: Report) -> str | None:
    if "refused_stream" not in result or "format" not in result:
        return None
    codec = f" ({result['refused_codec']})" if result.get("refused_codec") else ""
    return f"{result['format']} cannot store stream {result['refused_stream']}{codec}"


class JobCancelled(HushreelError):
    """A job ended cancelled; `result` is its result dict. No output is left."""

    name = "JOB_CANCELLED"

    def __init__(self, path: str, result: Report):
        self.result = result
        super().__init__(f"{path}: cancelled")


_START_ERRORS = {cls.code: cls for cls in (ArgsError, BusyError, OpenError, ThreadError, NoVideoError,
                                             NoAudioError)}
