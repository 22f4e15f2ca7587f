"""The hushreel command as a person at a terminal meets it: the progress
display in a pseudo-terminal, read back through a small terminal model, and
the command stopped by signals, alone and inside a shell loop. HUSHREEL_CLI
names the command under test."""

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import termios
import threading
import time
import unicodedata
import unittest

import media
from command import CLI

COLUMNS = 120
PROGRESS = re.compile(r"\[[# ]+\]\s+\d+\.\d%")
# The locale decides how wide a name is on the terminal.
UTF8 = {**os.environ, "LC_ALL": "C.UTF-8"}


def cells(text):
    """The columns text takes on a terminal: two for wide characters."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Screen:
    """The part of a terminal that the command drives: text, carriage return,
    newline, cursor up (ESC [ n A), erase below (ESC [ J) and erase line
    (ESC [ K). Rows are never scrolled away. Each time the text below the
    cursor is erased, the rows that look like progress lines are kept as a
    frame."""

    def __init__(self):
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.frames = []

    def text(self):
        return ["".join(c for c in row if c is not None) for row in self.rows]

    def put(self, char):
        width = cells(char)
        if self.col + width > COLUMNS:
            self.newline()
        line = self.rows[self.row]
        line.extend([" "] * (self.col + width - len(line)))
        line[self.col] = char
        if width == 2:
            line[self.col + 1] = None  # the second cell of a wide character
        self.col += width

    def newline(self):
        self.row += 1
        self.col = 0
        if self.row == len(self.rows):
            self.rows.append([])

    def feed(self, data):
        i = 0
        while i < len(data):
            char = data[i]
            if char == "\x1b":
                match = re.match(r"\x1b\[(\d*)([A-Za-z])", data[i:])
                if not match:
                    raise AssertionError("unexpected escape: %r" % data[i:i + 8])
                count, command = int(match.group(1) or 1), match.group(2)
                if command == "A":
                    self.row = max(0, self.row - count)
                elif command == "J":
                    del self.rows[self.row][self.col:]
                    del self.rows[self.row + 1:]
                    self.frames.append([r for r in self.text() if PROGRESS.search(r)])
                elif command == "K":
                    del self.rows[self.row][self.col:]
                i += len(match.group(0))
                continue
            if char == "\r":
                self.col = 0
            elif char == "\n":
                self.newline()
            else:
                self.put(char)
            i += 1


def run_in_terminal(args, env=UTF8, stdout=None):
    """Runs the command with stderr, and stdout unless given, on a
    pseudo-terminal of COLUMNS columns; returns its exit status, the screen
    and the raw text drawn."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    proc = subprocess.run([CLI, *args], stdin=subprocess.DEVNULL, stdout=stdout or slave, stderr=slave, env=env,
                          timeout=120)
    os.close(slave)
    reader.join()
    os.close(master)
    drawn = b"".join(chunks).decode()
    screen = Screen()
    screen.feed(drawn)
    return proc.returncode, screen, drawn


def medium_mkv():
    """About a third of long_mkv: a job that ends while a longer one runs."""
    media.long_mkv()
    return media.make("medium.mkv", "-stream_loop", "300", "-i", media.scratch("tiny.mkv"), "-map", "0", "-c", "copy")


def no_moov_mp4(folder):
    """An MP4 that FFmpeg cannot open: a file type box and nothing else."""
    path = os.path.join(folder, "broken.mp4")
    with open(path, "wb") as f:
        f.write(struct.pack(">I4s4sI4s4s", 24, b"ftyp", b"isom", 512, b"isom", b"mp41"))
    return path


class DisplayTest(unittest.TestCase):
    def test_one_job_leaves_its_final_line_and_prints_its_result_on_stdout(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("tty"), "out.mkv")
        with open(media.scratch("tty-stdout"), "w+") as stdout:
            status, screen, drawn = run_in_terminal(["strip", clip, out], stdout=stdout)
            stdout.seek(0)
            printed = stdout.read()
        self.assertEqual(status, 0)
        self.assertIn("\r", drawn)
        self.assertRegex(screen.text()[-2], r"^\[#+\] 100\.0%  \d:\d\d / 0:01  \S+x  \d+ packets$")
        # The result goes to stdout, not into the bar.
        self.assertTrue(printed.startswith(out + "\n"))

    def test_an_error_amid_a_batch_leaves_no_stale_line_and_the_bars_line_up(self):
        inputs = media.fresh_dir("terminal-in")
        long_name = os.path.join(inputs, "vacances_été_à_la_plage_avec_toute_la_famille_日本語_2026.mkv")
        os.symlink(media.long_mkv(), long_name)
        short_name = os.path.join(inputs, "b.mkv")
        os.symlink(medium_mkv(), short_name)
        broken = no_moov_mp4(inputs)
        out = media.fresh_dir("terminal-out")
        # With two jobs at a time, the broken file starts when b.mkv is done,
        # while the long one still draws its line.
        status, screen, _ = run_in_terminal(["strip", "-o", out, "-j", "2", long_name, short_name, broken])
        self.assertEqual(status, 1)
        rows = screen.text()

        # The drawing is gone: no progress line is left anywhere.
        self.assertEqual([r for r in rows if PROGRESS.search(r)], [])
        # FFmpeg's error, once and in the command's form, then the refusal.
        ffmpeg_lines = [r for r in rows if "moov atom not found" in r]
        self.assertEqual(ffmpeg_lines, [f"hushreel: {broken}: moov atom not found"])
        refusal = f"hushreel: {broken}: cannot open input: Invalid data found when processing input"
        # The terminal wraps a line wider than itself.
        refusal_row = next(i for i, r in enumerate(rows) if r.startswith(refusal[:COLUMNS]))
        self.assertEqual("".join(rows[refusal_row:refusal_row + 2])[:len(refusal)], refusal)
        self.assertLess(rows.index(ffmpeg_lines[0]), refusal_row)
        self.assertFalse(any("@ 0x" in r for r in rows), rows)

        # Two lines at a time, the long name shortened in the middle, and the
        # bars starting in the same column.
        pairs = [f for f in screen.frames if len(f) == 2]
        self.assertTrue(pairs, screen.frames)
        for frame in pairs:
            starts = {cells(r[:r.index("[")]) for r in frame}
            self.assertEqual(len(starts), 1, frame)
            self.assertRegex(frame[0], r"^vacances_.*~.*_2026\.mkv \[")
            self.assertTrue(frame[1].startswith("b.mkv "), frame)
            self.assertTrue(all(cells(r) < COLUMNS for r in frame), frame)

    def test_quiet_shows_no_progress_and_no_ffmpeg_line(self):
        broken = no_moov_mp4(media.fresh_dir("terminal-quiet-in"))
        out = media.fresh_dir("terminal-quiet")
        status, screen, _ = run_in_terminal(["strip", "-q", "-o", out, media.video_audio_mp4(), broken])
        self.assertEqual(status, 1)
        self.assertEqual(screen.frames, [])
        rows = screen.text()
        self.assertFalse(any("moov atom" in r for r in rows), rows)
        # The command's own words stay.
        self.assertIn("cannot open input", "\n".join(rows))


def command_writing(shell, folder):
    """The pid of the command that the shell runs, once it writes an output
    into folder; None if none does within a minute."""
    deadline = time.monotonic() + 60
    while shell.poll() is None and time.monotonic() < deadline:
        try:
            with open(f"/proc/{shell.pid}/task/{shell.pid}/children") as f:
                children = [int(pid) for pid in f.read().split()]
        except OSError:
            children = []
        for pid in children:
            try:
                if media.files_written_into(pid, folder) > 0:
                    return pid
            except OSError:
                pass  # that child has just ended

        time.sleep(0.005)
    return None


class SignalTest(unittest.TestCase):
    def test_a_shell_sees_the_command_ended_by_the_signal(self):
        for sig, status in [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]:
            with self.subTest(signal=sig.name):
                out = media.fresh_dir("signal-status")
                shell = subprocess.Popen(["bash", "-c", '"$0" strip "$1" "$2"; echo "status $?"', CLI,
                                          media.long_mkv(), out + "/a.mkv"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                command_pid = command_writing(shell, out)
                self.assertIsNotNone(command_pid, "the job should be running")
                os.kill(command_pid, sig)
                stdout, stderr = shell.communicate(timeout=60)
                self.assertEqual(stdout, f"status {status}\n", stderr)
                self.assertIn("hushreel: interrupted", stderr)
                self.assertEqual(os.listdir(out), [])

    def test_ctrl_c_stops_a_shell_loop(self):
        out = media.fresh_dir("signal-loop")
        # Ctrl-C reaches the terminal's foreground group: the shell and the
        # command it runs.
        loop = 'for f in "$@"; do "$0" strip -f "$f" "$OUT/a.mkv" >/dev/null; echo "after $f"; done; echo "loop ended"'
        shell = subprocess.Popen(["bash", "-c", loop, CLI, media.long_mkv(), media.long_mkv()],
                                 env={**os.environ, "OUT": out}, start_new_session=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIsNotNone(command_writing(shell, out), "the first job should be running")
        os.killpg(shell.pid, signal.SIGINT)
        stdout, stderr = shell.communicate(timeout=60)
        self.assertEqual(shell.returncode, -signal.SIGINT, stderr)
        self.assertEqual(stdout, "")
        self.assertEqual(os.listdir(out), [])

    def test_ctrl_c_ends_a_start_that_waits_on_its_input(self):
        folder = media.fresh_dir("signal-fifo")
        fifo = os.path.join(folder, "stalled.mkv")
        os.mkfifo(fifo)
        proc = subprocess.Popen([CLI, "strip", fifo, folder + "/out.mkv"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Nothing ever writes to the FIFO: the start waits for ever.
        time.sleep(0.5)
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, -signal.SIGINT, stderr)
        self.assertIn("hushreel: interrupted while a job was starting", stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["stalled.mkv"])


if __name__ == "__main__":
    unittest.main()
