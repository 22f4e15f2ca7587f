"""The hushreel command end to end: run as a subprocess on fixtures made by
the ffmpeg CLI, its outputs checked with ffprobe. HUSHREEL_CLI names the
command under test."""

import hashlib
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import media

CLI = os.environ.get("HUSHREEL_CLI", "hushreel")


def run(*args, **kwargs):
    return subprocess.run([CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                          **kwargs)


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def assert_audio_removed(test, source, output):
    """output holds every non-audio stream of source, in order, with the same
    video payload, and no audio."""
    kept = [t for t in media.stream_types(source) if t != "audio"]
    test.assertEqual(media.stream_types(output), kept)
    test.assertEqual(media.video_hash(output), media.video_hash(source))


class UsageTest(unittest.TestCase):
    def test_version_prints_the_library_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^1\.0\.0 \(libavformat \d+\.\d+\.\d+\)\n$")

    def test_help(self):
        for args, expected in [(["--help"], "strip -o DIR"), (["probe", "--help"], "probe [--json] FILE"),
                               (["strip", "--help"], "--output-dir")]:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0)
                self.assertIn(expected, r.stdout)
                self.assertEqual(r.stderr, "")

    def test_usage_errors_exit_2_and_touch_nothing(self):
        clip = media.video_audio_mp4()
        out = media.fresh_dir("usage")
        cases = [
            [],
            ["frobnicate"],
            ["probe"],
            ["probe", "--bogus", clip],
            ["strip", clip],
            ["strip", clip, out + "/a.mkv", out + "/b.mkv"],
            ["strip", "--ext", "mkv", clip, out + "/a.mkv"],
            ["strip", "-j", "2", clip, out + "/a.mkv"],
            ["strip", "-o", out],
            ["strip", "-o"],
            ["strip", "-o", out, "-j", "5", clip],
            ["strip", "-o", out, "-j", "0", clip],
            ["strip", "-o", out, "-jx", clip],
            ["strip", "--frob", clip, out + "/a.mkv"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage:", r.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_output_lost_on_stdout_fails_the_run(self):
        clip = media.video_audio_mp4()
        out = media.fresh_dir("full-stdout")
        for args in [["--version"], ["probe", "--json", clip], ["strip", clip, out + "/a.mkv"]]:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = subprocess.run([CLI, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("cannot write to standard output", r.stderr)


class ProbeTest(unittest.TestCase):
    def test_text_summary_lists_every_stream_as_ffprobe_sees_it(self):
        clip = media.video_audio_subs_mkv()
        r = run("probe", clip)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("container  matroska", r.stdout)
        self.assertIn("160x120", r.stdout)
        self.assertIn("25.000 fps", r.stdout)
        self.assertIn("2 tracks; removing them saves an estimated", r.stdout)
        lines = re.findall(r"^  stream (\d+)\s+(\w+)\s+(\S+)", r.stdout, re.M)
        expected = [(str(s["index"]), s["codec_type"], s["codec_name"]) for s in media.ffprobe(clip)["streams"]]
        self.assertEqual(lines, expected)

    def test_file_without_audio_says_nothing_to_remove(self):
        r = run("probe", media.video_only_mp4())
        self.assertEqual(r.returncode, 0)
        self.assertIn("audio      none: nothing to remove", r.stdout)

    def test_json_prints_one_report_per_file_and_unreadable_files_fail(self):
        clip = media.video_audio_subs_mkv()
        missing = media.scratch("missing.mkv")
        r = run("probe", "--json", clip, missing)
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        good, bad = json.loads(lines[0]), json.loads(lines[1])
        self.assertTrue(good["ok"])
        self.assertEqual(good["size_bytes"], os.path.getsize(clip))
        self.assertEqual([s["codec"] for s in good["streams"]],
                         [s["codec_name"] for s in media.ffprobe(clip)["streams"]])
        self.assertEqual(good["audio_tracks"], 2)
        self.assertFalse(bad["ok"])
        self.assertIn(missing + ": open: ", r.stderr)

    def test_text_mode_reports_unreadable_file_on_stderr_and_goes_on(self):
        missing = media.scratch("missing.mkv")
        r = run("probe", missing, media.video_only_mp4())
        self.assertEqual(r.returncode, 1)
        self.assertIn(missing + ": open: ", r.stderr)
        self.assertIn("container  mov,mp4", r.stdout)


class StripTest(unittest.TestCase):
    def test_strip_writes_the_file_without_audio_and_prints_sizes(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("strip"), "out.mkv")
        r = run("strip", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        assert_audio_removed(self, clip, out)
        self.assertTrue(r.stdout.startswith(out + "\n"))
        self.assertRegex(r.stdout, r"saved    [\d.]+ KiB \(\d+\.\d%\)")
        # stderr is not a terminal: no progress bar, no control characters.
        self.assertEqual(r.stderr, "")

    def test_json_prints_the_result_report(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("strip-json"), "out.mkv")
        r = run("strip", "--json", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout)
        self.assertEqual(result["state"], 3)
        self.assertTrue(result["ok"])
        self.assertEqual(result["out_size_bytes"], os.path.getsize(out))
        self.assertEqual(result["in_size_bytes"], os.path.getsize(clip))
        self.assertEqual(result["bytes_saved"], os.path.getsize(clip) - os.path.getsize(out))

    def test_existing_output_is_kept_unless_forced(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("force"), "out.mkv")
        with open(out, "w") as f:
            f.write("keep me")
        r = run("strip", clip, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("output file exists (use -f to replace it)", r.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), "keep me")

        r = run("strip", "--force", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        assert_audio_removed(self, clip, out)

    def test_refusals_are_explained_and_leave_no_file(self):
        folder = media.fresh_dir("refused")
        clip = media.video_audio_subs_mkv()
        copy = os.path.join(folder, "self.mkv")
        shutil.copy(clip, copy)
        cases = [
            (media.video_only_mp4(), folder + "/a.mp4", [], "input has no audio stream: nothing to remove"),
            (media.audio_only_m4a(), folder + "/b.m4a", [], "input has no video stream"),
            (folder + "/missing.mkv", folder + "/c.mkv", [], "cannot open input"),
            (clip, folder + "/no/such/dir/d.mkv", [], "output directory does not exist"),
            (copy, copy, ["-f"], "output is the input file"),
        ]
        for source, target, options, message in cases:
            with self.subTest(message=message):
                r = run("strip", *options, source, target)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(folder), ["self.mkv"])
        self.assertEqual(md5(copy), md5(clip))

    def test_failed_job_shows_its_error_text(self):
        folder = media.fresh_dir("failed")
        out = folder + "/out.nocontainer"
        r = run("strip", media.video_audio_subs_mkv(), out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot create output", r.stderr)
        r = run("strip", "--json", media.video_audio_subs_mkv(), out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout), {"state": 5, "ok": False, "error": "cannot create output"})
        self.assertEqual(os.listdir(folder), [])

    def test_progress_bar_is_drawn_only_on_a_terminal(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("tty"), "out.mkv")
        master, slave = pty.openpty()
        chunks = []

        def drain():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                chunks.append(data)

        reader = threading.Thread(target=drain)
        reader.start()
        proc = subprocess.run([CLI, "strip", clip, out], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=slave, timeout=120)
        os.close(slave)
        reader.join()
        os.close(master)
        drawn = b"".join(chunks).decode()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("\r", drawn)
        self.assertRegex(drawn, r"\[#+\] 100\.0%  \d:\d\d / 0:01  \S+x  \d+ packets")
        # The result still goes to stdout, not into the bar.
        self.assertTrue(proc.stdout.decode().startswith(out))


class BatchTest(unittest.TestCase):
    def test_more_files_than_slots(self):
        source = media.video_audio_mp4()
        inputs = media.fresh_dir("batch-in")
        files = []
        for i in range(6):
            files.append(os.path.join(inputs, f"clip{i}.mp4"))
            shutil.copy(source, files[-1])
        out = media.fresh_dir("batch-out")
        r = run("strip", "-o", out, "--ext", "mkv", "-j", "2", *files)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), [f"clip{i}.mkv" for i in range(6)])
        for i in range(6):
            result = os.path.join(out, f"clip{i}.mkv")
            self.assertEqual(media.ffprobe(result)["format"]["format_name"], "matroska,webm")
            self.assertEqual(media.stream_types(result), ["video"])
            self.assertEqual(media.video_hash(result), media.video_hash(source))
        rows = [line.split()[:2] for line in r.stdout.splitlines()[1:-1]]
        self.assertEqual(rows, [[f, "done"] for f in files])
        self.assertTrue(r.stdout.splitlines()[-1].startswith("6 files: 6 done, 0 failed, 0 refused, 0 cancelled"))
        # stderr is not a terminal: no progress lines.
        self.assertNotIn("\r", r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_refused_files_do_not_stop_the_others(self):
        out = media.fresh_dir("batch-mixed")
        clip = media.video_audio_subs_mkv()
        existing = os.path.join(out, "v.mkv")
        with open(existing, "w") as f:
            f.write("keep me")
        other = os.path.join(media.fresh_dir("batch-other"), os.path.basename(clip))
        shutil.copy(clip, other)
        # v.mp4 would be written over v.mkv; the second vaas.mkv would
        # collide with the first.
        r = run("strip", "-o", out, "--ext", ".mkv", clip, media.video_only_mp4(), other)
        self.assertEqual(r.returncode, 1)
        self.assertIn("output file exists (use -f to replace it)", r.stderr)
        self.assertIn("another input has the same output file", r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["v.mkv", "vaas.mkv"])
        with open(existing) as f:
            self.assertEqual(f.read(), "keep me")
        assert_audio_removed(self, clip, os.path.join(out, "vaas.mkv"))
        self.assertIn("1 done, 0 failed, 2 refused", r.stdout)

    def test_json_prints_one_result_per_job(self):
        out = media.fresh_dir("batch-json")
        clip = media.video_audio_subs_mkv()
        r = run("strip", "-o", out, "--json", clip, media.video_only_mp4())
        self.assertEqual(r.returncode, 1)
        results = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(results), 1)
        self.assertEqual(results[0]["out_path"], os.path.join(out, "vaas.mkv"))
        self.assertIn("input has no audio stream", r.stderr)


class InterruptTest(unittest.TestCase):
    def test_signal_cancels_every_job_and_leaves_nothing(self):
        source = media.long_mkv()
        inputs = media.fresh_dir("long-in")
        files = []
        for i in range(3):
            files.append(os.path.join(inputs, f"long{i}.mkv"))
            os.symlink(source, files[-1])
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                out = media.fresh_dir("long-out")
                proc = subprocess.Popen([CLI, "strip", "-o", out, "-j", "2", *files], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while (media.files_written_into(proc.pid, out) < 2 and proc.poll() is None
                       and time.monotonic() < deadline):
                    time.sleep(0.005)
                self.assertEqual(media.files_written_into(proc.pid, out), 2, "two jobs should be running")
                proc.send_signal(sig)
                stdout, stderr = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 130, stderr)
                self.assertEqual(os.listdir(out), [])
                self.assertIn("interrupted", stderr)
                rows = [line.split()[1] for line in stdout.splitlines()[1:-1]]
                self.assertEqual(rows, ["cancelled"] * 3, stdout)


if __name__ == "__main__":
    unittest.main()
