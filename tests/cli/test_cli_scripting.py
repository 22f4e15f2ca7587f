"""The hushreel command as scripts and batches use it: messages that say why,
JSON lines that name their files, batch totals, and replacing files in place.
HUSHREEL_CLI names the command under test."""

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import media
from command import CLI, ERR_OPEN, run, staged_for_another_user, start_code_text


def with_fault_shim(**settings):
    """The environment that preloads the shim failing the file system as
    settings say; a sanitized build's runtime then does not come first, which
    it is told to accept."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {**os.environ, "LD_PRELOAD": os.environ["HUSHREEL_TEST_IO_FAULT_SHIM"],
            "ASAN_OPTIONS": asan + ":verify_asan_link_order=0", **settings}


def json_lines(stdout_bytes):
    """The JSON lines of stdout; names that are not UTF-8 come back as
    os.fsencode turns into the original bytes."""
    return [json.loads(line) for line in stdout_bytes.decode("utf-8", "surrogateescape").splitlines()]


def reading_opens(path, *args):
    """Runs the command under strace; returns its output and how many times
    it opened `path` and read through that open (by the file's name or by
    /proc/self/fd, which strace -y resolves alike)."""
    target = os.path.realpath(path)
    log = media.scratch("strace-%d.log" % len(os.listdir(media.scratch())))
    # LeakSanitizer cannot run under ptrace.
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    r = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=openat,read,close", "-e", "signal=none",
                        "-o", log, CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=120, env=env)
    fd_of = re.compile(r"(\d+)<(.*)>")
    unread = set()  # descriptors open on target and not read yet
    opens = 0
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            call = re.search(r"(openat|read|close)(\(| resumed>)", line)
            if not call:
                continue
            if call.group(1) == "openat":
                found = re.search(r"= (\d+)<(.*)>$", line.rstrip())
                if found and found.group(2) == target:
                    unread.add(found.group(1))
                continue
            found = fd_of.search(line, call.end())
            if not found or found.group(2) != target:
                continue
            if call.group(1) == "read" and found.group(1) in unread:
                unread.discard(found.group(1))
                opens += 1
            elif call.group(1) == "close":
                unread.discard(found.group(1))
    return r, opens


class MessageTest(unittest.TestCase):
    def test_each_refusal_says_why_before_any_job_starts(self):
        folder = media.fresh_dir("messages")
        clip = media.video_audio_mp4()
        plain = os.path.join(folder, "plain.txt")
        with open(plain, "w") as f:
            f.write("not a folder")
        fifo = os.path.join(folder, "fifo.mkv")
        os.mkfifo(fifo)
        # Root passes permission bits, so an unreadable input and an
        # unwritable folder are paths through a regular file.
        cases = [
            (folder + "/missing.mp4", folder + "/a.mkv", "missing.mp4: No such file or directory"),
            (plain + "/in.mp4", folder + "/b.mkv", "in.mp4: Not a directory"),
            (clip, plain + "/c.mkv", "cannot write in " + plain + ": Not a directory"),
            (clip, folder + "/d.xyz", "unknown output container '.xyz': try .mkv, .mp4, .mov, .webm or .ts"),
            (clip, folder + "/noext", "output name has no extension to choose its container: try .mkv"),
            (clip, fifo, "output is not a regular file (a device, FIFO or socket): name a file"),
            # Its reads could wait for ever: refused before anything opens it.
            (fifo, folder + "/f.mkv", "fifo.mkv: not a regular file or block device: a FIFO, socket or terminal "
                                      "could stall the copy; name a file"),
        ]
        for source, target, message in cases:
            with self.subTest(message=message):
                r = run("strip", source, target)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
        r = run("strip", "-o", plain, clip)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write in " + plain + ": Not a directory", r.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["fifo.mkv", "plain.txt"])
        for args in (["--dry-run", fifo, folder + "/f.mkv"], ["--in-place", fifo], ["--in-place", "--dry-run", fifo]):
            with self.subTest(args=args):
                r = run("strip", *args, timeout=10)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("fifo.mkv: not a regular file or block device: a FIFO", r.stderr)
        # A dry run refuses what a run would refuse.
        broken = os.path.join(folder, "broken.mp4")
        with open(broken, "w") as f:
            f.write("not media")
        r = run("strip", "--dry-run", broken, folder + "/e.mkv")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(start_code_text(ERR_OPEN) + ": Invalid data found when processing input", r.stderr)
        self.assertNotIn("would write", r.stdout)

    def test_an_output_that_the_user_may_not_write_is_named_with_why(self):
        top = tempfile.mkdtemp(prefix="hushreel-read-only-")
        self.addCleanup(shutil.rmtree, top, True)
        folder = os.path.join(top, "out")
        os.makedirs(folder)
        clip = os.path.join(top, "clip.mp4")
        shutil.copy(media.video_audio_mp4(), clip)
        read_only = os.path.join(folder, "ro.mkv")
        with open(read_only, "w") as f:
            f.write("someone else's")
        as_user, cli, env = as_an_unprivileged_user(top, folder)
        os.chmod(read_only, 0o444)
        for args in (["-f"], ["-f", "--dry-run"]):
            with self.subTest(args=args):
                r = subprocess.run([*as_user, cli, "strip", *args, clip, read_only], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=120, env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"hushreel: {clip}: cannot replace '{read_only}': Permission denied\n", r.stderr)
                self.assertNotIn("bad arguments", r.stderr)
                with open(read_only) as f:
                    self.assertEqual(f.read(), "someone else's")
                self.assertEqual(os.listdir(folder), ["ro.mkv"])

    def test_an_existing_folder_as_out_takes_the_inputs_name(self):
        folder = media.fresh_dir("into-folder")
        clip = media.video_audio_mp4()
        r = run("strip", clip, folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(folder), [os.path.basename(clip)])
        self.assertEqual(media.stream_types(os.path.join(folder, os.path.basename(clip))), ["video"])


class WordsTest(unittest.TestCase):
    """Every word is checked against the disk or the input."""

    def test_ffmpegs_lines_speak_of_the_users_files_and_streams(self):
        folder = media.fresh_dir("ffmpeg-words")
        # The muxer numbers its own streams: MP4 refuses the output's stream
        # 1, which is the input's stream 3.
        r = run("strip", "--strict", media.video_audio_subs_mkv(), folder + "/a.mp4")
        self.assertEqual(r.returncode, 1)
        self.assertIn(folder + "/a.mp4: Could not find tag for codec subrip in stream 3,", r.stderr)
        self.assertNotIn("#1", r.stderr)
        # In place, the lines about the hidden copy name the file replaced.
        # (A fragmented clip: it is remuxed, not copied by its boxes.)
        clip = os.path.join(folder, "clip.mp4")
        shutil.copy(media.fragmented_gopro_mp4(), clip)
        r = run("strip", "--in-place", "--strict", clip)
        self.assertEqual(r.returncode, 1)
        self.assertIn(clip + ": Could not find tag for codec none in stream 2,", r.stderr)
        self.assertNotIn(".hushreel-", r.stderr)
        self.assertEqual(media.file_md5(clip), media.file_md5(media.fragmented_gopro_mp4()))
        # H.264 from Matroska into AVI: FFmpeg's advice is of options that
        # the command does not have.
        h264 = media.h264_mkv()
        r = run("strip", h264, folder + "/b.avi")
        self.assertEqual(r.returncode, 1)
        self.assertIn(folder + "/b.avi: the video is stored as MP4 and Matroska store it (without start codes), which "
                      "this container cannot take as it is: write .mkv, .mp4 or .mov", r.stderr)
        self.assertNotIn("bsf", r.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["clip.mp4"])

    def test_figures_say_what_the_disk_says(self):
        folder = media.fresh_dir("figures")
        # Tiny packets cost MPEG-TS far more than the audio that goes.
        tiny = media.scratch("tiny.mkv")
        media.long_mkv()
        r = run("strip", tiny, folder + "/grown.ts")
        self.assertEqual(r.returncode, 0, r.stderr)
        grown = os.path.getsize(folder + "/grown.ts") - os.path.getsize(tiny)
        self.assertGreater(grown, 0)
        share = grown * 100 / os.path.getsize(tiny)
        self.assertIn(f"  grew by  {grown / 1024:.1f} KiB ({share:.1f}%)\n", r.stdout)
        self.assertNotIn("saved", r.stdout)
        # A saving that holds a subtitle stream left out says so.
        source = media.video_audio_subs_mkv()
        r = run("strip", source, folder + "/left.mp4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(media.stream_types(folder + "/left.mp4"), ["video"])
        self.assertIn("including 1 stream left out besides the audio", r.stdout)
        r = run("strip", "-o", folder, "--ext", "ts", source, tiny)
        self.assertEqual(r.returncode, 0, r.stderr)
        sizes = {path: (os.path.getsize(path), os.path.getsize(os.path.join(folder, name)))
                 for path, name in [(source, "vaas.ts"), (tiny, "tiny.ts")]}
        saved = sizes[source][0] - sizes[source][1]
        self.assertRegex(r.stdout, re.escape(os.path.basename(source)) + r" +done +" +
                         re.escape(f"{saved / 1024:.1f} KiB ({saved * 100 / sizes[source][0]:.1f}%)"))
        grown = sizes[tiny][1] - sizes[tiny][0]
        self.assertRegex(r.stdout, "tiny.mkv +done +" + re.escape(f"grew by {grown / 1024:.1f} KiB"))
        total = sum(after - before for before, after in sizes.values())
        self.assertGreater(total, 0)
        self.assertTrue(r.stdout.endswith(f"; grew by {total / 1024:.1f} KiB in all\n"), r.stdout)
        r = run("strip", "-o", folder, "--ext", "mp4", source)
        saved = os.path.getsize(source) - os.path.getsize(os.path.join(folder, "vaas.mp4"))
        self.assertTrue(r.stdout.endswith(f"; {saved / 1024:.1f} KiB saved, including 1 stream left out besides the "
                                          "audio\n"), r.stdout)

    def test_quiet_says_nothing_when_all_goes_well(self):
        folder = media.fresh_dir("quiet")
        source = media.video_audio_subs_mkv()
        for args in (["-q", source, folder + "/a.mp4"], ["-qo", folder, "--ext", "mp4", source],
                     ["-q", "-o", folder, media.video_only_mp4()]):
            with self.subTest(args=args):
                r = run("strip", "-f", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(media.stream_types(folder + "/a.mp4"), ["video"])
        self.assertEqual(media.stream_types(folder + "/vaas.mp4"), ["video"])
        # Errors are still said, and --json still prints its lines.
        r = run("strip", "-q", "-o", folder, "--json", source, folder + "/missing.mkv")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stdout.splitlines()), 2)
        self.assertEqual(r.stderr.splitlines(), [f"hushreel: {folder}/missing.mkv: No such file or directory"])

    def test_short_options_bundle(self):
        tree = media.fresh_dir("bundle")
        os.makedirs(os.path.join(tree, "in", "sub"))
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "in", "sub", "a.mp4"))
        out = media.fresh_dir("bundle-out")
        for args in (["-rj2", "-o", out], ["-rfqj1", "-o", out], ["-fqro" + out]):
            with self.subTest(args=args):
                r = run("strip", "-f", *args, os.path.join(tree, "in"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(media.stream_types(os.path.join(out, "sub", "a.mp4")), ["video"])
        self.assertEqual(r.stdout, "")  # -q took effect in the bundle
        r = run("strip", "-fx", "-o", out, os.path.join(tree, "in"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option -x", r.stderr)

    def test_names_with_control_characters_show_question_marks_but_json_is_exact(self):
        inputs = media.fresh_dir("control-names")
        out = media.fresh_dir("control-names-out")
        names = ["tab\there.mp4", "new\nline.mp4", "esc\x1b[31mred.mp4"]
        for name in names:
            os.link(media.video_audio_mp4(), os.path.join(inputs, name))
        r = run("strip", "-o", out, *names, cwd=inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertEqual([row.split("  ")[0] for row in rows[1:4]], ["tab?here.mp4", "new?line.mp4",
                                                                      "esc?[31mred.mp4"])
        self.assertNotIn("\x1b", r.stdout + r.stderr)
        r = run("strip", "-f", "-o", out, "--json", *names, cwd=inputs)
        self.assertEqual(sorted(line["input"] for line in map(json.loads, r.stdout.splitlines())), sorted(names))
        self.assertEqual(sorted(os.listdir(out)), sorted(names))


class PlanTest(unittest.TestCase):
    """A dry run says what the run then does, and advice names a container
    that really keeps the stream."""

    def test_a_dry_run_says_what_the_run_does(self):
        folder = media.fresh_dir("plan-inputs")
        broken = os.path.join(folder, "broken.mp4")
        with open(broken, "wb") as f:
            f.write(b"\0\0\0\x18ftypisom\0\0\x02\0isommp41")
        subs, tc, h264 = media.video_audio_subs_mkv(), media.timecode_mov(), media.h264_mkv()
        cases = [(subs, "a.mp4", []), (subs, "b.mkv", []), (subs, "c.mp4", ["--strict"]), (tc, "d.mkv", []),
                 # Without metadata: MP4's muxer makes a timecode track of its
                 # own from the video's timecode tag.
                 (media.gopro_mp4(), "e.mp4", ["--strip-metadata"]), (h264, "f.webm", []), (media.video_only_mp4(), "g.mkv", []),
                 (media.audio_only_m4a(), "h.mkv", []), (broken, "i.mkv", []), (subs, "j.m3u8", []),
                 (media.header_only_avi(), "k.mkv", []), (media.gopro_mp4(), "l.mp4", [])]
        for source, name, options in cases:
            with self.subTest(name=name):
                out = os.path.join(media.fresh_dir("plan-out"), name)
                dry = run("strip", "--dry-run", "--json", *options, source, out)
                self.assertEqual(os.listdir(os.path.dirname(out)), [])
                planned = json.loads(dry.stdout)
                real = run("strip", "--json", *options, source, out)
                done = json.loads(real.stdout)
                if "refused" in planned:
                    self.assertEqual(done.get("refused"), planned["refused"])
                    self.assertEqual(real.returncode, dry.returncode)
                elif "fails" in planned["dry_run"]:
                    self.assertFalse(done["result"]["ok"])
                    self.assertIn(f"hushreel: {source}: {planned['dry_run']['fails']}\n", real.stderr)
                    self.assertEqual((real.returncode, dry.returncode), (1, 1))
                elif done.get("result", {}).get("error") == "no packet copied":
                    # What only reading the packets tells: the plan reads none.
                    self.assertEqual(planned["dry_run"]["keeps"], [0])
                else:
                    self.assertEqual((real.returncode, dry.returncode), (0, 0), real.stderr)
                    self.assertEqual(done["result"]["dropped_streams"], planned["dry_run"]["leaves_out"])
                    self.assertEqual(done["result"].get("method"), planned["dry_run"].get("method"))
                    self.assertEqual(len(media.stream_types(out)), len(planned["dry_run"]["keeps"]))
                    kinds = media.stream_types(source)
                    self.assertEqual([kinds[i] for i in planned["dry_run"]["removes"]],
                                     ["audio"] * len(planned["dry_run"]["removes"]))

    def test_advice_names_a_container_that_keeps_the_stream(self):
        folder = media.fresh_dir("advice")
        cases = [(media.video_audio_subs_mkv(), "a.mp4", [], "subtitle"), (media.timecode_mov(), "b.mkv", [], "data"),
                 (media.h264_mkv(), "c.webm", [], "video"), (media.video_audio_subs_mkv(), "d.m4v", ["--strict"],
                                                             "subtitle")]
        for source, name, options, kind in cases:
            with self.subTest(name=name):
                r = run("strip", *options, source, os.path.join(folder, name))
                advised = re.search(r"(?:cannot store it|cannot store stream \d+ \([^)]*\)); (\.\w+) keeps it",
                                    r.stderr)
                self.assertIsNotNone(advised, r.stderr)
                self.assertNotIn(os.path.splitext(name)[1] + " keeps it", r.stderr)
                kept = os.path.join(folder, "kept" + advised.group(1))
                r = run("strip", "-f", source, kept)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(kind, media.stream_types(kept))
        # .m4v is the iPod muxer, and the advice names it.
        r = run("strip", "--strict", media.video_audio_subs_mkv(), os.path.join(folder, "e.m4v"))
        self.assertIn("iPod H.264 MP4 cannot store stream 3 (subtitle, subrip); .mkv keeps it", r.stderr)


class JsonTest(unittest.TestCase):
    def test_every_line_names_its_files_also_names_that_are_not_plain(self):
        inputs = media.fresh_dir("json-names")
        out = media.fresh_dir("json-names-out")
        names = [b"tab\there.mp4", b"quote\"back\\slash.mp4", b"latin1-\xe9.mp4", "ünï.mp4".encode()]
        files = []
        for name in names:
            files.append(os.path.join(os.fsencode(inputs), name))
            os.link(media.video_audio_mp4(), files[-1])
        files.append(os.fsencode(media.video_only_mp4()))
        r = subprocess.run([CLI, "strip", "-o", out, "--json", *files], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = json_lines(r.stdout)
        by_input = {os.fsencode(line["input"]): line for line in lines}
        self.assertEqual(sorted(by_input), sorted(files))
        for name, path in zip(names, files):
            line = by_input[path]
            self.assertEqual(os.fsencode(line["output"]), os.path.join(os.fsencode(out), name))
            self.assertTrue(line["result"]["ok"])
        self.assertTrue(by_input[files[-1]]["result"]["ok"])  # no audio: copied

    def test_probe_lines_name_their_file(self):
        clip, missing = media.video_audio_mp4(), media.scratch("missing.mp4")
        r = run("probe", "--json", missing, clip)
        self.assertEqual(r.returncode, 1)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([line["file"] for line in lines], [missing, clip])
        self.assertEqual([line["report"]["ok"] for line in lines], [False, True])


    def test_a_run_that_goes_well_reads_each_input_once(self):
        folder = media.fresh_dir("read-once")
        clip = media.video_audio_mp4()
        r, opens = reading_opens(clip, "strip", clip, folder + "/a.mkv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(opens, 1)
        self.assertEqual(media.stream_types(folder + "/a.mkv"), ["video"])
        # The text form of the probe takes its verdict from the same look;
        # of an MP4 or MOV it also says how strip would copy it, which only
        # a plan can tell (whether its boxes are understood).
        mkv = media.video_audio_subs_mkv()
        r, opens = reading_opens(mkv, "probe", mkv)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(opens, 1)
        self.assertIn("removing them saves an estimated", r.stdout)
        r, opens = reading_opens(clip, "probe", clip)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(opens, 2)
        self.assertIn("copied by editing its boxes (every other byte kept)", r.stdout)
        r, opens = reading_opens(media.video_only_mp4(), "probe", media.video_only_mp4())
        self.assertIn("audio      none: the file has no audio to remove", r.stdout)
        r, _ = reading_opens(media.audio_only_m4a(), "probe", media.audio_only_m4a())
        self.assertIn("the file has no video: strip refuses it", r.stdout)
        # A message that names a stream looks at the input again, and only then.
        subs = media.video_audio_subs_mkv()
        r, opens = reading_opens(subs, "strip", subs, folder + "/b.mp4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(opens, 1)
        self.assertIn("stream 3 (subtitle, subrip) left out", r.stderr)

class BatchTest(unittest.TestCase):
    def test_a_file_without_audio_is_no_failure_and_the_table_aligns(self):
        inputs = media.fresh_dir("batch-table")
        wide = "ünïcödé.mp4"
        os.link(media.video_audio_mp4(), os.path.join(inputs, wide))
        os.link(media.video_only_mp4(), os.path.join(inputs, "v.mp4"))
        long_name = "long-" + "x" * 60 + ".mp4"  # wider than the file column: shortened in the middle
        os.link(media.video_audio_mp4(), os.path.join(inputs, long_name))
        out = media.fresh_dir("batch-table-out")
        r = run("strip", "-o", out, wide, long_name, "v.mp4", cwd=inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertIn("done; no audio: copied as it is", rows[3])
        self.assertIn("~", rows[2])
        # Each column starts at the same character on every row.
        starts = {tuple(m.start() for m in re.finditer(r"(?<=  )\S", row))[:2] for row in rows[:4]}
        self.assertEqual(len(starts), 1, r.stdout)
        self.assertTrue(rows[-1].startswith("3 files: 3 done, 0 failed, 0 refused, 0 cancelled;"), rows[-1])

        r = run("strip", "-f", "-o", out, wide, cwd=inputs)
        self.assertTrue(r.stdout.splitlines()[-1].startswith("1 file: 1 done"), r.stdout)


class InPlaceTest(unittest.TestCase):
    def test_each_input_is_replaced_by_its_copy_with_its_mode_and_time(self):
        folder = media.fresh_dir("in-place")
        names = ["a.mp4", "b.mkv"]
        sources = [media.video_audio_mp4(), media.video_audio_subs_mkv()]
        for name, source in zip(names, sources):
            path = os.path.join(folder, name)
            shutil.copy(source, path)
            os.chmod(path, 0o640)
            os.utime(path, ns=(1_500_000_000_123_456_789, 1_600_000_000_987_654_321))
        files = [os.path.join(folder, n) for n in names]
        r = run("strip", "--in-place", "--json", *files)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = {line["input"]: line for line in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(sorted(lines), sorted(files))
        for path, source in zip(files, sources):
            with self.subTest(path=path):
                self.assertEqual(lines[path]["output"], path)
                self.assertEqual(media.stream_types(path), [t for t in media.stream_types(source) if t != "audio"])
                self.assertEqual(media.video_hash(path), media.video_hash(source))
                info = os.stat(path)
                self.assertEqual(info.st_mode & 0o7777, 0o640)
                self.assertEqual(info.st_mtime_ns, 1_600_000_000_987_654_321)
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))

    def test_a_link_stays_a_link_and_its_target_is_replaced(self):
        folder = media.fresh_dir("in-place-link")
        os.makedirs(os.path.join(folder, "real"))
        target = os.path.join(folder, "real", "clip.mp4")
        shutil.copy(media.video_audio_mp4(), target)
        link = os.path.join(folder, "link.mp4")
        os.symlink("real/clip.mp4", link)
        # Named twice, as a link and as its target: one file, stripped once.
        r = run("strip", "--in-place", link, target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(target + ": the same file as " + link + ": stripped once", r.stderr)
        self.assertTrue(r.stdout.splitlines()[-1].startswith("1 file: 1 done"), r.stdout)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(media.stream_types(target), ["video"])
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "real"))), ["clip.mp4"])

    def test_a_failed_or_interrupted_job_leaves_the_input_byte_for_byte(self):
        folder = media.fresh_dir("in-place-kept")
        # MP4's header cannot take the camera's data track with --strict
        # (a fragmented clip, which is remuxed, not copied by its boxes).
        failing = os.path.join(folder, "GOPR0001.MP4")
        shutil.copy(media.fragmented_gopro_mp4(), failing)
        r = run("strip", "--in-place", "--strict", failing)
        self.assertEqual(r.returncode, 1)
        self.assertIn("write header failed", r.stderr)
        # Without --strict it is refused in place, not left out.
        self.assertNotIn("without --strict", r.stderr)
        self.assertEqual(media.file_md5(failing), media.file_md5(media.fragmented_gopro_mp4()))
        self.assertEqual(os.listdir(folder), ["GOPR0001.MP4"])
        os.unlink(failing)
        # A read error halfway through the input.
        failing = os.path.join(folder, "clip.mkv")
        shutil.copy(media.long_mkv(), failing)
        r = run("strip", "--in-place", failing, env=with_fault_shim(HUSHREEL_TEST_EIO_PATH=failing,
                                                                     HUSHREEL_TEST_EIO_AFTER="200000"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"hushreel: {failing}: read failed: Input/output error", r.stderr)
        self.assertEqual(media.file_md5(failing), media.file_md5(media.long_mkv()))
        self.assertEqual(os.listdir(folder), ["clip.mkv"])
        os.unlink(failing)

        long = os.path.join(folder, "long.mkv")
        shutil.copy(media.long_mkv(), long)
        original = media.file_md5(long)
        proc = subprocess.Popen([CLI, "strip", "--in-place", long], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        # Its input and its output open: the copy is under way.
        while media.files_written_into(proc.pid, folder) < 2 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(0.2)  # well into a copy of a second or more
        self.assertIsNone(proc.poll(), "the job should be running")
        self.assertEqual(media.file_md5(long), original, "replaced before its copy was done")
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=60)
        self.assertIn(proc.returncode, (130, -signal.SIGINT), stderr)
        self.assertEqual(media.file_md5(long), original)
        self.assertEqual(os.listdir(folder), ["long.mkv"])

    def test_an_original_that_changed_during_its_job_is_left_as_it_is(self):
        def saved_over(path):  # as an editor saves: a new file renamed over it
            with open(path + ".new", "wb") as f:
                f.write(b"saved meanwhile")
            os.replace(path + ".new", path)

        def written_into(path):
            with open(path, "ab") as f:
                f.write(b"appended")

        # Where the file system cannot swap two names, the check before the
        # rename holds.
        no_exchange = with_fault_shim(HUSHREEL_TEST_NO_EXCHANGE="1")
        cases = [("saved over", saved_over, None), ("written into", written_into, None), ("removed", os.unlink, None),
                 ("saved over, no exchange", saved_over, no_exchange)]
        for label, change, env in cases:
            with self.subTest(label):
                folder = media.fresh_dir("in-place-changed")
                long = os.path.join(folder, "long.mkv")
                shutil.copy(media.long_mkv(), long)
                proc = start_copying([CLI, "strip", "--in-place", "--json", long], long, env)
                change(long)
                expected = media.file_md5(long) if os.path.exists(long) else None
                stdout, stderr = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 1, stderr)
                line = json.loads(stdout)
                self.assertTrue(line["result"]["ok"])
                self.assertEqual(line["failed"], "changed while being stripped: left as it is")
                self.assertIn(long + ": changed while being stripped: left as it is", stderr)
                # What was saved meanwhile is there, and the copy is gone.
                self.assertEqual(os.listdir(folder), ["long.mkv"] if expected else [])
                if expected:
                    self.assertEqual(media.file_md5(long), expected)

    def test_a_folder_that_cannot_be_flushed_leaves_no_copy_and_the_original(self):
        folder = media.fresh_dir("in-place-unflushed")
        clip = os.path.join(folder, "clip.mkv")
        shutil.copy(media.video_audio_subs_mkv(), clip)
        failing = with_fault_shim(HUSHREEL_TEST_FSYNC_FAIL="folder")
        r = run("strip", "--in-place", "--json", clip, env=failing)
        self.assertEqual(r.returncode, 1, r.stderr)
        said = "the copy's folder could not be flushed (Input/output error): copy removed, file left as it was"
        self.assertEqual(json.loads(r.stdout)["failed"], said)
        self.assertIn(f"hushreel: {clip}: {said}", r.stderr)
        self.assertEqual(os.listdir(folder), ["clip.mkv"])
        self.assertEqual(media.file_md5(clip), media.file_md5(media.video_audio_subs_mkv()))
        # Into a new file, the output is in place, and the command says so.
        r = run("strip", "--sync", clip, folder + "/out.mkv", env=failing)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"hushreel: {clip}: output in place, folder not flushed: Input/output error", r.stderr)
        self.assertEqual(media.stream_types(folder + "/out.mkv"), ["video", "subtitle"])
        self.assertEqual(sorted(os.listdir(folder)), ["clip.mkv", "out.mkv"])

    def test_a_copy_damaged_before_it_is_read_back_leaves_the_original(self):
        # Matroska goes by a remux, MP4 (metadata kept, the same container)
        # by editing its boxes.
        for name, source, kept in (("clip.mkv", media.video_audio_subs_mkv(), ["video", "subtitle"]),
                                   ("clip.mp4", media.video_audio_mp4(), ["video"])):
            with self.subTest(name=name):
                folder = media.fresh_dir("in-place-damaged-" + name)
                clip = os.path.join(folder, name)
                shutil.copy(source, clip)
                original = media.file_md5(clip)
                # The copy's layout, from the same copy into a file of its
                # own: the byte in the middle of the fourth video packet.
                reference = os.path.join(media.fresh_dir("in-place-damaged-reference-" + name), name)
                self.assertEqual(run("strip", clip, reference).returncode, 0)
                places = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pos,size", "-of", "csv=p=0", reference],
                                        capture_output=True, text=True, check=True).stdout.split()
                size, pos = (int(n) for n in places[3].split(","))
                damaged = with_fault_shim(HUSHREEL_TEST_CORRUPT_AT=str(pos + size // 2))
                r = run("strip", "--in-place", "--json", clip, env=damaged)
                self.assertEqual(r.returncode, 1, r.stderr)
                said = "copy differs from its input: stream 0, packet 3: payload differs; the file is left as it was"
                self.assertEqual(json.loads(r.stdout)["failed"], said)
                self.assertIn(f"hushreel: {clip}: {said}", r.stderr)
                self.assertEqual(os.listdir(folder), [name])
                self.assertEqual(media.file_md5(clip), original)
                # Without the read-back the damage goes unseen, and the file
                # is replaced.
                r = run("strip", "--in-place", "--no-verify", clip, env=damaged)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(media.stream_types(clip), kept)

    def test_a_stream_that_cannot_be_written_back_stops_the_replacement(self):
        folder = media.fresh_dir("in-place-loss")
        clip = os.path.join(folder, "GOPR0001.MP4")
        # Copied by editing its boxes, the camera's clip keeps its timecode track.
        shutil.copy(media.gopro_mp4(), clip)
        r = run("strip", "--in-place", "--json", clip)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"]["method"], "boxes")
        self.assertEqual(media.stream_types(clip), ["video", "data"])
        # Written in fragments, it goes the remux way, where MP4's muxer
        # refuses that track.
        shutil.copy(media.fragmented_gopro_mp4(), clip)
        original = media.file_md5(clip)
        for args in (["--in-place"], ["--in-place", "--dry-run"], ["--in-place", "-j1"]):
            with self.subTest(args=args):
                r = run("strip", *args, clip)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"hushreel: {clip}: stream 2 (timecode) cannot be written back into .MP4: use -o with "
                              ".mov, which keeps it\n", r.stderr)
                self.assertEqual(media.file_md5(clip), original)
                self.assertEqual(os.listdir(folder), ["GOPR0001.MP4"])
        # The advice holds: .mov keeps the timecode track.
        out = media.fresh_dir("in-place-loss-out")
        r = run("strip", "-o", out, "--ext", "mov", clip)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(media.stream_types(os.path.join(out, "GOPR0001.mov")), ["video", "data"])
        # Allowed, the loss is told. (MP4's muxer writes a timecode track of
        # its own from the video's timecode tag; the input's track is gone.)
        r = run("strip", "--in-place", "--drop-unstorable", "--json", clip)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"]["dropped_streams"], [2])
        self.assertIn("stream 2 (timecode) left out: MP4 cannot store it; .mov keeps it", r.stderr)
        self.assertEqual(media.stream_types(clip), ["video", "data"])
        self.assertEqual(run("strip", "--strict", "--drop-unstorable", clip, out + "/x.mov").returncode, 2)

    def test_without_audio_or_without_a_packet_nothing_is_replaced(self):
        folder = media.fresh_dir("in-place-nothing")
        cases = [(media.video_only_mp4(), 0, "no audio: left as it is"),
                 (media.header_only_avi(), 1, "no packet copied: the input holds no data of the streams kept; it is "
                                              "left as it is")]
        for source, status, said in cases:
            with self.subTest(said=said):
                clip = os.path.join(folder, os.path.basename(source))
                shutil.copy(source, clip)
                r = run("strip", "--in-place", clip)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(f"hushreel: {clip}: {said}\n", r.stderr)
                self.assertEqual(media.file_md5(clip), media.file_md5(source))
                self.assertEqual(os.listdir(folder), [os.path.basename(source)])
                os.unlink(clip)
        # Into a new file, a copy without a packet is no copy: none is written.
        r = run("strip", media.header_only_avi(), folder + "/out.ts")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no packet copied: the input holds no data of the streams kept, so nothing was written",
                      r.stderr)
        self.assertEqual(os.listdir(folder), [])

    def test_an_original_that_cannot_be_removed_after_the_swap_is_named(self):
        folder = media.fresh_dir("in-place-unremoved")
        clip = os.path.join(folder, "clip.mp4")
        shutil.copy(media.video_audio_mp4(), clip)
        # The second unlink in the folder is the original's at the copy's
        # name (the first frees the name that the copy will take); it fails
        # twice, so that the second try fails too.
        failing = with_fault_shim(HUSHREEL_TEST_WATCH_DIR=os.path.realpath(folder), HUSHREEL_TEST_FAIL_CALL="unlink",
                                  HUSHREEL_TEST_FAIL_AT="2", HUSHREEL_TEST_FAIL_TIMES="2",
                                  HUSHREEL_TEST_FAIL_ERRNO=str(errno.EACCES))
        r = run("strip", "--in-place", clip, env=failing)
        self.assertEqual(r.returncode, 1, r.stderr)
        left = [name for name in os.listdir(folder) if name != "clip.mp4"]
        self.assertEqual(len(left), 1, os.listdir(folder))
        hidden = os.path.join(os.path.realpath(folder), left[0])
        self.assertIn(f"hushreel: {clip}: replaced, but the original could not be removed and is still at {hidden}: "
                      "Permission denied\n", r.stderr)
        self.assertEqual(media.file_md5(hidden), media.file_md5(media.video_audio_mp4()))
        self.assertEqual(media.stream_types(clip), ["video"])
        # Once failing, the removal is tried again, and nothing is left.
        os.unlink(hidden)
        shutil.copy(media.video_audio_mp4(), clip)
        r = run("strip", "--in-place", clip, env={**failing, "HUSHREEL_TEST_FAIL_TIMES": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(folder), ["clip.mp4"])
        self.assertEqual(media.stream_types(clip), ["video"])

    def test_a_long_name_its_extended_attributes_and_its_container_are_kept(self):
        folder = media.fresh_dir("in-place-kept-whole")
        # 250 bytes: the copy's hidden name would pass NAME_MAX unshortened.
        long_name = "é" * 123 + ".mp4"
        ps = media.make("ps.m2v", *media.VIDEO, *media.TONE, "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg")
        files = {long_name: media.video_audio_mp4(), "attributes.mkv": media.video_audio_subs_mkv(), "ps.m2v": ps,
                 "mp4-named.webm": media.video_audio_mp4()}
        for name, source in files.items():
            shutil.copy(source, os.path.join(folder, name))
        marked = os.path.join(folder, "attributes.mkv")
        os.setxattr(marked, "user.origin", b"camera 2")
        subprocess.run(["setfacl", "-m", "u:65534:r,g:65534:rw", marked], check=True)
        acl = os.getxattr(marked, "system.posix_acl_access")
        mode = os.stat(marked).st_mode
        r = run("strip", "--in-place", *(os.path.join(folder, name) for name in files))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted(files))
        for name in files:
            self.assertNotIn("audio", media.stream_types(os.path.join(folder, name)), name)
        self.assertEqual(os.getxattr(marked, "user.origin"), b"camera 2")
        self.assertEqual(os.getxattr(marked, "system.posix_acl_access"), acl)
        self.assertEqual(os.stat(marked).st_mode, mode)
        # A file's container is kept whatever its name says.
        self.assertEqual(media.ffprobe(os.path.join(folder, "mp4-named.webm"))["format"]["format_name"],
                         "mov,mp4,m4a,3gp,3g2,mj2")
        # The program stream stays one, its video with its timestamps (the
        # muxer that .m2v names writes raw video, which has none).
        probed = media.ffprobe(os.path.join(folder, "ps.m2v"))
        self.assertEqual(probed["format"]["format_name"], "mpeg")
        self.assertEqual(media.video_hash(os.path.join(folder, "ps.m2v")), media.video_hash(ps))

        def video_times(path):
            return subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts,dts",
                                   "-of", "csv", path], check=True, capture_output=True, text=True).stdout

        self.assertIn("packet,", video_times(ps))
        self.assertEqual(video_times(os.path.join(folder, "ps.m2v")), video_times(ps))

    def test_without_an_exchange_the_copy_is_renamed_over_its_input(self):
        folder = media.fresh_dir("in-place-no-exchange")
        clip = os.path.join(folder, "clip.mkv")
        shutil.copy(media.video_audio_subs_mkv(), clip)
        r = run("strip", "--in-place", clip, env=with_fault_shim(HUSHREEL_TEST_NO_EXCHANGE="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(media.stream_types(clip), ["video", "subtitle"])
        self.assertEqual(os.listdir(folder), ["clip.mkv"])

    def test_the_copy_is_private_until_it_takes_the_originals_mode(self):
        folder = media.fresh_dir("in-place-mode")
        long = os.path.join(folder, "long.mkv")
        shutil.copy(media.long_mkv(), long)
        os.chmod(long, 0o640)
        original = os.stat(long).st_ino
        old_umask = os.umask(0o022)
        try:
            proc = start_copying([CLI, "strip", "--in-place", long], long)
        finally:
            os.umask(old_umask)
        modes = set()
        while proc.poll() is None:
            # While the job reads the original, the copy is its own.
            seen = {}
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                    info = os.stat(f"/proc/{proc.pid}/fd/{fd}")
                except OSError:
                    continue  # closed meanwhile
                if link.startswith(os.path.realpath(folder) + "/"):
                    seen[info.st_ino] = info.st_mode & 0o7777
            if original in seen and len(seen) > 1:
                modes.update(mode for inode, mode in seen.items() if inode != original)
            time.sleep(0.002)
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertTrue(modes, "the copy should have been seen")
        self.assertEqual(modes, {0o600})
        self.assertEqual(os.stat(long).st_mode & 0o7777, 0o640)


def start_copying(args, path, env=None):
    """Starts the command; returns it once it holds open both path and a
    file beside it that is not path itself: the copy is under way (a plan or
    a start holds only the input, the choice of the copy's name only that
    name)."""
    original = os.stat(path).st_ino
    prefix = os.path.realpath(os.path.dirname(path)) + "/"
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        inodes = set()
        for fd in os.listdir(f"/proc/{proc.pid}/fd"):
            try:
                if os.readlink(f"/proc/{proc.pid}/fd/{fd}").startswith(prefix):
                    inodes.add(os.stat(f"/proc/{proc.pid}/fd/{fd}").st_ino)
            except OSError:
                pass  # closed meanwhile
        if original in inodes and len(inodes) > 1:
            return proc
        time.sleep(0.002)
    raise AssertionError("the job should be running")


def as_an_unprivileged_user(top, writable):
    """How to run the command as a user whom permission bits hold, since
    root passes them: the prefix, the command and its environment. top's
    tree is opened to that user, and writable is made that user's."""
    if os.geteuid() != 0:
        return [], CLI, None
    for folder, _, files in os.walk(top):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    cli, env = staged_for_another_user(os.path.join(top, "bin"))
    os.chown(writable, 65534, 65534)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], cli, env


