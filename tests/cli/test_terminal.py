"""The hushreel command as a person at a terminal meets it: the progress
display in a pseudo-terminal, read back through a small terminal model, and
the command stopped by signals, alone and inside a shell loop. HUSHREEL_CLI
names the command under test."""

import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
import unicodedata
import unittest

import media
from command import CLI, ERR_OPEN, start_code_text

COLUMNS = 120
PROGRESS = re.compile(r"\[[# ]+\]\s+\d+\.\d%")
# The locale decides how wide a name is on the terminal.
UTF8 = {**os.environ, "LC_ALL": "C.UTF-8"}


def cells(text):
    """The columns text takes on a terminal: two for wide characters, none
    for combining ones."""
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Screen:
    """The part of a terminal that the command drives: text, carriage return,
    newline, cursor up (ESC [ n A), erase below (ESC [ J) and erase line
    (ESC [ K). Rows are never scrolled away. Each time the text below the
    cursor is erased, the rows that look like progress lines are kept as a
    frame."""

    def __init__(self, columns=COLUMNS):
        self.columns = columns
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.frames = []

    def text(self):
        return ["".join(c for c in row if c is not None) for row in self.rows]

    def put(self, char):
        width = cells(char)
        if width == 0 and self.col > 0:
            # A combining character joins the cell before it.
            line = self.rows[self.row]
            at = self.col - 1
            while line[at] is None:
                at -= 1
            line[at] += char
            return
        if self.col + width > self.columns:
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


