"""hushreel.dask on a real LocalCluster of two worker processes: a plain run,
a run with a worker killed mid-run, and a run again that skips every file.
Judged by the files on disk. HUSHREEL_LIBRARY names the library under test;
the workers inherit it."""

import os
import shutil
import signal
import threading
import time
import unittest

from distributed import Client, LocalCluster

import hushreel
import hushreel.dask
import media

FILES_PER_FOLDER = 6


def clip_mp4():
    """About 300,000 tiny packets: a task runs a few tenths of a second. In
    fragments, so that it is remuxed packet by packet rather than copied by
    editing its boxes, which takes a few milliseconds."""
    unit = media.make("unit.mp4", "-f", "lavfi", "-i", "color=c=black:size=16x16:rate=1000:duration=1", "-f",
                      "lavfi", "-i", "sine=duration=1:sample_rate=8000", "-c:v", "mpeg4", "-g", "1000", "-c:a", "aac")
    return media.make("clip.mp4", "-stream_loop", "300", "-i", unit, "-map", "0", "-c", "copy", "-movflags",
                      "frag_keyframe+empty_moov")


def files_below(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, names in os.walk(folder) for name in dirs + names)


class DaskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=hushreel.JOB_SLOTS, processes=True,
                                   dashboard_address=None)
        cls.client = Client(cls.cluster)
        # Two folders with the same names: their outputs must not collide.
        cls.inputs = []
        for folder in ("a", "b"):
            os.makedirs(media.scratch(os.path.join("dask-in", folder)), exist_ok=True)
            for i in range(FILES_PER_FOLDER):
                cls.inputs.append(media.scratch(os.path.join("dask-in", folder, f"clip{i}.mp4")))
                shutil.copyfile(clip_mp4(), cls.inputs[-1])
        cls.video_hash = media.video_hash(clip_mp4())
        cls.expected = sorted(["a", "b"] + [os.path.relpath(p, media.scratch("dask-in")) for p in cls.inputs])

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def assert_outputs_whole(self, out_dir):
        self.assertEqual(files_below(out_dir), self.expected)
        for name in self.expected:
            if name.endswith(".mp4"):
                path = os.path.join(out_dir, name)
                self.assertEqual(media.stream_types(path), ["video"], path)
                self.assertEqual(media.video_hash(path), self.video_hash, path)

    def assert_all(self, records, status):
        self.assertEqual([r["input"] for r in records], self.inputs)
        for r in records:
            self.assertEqual((r["status"], r["reason"]), (status, None), r)

    def test_plain_run_strips_every_file_and_reports_a_failure_without_stopping(self):
        out_dir = media.fresh_dir("dask-plain")
        broken = media.scratch("dask-in/a/broken.mp4")
        with open(broken, "wb") as f:
            f.write(b"not a video")
        # Starts, and fails: no container for the name.
        unwritable = media.scratch("dask-in/b/clip0.nocontainer")
        shutil.copyfile(self.inputs[0], unwritable)
        try:
            records = hushreel.dask.strip_files(self.inputs + [broken, unwritable], out_dir, self.client)
        finally:
            os.remove(broken)
            os.remove(unwritable)
        refused, failed = records[-2:]
        self.assertEqual((refused["status"], refused["output"]), ("failed", os.path.join(out_dir, "a", "broken.mp4")))
        self.assertIn("broken.mp4: ", refused["reason"])
        self.assertEqual(failed, {"input": unwritable, "output": os.path.join(out_dir, "b", "clip0.nocontainer"),
                                  "status": "failed", "bytes_saved": 0, "reason": "cannot create output"})
        self.assert_all(records[:-2], "done")
        for r in records[:-2]:
            self.assertEqual(r["output"], os.path.join(out_dir, os.path.relpath(r["input"], media.scratch("dask-in"))))
            self.assertEqual(r["bytes_saved"], os.path.getsize(r["input"]) - os.path.getsize(r["output"]))
        self.assert_outputs_whole(out_dir)

    def test_a_worker_killed_mid_run_loses_nothing_and_a_run_again_skips_every_file(self):
        out_dir = media.fresh_dir("dask-killed")
        pids = self.client.run(os.getpid)
        killed = []

        def kill_a_busy_worker():
            # As a machine that goes away would, while it runs tasks.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                busy = [w for w, keys in self.client.processing().items() if keys and w in pids]
                if busy:
                    time.sleep(0.2)
                    os.kill(pids[busy[0]], signal.SIGKILL)
                    killed.append(busy[0])
                    return
                time.sleep(0.02)

        killer = threading.Thread(target=kill_a_busy_worker)
        killer.start()
        records = hushreel.dask.strip_files(self.inputs, out_dir, self.client)
        killer.join()
        self.assertEqual(len(killed), 1)
        self.assert_all(records, "done")
        self.assert_outputs_whole(out_dir)

        # A killed task on a file system without O_TMPFILE leaves its
        # temporary file in its staging folder: a run again removes that,
        # and leaves alone a file that it cannot tell apart.
        staging = hushreel.dask._staging_folder(os.path.join(out_dir, "b", "clip3.mp4"))
        os.makedirs(staging)
        with open(os.path.join(staging, ".hushreel-0123456789abcdef.tmp"), "wb") as f:
            f.write(b"half a file")
        unknown = os.path.join(out_dir, "b", ".hushreel-fedcba9876543210.tmp")
        with open(unknown, "wb") as f:
            f.write(b"someone else's")
        records = hushreel.dask.strip_files(self.inputs, out_dir, self.client)
        self.assert_all(records, "skipped")
        os.remove(unknown)
        self.assert_outputs_whole(out_dir)

    def test_a_newer_input_is_stripped_again_and_force_strips_every_file(self):
        folder = media.fresh_dir("dask-again")
        inputs = [os.path.join(folder, name) for name in ("x.mp4", "y.mp4")]
        for path in inputs:
            shutil.copyfile(clip_mp4(), path)
        out_dir = os.path.join(folder, "out")
        hushreel.dask.strip_files(inputs, out_dir, self.client)
        later = time.time() + 10
        os.utime(inputs[1], (later, later))
        records = hushreel.dask.strip_files(inputs, out_dir, self.client)
        self.assertEqual([r["status"] for r in records], ["skipped", "done"])
        records = hushreel.dask.strip_files(inputs, out_dir, self.client, force=True)
        self.assertEqual([r["status"] for r in records], ["done", "done"])
        self.assertEqual(files_below(out_dir), ["x.mp4", "y.mp4"])

if __name__ == "__main__":
    unittest.main()
