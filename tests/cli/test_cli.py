"""The hushreel command end to end: run as a subprocess on fixtures made by
the ffmpeg CLI, its outputs checked with ffprobe. HUSHREEL_CLI names the
command under test."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import media
from command import CLI, ERR_NO_VIDEO, ERR_OPEN, run, start_code_text


def assert_audio_removed(test, source, output):
    """output holds every non-audio stream of source, in order, with the same
    video payload, and no audio."""
    kept = [t for t in media.stream_types(source) if t != "audio"]
    test.assertEqual(media.stream_types(output), kept)
    test.assertEqual(media.video_hash(output), media.video_hash(source))


class UsageTest(unittest.TestCase):
    def test_version_names_the_command_and_libavformat(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^hushreel 1\.0\.0 \(libavformat \d+\.\d+\.\d+\)\n$")

    def test_help(self):
        for args, expected in [(["--help"], "strip -o DIR"), (["probe", "--help"], "probe [--json]"),
                               (["strip", "--help"], "--output-dir"), (["help", "strip"], "--strip-metadata"),
                               (["help", "probe"], "probe [--json]")]:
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
            ["help", "frobnicate"],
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
                self.assertRegex(r.stderr, r"^hushreel: [^\n]+; try 'hushreel( probe| strip)? --help'\n$")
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

    def test_audio_line_counts_the_tracks(self):
        for clip, expected in [(media.video_only_mp4(), "audio      none: the file has no audio to remove"),
                               (media.audio_only_m4a(), "audio      1 track; the file has no video: strip refuses it"),
                               (media.video_audio_mp4(), "audio      1 track; removing it saves an estimated"),
                               (media.video_audio_subs_mkv(), "audio      2 tracks; removing them saves")]:
            with self.subTest(clip=clip):
                r = run("probe", clip)
                self.assertEqual(r.returncode, 0)
                self.assertIn(expected, r.stdout)

    def test_copy_line_says_how_strip_copies_an_mp4_or_mov(self):
        fragmented = media.fragmented_gopro_mp4()
        for clip, expected in [(media.video_audio_mp4(), "  copy       copied by editing its boxes (every other byte "
                                                         "kept)\n"),
                               (fragmented, "  copy       remuxed, not copied by editing its boxes: the file holds "),
                               (media.video_audio_subs_mkv(), None)]:
            with self.subTest(clip=clip):
                r = run("probe", clip)
                self.assertEqual(r.returncode, 0, r.stderr)
                if expected:
                    self.assertIn(expected, r.stdout)
                else:
                    self.assertNotIn("  copy  ", r.stdout)

    def test_json_prints_one_report_per_file_and_unreadable_files_fail(self):
        clip = media.video_audio_subs_mkv()
        missing = media.scratch("missing.mkv")
        r = run("probe", "--json", clip, missing)
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        good, bad = json.loads(lines[0]), json.loads(lines[1])
        self.assertEqual((good["file"], bad["file"]), (clip, missing))
        good, bad = good["report"], bad["report"]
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
        line = json.loads(r.stdout)
        self.assertEqual((line["input"], line["output"]), (clip, out))
        result = line["result"]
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
            (media.audio_only_m4a(), folder + "/b.m4a", [], 1, start_code_text(ERR_NO_VIDEO)),
            (folder + "/missing.mkv", folder + "/c.mkv", [], 1, "missing.mkv: No such file or directory"),
            (clip, folder + "/no/such/dir/d.mkv", [], 1, "cannot write in " + folder + "/no/such/dir: No such file"),
            (copy, copy, ["-f"], 1, "output is the input file"),
        ]
        # Containers that write files of their own are refused, in words.
        many = ("HLS, DASH, segment and image-sequence outputs write many files and are not supported: write .ts or "
                ".mp4 and segment that")
        cases += [(clip, folder + "/e." + ext, [], 1, many) for ext in ("m3u8", "mpd", "png", "jpg")]
        for source, target, options, status, message in cases:
            with self.subTest(message=message):
                r = run("strip", *options, source, target)
                self.assertEqual(r.returncode, status)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(folder), ["self.mkv"])
        self.assertEqual(media.file_md5(copy), media.file_md5(clip))

    def test_a_file_without_audio_is_copied_as_ffmpeg_an_copies_it(self):
        folder = media.fresh_dir("no-audio")
        source = media.video_only_mp4()
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", source, "-an", "-c", "copy", folder + "/theirs.mp4"],
                       check=True)
        r = run("strip", source, folder + "/ours.mp4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"hushreel: {source}: no audio: copied as it is\n")
        self.assertTrue(r.stdout.startswith(folder + "/ours.mp4\n"), r.stdout)
        self.assertEqual(media.video_hash(folder + "/ours.mp4"), media.video_hash(folder + "/theirs.mp4"))
        self.assertEqual(media.stream_types(folder + "/ours.mp4"), ["video"])

    def test_failed_job_shows_its_error_text(self):
        folder = media.fresh_dir("failed")
        out = folder + "/out.webm"  # WebM takes only VP8, VP9 and AV1 video
        r = run("strip", media.video_audio_subs_mkv(), out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("write header failed", r.stderr)
        r = run("strip", "--json", media.video_audio_subs_mkv(), out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["result"], {"state": 5, "ok": False, "error": "write header failed", "refused_stream": 0})
        self.assertEqual(os.listdir(folder), [])


def titled_mkv():
    """1 s: video, AAC audio and SubRip subtitles, with a title."""
    srt = media.scratch("titled.srt")
    with open(srt, "w") as f:
        f.write(media.SUBTITLES)
    return media.make("titled.mkv", *media.VIDEO, *media.TONE, "-i", srt, "-map", "0:v", "-map", "1:a", "-map",
                      "2:s", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "srt", "-metadata", "title=Holiday")


class DefaultsTest(unittest.TestCase):
    """strip keeps what ffmpeg's stream copy keeps and leaves out, with a note,
    what the container cannot store; the flags take either back."""

    def ffmpeg_copy(self, source, target, *extra):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map", "0", "-map", "-0:a",
                        *extra, "-c", "copy", target], check=True)
        return media.ffprobe(target)

    def test_metadata_is_kept_unless_stripped(self):
        clip = titled_mkv()
        folder = media.fresh_dir("defaults-meta")
        theirs = self.ffmpeg_copy(clip, folder + "/theirs.mkv")
        self.assertEqual(theirs["format"]["tags"]["title"], "Holiday")
        for options, title in [([], "Holiday"), (["--strip-metadata"], None)]:
            with self.subTest(options=options):
                out = folder + "/ours.mkv"
                r = run("strip", "-f", *options, clip, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(media.ffprobe(out)["format"].get("tags", {}).get("title"), title)
                self.assertEqual(media.stream_types(out), media.stream_types(folder + "/theirs.mkv"))

    def test_unstorable_stream_is_left_out_and_named_unless_strict(self):
        clip = titled_mkv()
        folder = media.fresh_dir("defaults-drop")
        out = folder + "/out.mp4"
        r = run("strip", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"hushreel: {clip}: stream 2 (subtitle, subrip) left out: MP4 cannot store it; .mkv keeps it\n",
                      r.stderr)
        # As ffmpeg's copy without the stream that MP4 refuses.
        theirs = self.ffmpeg_copy(clip, folder + "/theirs.mp4", "-map", "-0:s")
        self.assertEqual(media.stream_types(out), [s["codec_type"] for s in theirs["streams"]])
        self.assertEqual(media.video_hash(out), media.video_hash(clip))

        os.remove(out)
        r = run("strip", "--strict", clip, out)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"hushreel: {clip}: write header failed: MP4 cannot store stream 2 (subtitle, subrip); "
                      ".mkv keeps it", r.stderr)
        self.assertNotIn("left out:", r.stderr)
        self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_sync_flushes_the_output_and_its_folder(self):
        clip = titled_mkv()
        out = media.fresh_dir("defaults-sync") + "/out.mkv"
        for options, flushes in [([], 0), (["--sync"], 2)]:
            with self.subTest(options=options):
                # LeakSanitizer cannot run under ptrace, in a sanitized build.
                traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", CLI, "strip", "-f",
                                         *options, clip, out], capture_output=True, text=True, timeout=120,
                                        env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
                self.assertEqual(traced.returncode, 0, traced.stderr)
                self.assertEqual(len(re.findall(r"\b(?:fsync|fdatasync)\(\d+\)\s+= 0", traced.stderr)), flushes,
                                 traced.stderr)

    def test_json_reports_the_streams_left_out(self):
        clip = titled_mkv()
        out = media.fresh_dir("defaults-json") + "/out.mp4"
        r = run("strip", "--json", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"]["dropped_streams"], [2])
        self.assertEqual(media.stream_types(out), ["video"])


TRUNCATION_TEXTS = ("File ended prematurely", "partial file", "Packet corrupt", "PES packet size mismatch")


def truncated_copy(source, name):
    """A copy of source cut where FFmpeg itself says that the file ends
    early (ffmpeg's stream copy is the judge), or None if no cut does."""
    size = os.path.getsize(source)
    with open(source, "rb") as f:
        data = f.read()
    path = media.scratch(name)
    for cut in range(size // 2, size - 188, 97):
        with open(path, "wb") as f:
            f.write(data[:cut])
        said = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-map", "0", "-c", "copy", "-f",
                               "null", "-"], capture_output=True, text=True).stderr
        if any(text in said for text in TRUNCATION_TEXTS):
            return path
    return None


