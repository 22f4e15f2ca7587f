"""The hushreel command as scripts and batches use it: messages that say why,
JSON lines that name their files, batch totals, and replacing files in place.
HUSHREEL_CLI names the command under test."""

import json
import os
import re
import shutil
import subprocess
import unittest

import media

CLI = os.environ.get("HUSHREEL_CLI", "hushreel")


def run(*args, **kwargs):
    return subprocess.run([CLI, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                          **kwargs)


def json_lines(stdout_bytes):
    """The JSON lines of stdout; names that are not UTF-8 come back as
    os.fsencode turns into the original bytes."""
    return [json.loads(line) for line in stdout_bytes.decode("utf-8", "surrogateescape").splitlines()]


class MessageTest(unittest.TestCase):
    def test_each_refusal_says_why_before_any_job_starts(self):
        folder = media.fresh_dir("messages")
        clip = media.video_audio_mp4()
        plain = os.path.join(folder, "plain.txt")
        with open(plain, "w") as f:
            f.write("not a folder")
        # Root passes permission bits, so an unreadable input and an
        # unwritable folder are paths through a regular file.
        cases = [
            (folder + "/missing.mp4", folder + "/a.mkv", "missing.mp4: No such file or directory"),
            (plain + "/in.mp4", folder + "/b.mkv", "in.mp4: Not a directory"),
            (clip, plain + "/c.mkv", "cannot write in " + plain + ": Not a directory"),
            (clip, folder + "/d.xyz", "unknown output container '.xyz': try .mkv, .mp4, .mov, .webm or .ts"),
            (clip, folder + "/noext", "output name has no extension to choose its container: try .mkv"),
        ]
        for source, target, message in cases:
            with self.subTest(message=message):
                r = run("strip", source, target)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
        r = run("strip", "-o", plain, clip)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write in " + plain + ": Not a directory", r.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["plain.txt"])

    def test_an_existing_folder_as_out_takes_the_inputs_name(self):
        folder = media.fresh_dir("into-folder")
        clip = media.video_audio_mp4()
        r = run("strip", clip, folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(folder), [os.path.basename(clip)])
        self.assertEqual(media.stream_types(os.path.join(folder, os.path.basename(clip))), ["video"])


class JsonTest(unittest.TestCase):
    def test_every_line_names_its_files_also_names_that_are_not_plain(self):
        inputs = media.fresh_dir("json-names")
        out = media.fresh_dir("json-names-out")
        names = [b"tab\there.mp4", b"quote\"back\\slash.mp4", b"latin1-\xe9.mp4", "ünï.mp4".encode()]
        files = []
        for name in names:
            files.append(os.path.join(os.fsencode(inputs), name))
            os.symlink(media.video_audio_mp4(), files[-1])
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
        self.assertEqual(by_input[files[-1]]["refused"], "no audio: nothing to remove")

    def test_probe_lines_name_their_file(self):
        clip, missing = media.video_audio_mp4(), media.scratch("missing.mp4")
        r = run("probe", "--json", missing, clip)
        self.assertEqual(r.returncode, 1)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([line["file"] for line in lines], [missing, clip])
        self.assertEqual([line["report"]["ok"] for line in lines], [False, True])


class BatchTest(unittest.TestCase):
    def test_a_file_without_audio_is_no_failure_and_the_table_aligns(self):
        inputs = media.fresh_dir("batch-table")
        wide = "ünïcödé.mp4"
        os.symlink(media.video_audio_mp4(), os.path.join(inputs, wide))
        os.symlink(media.video_only_mp4(), os.path.join(inputs, "v.mp4"))
        out = media.fresh_dir("batch-table-out")
        r = run("strip", "-o", out, wide, "v.mp4", cwd=inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertIn("no audio: nothing to remove", rows[2])
        # Each column starts at the same character on every row.
        starts = {tuple(m.start() for m in re.finditer(r"(?<=  )\S", row))[:2] for row in rows[:3]}
        self.assertEqual(len(starts), 1, r.stdout)
        self.assertTrue(rows[-1].startswith("2 files: 1 done, 0 failed, 0 refused, 0 cancelled, 1 without audio"))

        r = run("strip", "-f", "-o", out, wide, cwd=inputs)
        self.assertTrue(r.stdout.splitlines()[-1].startswith("1 file: 1 done"), r.stdout)


if __name__ == "__main__":
    unittest.main()
