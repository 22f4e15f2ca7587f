"""Fixtures made at test time with the ffmpeg CLI, and independent checks of
outputs with ffprobe, for the Python-driven tests."""

import atexit
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

_scratch = tempfile.mkdtemp(prefix="hushreel-pytest-")
atexit.register(shutil.rmtree, _scratch, True)
_made = {}

SUBTITLES = "1\n00:00:00,000 --> 00:00:00,800\nhello\n\n2\n00:00:00,800 --> 00:00:01,000\nworld\n\n"


def scratch(name=""):
    return os.path.join(_scratch, name) if name else _scratch


def fresh_dir(name):
    """An empty folder in the scratch folder."""
    path = scratch(name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def make(name, *ffmpeg_args):
    """Makes scratch/name with ffmpeg once per process; returns its path."""
    if name not in _made:
        path = scratch(name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *ffmpeg_args, path], check=True)
        _made[name] = path
    return _made[name]


VIDEO = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"]
TONE2 = ["-f", "lavfi", "-i", "sine=frequency=880:duration=1"]


def video_audio_subs_mkv():
    """1 s: MPEG-4 video, AAC and MP2 audio, SubRip subtitles."""
    srt = scratch("subs.srt")
    with open(srt, "w") as f:
        f.write(SUBTITLES)
    return make("vaas.mkv", *VIDEO, *TONE, *TONE2, "-i", srt, "-map", "0:v", "-map", "1:a", "-map", "2:a",
                "-map", "3:s", "-c:v", "mpeg4", "-c:a:0", "aac", "-c:a:1", "mp2", "-c:s", "srt")


def video_audio_mp4():
    return make("va.mp4", *VIDEO, *TONE, "-c:v", "mpeg4", "-c:a", "aac")


def video_only_mp4():
    return make("v.mp4", *VIDEO, "-c:v", "mpeg4")


def audio_only_m4a():
    return make("a.m4a", *TONE, "-c:a", "aac")


def gopro_mp4():
    """1 s, as a camera writes it: MPEG-4 video, AAC and a timecode track,
    which MP4's muxer cannot copy."""
    return make("GOPR0001.MP4", *VIDEO, *TONE, "-c:v", "mpeg4", "-c:a", "aac", "-timecode", "01:00:00:00",
                "-write_tmcd", "1")


def fragmented_gopro_mp4():
    """gopro_mp4() written in fragments, as for streaming: the copy by boxes
    does not take it, and MP4's muxer cannot copy its timecode track."""
    return make("fragmented_GOPR0001.MP4", *VIDEO, *TONE, "-c:v", "mpeg4", "-c:a", "aac", "-timecode", "01:00:00:00",
                "-write_tmcd", "1", "-movflags", "frag_keyframe+empty_moov")


def timecode_mov():
    """1 s: MPEG-4 video, AAC and a timecode track, which Matroska cannot store."""
    return make("timecode.mov", *VIDEO, *TONE, "-c:v", "mpeg4", "-c:a", "aac", "-timecode", "01:00:00:00")


def h264_mkv():
    """1 s: H.264 video, as Matroska stores it (without start codes), and AAC."""
    return make("h264.mkv", *VIDEO, *TONE, "-c:v", "libx264", "-c:a", "aac")


def header_only_avi():
    """An AVI with a video and an audio stream and not one packet."""
    return make("header-only.avi", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine",
                "-frames:v", "0", "-frames:a", "0", "-c:v", "mpeg4", "-c:a", "mp2")


def long_mkv():
    """About a million tiny packets: a job on it runs long enough (a second or
    more) to be caught running."""
    unit = make("tiny.mkv", "-f", "lavfi", "-i", "color=c=black:size=16x16:rate=1000:duration=1", "-f", "lavfi",
                "-i", "sine=duration=1:sample_rate=8000", "-c:v", "mpeg4", "-g", "1000", "-c:a", "pcm_u8", "-ac", "1")
    return make("long.mkv", "-stream_loop", "1000", "-i", unit, "-map", "0", "-c", "copy")


def ffprobe(path):
    """ffprobe's view of a file's streams and format, as a dict."""
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", path],
                         check=True, capture_output=True).stdout
    return json.loads(out)


def stream_types(path):
    return [s["codec_type"] for s in ffprobe(path)["streams"]]


def video_hash(path):
    """MD5 of the payload of the file's video streams."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f",
                           "streamhash", "-hash", "md5", "-"], check=True, capture_output=True, text=True).stdout


def file_md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def files_written_into(pid, folder):
    """How many files below folder the process pid holds open: the outputs of
    its running jobs, named or not (an unnamed O_TMPFILE file shows as
    'FOLDER/#INODE (deleted)')."""
    prefix = os.path.realpath(folder) + "/"
    fd_dir = f"/proc/{pid}/fd"
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            count += os.readlink(os.path.join(fd_dir, fd)).startswith(prefix)
        except OSError:
            pass  # closed meanwhile
    return count
