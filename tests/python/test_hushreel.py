"""The Python binding on real fixtures made by the ffmpeg CLI. HUSHREEL_LIBRARY
names the shared library under test."""

import os
import time
import unittest

import hushreel
import media


def wait_final(job):
    deadline = time.monotonic() + 60
    while job.status < hushreel.STATE_DONE and time.monotonic() < deadline:
        time.sleep(0.01)
    return job.status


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
                result = hushreel.strip(clip, out, keep_metadata=True, drop_unstorable=drop)
                if drop:
                    self.assertEqual(plan["format"], "mp4")
                    self.assertEqual([s["action"] for s in plan["streams"]], ["copy", "remove", "remove", "leave_out"])
                    self.assertEqual(result["dropped_streams"], plan["dropped_streams"])
                    self.assertEqual(media.stream_types(out), ["video"])
                else:
                    self.assertEqual(plan, {"ok": False, "job_error": "write header failed", "refused_stream": 3,
                                            "format": "mp4"})
                    self.assertEqual((result["error"], result["refused_stream"]), ("write header failed", 3))

    def test_a_refused_start_is_planned_with_its_code_and_text(self):
        clip = media.video_only_mp4()
        out = os.path.join(media.fresh_dir("plan-refused"), "out.mkv")
        self.assertEqual(hushreel.plan(clip, out),
                         {"ok": False, "code": hushreel.NoAudioError.code,
                          "error": hushreel.errstr(hushreel.NoAudioError.code)})
        self.assertTrue(hushreel.plan(clip, out, allow_no_audio=True)["ok"])


class OptionTest(unittest.TestCase):
    def test_allow_no_audio_copies_a_video_only_input(self):
        clip = media.video_only_mp4()
        out = os.path.join(media.fresh_dir("no-audio"), "out.mkv")
        with self.assertRaises(hushreel.NoAudioError):
            hushreel.strip(clip, out)
        result = hushreel.strip(clip, out, allow_no_audio=True)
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
        result = hushreel.strip(clip, out, fail_empty=True)
        self.assertEqual(result, {"state": hushreel.STATE_FAILED, "ok": False, "error": "no packet copied"})
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(os.listdir(folder), ["out.mkv"])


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

    def test_options_keep_metadata_and_leave_out_what_mp4_cannot_store(self):
        # Its stream 3 is SubRip, which MP4 cannot store.
        clip = media.make("titled.mkv", "-i", media.video_audio_subs_mkv(), "-map", "0", "-c", "copy",
                          "-metadata", "title=sample")
        folder = media.fresh_dir("options")
        plain = os.path.join(folder, "plain.mp4")
        result = hushreel.strip(clip, plain)
        self.assertFalse(result["ok"])
        self.assertEqual(result["refused_stream"], 3)
        kept = os.path.join(folder, "kept.mp4")
        result = hushreel.strip(clip, kept, keep_metadata=True, drop_unstorable=True)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["dropped_streams"], [3])
        self.assertEqual(media.stream_types(kept), ["video"])
        self.assertEqual(media.ffprobe(kept)["format"]["tags"].get("title"), "sample")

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

    def test_failed_job_result_carries_the_error(self):
        folder = media.fresh_dir("failed")
        result = hushreel.strip(media.video_audio_subs_mkv(), os.path.join(folder, "out.nocontainer"))
        self.assertEqual(result, {"state": hushreel.STATE_FAILED, "ok": False, "error": "cannot create output"})
        self.assertEqual(os.listdir(folder), [])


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
                # The message is the library's own text for the code.
                self.assertEqual(str(caught.exception), hushreel.errstr(code))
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
