#!/usr/bin/env python3
"""Times shell commands in alternation, each run writing into a folder of its own.

usage: bench/alternate.py --runs N [--warmup N] --scratch DIR --export FILE
                          [--keep DIR] LABEL=COMMAND...

Every round runs each command once, starting one command later than the
round before, so that a slow spell of a shared machine falls on all of them
alike. In COMMAND, @OUT@ stands for a folder that did not exist before the
run (a fresh output name: replacing an existing file would also time the
freeing of its pages); it is made empty before the run and removed after
it, outside the timing. --keep DIR keeps the first command's output folder of
its last run as DIR, for a check of what it wrote.

For every run it records the wall time, the CPU time (user and system, of the
command and the processes it waited for, from wait4(2)) and the peak resident
set size (from GNU time), and writes them per command into FILE as JSON:
{"results": [{"command": LABEL, "median": s, "stddev": s, "times": [...],
"user": [...], "system": [...], "max_rss_kib": [...]}, ...]}.
A command that fails stops the run: the figures of a failed copy mean nothing.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time


def run_once(command, folder, rss_file):
    """Wall time, rusage and peak RSS (KiB) of one run. A child of this
    process starts with this process's memory, which the kernel counts in its
    peak RSS; GNU time, a small program, measures the command's own."""
    os.mkdir(folder)
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file,
                              "sh", "-c", command.replace("@OUT@", folder)], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    if child.returncode != 0:
        sys.exit(f"bench/alternate.py: exit status {child.returncode}: {command}")
    with open(rss_file, encoding="utf-8") as f:
        return wall, usage, int(f.read().split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--scratch", required=True, help="folder for the runs' output folders")
    ap.add_argument("--export", required=True)
    ap.add_argument("--keep")
    ap.add_argument("commands", nargs="+", metavar="LABEL=COMMAND")
    args = ap.parse_args()

    commands = [entry.split("=", 1) for entry in args.commands]
    found = {label: {"times": [], "user": [], "system": [], "max_rss_kib": []} for label, _ in commands}
    serial = 0
    rounds = args.warmup + args.runs
    for round_index in range(rounds):
        for k in range(len(commands)):
            which = (round_index + k) % len(commands)
            label, command = commands[which]
            serial += 1
            folder = os.path.join(args.scratch, f"run-{serial}")
            wall, usage, rss_kib = run_once(command, folder, os.path.join(args.scratch, "rss"))
            if args.keep and which == 0 and round_index == rounds - 1:
                shutil.rmtree(args.keep, ignore_errors=True)
                os.rename(folder, args.keep)
            else:
                shutil.rmtree(folder)
            if round_index < args.warmup:
                continue
            found[label]["times"].append(wall)
            found[label]["user"].append(usage.ru_utime)
            found[label]["system"].append(usage.ru_stime)
            found[label]["max_rss_kib"].append(rss_kib)

    results = []
    for label, _ in commands:
        times = found[label]["times"]
        results.append({"command": label, "median": statistics.median(times),
                        "stddev": statistics.stdev(times) if len(times) > 1 else 0.0, **found[label]})
        print(f"{label}: median {results[-1]['median'] * 1000:.1f} ms over {len(times)} runs", file=sys.stderr)
    with open(args.export, "w", encoding="utf-8") as f:
        json.dump({"results": results}, f)


if __name__ == "__main__":
    main()
