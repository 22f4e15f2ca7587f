"""Running the hushreel command under test, which HUSHREEL_CLI names."""

import os
import subprocess

CLI = os.environ.get("HUSHREEL_CLI", "hushreel")


def run(*args, **kwargs):
    """Runs the command to its end with no input; returns the completed
    process, its output as text."""
    return subprocess.run([CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                          **kwargs)
