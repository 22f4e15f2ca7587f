"""Running the hushreel command under test, which HUSHREEL_CLI names."""

import os
import subprocess

CLI = os.environ.get("HUSHREEL_CLI", "hushreel")
# A program linked with the same library, which prints its texts.
JOB_RUNNER = os.environ.get("HUSHREEL_TEST_JOB_RUNNER", "job_runner")

# The library's start codes that the tests name.
ERR_OPEN, ERR_NO_VIDEO, ERR_NO_AUDIO = -3, -5, -7


def run(*args, **kwargs):
    """Runs the command to its end with no input; returns the completed
    process, its output as text."""
    return subprocess.run([CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                          **kwargs)


def start_code_text(code):
    """The library's text for a start code, which the command prints for a
    refused start."""
    return subprocess.run([JOB_RUNNER, "errstr", str(code)], capture_output=True, text=True, check=True,
                          timeout=60).stdout.rstrip("\n")
