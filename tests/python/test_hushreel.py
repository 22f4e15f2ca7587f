"""The Python binding on real fixtures made by the ffmpeg CLI. HUSHREEL_LIBRARY
names the shared library under test."""

import json
import os
import subprocess
import sys
import time
import unittest

import command
import hushreel
import media


def wait_final(job):
    deadline = time.monotonic() + 60
    while job.status < hushreel.STATE_DONE and time.monotonic() < deadline:
        time.sleep(0.01)
    return job.status


def described(path):
    """What ffprobe says of a file, less what differs between two copies
    made at different times of the same input."""
    report = media.ffprobe(path)
    streams = [{k: s.get(k) for k in ("codec_type", "codec_name", "codec_tag_string", "disposition", "tags")}
               for s in report["streams"]]
    tags = report["format"].get("tags", {})
    return {"streams": streams, "tags": tags, "start_time": report["format"].get("start_time"),
            "duration": report["format"].get("duration")}


class ProbeTest(unittest.TestCase):
    def test_probe_reports_the_streams_ffprobe_sees(self):
        clip = media.video_audio_subs_mkv()
        report = hushreel.probe(clip)
        self.assertTrue(report["ok"])
        self.assertEqual(report["size_bytes"], os.path.getsize(clip))
        self.assertEqual(report["audio_tracks"], 2)
        streams = media.ffprobe(clip)["streams"]
        self.assertEqual([(s["type"], s["codec"]) for s in report["streams"]],
                         [(s["codec_type"], s["codec_name"]) for s in streams])

    def test_probe_failures_are_reports_not_exceptions(self):
        self.assertEqual(hushreel.probe(""), {"ok": False, "error": "empty path"})
        report = hushreel.probe(media.scratch("missing.mkv"))
        self.assertFalse(report["ok"])
        self.assertTrue(report["error"].startswith("open: "))

    def test_version(self):
        self.assertRegex(hushreel.version(), r"^1\.0\.0 \(libavformat \d+\.\d+\.\d+\)$")


