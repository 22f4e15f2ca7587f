"""What the command calls things: each stream by what it is (a camera's data
track, a timecode, an attachment) wherever it names one, and each FFmpeg line
of a batch by the file it comes from. HUSHREEL_CLI names the command under
test."""

import os
import re
import unittest

import media
from command import run


def data_mov():
    """1 s of MPEG-4 video, AAC and a data track as a GoPro writes its
    telemetry: codec tag gpmd, handler "GoPro MET"."""
    data = media.scratch("telemetry.bin")
    with open(data, "wb") as f:
        f.write(bytes(range(256)) * 16)
    return media.make("data.mov", *media.VIDEO, *media.TONE, "-f", "data", "-i", data, "-map", "0", "-map", "1",
                      "-map", "2", "-c:v", "mpeg4", "-c:a", "aac", "-c:d", "copy", "-tag:d", "gpmd",
                      "-metadata:s:d", "handler_name=GoPro MET")


def attachment_mkv():
    """1 s of MPEG-4 video and AAC in Matroska, with a font attached."""
    font = media.scratch("Sans.ttf")
    with open(font, "wb") as f:
        f.write(b"\x00\x01\x00\x00" + bytes(60))
    return media.make("attached.mkv", *media.VIDEO, *media.TONE, "-c:v", "mpeg4", "-c:a", "aac", "-attach", font,
                      "-metadata:s:2", "mimetype=font/ttf")


class StreamNameTest(unittest.TestCase):
    def test_each_stream_is_named_by_what_it_is_wherever_it_is_named(self):
        # The fixture, ffprobe's type of its stream 2, its line in the probe
        # view, its name in messages, and a container that cannot store it.
        cases = [
            (data_mov, "data", "data       gpmd: GoPro MET", "stream 2 (data, gpmd: GoPro MET)", ".mkv"),
            (media.timecode_mov, "data", "timecode", "stream 2 (timecode)", ".mkv"),
            (attachment_mkv, "attachment", "attachment font/ttf: Sans.ttf", "stream 2 (attachment, font/ttf: Sans.ttf)",
             ".mp4"),
        ]
        for fixture, ffprobe_type, probed, name, into in cases:
            clip = fixture()
            self.assertEqual(media.ffprobe(clip)["streams"][2]["codec_type"], ffprobe_type)
            with self.subTest(clip=os.path.basename(clip)):
                r = run("probe", clip)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"(?m)^  stream 2   {re.escape(probed)}")
                out = os.path.join(media.fresh_dir("names"), "out" + into)
                r = run("strip", "--dry-run", clip, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"(?m)^  {re.escape(name)} +leave out: ")
                r = run("strip", "--strict", clip, out)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"cannot store {name}; ", r.stderr)
                self.assertFalse(os.path.exists(out))
                r = run("strip", clip, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"hushreel: {clip}: {name} left out: ", r.stderr)
                # What the note says is gone is gone, and nothing else.
                kept = [s["codec_type"] for s in media.ffprobe(clip)["streams"][:2] if s["codec_type"] != "audio"]
                self.assertEqual(media.stream_types(out), kept)


if __name__ == "__main__":
    unittest.main()
