"""The Python binding on real fixtures made by the ffmpeg CLI. HUSHREEL_LIBRARY
names the shared library under test."""

import asyncio
import json
import logging
import os
import pydoc
import re
import signal
import subprocess
import sys
import time
import unittest

import command
import hushreel
import media


SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The exceptions that the package exports.
EXCEPTIONS = [value for value in vars(hushreel).values()
              if isinstance(value, type) and issubclass(value, BaseException)]


def wait_final(job):
    deadline = time.monotonic() + 60
    while job.status < hushreel.STATE_DONE and time.monotonic() < deadline:
        time.sleep(0.01)
    return job.status


def ended(in_path, out_path, **options):
    """The result dict of a Job run to its end, however it ended."""
    with hushreel.Job(in_path, out_path, **options) as job:
        wait_final(job)
        return job.result()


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

    def test_errstr(self):
        self.assertEqual(hushreel.errstr(hushreel.BusyError.code), "all four job slots are in use")
        self.assertEqual(hushreel.errstr(-6), "unknown code")


class ModuleDocsTest(unittest.TestCase):
    """What a Python user reads of the module: help(), __version__, each
    exception's own help."""

    def test_help_is_the_guide_and_the_api_not_inherited_exception_text(self):
        text = pydoc.render_doc(hushreel, renderer=pydoc.plaintext)
        lines = text.splitlines()
        self.assertEqual(lines[2:4], ["NAME", "    hushreel - Removes every audio stream from video files, without "
                                              "re-encoding."])
        self.assertEqual(lines[5], "DESCRIPTION")
        guide = text[text.index("DESCRIPTION"):text.index("PACKAGE CONTENTS")]
        for name in ("strip()", "Job", "probe()", "plan()", "hushreel.dask", "HUSHREEL_LIBRARY", "__version__"):
            self.assertIn(name, guide)
        for error in EXCEPTIONS:
            self.assertIn(error.__name__, guide)
        documented = set(re.findall(r"^    (?:async )?(\w+)\(", text, re.M))
        self.assertLessEqual({"strip", "strip_async", "strip_many_async", "probe", "plan", "version"}, documented)
        self.assertNotIn("Methods inherited from builtins.BaseException", text)
        self.assertNotIn("with_traceback", text)
        self.assertLess(len(lines), 300)

    def test_every_exception_has_its_own_docstring(self):
        self.assertIn(hushreel.JobFailed, EXCEPTIONS)
        self.assertIn(hushreel.NoAudioError, EXCEPTIONS)
        for error in EXCEPTIONS:
            with self.subTest(error=error.__name__):
                self.assertTrue(vars(error).get("__doc__"))
                self.assertTrue(pydoc.render_doc(error, renderer=pydoc.plaintext).split("\n |  \n", 2)[1]
                                .lstrip(" |").startswith(vars(error)["__doc__"].split("\n")[0]))

    def test_version_is_the_library_version_from_its_header(self):
        with open(os.path.join(SOURCE_DIR, "include", "hushreel.h"), encoding="ascii") as header:
            numbers = dict(re.findall(r"^#define HUSHREEL_VERSION_(MAJOR|MINOR|PATCH) (\d+)", header.read(), re.M))
        expected = f"{numbers['MAJOR']}.{numbers['MINOR']}.{numbers['PATCH']}"
        self.assertEqual(hushreel.__version__, expected)
        self.assertTrue(hushreel.version().startswith(expected + " (libavformat "))


