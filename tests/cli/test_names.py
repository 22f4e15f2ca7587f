"""What the command calls things: each stream by what it is (a camera's data
track, a timecode, an attachment) wherever it names one, and each FFmpeg line
of a batch by the file it comes from. HUSHREEL_CLI names the command under
test."""

import os
import random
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


def damaged_ts(name, seed):
    """10 s of H.264 and AAC in MPEG-TS whose payload is damaged from 60% to
    90% of the file, past what reading the stream information looks at: the
    H.264 parser complains while the job copies, on its worker thread."""
    whole = media.make("long.ts", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10", "-f", "lavfi",
                       "-i", "sine=duration=10", "-c:v", "libx264", "-g", "25", "-c:a", "aac")
    rng = random.Random(seed)
    with open(whole, "rb") as f:
        data = bytearray(f.read())
    packets = len(data) // 188
    for packet in range(packets * 6 // 10, packets * 9 // 10, 3):
        for at in range(packet * 188 + 20, packet * 188 + 188, 11):  # the payload, not the TS header
            data[at] = rng.randrange(256)
    path = media.scratch(name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def cut_gop_ts(name):
    """An MPEG-TS that starts in the middle of a GOP: the decoder that reads
    its stream information meets slices before any picture parameters."""
    whole = media.make("gops.ts", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi",
                       "-i", "sine=duration=4", "-c:v", "libx264", "-g", "50", "-c:a", "aac")
    with open(whole, "rb") as f:
        data = f.read()
    path = media.scratch(name)
    with open(path, "wb") as f:
        f.write(data[len(data) * 3 // 10 // 188 * 188:])
    return path


class WhoseLineTest(unittest.TestCase):
    def test_each_ffmpeg_line_of_a_batch_names_its_file(self):
        inputs = [damaged_ts("first.ts", 5), damaged_ts("second.ts", 5)]
        out = media.fresh_dir("whose")
        r = run("strip", "-j", "2", "-o", out, *inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        ffmpeg_lines = [line for line in r.stderr.splitlines() if "looks truncated" not in line]
        self.assertTrue(ffmpeg_lines, r.stderr)
        named = {path: [line for line in ffmpeg_lines if line.startswith(f"hushreel: {path}: ")] for path in inputs}
        # Every line names its file, and both files say the same.
        self.assertEqual(sum(map(len, named.values())), len(ffmpeg_lines), r.stderr)
        # A burst is counted as the screen is drawn: the words, not the counts.
        first, second = ({re.sub(r" \(\d+ times( in all)?\)$", "", line.split(": ", 2)[2]) for line in named[path]}
                         for path in inputs)
        self.assertTrue(first, r.stderr)
        self.assertEqual(first, second, r.stderr)
        # Both copied as far as they go.
        for path in inputs:
            self.assertEqual(media.stream_types(os.path.join(out, os.path.basename(path))), ["video"])

    def test_lines_of_reading_stream_information_only_with_verbose(self):
        clips = [cut_gop_ts("cut1.ts"), cut_gop_ts("cut2.ts")]
        out = media.fresh_dir("stream-info")
        r = run("strip", "-o", out, *clips)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("PPS", r.stderr)
        r = run("strip", "-v", "-f", "-o", out, *clips)
        self.assertEqual(r.returncode, 0, r.stderr)
        for clip in clips:
            self.assertRegex(r.stderr, rf"(?m)^hushreel: {re.escape(clip)}: non-existing PPS 0 referenced \(\d+ times\)$")


if __name__ == "__main__":
    unittest.main()