class StripTest(unittest.TestCase):
    def test_strip_runs_to_the_end_and_reports_progress(self):
        clip = media.video_audio_subs_mkv()
        out = os.path.join(media.fresh_dir("strip"), "out.mkv")
        seen = []
        result = hushreel.strip(clip, out, on_progress=seen.append)
        self.assertTrue(result["ok"])
        self.assertEqual(result["out_size_bytes"], os.path.getsize(out))
        self.assertEqual(media.stream_types(out), ["video", "subtitle"])
        self.assertEqual(media.video_hash(out), media.video_hash(clip))
        self.assertTrue(seen)
        self.assertEqual(seen[-1]["state"], hushreel.STATE_DONE)
        self.assertEqual(seen[-1]["percent"], 100.0)

    def test_job_keeps_plain_defaults_strip_keeps_metadata_and_leaves_out_what_mp4_cannot_store(self):
        # Its stream 3 is SubRip, which MP4 cannot store.
        clip = media.make("titled.mkv", "-i", media.video_audio_subs_mkv(), "-map", "0", "-c", "copy",
                          "-metadata", "title=sample")
        folder = media.fresh_dir("options")
        plain = os.path.join(folder, "plain.mp4")
        with hushreel.Job(clip, plain) as job, self.assertRaises(hushreel.JobFailed) as caught:
            job.wait()
        self.assertEqual(caught.exception.result["refused_stream"], 3)
        self.assertFalse(os.path.exists(plain))
        kept = os.path.join(folder, "kept.mp4")
        result = hushreel.strip(clip, kept)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["dropped_streams"], [3])
        self.assertEqual(media.stream_types(kept), ["video"])
        self.assertEqual(media.ffprobe(kept)["format"]["tags"].get("title"), "sample")
        bare = os.path.join(folder, "bare.mp4")
        hushreel.strip(clip, bare, keep_metadata=False)
        self.assertNotIn("title", media.ffprobe(bare)["format"].get("tags", {}))

    def test_strip_defaults_as_the_command_does(self):
        folder = media.fresh_dir("defaults")
        titled = media.make("tagged.mkv", "-i", media.video_audio_subs_mkv(), "-map", "0", "-c", "copy",
                            "-metadata", "title=sample", "-metadata:s:s:0", "language=eng")
        cases = [
            # input, output extension
            (titled, "mp4"),  # keeps the title, leaves out the SubRip track MP4 cannot store
            (titled, "mkv"),
        ]
        for source, ext in cases:
            with self.subTest(source=os.path.basename(source), ext=ext):
                by_command = os.path.join(folder, "command." + ext)
                by_python = os.path.join(folder, "python." + ext)
                ran = command.run("strip", "-q", source, by_command)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                hushreel.strip(source, by_python)
                self.assertEqual(described(by_python), described(by_command))
                self.assertEqual(media.video_hash(by_python), media.video_hash(by_command))

    def test_any_file_name_works(self):
        folder = media.fresh_dir("names")
        # Not valid UTF-8, with a quote and a backslash.
        name = os.fsdecode(b'caf\xe9 "x" \\ y.mkv')
        source = os.path.join(folder, name)
        with open(media.video_audio_subs_mkv(), "rb") as f, open(source, "wb") as g:
            g.write(f.read())
        out = os.path.join(folder, "out " + name)
        result = hushreel.strip(os.fsencode(source), out)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["out_path"], out)
        self.assertEqual(media.stream_types(out), ["video", "subtitle"])
        self.assertTrue(hushreel.probe(out)["ok"])

    def test_failed_job_raises_with_its_result(self):
        folder = media.fresh_dir("failed")
        out = os.path.join(folder, "out.nocontainer")
        with self.assertRaises(hushreel.JobFailed) as caught:
            hushreel.strip(media.video_audio_subs_mkv(), out)
        self.assertEqual(caught.exception.result,
                         {"state": hushreel.STATE_FAILED, "ok": False, "error": "cannot create output"})
        self.assertEqual(str(caught.exception), out + ": cannot create output")
        self.assertEqual(os.listdir(folder), [])


# Runs in a fresh interpreter, so that its stderr is the process's own: prints
# the records that a handler on "hushreel.ffmpeg" caught during a job whose
# output has no container, which FFmpeg logs as an error on the worker thread.
LOG_SCRIPT = """
import ctypes, json, logging, sys
import hushreel
records = []
handler = logging.Handler()
handler.emit = lambda r: records.append([r.levelname, r.getMessage(), r.threadName])
mode, clip, out = sys.argv[1:]
if mode != "unconfigured":
    logging.getLogger("hushreel.ffmpeg").addHandler(handler)
if mode == "quiet":
    av_log_set_level = hushreel._native.libavutil_function("av_log_set_level", None, ctypes.c_int)
    av_log_set_level(8)  # AV_LOG_FATAL: the error line is above it
if mode == "default":
    hushreel.set_ffmpeg_log(False)
try:
    hushreel.strip(clip, out)
except hushreel.JobFailed:
    pass
print(json.dumps(records))
"""


class FfmpegLogTest(unittest.TestCase):
    def test_ffmpeg_lines_become_log_records_not_stderr(self):
        folder = media.fresh_dir("log")
        unsuitable = "Unable to find a suitable output format for"
        cases = [
            # mode, records expected, stderr expected
            ("logging", [["ERROR", unsuitable]], False),
            ("unconfigured", [], False),
            ("quiet", [], False),
            ("default", [], True),
        ]
        for mode, expected, on_stderr in cases:
            with self.subTest(mode=mode):
                out = os.path.join(folder, mode + ".nocontainer")
                run = subprocess.run([sys.executable, "-c", LOG_SCRIPT, mode, media.video_audio_subs_mkv(), out],
                                     capture_output=True, text=True, check=True)
                records = json.loads(run.stdout)
                self.assertEqual([[level, text[text.index("] ") + 2:text.index(" '")]] for level, text, _ in records],
                                 expected, records)
                for _, text, thread in records:
                    self.assertRegex(text, r"^\[NULL @ 0x[0-9a-f]+\] ")
                    self.assertTrue(text.endswith(f"'{out}'"), text)
                    self.assertNotEqual(thread, "MainThread")
                self.assertEqual(unsuitable in run.stderr, on_stderr, run.stderr)
                if not on_stderr:
                    self.assertEqual(run.stderr, "")