class PlanTest(unittest.TestCase):
    def test_plan_says_what_the_job_does_and_writes_nothing(self):
        # Stream 3 is SubRip, which MP4 cannot store.
        clip = media.video_audio_subs_mkv()
        folder = media.fresh_dir("plan")
        out = os.path.join(folder, "out.mp4")
        for drop in (False, True):
            with self.subTest(drop_unstorable=drop):
                plan = hushreel.plan(clip, out, keep_metadata=True, drop_unstorable=drop)
                self.assertEqual(os.listdir(folder), [])
                result = ended(clip, out, keep_metadata=True, drop_unstorable=drop)
                if drop:
                    self.assertEqual(plan["format"], "mp4")
                    self.assertEqual([s["action"] for s in plan["streams"]], ["copy", "remove", "remove", "leave_out"])
                    self.assertEqual(result["dropped_streams"], plan["dropped_streams"])
                    self.assertEqual(media.stream_types(out), ["video"])
                else:
                    self.assertEqual(plan, {"ok": False, "job_error": "write header failed", "refused_stream": 3,
                                            "refused_codec": "subrip", "format": "mp4", "method": "remux"})
                    self.assertEqual((result["error"], result["refused_stream"]), ("write header failed", 3))

    def test_a_refused_start_is_planned_with_its_code_and_text(self):
        clip = media.video_only_mp4()
        out = os.path.join(media.fresh_dir("plan-refused"), "out.mkv")
        self.assertEqual(hushreel.plan(clip, out),
                         {"ok": False, "code": hushreel.NoAudioError.code,
                          "error": hushreel.errstr(hushreel.NoAudioError.code)})
        self.assertTrue(hushreel.plan(clip, out, allow_no_audio=True)["ok"])


class OptionTest(unittest.TestCase):
    # strip() copies a file without audio and fails an empty copy by default;
    # Job() keeps the library's plain defaults.
    def test_allow_no_audio_copies_a_video_only_input(self):
        clip = media.video_only_mp4()
        out = os.path.join(media.fresh_dir("no-audio"), "out.mkv")
        with self.assertRaises(hushreel.NoAudioError):
            hushreel.Job(clip, out)
        result = hushreel.strip(clip, out)
        self.assertTrue(result["ok"], result)
        self.assertEqual(media.stream_types(out), ["video"])
        self.assertEqual(media.video_hash(out), media.video_hash(clip))

    def test_fail_empty_fails_a_copy_without_packets_and_keeps_the_old_file(self):
        clip = media.make("header-only.avi", *media.VIDEO, *media.TONE, "-c:v", "mpeg4", "-c:a", "libmp3lame",
                          "-frames:v", "0")
        folder = media.fresh_dir("fail-empty")
        out = os.path.join(folder, "out.mkv")
        with open(out, "wb") as f:
            f.write(b"old")
        with self.assertRaises(hushreel.JobFailed) as caught:
            hushreel.strip(clip, out)
        self.assertEqual(caught.exception.result,
                         {"state": hushreel.STATE_FAILED, "ok": False, "error": "no packet copied"})
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(os.listdir(folder), ["out.mkv"])
        self.assertEqual(ended(clip, os.path.join(folder, "plain.mkv"))["state"], hushreel.STATE_DONE)


