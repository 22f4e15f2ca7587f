"""The strip command run again on the same folder, as a folder of clips is
kept: outputs dated as their inputs, -u, the output folder inside the input
tree, a missing -o folder, and one file named twice. Every case is judged on
the disk. HUSHREEL_CLI names the command under test."""

import json
import os
import shutil
import unittest

import media
from command import run

OLD = 1556668800  # 2019-05-01, a clip's date


def clip(folder, name):
    """A copy of the 1 s MP4 fixture in folder, dated OLD (with nanoseconds)."""
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(media.video_audio_mp4(), path)
    os.utime(path, ns=(OLD * 10**9 + 123456789, OLD * 10**9 + 987654321))
    return path


def listing(top):
    """Every file under top, by its path below it."""
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, files in os.walk(top) for f in files)


class RerunTest(unittest.TestCase):
    def test_outputs_take_their_inputs_times_unless_told_not_to(self):
        for extra, kept in [([], True), (["--no-preserve-times"], False)]:
            with self.subTest(extra=extra):
                top = media.fresh_dir("times")
                a = clip(top, "in/a.mp4")
                single = os.path.join(top, "single.mkv")
                for args in (["-o", top + "/out", a], [a, single]):
                    r = run("strip", *extra, *args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                source = os.stat(a)
                for out in (top + "/out/a.mp4", single):
                    info = os.stat(out)
                    if kept:
                        self.assertEqual((info.st_atime_ns, info.st_mtime_ns),
                                         (source.st_atime_ns, source.st_mtime_ns))
                    else:
                        self.assertGreater(info.st_mtime_ns, source.st_mtime_ns + 10**9)
                # In place, the replaced file keeps its date, or is dated now.
                r = run("strip", "--in-place", *extra, a)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("audio", media.stream_types(a))
                self.assertEqual(os.stat(a).st_mtime_ns == source.st_mtime_ns, kept)

    def test_update_strips_only_what_is_new_or_changed(self):
        top = media.fresh_dir("update")
        src = os.path.join(top, "src")
        for name in ("kept.mp4", "changed.mp4", "gone.mp4"):
            clip(src, name)
        out = os.path.join(top, "out")
        r = run("strip", "-r", "-o", out, src)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A day later: one clip saved again, one new, one output removed.
        os.utime(os.path.join(src, "changed.mp4"), (OLD + 86400, OLD + 86400))
        clip(src, "new.mp4")
        os.unlink(os.path.join(out, "gone.mp4"))
        before = {name: os.stat(os.path.join(out, name)).st_ino for name in ("kept.mp4", "changed.mp4")}
        # Without -u every existing output is refused.
        r = run("strip", "--dry-run", "-r", "-o", out, src)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("output file exists"), 2, r.stderr)
        r = run("strip", "-u", "-r", "-o", out, src, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = {os.path.basename(j["input"]): j for j in map(json.loads, r.stdout.splitlines())}
        cases = [("kept.mp4", "skipped"), ("changed.mp4", "result"), ("new.mp4", "result"), ("gone.mp4", "result")]
        for name, member in cases:
            with self.subTest(name=name):
                self.assertIn(member, lines[name])
                info = os.stat(os.path.join(out, name))
                self.assertEqual(info.st_mtime_ns, os.stat(os.path.join(src, name)).st_mtime_ns)
        self.assertEqual(lines["kept.mp4"]["skipped"], "up to date")
        self.assertEqual(os.stat(os.path.join(out, "kept.mp4")).st_ino, before["kept.mp4"])
        self.assertNotEqual(os.stat(os.path.join(out, "changed.mp4")).st_ino, before["changed.mp4"])
        # The table says it too; a run with nothing new changes nothing.
        r = run("strip", "-u", "-r", "-o", out, src)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("4 up to date", r.stdout)
        self.assertEqual(r.stderr.count(": up to date"), 4, r.stderr)

    def test_update_window_is_the_file_systems_resolution(self):
        # An output a second older than its input is up to date on FAT or
        # exFAT (2 s steps), but older where both file systems keep
        # nanoseconds, as here: it is stripped again.
        top = media.fresh_dir("coarse")
        a = clip(top, "a.mp4")
        out = os.path.join(top, "out.mkv")
        self.assertEqual(run("strip", a, out).returncode, 0)
        os.utime(out, (OLD - 1, OLD - 1))
        os.utime(a, (OLD, OLD))
        r = run("strip", "-u", a, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(out).st_mtime, OLD)

    def test_output_folder_inside_the_input_is_not_walked(self):
        top = media.fresh_dir("inside")
        lib = os.path.join(top, "lib")
        clip(lib, "a.mp4")
        clip(lib, "trip/b.mp4")
        for _ in range(2):
            r = run("strip", "-u", "-r", "-o", os.path.join(lib, "stripped"), lib)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(listing(lib), ["a.mp4", "stripped/a.mp4", "stripped/trip/b.mp4", "trip/b.mp4"])
        # Named otherwise (through a link), it is the same folder.
        os.symlink("lib/stripped", os.path.join(top, "link"))
        r = run("strip", "-f", "-r", "-o", os.path.join(top, "link"), lib)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(listing(lib), ["a.mp4", "stripped/a.mp4", "stripped/trip/b.mp4", "trip/b.mp4"])

    def test_missing_output_folder_is_made_with_its_parents(self):
        top = media.fresh_dir("mkdir")
        a = clip(top, "a.mp4")
        b = clip(top, "b.mp4")
        out = os.path.join(top, "x/y/z")
        r = run("strip", "--dry-run", "-o", out, a)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, f"hushreel: {out}: folder would be made, with its parents\n")
        self.assertFalse(os.path.exists(os.path.join(top, "x")))
        r = run("strip", "-o", out, a, b)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["a.mp4", "b.mp4"])
        self.assertEqual(r.stderr, f"hushreel: {out}: folder made, with its parents\n")

    def test_one_file_named_twice_is_stripped_once(self):
        top = media.fresh_dir("twice")
        src = os.path.join(top, "src")
        a = clip(src, "a.mp4")
        os.symlink("a.mp4", os.path.join(src, "link.mp4"))
        # A hard link is another name in the tree, which the outputs mirror.
        os.link(a, os.path.join(top, "hard.mp4"))
        out = os.path.join(top, "out")
        r = run("strip", "-r", "--json", "-o", out, src, a, os.path.join(src, ".", "a.mp4"),
                os.path.join(top, "hard.mp4"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["a.mp4", "hard.mp4"])
        self.assertEqual(len(r.stdout.splitlines()), 2, r.stdout)
        self.assertEqual(r.stderr.count(f"the same file as {a}: stripped once"), 3, r.stderr)
        self.assertNotIn("audio", media.stream_types(os.path.join(out, "a.mp4")))


if __name__ == "__main__":
    unittest.main()