class JobTest(unittest.TestCase):
    def test_cancel_and_close_leave_no_file(self):
        folder = media.fresh_dir("cancel")
        out = os.path.join(folder, "out.mkv")
        with hushreel.Job(media.long_mkv(), out) as job:
            self.assertIn(job.id, range(4))
            self.assertIn(job.progress()["state"], (hushreel.STATE_PENDING, hushreel.STATE_RUNNING))
            job.cancel()
            self.assertEqual(wait_final(job), hushreel.STATE_CANCELLED)
            result = job.result()
            self.assertFalse(result["ok"])
            self.assertEqual(result["out_size_bytes"], 0)
        self.assertIsNone(job.id)
        job.close()  # a second close does nothing
        with self.assertRaises(ValueError):
            job.status
        self.assertEqual(os.listdir(folder), [])

    def test_close_of_a_running_job_stops_it_and_frees_its_slot(self):
        folder = media.fresh_dir("busy")
        jobs = [hushreel.Job(media.long_mkv(), os.path.join(folder, f"{i}.mkv")) for i in range(4)]
        try:
            self.assertEqual(sorted(j.id for j in jobs), [0, 1, 2, 3])
            with self.assertRaises(hushreel.BusyError) as caught:
                hushreel.Job(media.long_mkv(), os.path.join(folder, "5.mkv"))
            self.assertEqual((caught.exception.code, caught.exception.name), (-2, "ERR_BUSY"))
        finally:
            for job in jobs:
                job.close()
        self.assertEqual(os.listdir(folder), [])
        with hushreel.Job(media.video_audio_subs_mkv(), os.path.join(folder, "again.mkv")) as job:
            self.assertEqual(job.id, 0)
            self.assertEqual(wait_final(job), hushreel.STATE_DONE)

    def test_start_codes_raise_their_own_errors(self):
        folder = media.fresh_dir("codes")
        clip = media.video_audio_subs_mkv()
        cases = [
            ("", folder + "/a.mkv", hushreel.ArgsError, -1, "ERR_ARGS"),
            (clip, "x" * 1199, hushreel.ArgsError, -1, "ERR_ARGS"),
            (folder + "/missing.mkv", folder + "/b.mkv", hushreel.OpenError, -3, "ERR_OPEN"),
            (media.audio_only_m4a(), folder + "/c.mkv", hushreel.NoVideoError, -5, "ERR_NO_VIDEO"),
            (media.video_only_mp4(), folder + "/d.mkv", hushreel.NoAudioError, -7, "ERR_NO_AUDIO"),
        ]
        for source, target, error, code, name in cases:
            with self.subTest(name=name, source=source):
                with self.assertRaises(error) as caught:
                    hushreel.Job(source, target)
                self.assertIsInstance(caught.exception, hushreel.HushreelError)
                self.assertEqual((caught.exception.code, caught.exception.name), (code, name))
        self.assertEqual(os.listdir(folder), [])

    def test_path_with_a_nul_byte_is_refused_not_cut(self):
        folder = media.fresh_dir("nul")
        clip = media.video_audio_subs_mkv()
        with self.assertRaises(ValueError):
            hushreel.Job(clip, os.path.join(folder, "out.mkv\0.txt"))
        with self.assertRaises(ValueError):
            hushreel.probe(clip + "\0ignored")
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