class VerifyTest(unittest.TestCase):
    def test_verify_names_the_first_difference_and_exits_by_it(self):
        clip = media.video_audio_subs_mkv()  # video 0, audio 1 and 2, subtitles 3
        folder = media.fresh_dir("verify-command")
        out = os.path.join(folder, "out.mkv")
        r = run("strip", "--verify", "--json", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        verified = json.loads(r.stdout)["result"]["verified"]
        self.assertEqual(verified["streams"], 2)
        r = run("verify", clip, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f"{out}: equal to {clip} (2 streams, {verified['packets']} packets compared)\n")
        video = os.path.join(folder, "video.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:v", "-c", "copy", video], check=True)
        r = run("verify", clip, video)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"hushreel: {video}: differs from {clip}: stream 3: stream missing\n")
        r = run("verify", "--json", "--left-out", "3", clip, video)
        self.assertEqual((r.returncode, json.loads(r.stdout)["equal"]), (0, True))
        for args in (["verify", clip], ["verify", "--left-out", "x", clip, out]):
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)


class TreeTest(unittest.TestCase):
    def make_tree(self):
        tree = media.fresh_dir("tree")
        os.makedirs(os.path.join(tree, "sub.d", "deep"))
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "top.mp4"))
        shutil.copy(media.video_audio_subs_mkv(), os.path.join(tree, "sub.d", "deep", "inner.mkv"))
        with open(os.path.join(tree, "sub.d", "notes.txt"), "w") as f:
            f.write("not media")
        return tree

    def test_folders_are_walked_and_their_tree_kept_under_the_output(self):
        tree = self.make_tree()
        out = media.fresh_dir("tree-out")
        r = run("strip", "-r", "-o", out, "--ext", "mkv", tree)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(os.path.join(tree, "sub.d", "notes.txt") + ": not a media file: skipped", r.stderr)
        written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
        self.assertEqual(written, ["sub.d/deep/inner.mkv", "top.mkv"])
        self.assertEqual(media.stream_types(os.path.join(out, "sub.d/deep/inner.mkv")), ["video", "subtitle"])

        r = run("strip", "-o", out, tree)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is a folder (use -r to copy the media files in it)", r.stderr)

    def test_an_unreadable_folder_and_a_broken_media_file_fail_in_the_table(self):
        # Root reads every folder: the command runs as an unprivileged user,
        # in a folder that it can reach.
        top = tempfile.mkdtemp(prefix="hushreel-unreadable-")
        self.addCleanup(shutil.rmtree, top, True)
        tree, out = os.path.join(top, "tree"), os.path.join(top, "out")
        os.makedirs(os.path.join(tree, "locked"))
        os.makedirs(os.path.join(tree, "ok"))
        os.makedirs(out)
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "ok", "a.mp4"))
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "locked", "hidden.mp4"))
        with open(os.path.join(tree, "broken.mp4"), "wb") as f:
            f.write(b"\0\0\0\x18ftypisom\0\0\x02\0isommp41")  # no moov: FFmpeg cannot open it
        with open(os.path.join(tree, "notes.txt"), "w") as f:
            f.write("not media")
        as_user, cli, env = as_an_unprivileged_user(top, out)
        os.chmod(os.path.join(tree, "locked"), 0o700)
        for quiet in ([], ["-q"]):
            with self.subTest(quiet=quiet):
                r = subprocess.run([*as_user, cli, "strip", "-f", "-r", "-o", out, *quiet, "tree"], capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL, timeout=120, cwd=top, env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                locked = "tree/locked: cannot read the folder: Permission denied"
                broken = "tree/broken.mp4: " + start_code_text(ERR_OPEN) + ": Invalid data found when processing input"
                self.assertIn("hushreel: " + locked, r.stderr.splitlines())
                self.assertIn("hushreel: " + broken, r.stderr.splitlines())
                self.assertNotIn("@ 0x", r.stderr)
                self.assertNotIn("[mov,mp4", r.stderr)
                self.assertEqual("notes.txt: not a media file: skipped" in r.stderr, not quiet)
                if not quiet:
                    rows = [re.sub(r"  +", "  ", row) for row in r.stdout.splitlines()]
                    self.assertIn("tree/locked  refused: cannot read the folder: Permission denied  -", rows)
                    self.assertIn("tree/broken.mp4  refused: " + start_code_text(ERR_OPEN) + ": Invalid data found when processing "
                                  "input  -", rows)
                    self.assertTrue(rows[-1].startswith("3 files: 1 done, 0 failed, 2 refused"), rows)
                else:
                    self.assertEqual(r.stdout, "")
                written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
                self.assertEqual(written, ["ok/a.mp4"])

    def test_an_entry_that_cannot_be_looked_at_is_refused_not_left_out(self):
        # A folder that may be listed but not searched: its names are seen,
        # and a look at each fails (EACCES). Root passes permission bits:
        # the command runs as an unprivileged user.
        top = tempfile.mkdtemp(prefix="hushreel-unsearchable-")
        self.addCleanup(shutil.rmtree, top, True)
        tree, out = os.path.join(top, "tree"), os.path.join(top, "out")
        os.makedirs(os.path.join(tree, "listed"))
        os.makedirs(out)
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "a.mp4"))
        shutil.copy(media.video_audio_mp4(), os.path.join(tree, "listed", "b.mp4"))
        as_user, cli, env = as_an_unprivileged_user(top, out)
        os.chmod(os.path.join(tree, "listed"), 0o644)
        r = subprocess.run([*as_user, cli, "strip", "-r", "-o", out, "tree"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=120, cwd=top, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("hushreel: tree/listed/b.mp4: cannot look at it: Permission denied\n", r.stderr)
        self.assertTrue(r.stdout.splitlines()[-1].startswith("2 files: 1 done, 0 failed, 1 refused"), r.stdout)
        self.assertEqual(os.listdir(out), ["a.mp4"])

    def test_dry_run_says_what_would_be_written_and_writes_nothing(self):
        tree = self.make_tree()
        before = {p: media.file_md5(os.path.join(d, p)) for d, _, fs in os.walk(tree) for p in fs}
        out = media.fresh_dir("dry-run")
        for args in (["-o", out], ["--in-place"]):
            with self.subTest(args=args):
                r = run("strip", "-r", "--dry-run", *args, tree)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("  stream 0 (video, mpeg4)      copy\n"
                              "  stream 1 (audio, aac)        remove\n"
                              "  stream 2 (audio, mp2)        remove\n"
                              "  stream 3 (subtitle, subrip)  copy\n", r.stdout)
                self.assertEqual(r.stdout.count("would "), 2, r.stdout)
        self.assertIn("would write " + out + "/sub.d/deep/inner.mkv from ", run("strip", "-r", "--dry-run", "-o", out,
                                                                               tree).stdout)
        r = run("strip", "-r", "--dry-run", "--json", "-o", out, "--ext", "mp4", tree)
        lines = {os.path.relpath(line["input"], tree): line["dry_run"] for line in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(lines, {"top.mp4": {"method": "boxes", "keeps": [0], "removes": [1], "leaves_out": []},
                                 "sub.d/deep/inner.mkv": {"method": "remux", "keeps": [0], "removes": [1, 2],
                                                          "leaves_out": [3]}})
        self.assertEqual(os.listdir(out), [])
        self.assertEqual({p: media.file_md5(os.path.join(d, p)) for d, _, fs in os.walk(tree) for p in fs}, before)


if __name__ == "__main__":
    unittest.main()
