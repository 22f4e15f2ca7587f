#!/usr/bin/env python3
"""The large-file rows of scripts/bench --large: hushreel beside ffmpeg (and
mkvmerge for Matroska) on inputs of 1 to 5 GB, ten-hour files and a file of
81 streams, with peak memory and how flat it stays as the input grows.

usage: bench/large.py --hushreel PATH --scratch DIR --out FILE
                      [--runs N] [--warmup N] [--only NAME,...]

Each input is made in seconds, just before its row, by ffmpeg's -stream_loop
copies of a short encoded clip (the clips are made once and cached in
SCRATCH), and removed after the row, so that at most one large input and one
output exist at a time (about 11 GB for the 5 GB rows); it refuses to start
with less than 15 GB free in SCRATCH. Every row runs through
bench/alternate.py (alternating runs into fresh output folders; wall, user
and system time, peak RSS), and the last hushreel output of each row is
checked: no audio, and the video packets of its input (ffmpeg's stream
hash). The Markdown report goes to FILE.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NEEDED_FREE = 15 * 10**9
FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]

# name, title, clip, target bytes (None: the clip as it is), output extension
CASES = [
    ("mp4-5g", "MP4 above 4 GiB (co64)", "clip.mp4", 5.1e9, "mp4"),
    ("mkv-5g-quarter", "Matroska, ¼ of 5.1 GB", "clip.mkv", 5.1e9 / 4, "mkv"),
    ("mkv-5g-half", "Matroska, ½ of 5.1 GB", "clip.mkv", 5.1e9 / 2, "mkv"),
    ("mkv-5g", "Matroska 5.1 GB", "clip.mkv", 5.1e9, "mkv"),
    ("ts-2g", "MPEG-TS 2 GB", "clip.ts", 2.0e9, "ts"),
    ("mp4-10h", "MP4, 10 hours at a low rate", "low.mp4", "10h", "mp4"),
    ("mkv-10h", "Matroska, 10 hours at a low rate", "low.mkv", "10h", "mkv"),
    ("mkv-81", "Matroska, video + 64 audio + 16 subtitle tracks", "many.mkv", None, "mkv"),
]
FLAT_SERIES = ["mkv-5g-quarter", "mkv-5g-half", "mkv-5g"]
LOW_CLIP_S = 60


def run(cmd):
    subprocess.run(cmd, check=True)


def make_clips(clips):
    """The short clips that the inputs loop: 30 s of 720p H.264 at 8 Mb/s with
    two AAC tracks (MKV, MP4, TS); 60 s of 320x180 at 15 fps with one mono AAC
    track at 32 kHz (about 1.7 million samples in ten hours); 2 minutes of
    360p with 64 AAC tracks and 16 SRT tracks."""
    if os.path.exists(os.path.join(clips, ".complete")):
        return
    os.makedirs(clips, exist_ok=True)
    print(f"making the clips in {clips}", file=sys.stderr)
    src = "testsrc2=size={}:rate={}:duration={},noise=alls=12:allf=t"
    run(FF + ["-f", "lavfi", "-i", src.format("1280x720", 25, 30),
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30",
              "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=30",
              "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast",
              "-b:v", "8M", "-maxrate", "8M", "-bufsize", "16M", "-g", "50", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-b:a", "128k", os.path.join(clips, "clip.mkv")])
    for ext in ("mp4", "ts"):
        run(FF + ["-i", os.path.join(clips, "clip.mkv"), "-map", "0", "-c", "copy", os.path.join(clips, "clip." + ext)])
    run(FF + ["-f", "lavfi", "-i", src.format("320x180", 15, LOW_CLIP_S),
              "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=32000:duration={LOW_CLIP_S}",
              "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "100k", "-g", "150", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-b:a", "32k", "-ac", "1", os.path.join(clips, "low.mkv")])
    run(FF + ["-i", os.path.join(clips, "low.mkv"), "-c", "copy", os.path.join(clips, "low.mp4")])
    srt = os.path.join(clips, "many.srt")
    with open(srt, "w", encoding="utf-8") as f:
        for n, t in enumerate(range(0, 120, 5)):
            f.write(f"{n + 1}\n00:{t // 60:02d}:{t % 60:02d},000 --> 00:{t // 60:02d}:{t % 60 + 4:02d},000\n"
                    f"Line {n + 1}\n\n")
    tone = os.path.join(clips, "tone.m4a")
    run(FF + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120", "-c:a", "aac",
              "-b:a", "64k", "-ac", "1", tone])
    many = ["-f", "lavfi", "-i", src.format("640x360", 25, 120), "-i", tone, "-i", srt, "-map", "0"]
    many += ["-map", "1"] * 64 + ["-map", "2"] * 16
    run(FF + many + ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-g", "50", "-pix_fmt", "yuv420p",
                     "-c:a", "copy", "-c:s", "srt", os.path.join(clips, "many.mkv")])
    os.remove(srt)
    os.remove(tone)
    open(os.path.join(clips, ".complete"), "w", encoding="utf-8").close()


def make_input(clip, target, path):
    """The clip looped to the target size (or ten hours), by stream copy."""
    if target is None:
        shutil.copyfile(clip, path)
        return
    loops = 36000 // LOW_CLIP_S if target == "10h" else max(1, round(target / os.path.getsize(clip)))
    run(FF + ["-stream_loop", str(loops - 1), "-i", clip, "-map", "0", "-c", "copy", path])


def video_hash(path):
    out = subprocess.run(FF[:4] + ["-i", path, "-map", "0:v", "-c", "copy", "-f", "streamhash", "-hash", "md5", "-"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def check_output(source, output):
    """A figure of a broken copy means nothing: stop on one."""
    audio = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                            "-of", "csv=p=0", output], capture_output=True, text=True, check=True).stdout.strip()
    want, got = video_hash(source), video_hash(output)
    if audio or not want or want != got:
        sys.exit(f"bench/large.py: {output} is not {source} without its audio")


def load_average():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def run_case(args, name, clip, target, ext, work):
    source = os.path.join(work, "in." + ext)
    print(f"== {name}: making {os.path.basename(source)}", file=sys.stderr)
    make_input(os.path.join(args.clips, clip), target, source)
    size = os.path.getsize(source)
    commands = [f"hushreel strip={args.hushreel} strip {source} @OUT@/x.{ext}",
                f"ffmpeg -c copy={' '.join(FF)} -i {source} -map 0 -map -0:a -c copy @OUT@/x.{ext}"]
    if ext == "mkv":
        commands.append(f"mkvmerge -A=mkvmerge -q -A -o @OUT@/x.{ext} {source}")
    runs = os.path.join(work, "runs")
    kept = os.path.join(work, "kept")
    os.makedirs(runs)
    export = os.path.join(args.results, name + ".json")
    load_before = load_average()
    try:
        run([sys.executable, os.path.join(HERE, "alternate.py"), "--runs", str(args.runs), "--warmup",
             str(args.warmup), "--scratch", runs, "--export", export, "--keep", kept] + commands)
        check_output(source, os.path.join(kept, "x." + ext))
    finally:
        shutil.rmtree(runs, ignore_errors=True)
        shutil.rmtree(kept, ignore_errors=True)
        os.remove(source)
    with open(export, encoding="utf-8") as f:
        found = json.load(f)["results"]
    return {"name": name, "size": size, "load": f"{load_before} → {load_average()}", "commands": found}


def summary(c):
    return {"wall": statistics.median(c["times"]), "user": statistics.median(c["user"]),
            "system": statistics.median(c["system"]), "rss_mib": statistics.median(c["max_rss_kib"]) / 1024,
            "walls": c["times"]}


def report(args, rows):
    titles = {name: title for name, title, *_ in CASES}
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    version = subprocess.run([args.hushreel, "--version"], capture_output=True, text=True).stdout.strip()
    lines = ["# hushreel benchmark: large files", "",
             f"Run {stamp} by `scripts/bench --large` ({version}); {os.cpu_count()} cores, load average "
             f"{load_average()} at the end. Medians of {args.runs} alternating runs after {args.warmup} warm-up "
             "(`bench/alternate.py`), each into a fresh output folder. Ratios are hushreel ÷ that command: "
             "below 1.0 hushreel is ahead.", "",
             "| input | size GB | command | wall s | user s | sys s | peak RSS MiB | wall runs s | wall ÷ | goal |",
             "|---|---:|---|---:|---:|---:|---:|---|---:|---|"]
    for row in rows:
        ours = summary(row["commands"][0])
        for c in row["commands"]:
            s = summary(c)
            is_ours = c is row["commands"][0]
            limit = 1.0 if c["command"].startswith("mkvmerge") else 0.9
            ratio = ours["wall"] / s["wall"] if s["wall"] else float("nan")
            goal = "" if is_ours else (f"≤ {limit}: " + ("met" if ratio <= limit else "**missed**"))
            walls = ", ".join(f"{t:.2f}" for t in s["walls"])
            size = f"{row['size'] / 1e9:.2f}" if is_ours else ""
            lines.append(f"| {titles[row['name']] if is_ours else ''} | {size} | {c['command']} | {s['wall']:.2f} | "
                         f"{s['user']:.2f} | {s['system']:.2f} | {s['rss_mib']:.1f} | {walls} | "
                         f"{'—' if is_ours else f'{ratio:.3f}'} | {goal} |")
    lines += ["", "Load average (1, 5, 15 min) before → after each row: " +
              "; ".join(f"{titles[r['name']]}: {r['load']}" for r in rows), ""]
    flat = [r for r in rows if r["name"] in FLAT_SERIES]
    if len(flat) >= 2:
        lines += ["## Memory as the input grows", "",
                  "| command | " + " | ".join(f"{r['size'] / 1e9:.2f} GB" for r in flat) + " | largest ÷ smallest | goal |",
                  "|---|" + "---:|" * len(flat) + "---:|---|"]
        for k, c in enumerate(flat[0]["commands"]):
            rss = [summary(r["commands"][k])["rss_mib"] for r in flat]
            ratio = max(rss) / min(rss)
            goal = ("≤ 1.10: " + ("met" if ratio <= 1.10 else "**missed**")) if k == 0 else ""
            lines.append(f"| {c['command']} | " + " | ".join(f"{v:.1f} MiB" for v in rss) + f" | {ratio:.2f} | {goal} |")
        lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hushreel", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--only", help="comma-separated case names")
    args = ap.parse_args()
    args.clips = os.path.join(args.scratch, "large-1")
    free = shutil.disk_usage(args.scratch).free
    if free < NEEDED_FREE:
        sys.exit(f"bench/large.py: {args.scratch} has {free / 1e9:.1f} GB free; the large rows need "
                 f"{NEEDED_FREE / 1e9:.0f} GB")
    make_clips(args.clips)
    wanted = args.only.split(",") if args.only else [c[0] for c in CASES]
    work = os.path.join(args.scratch, "large-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    args.results = os.path.join(work, "results")
    os.makedirs(args.results)
    rows = []
    try:
        for name, _, clip, target, ext in CASES:
            if name in wanted:
                rows.append(run_case(args, name, clip, target, ext, work))
    finally:
        text = report(args, rows)
        shutil.rmtree(work, ignore_errors=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