class LogTest(unittest.TestCase):
    """FFmpeg's own lines come in the command's form, by level, and a
    truncated input is told in the command's words."""

    TRUNCATED = "the input looks truncated; the output holds what could be read"

    def test_a_truncated_input_is_told_once(self):
        two_seconds = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                       "sine=duration=2", "-c:v", "mpeg4", "-c:a", "aac"]
        fixtures = [media.make("whole.mkv", *two_seconds), media.make("whole.mp4", *two_seconds, "-movflags",
                                                                     "+faststart"),
                    media.make("whole.ts", *two_seconds)]
        out = media.fresh_dir("truncated") + "/out.mkv"
        for whole in fixtures:
            with self.subTest(fixture=os.path.basename(whole)):
                cut = truncated_copy(whole, "cut" + os.path.splitext(whole)[1])
                self.assertIsNotNone(cut, "no cut that ffmpeg calls truncated")
                r = run("strip", "-f", cut, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, f"hushreel: {cut}: {self.TRUNCATED}\n")
                r = run("strip", "-f", whole, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(self.TRUNCATED, r.stderr)

    def test_errors_by_default_warnings_with_verbose_none_with_quiet(self):
        folder = media.fresh_dir("log-levels")
        note = os.path.join(folder, "note.txt")
        with open(note, "w") as f:
            f.write("not a font")
        # FFmpeg warns that it cannot tell the attachment's codec.
        clip = media.make("attached.mkv", *media.VIDEO, *media.TONE, "-c:v", "mpeg4", "-c:a", "aac", "-attach", note,
                          "-metadata:s:t", "mimetype=text/plain")
        warning = f"hushreel: {clip}: Could not find codec parameters for stream 2 (Attachment: none): unknown codec"
        broken = os.path.join(folder, "broken.mp4")
        with open(broken, "wb") as f:
            f.write(b"\0\0\0\x18ftypisom\0\0\x02\0isommp41")
        error = f"hushreel: {broken}: moov atom not found"
        for options, shown in [([], [error]), (["-v"], [warning, error]), (["-q"], [])]:
            with self.subTest(options=options):
                r = run("strip", *options, "-o", media.fresh_dir("log-levels-out"), clip, broken)
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.splitlines()
                self.assertEqual([line for line in lines if line in (warning, error)], shown, r.stderr)
                self.assertNotIn("@ 0x", r.stderr)
                self.assertIn(f"hushreel: {broken}: {start_code_text(ERR_OPEN)}: Invalid data found when processing "
                              "input", lines)

    def test_a_video_without_picture_size_is_not_sent_to_another_container(self):
        # One GOP, cut in half: what is left has no parameter sets, so
        # neither FFmpeg nor any container knows the picture's size.
        whole = media.make("one-gop.ts", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f",
                           "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-g", "1000", "-c:a", "aac")
        with open(whole, "rb") as f:
            data = f.read()
        tail = media.scratch("no-sps.ts")
        with open(tail, "wb") as f:
            f.write(data[len(data) // 2 // 188 * 188:])
        folder = media.fresh_dir("no-size")
        for name, container in [("out.mkv", "Matroska"), ("out.mp4", "MP4")]:
            with self.subTest(output=name):
                r = run("strip", tail, os.path.join(folder, name))
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"hushreel: {tail}: write header failed: {container} cannot write stream 0 (video, "
                              "h264): its picture size is unknown", r.stderr)
                self.assertNotIn("keeps it", r.stderr)
        self.assertEqual(os.listdir(folder), [])

    def test_a_burst_of_one_line_is_shown_once_with_its_count(self):
        # A TS that starts in the middle of a GOP: the decoder that reads its
        # stream information meets slices before any picture parameters.
        whole = media.make("gops.ts", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi",
                           "-i", "sine=duration=4", "-c:v", "libx264", "-g", "50", "-c:a", "aac")
        with open(whole, "rb") as f:
            data = f.read()
        tail = media.scratch("tail.ts")
        with open(tail, "wb") as f:
            f.write(data[len(data) * 3 // 10 // 188 * 188:])
        # Lines of reading the stream information show with -v only.
        r = run("strip", "-v", tail, media.fresh_dir("burst") + "/out.mkv")
        self.assertEqual(r.returncode, 0, r.stderr)
        pps = [line for line in r.stderr.splitlines() if "non-existing PPS" in line]
        self.assertEqual(len(pps), 1, r.stderr)
        self.assertRegex(pps[0], rf"^hushreel: {re.escape(tail)}: non-existing PPS 0 referenced \(\d+ times\)$")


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
        missing = media.scratch("missing.mkv")
        r = run("strip", "-o", out, "--json", clip, media.video_only_mp4(), missing)
        self.assertEqual(r.returncode, 1)
        lines = {line["input"]: line for line in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[clip]["output"], os.path.join(out, "vaas.mkv"))
        self.assertEqual(lines[clip]["result"]["out_path"], os.path.join(out, "vaas.mkv"))
        self.assertTrue(lines[media.video_only_mp4()]["result"]["ok"])
        self.assertEqual(lines[missing]["refused"], "No such file or directory")


class InterruptTest(unittest.TestCase):
    def test_signal_cancels_every_job_and_leaves_nothing(self):
        source = media.long_mkv()
        inputs = media.fresh_dir("long-in")
        files = []
        for i in range(3):
            files.append(os.path.join(inputs, f"long{i}.mkv"))
            os.link(source, files[-1])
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
                # Ended by the signal itself, after cleaning up.
                self.assertEqual(proc.returncode, -sig, stderr)
                self.assertEqual(os.listdir(out), [])
                self.assertIn("interrupted", stderr)
                rows = [re.split(r"\s{2,}", line)[1] for line in stdout.splitlines()[1:-1]]
                self.assertEqual(rows, ["cancelled", "cancelled", "not started"], stdout)


if __name__ == "__main__":
    unittest.main()