def run_in_terminal(args, env=UTF8, stdout=None, columns=COLUMNS, during=None, cwd=None):
    """Runs the command with stderr, and stdout unless given, on a
    pseudo-terminal of `columns` columns, its controlling terminal; returns
    its exit status, the screen and the raw text drawn. during(master, chunks)
    runs while the command does, with the pseudo-terminal's master side and
    the list of (time, text) that the command has drawn so far."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            chunks.append((time.monotonic(), data))

    def take_terminal():
        # A session of its own, with the terminal as its controlling one:
        # the kernel then sends it SIGWINCH when the terminal is resized.
        os.setsid()
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    reader = threading.Thread(target=drain)
    reader.start()
    proc = subprocess.Popen([CLI, *args], stdin=subprocess.DEVNULL, stdout=stdout or slave, stderr=slave, env=env,
                            cwd=cwd, preexec_fn=take_terminal)
    if during:
        during(master, chunks)
    proc.wait(timeout=120)
    os.close(slave)
    reader.join()
    os.close(master)
    drawn = b"".join(data for _, data in chunks).decode()
    screen = Screen(columns)
    screen.feed(drawn)
    return proc.returncode, screen, drawn


def drawn_lines(text):
    """The lines of raw drawn text as each ends up on a terminal wide enough:
    the text after a line's last carriage return (the terminal's own before
    each newline aside), escapes left out."""
    return [line.removesuffix("\r").rsplit("\r", 1)[-1]
            for line in re.sub(r"\x1b\[\d*[A-Za-z]", "", text).split("\n")]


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
        refusal = f"hushreel: {broken}: {start_code_text(ERR_OPEN)}: Invalid data found when processing input"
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

    def test_progress_and_table_fit_the_width_read_at_start_and_on_sigwinch(self):
        inputs = media.fresh_dir("narrow-in")
        os.symlink(media.long_mkv(), os.path.join(inputs, "a_rather_long_name_for_a_holiday_clip.mkv"))
        os.symlink(medium_mkv(), os.path.join(inputs, "b.mkv"))
        os.symlink(media.video_audio_mp4(), os.path.join(inputs, "exists.mp4"))
        out = media.fresh_dir("narrow-out")
        open(os.path.join(out, "exists.mp4"), "w").close()  # refused, with a long reason
        resized = []

        def narrow(master, chunks):
            deadline = time.monotonic() + 60
            while not any(PROGRESS.search(data.decode(errors="replace")) for _, data in chunks):
                self.assertLess(time.monotonic(), deadline, "no progress drawn")
                time.sleep(0.01)
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 44, 0, 0))
            resized.append((time.monotonic(), chunks))

        status, _, text = run_in_terminal(["strip", "-j", "2", "-o", out, *sorted(os.listdir(inputs))], columns=60,
                                          during=narrow, cwd=inputs)
        self.assertEqual(status, 1)
        # Until it is resized, every progress line and row fits 60 columns;
        # once the command has had time to read the new width, 44. Messages
        # ("hushreel: FILE: ...") wrap as the terminal wraps them.
        def drawn(lines):
            return [line for line in lines if not line.startswith("hushreel: ")]

        self.assertTrue(all(cells(line) < 60 for line in drawn(drawn_lines(text))), text)
        at, chunks = resized[0]
        later = b"".join(data for when, data in chunks if when > at + 0.3).decode()
        # Too narrow for a bar: the figures alone.
        self.assertRegex(later, r"\d+\.\d%  \d+:\d\d / \d+:\d\d", "progress drawn after the resize")
        lines = drawn(drawn_lines(later))
        self.assertTrue(all(cells(line) < 44 for line in lines), lines)
        # The table and its totals are there, wrapped within the width.
        self.assertTrue(any(line.startswith("3 files: 2 done, 0 failed, 1 refused") for line in lines), lines)
        self.assertRegex(later, r"exists\.mp4 +refused:")
        self.assertIn("replace it)", later)
        self.assertIn("b.mkv ", later)

    def test_names_that_differ_in_their_middle_stay_apart_at_60_columns(self):
        # Two names as a camera's clips get them, one with a combining accent,
        # and a refusal whose reason is long.
        names = ["clip 1 \u2603 \u00e9t\u00e9.mkv", "clip 2 \u2603 e\u0301te\u0301.mkv", "clip 3 \u2603 \u00e9t\u00e9.mp4"]
        inputs = media.fresh_dir("terminal-60")
        os.link(media.long_mkv(), os.path.join(inputs, names[0]))
        # Both long, so that the two run side by side for a while.
        os.link(media.long_mkv(), os.path.join(inputs, names[1]))
        os.link(media.video_audio_mp4(), os.path.join(inputs, names[2]))
        out = media.fresh_dir("terminal-60-out")
        open(os.path.join(out, names[2]), "w").close()  # refused: it exists
        status, screen, drawn = run_in_terminal(["strip", "-j", "2", "-o", out, *names], columns=60, cwd=inputs)
        self.assertEqual(status, 1)
        rows = screen.text()
        # Each row of the table starts with its whole name, its result
        # beside it and wrapped below; no row is wider than the terminal.
        table = rows[next(i for i, r in enumerate(rows) if r.startswith("file ")):]
        for name in names:
            with self.subTest(name=name):
                row = next(r for r in table if r.startswith(name + " "))
                self.assertNotIn("~", row)
        refused = next(i for i, r in enumerate(table) if r.startswith(names[2]))
        self.assertIn("refused:", table[refused])
        self.assertIn("replace it)", " ".join(r.strip() for r in table[refused:refused + 4]))
        self.assertTrue(all(cells(r) < 60 for r in table if not r.startswith("hushreel: ")), table)
        # The progress lines tell the two running jobs apart too, and end
        # with a whole figure.
        pairs = [f for f in screen.frames if len(f) == 2]
        self.assertTrue(pairs, screen.frames)
        for frame in pairs:
            self.assertTrue(frame[0].startswith(names[0] + " ") and frame[1].startswith(names[1] + " "), frame)
            self.assertEqual(len({cells(r[:r.index("[")]) for r in frame if "[" in r}), 1, frame)
            for r in frame:
                self.assertLess(cells(r), 60, r)
                self.assertRegex(r, r"(%|\d:\d\d|x|packets)$", r)
        # Both outputs are there, by their own names.
        self.assertEqual(sorted(os.listdir(out)), sorted(names))

    def test_names_with_control_characters_cannot_drive_the_terminal(self):
        inputs = media.fresh_dir("terminal-control")
        name = "bell\x07esc\x1b]0;title\x07.mkv"
        os.symlink(medium_mkv(), os.path.join(inputs, name))
        os.symlink(media.video_audio_mp4(), os.path.join(inputs, "b.mp4"))
        out = media.fresh_dir("terminal-control-out")
        # The screen model stops at an escape it does not know.
        status, screen, drawn = run_in_terminal(["strip", "-o", out, name, "b.mp4"], cwd=inputs)
        self.assertEqual(status, 0)
        self.assertNotIn("\x07", drawn)
        self.assertTrue(any(r.startswith("bell?esc?]0;title?.mkv  done") for r in screen.text()), screen.text())
        self.assertTrue(any(f and f[0].startswith("bell?esc?]0;title?.mkv") for f in screen.frames), screen.frames)
        self.assertEqual(sorted(os.listdir(out)), sorted([name, "b.mp4"]))

    def test_quiet_says_nothing_when_all_goes_well(self):
        out = os.path.join(media.fresh_dir("terminal-silent"), "out.mp4")
        status, _, drawn = run_in_terminal(["strip", "-q", media.video_audio_subs_mkv(), out])
        self.assertEqual((status, drawn), (0, ""))
        self.assertEqual(media.stream_types(out), ["video"])

    def test_quiet_shows_no_progress_and_no_ffmpeg_line(self):
        broken = no_moov_mp4(media.fresh_dir("terminal-quiet-in"))
        out = media.fresh_dir("terminal-quiet")
        status, screen, _ = run_in_terminal(["strip", "-q", "-o", out, media.video_audio_mp4(), broken])
        self.assertEqual(status, 1)
        self.assertEqual(screen.frames, [])
        rows = screen.text()
        self.assertFalse(any("moov atom" in r for r in rows), rows)
        # The command's own words stay.
        self.assertIn(start_code_text(ERR_OPEN), "".join(rows))  # wrapped by the terminal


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

    def test_a_signal_ends_a_call_that_waits_on_a_stalled_input_at_once(self):
        # The shim holds one open of the input, as a stalled network file
        # system does: the command's own look at it is the first, then the
        # plan of a copy in place, the dry run's plan, or the start's own
        # open. A signal during a start waits for the start to return (it
        # may have made its output's file by then, which the cancel
        # removes), so a start that stalls is ended by a second signal.
        folder = media.fresh_dir("signal-stalled")
        clip = os.path.join(folder, "clip.mkv")
        shutil.copy(media.video_audio_subs_mkv(), clip)
        cases = [("plan of a copy in place", ["--in-place", clip], signal.SIGTERM, 1),
                 ("dry run", ["--dry-run", clip, folder + "/out.mkv"], signal.SIGTERM, 1),
                 ("start", [clip, folder + "/out.mkv"], signal.SIGINT, 2)]
        for label, args, sig, signals in cases:
            with self.subTest(label):
                proc, log = start_stalled([CLI, "strip", *args], folder, "open", 2)
                for _ in range(signals):
                    proc.send_signal(sig)
                    time.sleep(0.2)
                _, stderr = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, -sig, stderr)
                self.assertIn("hushreel: interrupted", stderr)
                self.assertEqual(os.listdir(folder), ["clip.mkv"])
                self.assertEqual(media.file_md5(clip), media.file_md5(media.video_audio_subs_mkv()))
                os.unlink(log)

    def test_ctrl_c_while_a_job_starts_cancels_it_once_started(self):
        # Where the folder cannot take unnamed files, the job's worker names
        # its output's file as it begins, while the start may not have
        # returned yet: the shim holds the start there, once the worker is
        # made (the second thread that the main one starts, after the
        # signal watcher), and holds the worker at its first read.
        folder = media.fresh_dir("signal-starting")
        proc, log = start_stalled([CLI, "strip", media.long_mkv(), folder + "/out.mkv"], folder, "pthread_create", 2,
                                  HUSHREEL_TEST_NO_TMPFILE="1")
        deadline = time.monotonic() + 60
        while not os.listdir(folder) and time.monotonic() < deadline:
            time.sleep(0.002)
        self.assertTrue(os.listdir(folder)[0].endswith(".tmp"), os.listdir(folder))
        proc.send_signal(signal.SIGINT)
        time.sleep(0.2)  # the signal has come while the start is held
        os.unlink(log + ".gate")
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGINT, stderr)
        self.assertIn("hushreel: interrupted: every job cancelled, no partial output left", stderr)
        self.assertEqual(os.listdir(folder), [])
        os.unlink(log)


def start_stalled(args, folder, call, number, **settings):
    """Starts the command with the fault shim holding that call (by name and
    number, on the files of folder) while a gate file exists; returns the
    process once it waits there, and the shim's log, whose path plus
    ".gate" is the gate. Worker threads wait at their reads too."""
    log = folder + ".log"
    gate = log + ".gate"
    with open(gate, "w"):
        pass
    env = {**os.environ, "LD_PRELOAD": os.environ["HUSHREEL_TEST_IO_FAULT_SHIM"],
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
           "HUSHREEL_TEST_WATCH_DIR": os.path.realpath(folder), "HUSHREEL_TEST_CALL_LOG": log,
           "HUSHREEL_TEST_STALL_CALL": call, "HUSHREEL_TEST_STALL_AT": str(number), "HUSHREEL_TEST_STALL_GATE": gate,
           "HUSHREEL_TEST_HOLD_GATE": gate, **settings}
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(log):
            with open(log) as f:
                if f"stall {call} {number}\n" in f.read():
                    return proc, log
        time.sleep(0.002)
    proc.kill()
    raise AssertionError(f"the command should wait at {call} #{number}: {proc.communicate()}")

if __name__ == "__main__":
    unittest.main()