class VerifyTest(unittest.TestCase):
    def test_a_verified_strip_and_a_pair_give_the_same_report(self):
        clip = media.video_audio_subs_mkv()  # video 0, audio 1 and 2, subtitles 3
        folder = media.fresh_dir("verify")
        out = os.path.join(folder, "out.mp4")  # MP4 takes no SubRip: left out
        result = hushreel.strip(clip, out, verify=True)
        self.assertEqual(result["dropped_streams"], [3])
        self.assertEqual(result["verified"], {"streams": 1, "packets": result["packets_written"]})
        self.assertEqual(hushreel.verify(clip, out, left_out=[3]), {"equal": True, "verified": result["verified"]})
        self.assertEqual(hushreel.verify(clip, out),
                         {"equal": False, "difference": {"stream": 3, "what": "stream missing"}})
        self.assertTrue(hushreel.plan(clip, out, drop_unstorable=True, verify=True)["verify"])
        self.assertEqual(hushreel.verify(os.path.join(folder, "missing.mkv"), out),
                         {"equal": False, "error": "cannot read input", "reason": "No such file or directory"})

    def test_a_job_whose_copy_differs_raises_and_names_the_difference(self):
        # MPEG-TS takes SubRip's packets and gives them back as data.
        out = os.path.join(media.fresh_dir("verify-ts"), "out.ts")
        with self.assertRaises(hushreel.JobFailed) as caught:
            hushreel.strip(media.video_audio_subs_mkv(), out, verify=True)
        self.assertEqual(caught.exception.difference, {"stream": 3, "what": "codec differs"})
        self.assertIn("copy differs from its input: stream 3, codec differs", str(caught.exception))
        self.assertFalse(os.path.exists(out))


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
        # The other two defaults, a file without audio copied and an empty
        # copy failed, are OptionTest's: strip() there runs with its defaults.
        cases = [
            # input, output extension
            (titled, "mp4"),  # keeps the title, leaves out the SubRip track MP4 cannot store
            (titled, "mkv"),
        ]
        for number, (source, ext) in enumerate(cases):
            with self.subTest(source=os.path.basename(source), ext=ext):
                by_command = os.path.join(folder, f"command{number}.{ext}")
                by_python = os.path.join(folder, f"python{number}.{ext}")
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
                         {"state": hushreel.STATE_FAILED, "ok": False, "error": "cannot create output",
                          "reason": "Muxer not found"})
        self.assertEqual(str(caught.exception), out + ": cannot create output: Muxer not found")
        # MP4 has no tag for SubRip: the container and the stream it refused.
        out = os.path.join(folder, "out.mp4")
        for run in (lambda: hushreel.strip(media.video_audio_subs_mkv(), out, drop_unstorable=False),
                    lambda: asyncio.run(hushreel.strip_async(media.video_audio_subs_mkv(), out,
                                                             drop_unstorable=False))):
            with self.assertRaises(hushreel.JobFailed) as caught:
                run()
            self.assertEqual(caught.exception.result["error"], "write header failed")
            self.assertEqual(caught.exception.reason, "mp4 cannot store stream 3 (subrip)")
            self.assertEqual(str(caught.exception), out + ": write header failed: mp4 cannot store stream 3 (subrip)")
        self.assertEqual(os.listdir(folder), [])


