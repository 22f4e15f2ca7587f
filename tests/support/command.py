"""Running the hushreel command under test, which HUSHREEL_CLI names."""

import os
import shutil
import subprocess

CLI = os.environ.get("HUSHREEL_CLI", "hushreel")
# A program linked with the same library, which prints its texts.
JOB_RUNNER = os.environ.get("HUSHREEL_TEST_JOB_RUNNER", "job_runner")

# The library's start codes that the tests name.
ERR_OPEN, ERR_NO_VIDEO, ERR_NO_AUDIO = -3, -5, -7


def staged_for_another_user(folder):
    """Copies the command and its library into folder, where another user
    can run them (the build tree may sit in a private folder: a clone in a
    fresh temporary folder is 0700). Returns the copy's path and the
    environment that loads the copied library."""
    library = os.environ["HUSHREEL_TEST_LIBRARY"]
    os.makedirs(folder, mode=0o755, exist_ok=True)
    for source in (CLI, library):
        copy = os.path.join(folder, os.path.basename(source))
        shutil.copyfile(source, copy)
        os.chmod(copy, 0o755)
    env = dict(os.environ, LD_LIBRARY_PATH=folder)
    return os.path.join(folder, os.path.basename(CLI)), env


def run(*args, **kwargs):
    """Runs the command to its end with no input; returns the completed
    process, its output as text."""
    kwargs.setdefault("timeout", 120)
    return subprocess.run([CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def start_code_text(code):
    """The library's text for a start code, which the command prints for a
    refused start."""
    return subprocess.run([JOB_RUNNER, "errstr", str(code)], capture_output=True, text=True, check=True,
                          timeout=60).stdout.rstrip("\n")
