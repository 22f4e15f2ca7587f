"""Files per second: hushreel.dask.strip_files on a LocalCluster beside the
command's own batch ("hushreel strip -o DIR -j 4 FILE...") on the same
files. Prints one Markdown row per input set.

usage: HUSHREEL_LIBRARY=build/release/libhushreel.so.1 \\
       PYTHONPATH=bindings/python /usr/bin/python3 bench/dask_files.py \\
       build/release/tools/hushreel [WORKERS]

The cluster is started before the clock starts; each side writes into an
empty folder, after one warm-up run of each."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from distributed import Client, LocalCluster

import hushreel.dask

SETS = {
    # name: (files, ffmpeg arguments of one file)
    "48 x 10 s 640x360 H.264 + AAC": (48, ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10",
                                          "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264",
                                          "-preset", "ultrafast", "-b:v", "1.5M", "-c:a", "aac"]),
    "12 x 300k tiny packets": (12, None),
}


def make_set(folder, count, args):
    os.makedirs(folder)
    first = os.path.join(folder, "clip00.mp4")
    if args is None:
        unit = os.path.join(folder, "unit.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "color=c=black:size=16x16:rate=1000:duration=1", "-f", "lavfi", "-i",
                        "sine=duration=1:sample_rate=8000", "-c:v", "mpeg4", "-g", "1000", "-c:a", "aac", unit],
                       check=True)
        args = ["-stream_loop", "300", "-i", unit, "-map", "0", "-c", "copy"]
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *args, first], check=True)
    if os.path.exists(os.path.join(folder, "unit.mp4")):
        os.remove(os.path.join(folder, "unit.mp4"))
    paths = [first]
    for i in range(1, count):
        paths.append(os.path.join(folder, f"clip{i:02d}.mp4"))
        shutil.copyfile(first, paths[-1])
    return paths


def timed(run, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    begin = time.monotonic()
    run(out_dir)
    return time.monotonic() - begin


def main():
    command = sys.argv[1]
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    scratch = tempfile.mkdtemp(prefix="hushreel-dask-bench-")
    cluster = LocalCluster(n_workers=workers, threads_per_worker=hushreel.JOB_SLOTS, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    print(f"| files | command -j 4 (files/s) | Dask, {workers} workers x 4 (files/s) |")
    print("|---|---|---|")
    try:
        for number, (name, (count, args)) in enumerate(SETS.items()):
            paths = make_set(os.path.join(scratch, f"in{number}"), count, args)

            def by_command(out_dir):
                subprocess.run([command, "strip", "-q", "-j", "4", "-o", out_dir, *paths], check=True,
                               stdout=subprocess.DEVNULL)

            def by_dask(out_dir):
                records = hushreel.dask.strip_files(paths, out_dir, client)
                assert all(r["status"] == "done" for r in records), records

            out_dir = os.path.join(scratch, "out")
            timed(by_command, out_dir)
            timed(by_dask, out_dir)
            command_s = min(timed(by_command, out_dir) for _ in range(3))
            dask_s = min(timed(by_dask, out_dir) for _ in range(3))
            print(f"| {name} | {count / command_s:.1f} | {count / dask_s:.1f} |")
    finally:
        client.close()
        cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