# Runs in a fresh interpreter, so that its stderr is the process's own: prints
# the records that a handler on "hushreel.ffmpeg" caught during a job whose
# output has no container, which FFmpeg logs as an error on the worker thread.
LOG_SCRIPT = """
import ctypes, json, logging, sys
import hushreel
records = []
handler = logging.Handler()
handler.emit = lambda r: records.append([r.levelname, r.getMessage(), r.threadName, r.input_path])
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
                self.assertEqual([[level, text[text.index("] ") + 2:text.index(" '")]] for level, text, _, _ in records],
                                 expected, records)
                for _, text, thread, path in records:
                    # The job's input, told by its worker thread.
                    self.assertEqual(path, media.video_audio_subs_mkv())
                    self.assertRegex(text, rf"^{re.escape(path)}: \[NULL @ 0x[0-9a-f]+\] ")
                    self.assertTrue(text.endswith(f"'{out}'"), text)
                    self.assertNotEqual(thread, "MainThread")
                self.assertEqual(unsuitable in run.stderr, on_stderr, run.stderr)
                if not on_stderr:
                    self.assertEqual(run.stderr, "")


class FfmpegLogInputTest(unittest.TestCase):
    def test_a_probe_and_a_plan_name_their_input_in_each_record(self):
        broken = media.scratch("no-moov.mp4")
        with open(media.video_audio_mp4(), "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[:len(data) // 2])
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logger = logging.getLogger("hushreel.ffmpeg")
        logger.addHandler(handler)
        try:
            self.assertFalse(hushreel.probe(broken)["ok"])
            self.assertFalse(hushreel.plan(broken, media.scratch("no-moov-out.mkv"))["ok"])
        finally:
            logger.removeHandler(handler)
        self.assertTrue(records)
        for record in records:
            self.assertEqual(record.input_path, broken)
            self.assertTrue(record.getMessage().startswith(broken + ": ["), record.getMessage())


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
        not_media = os.path.join(media.fresh_dir("codes-input"), "notes.mkv")
        with open(not_media, "w") as f:
            f.write("not a video\n")
        cases = [
            # input, output, error, code, name, reason
            ("", folder + "/a.mkv", hushreel.ArgsError, -1, "ERR_ARGS", None),
            (clip, "x" * 1199, hushreel.ArgsError, -1, "ERR_ARGS", None),
            (folder + "/missing.mkv", folder + "/b.mkv", hushreel.OpenError, -3, "ERR_OPEN",
             "No such file or directory"),
            (not_media, folder + "/b.mkv", hushreel.OpenError, -3, "ERR_OPEN",
             "Invalid data found when processing input"),
            (media.audio_only_m4a(), folder + "/c.mkv", hushreel.NoVideoError, -5, "ERR_NO_VIDEO", None),
            (media.video_only_mp4(), folder + "/d.mkv", hushreel.NoAudioError, -7, "ERR_NO_AUDIO", None),
        ]
        for source, target, error, code, name, reason in cases:
            with self.subTest(name=name, source=source):
                with self.assertRaises(error) as caught:
                    hushreel.Job(source, target)
                self.assertIsInstance(caught.exception, hushreel.HushreelError)
                self.assertEqual((caught.exception.code, caught.exception.name), (code, name))
                self.assertEqual((caught.exception.path, caught.exception.reason), (source, reason))
                # The path, the library's own text for the code, and the cause.
                text = f"{source}: {hushreel.errstr(code)}"
                self.assertEqual(str(caught.exception), f"{text}: {reason}" if reason else text)
        self.assertEqual(os.listdir(folder), [])

    def test_an_interrupt_during_the_start_leaks_no_slot(self):
        # The fault shim holds the start's open of the input until Ctrl-C
        # has come: its KeyboardInterrupt is raised as soon as the start
        # returns. The job is then cancelled, and four jobs start again.
        folder = media.fresh_dir("interrupted-start")
        clip = os.path.join(folder, "clip.mkv")
        os.symlink(media.long_mkv(), clip)
        out = media.fresh_dir("interrupted-start-out")
        log = folder + ".log"
        gate = log + ".gate"
        with open(gate, "w"):
            pass
        env = {**os.environ, "LD_PRELOAD": os.environ["HUSHREEL_TEST_IO_FAULT_SHIM"],
               "HUSHREEL_TEST_WATCH_DIR": os.path.realpath(folder), "HUSHREEL_TEST_CALL_LOG": log,
               "HUSHREEL_TEST_STALL_CALL": "open", "HUSHREEL_TEST_STALL_GATE": gate}
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_START_SCRIPT, clip, out], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    if "stall open 1\n" in f.read():
                        break
            time.sleep(0.002)
        child.send_signal(signal.SIGINT)
        time.sleep(0.1)
        os.unlink(gate)
        stdout, stderr = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, stderr)
        self.assertEqual(stdout, "interrupted\nfour jobs\n")
        self.assertEqual(sorted(os.listdir(out)), [])


    def test_path_with_a_nul_byte_is_refused_not_cut(self):
        folder = media.fresh_dir("nul")
        clip = media.video_audio_subs_mkv()
        with self.assertRaises(ValueError):
            hushreel.Job(clip, os.path.join(folder, "out.mkv\0.txt"))
        with self.assertRaises(ValueError):
            hushreel.probe(clip + "\0ignored")
        self.assertEqual(os.listdir(folder), [])


# Runs in an interpreter of its own, which the test interrupts during the
# first start.
INTERRUPTED_START_SCRIPT = """
import gc, os, sys
import hushreel
clip, out = sys.argv[1:]
try:
    hushreel.Job(clip, os.path.join(out, "first.mkv"))
except KeyboardInterrupt:
    print("interrupted", flush=True)
gc.collect()
jobs = [hushreel.Job(clip, os.path.join(out, f"{i}.mkv")) for i in range(4)]
for job in jobs:
    job.close()
print("four jobs")
"""


if __name__ == "__main__":
    unittest.main()
