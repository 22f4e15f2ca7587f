#!/usr/bin/env python3
"""Turns one run of scripts/bench into a Markdown report on stdout.

Reads, from the results folder: NAME.json (bench/alternate.py's export: per
command its runs' wall and CPU times and peak RSS; the first command of each
row is hushreel's, the others its peers), NAME.bytes (input bytes of the row)
and 6-in-process.json (Google Benchmark's export).
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess



def row_titles(base_s, short_s):
    base, short, long = (f"{s // 60}-min" if s % 60 == 0 else f"{s}-s" for s in (base_s, short_s, 4 * base_s))
    return {
        "1-mp4": f"1. MP4 → MP4 ({base})",
        "2-mkv": f"2. Matroska → Matroska ({base}, two AAC tracks and SRT)",
        "3-batch": f"3. Batch of eight {short} MP4 clips",
        "4-probe": f"4. Probe of the {base} Matroska file",
        "5-scale-short": f"5. Scaling: {short} MP4",
        "5-scale-base": f"5. Scaling: {base} MP4",
        "5-scale-long": f"5. Scaling: {long} MP4",
        "5-fast-start": f"5. Fast start: {base} MP4 with its index first, kept first by a second pass (remux) "
                        "or by the copy by boxes",
    }


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, check=False)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "not found"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_row(results, name):
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        commands = json.load(f)["results"]
    with open(os.path.join(results, name + ".bytes"), encoding="utf-8") as f:
        size = int(f.read())
    rows = []
    for c in commands:
        rows.append({
            "label": c["command"],
            "median": c["median"],
            "stddev": c.get("stddev") or 0.0,
            "runs": len(c["times"]),
            "cpu": statistics.median(u + s for u, s in zip(c["user"], c["system"])),
            "rss_mib": statistics.median(c["max_rss_kib"]) / 1024,
        })
    return {"size": size, "commands": rows}


def ratio(a, b):
    return a / b if b else float("nan")


def row_table(title, row):
    gib = row["size"] / 2**30
    lines = [f"### {title}", "",
             f"Input: {row['size'] / 1e6:.1f} MB.", "",
             "| command | median s | ± s | runs | s per GiB | CPU s | peak RSS MiB | time ÷ | CPU ÷ | RSS ÷ |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    ours = row["commands"][0]
    for c in row["commands"]:
        is_ours = c is ours
        time_ratio = "—" if is_ours else f"{ratio(ours['median'], c['median']):.2f}"
        cpu_ratio = "—" if is_ours else f"{ratio(ours['cpu'], c['cpu']):.2f}"
        rss_ratio = "—" if is_ours or not c["rss_mib"] else f"{ratio(ours['rss_mib'], c['rss_mib']):.2f}"
        lines.append(f"| {'**' + c['label'] + '**' if is_ours else c['label']} | {c['median']:.3f} | "
                     f"{c['stddev']:.3f} | {c['runs']} | {c['median'] / gib:.3f} | {c['cpu']:.3f} | "
                     f"{c['rss_mib']:.1f} | {time_ratio} | {cpu_ratio} | {rss_ratio} |")
    lines.append("")
    return lines


def in_process(results):
    path = os.path.join(results, "6-in-process.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {"version": data.get("context", {}).get("hushreel_version", "")}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median" and b.get("run_type") == "aggregate":
            continue
        # "BM_job_elapsed/1/manual_time/iterations:1": the name and its argument.
        parts = b["run_name"].split("/")
        name = parts[0] + (f"/{parts[1]}" if len(parts) > 1 and parts[1].isdigit() else "")
        if b.get("error_occurred"):
            found[name] = {"error": b.get("error_message", "error")}
            continue
        found[name] = b
    return found


def fmt_goal(value, limit, better_below=True):
    if value != value:  # nan
        return "n/a", "not measured"
    met = value <= limit if better_below else value >= limit
    return f"{value:.3f}", "met" if met else "**missed**"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--cli", type=int, default=1)
    ap.add_argument("--base-seconds", type=int, required=True)
    ap.add_argument("--short-seconds", type=int, required=True)
    ap.add_argument("--tools", required=True, help="the hushreel command that was timed")
    args = ap.parse_args()

    titles = row_titles(args.base_seconds, args.short_seconds)
    rows = {name: load_row(args.results, name) for name in titles}
    six = in_process(args.results)

    out = [f"# hushreel benchmark ({args.mode} mode)", "",
           f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC by `scripts/bench"
           f"{' --quick' if args.mode == 'quick' else ''}`. The commands of a row run in alternation "
           "(`bench/alternate.py`), each run into a fresh output folder, after warm-up; the figures are "
           "medians over the runs: wall time, CPU time (user and system) and peak RSS. "
           "Ratios are hushreel ÷ that command: below 1.0 hushreel is ahead. Goals are judged on wall time.", "",
           "## Machine and tools", "",
           f"- CPU: {cpu_model()}, {os.cpu_count()} cores; {platform.system()} {platform.release()}; "
           f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} at the end of the run",
           f"- hushreel: {six['version'] if six else 'unknown'} (timed as `{os.path.basename(args.tools)}`)",
           f"- {first_line(['ffmpeg', '-version'])}",
           f"- {first_line(['ffprobe', '-version'])}",
           f"- {first_line(['mkvmerge', '--version'])}",
           f"- {first_line(['cp', '--version'])}",
           ""]
    if not args.cli:
        out += ["No hushreel command-line tool was built: the strip rows ran the C example "
                "(one job per process) and the batch and probe rows were left out.", ""]

    out += ["## Rows", ""]
    for name, title in titles.items():
        if rows[name]:
            out += row_table(title, rows[name])

    if six:
        out += ["### 6. In process", "",
                "| measure | median | allocations |", "|---|---:|---:|"]
        for key, label in (("BM_progress", "`hushreel_progress` on a finished job"),
                           ("BM_result", "`hushreel_result` on a finished job")):
            b = six.get(key)
            if not b:
                continue
            if "error" in b:
                out.append(f"| {label} | {b['error']} | |")
            else:
                out.append(f"| {label} | {b['real_time']:.0f} ns | {b['allocations']:.0f} |")
        cp = rows["1-mp4"]["commands"][-1]["median"] if rows["1-mp4"] else float("nan")
        out.append(f"| `cp` of the same file (row 1) | {cp * 1000:.0f} ms | |")
        for key, label in (("BM_job_elapsed/0", "remux (`hushreel_start`)"),
                           ("BM_job_elapsed/1", "copy by boxes (`HUSHREEL_KEEP_METADATA`)")):
            job = six.get(key)
            if job and "error" not in job:
                out.append(f"| library's own `elapsed_ms` of a {label}, {titles['5-scale-base'][12:]} "
                           f"| {job['elapsed_ms']:.0f} ms | |")
                out.append(f"| that elapsed_ms ÷ cp | {ratio(job['elapsed_ms'] / 1000, cp):.2f} | |")
        for key, label in (("BM_probe", "`hushreel_probe` of the same file"),
                           ("BM_plan", "`hushreel_plan` of its job (with the trials)")):
            b = six.get(key)
            if b and "error" not in b:
                out.append(f"| {label} | {b['real_time'] / 1000:.2f} ms | |")
        out.append("")

    def command_of(name, which):
        # A command by its position, or by its label where a row has more
        # peers than in another run (the verified strip needs the CLI).
        r = rows.get(name)
        if not r:
            return None
        if isinstance(which, str):
            return next((c for c in r["commands"] if c["label"] == which), None)
        return r["commands"][which] if len(r["commands"]) > which else None

    def median_of(name, which):
        c = command_of(name, which)
        return c["median"] if c else float("nan")

    def rss_of(name, which):
        c = command_of(name, which)
        return c["rss_mib"] if c else float("nan")

    goals = [
        ("MP4 → MP4: time ÷ ffmpeg ≤ 0.8", ratio(median_of("1-mp4", 0), median_of("1-mp4", "ffmpeg -c copy")), 0.8,
         True),
        ("MP4 → MP4: time ÷ cp ≤ 2.0", ratio(median_of("1-mp4", 0), median_of("1-mp4", "cp")), 2.0, True),
        ("MP4 → MP4: verified ÷ plain ≤ 2.0",
         ratio(median_of("1-mp4", "hushreel strip --verify"), median_of("1-mp4", 0)), 2.0, True),
        ("Matroska: time ÷ ffmpeg ≤ 0.7", ratio(median_of("2-mkv", 0), median_of("2-mkv", "ffmpeg -c copy")), 0.7,
         True),
        ("Matroska: time ÷ mkvmerge -A ≤ 1.1", ratio(median_of("2-mkv", 0), median_of("2-mkv", "mkvmerge -A")), 1.1,
         True),
        ("Matroska: verified ÷ plain ≤ 2.0",
         ratio(median_of("2-mkv", "hushreel strip --verify"), median_of("2-mkv", 0)), 2.0, True),
        ("Batch of eight: ffmpeg loop ÷ hushreel -j 4 ≥ 2.5",
         ratio(median_of("3-batch", 1), median_of("3-batch", 0)), 2.5, False),
        ("Probe: time ÷ ffprobe ≤ 0.8", ratio(median_of("4-probe", 0), median_of("4-probe", 1)), 0.8, True),
    ]
    if six:
        job = six.get("BM_job_elapsed/1", {})
        cp = median_of("1-mp4", 2)
        goals.append(("Copy by boxes: the job's elapsed_ms ÷ cp ≤ 1.3",
                      ratio(job["elapsed_ms"] / 1000, cp) if "elapsed_ms" in job else float("nan"), 1.3, True))
    for name in ("1-mp4", "2-mkv", "3-batch", "5-scale-short", "5-scale-base", "5-scale-long"):
        goals.append((f"Peak RSS ÷ ffmpeg ≤ 0.75 ({titles[name]})",
                      ratio(rss_of(name, 0), rss_of(name, "ffmpeg -c copy" if name != "3-batch" else 1)), 0.75,
                      True))
    goals.append((f"Peak RSS flat: {titles['5-scale-long'][12:]} ÷ {titles['5-scale-short'][12:]} ≤ 1.10",
                  ratio(rss_of("5-scale-long", 0), rss_of("5-scale-short", 0)), 1.10, True))
    if six:
        for key, label in (("BM_progress", "progress"), ("BM_result", "result")):
            b = six.get(key, {})
            ok = "error" not in b and b.get("allocations", 1) == 0 and b.get("real_time", 1e9) < 1000
            out_value = f"{b['real_time']:.0f} ns, {b['allocations']:.0f} allocations" if ok or "allocations" in b \
                else b.get("error", "not measured")
            goals.append((f"Report `{label}`: no allocation, < 1 µs", out_value, None, ok))

    out += ["## Goals", "", "| goal | ratio | verdict |", "|---|---:|---|"]
    for label, value, limit, flag in goals:
        if limit is None:
            out.append(f"| {label} | {value} | {'met' if flag else '**missed**'} |")
            continue
        shown, verdict = fmt_goal(value, limit, flag)
        if "Batch" in label and (os.cpu_count() or 1) < 4 and verdict != "not measured":
            verdict += " (fewer than 4 cores: not judged)"
        out.append(f"| {label} | {shown} | {verdict} |")
    out.append("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
