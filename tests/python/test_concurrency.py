"""The binding under threads and asyncio: no call waits for another thread's
job, a job collected on a worker thread is freed later, and the event loop
never stalls while jobs run. HUSHREEL_LIBRARY names the library under test."""

import asyncio
import logging
import os
import shutil
import threading
import time
import unittest

import hushreel
import media


class HoldingHandler(logging.Handler):
    """Holds the first worker that logs an error inside the log call, where
    no cancel is seen, until release()."""

    def __init__(self):
        super().__init__(level=logging.ERROR)
        self.entered = threading.Event()
        self.released = threading.Event()

    def emit(self, record):
        if not self.entered.is_set():
            self.entered.set()
            self.released.wait(60)

    def release(self):
        self.released.set()


class LockTest(unittest.TestCase):
    def test_closing_a_held_up_job_holds_up_no_other_threads_call(self):
        folder = media.fresh_dir("lock")
        logger = logging.getLogger("hushreel.ffmpeg")
        holder = HoldingHandler()
        logger.addHandler(holder)
        try:
            other = hushreel.Job(media.long_mkv(), os.path.join(folder, "other.mkv"))
            # A name without a container: its worker logs an error, and is held there.
            held = hushreel.Job(media.video_audio_subs_mkv(), os.path.join(folder, "held.nocontainer"))
            self.assertTrue(holder.entered.wait(10))
            hold_s = 1.5
            closed_after = []

            def close_held():
                begin = time.monotonic()
                held.close()
                closed_after.append(time.monotonic() - begin)

            closer = threading.Thread(target=close_held)
            closer.start()
            threading.Timer(hold_s, holder.release).start()
            longest_call = 0.0
            while closer.is_alive():
                begin = time.monotonic()
                other.progress()
                longest_call = max(longest_call, time.monotonic() - begin)
                time.sleep(0.005)
            closer.join()
            other.close()
        finally:
            holder.release()
            logger.removeHandler(holder)
        # close() really waited for the held worker, and meanwhile the other
        # thread's calls went on.
        self.assertGreater(closed_after[0], hold_s * 0.8)
        self.assertLess(longest_call, 0.25)
        # The other job may have ended done; the held one left nothing.
        self.assertLessEqual(set(os.listdir(folder)), {"other.mkv"})

    def test_a_job_collected_inside_the_log_callback_is_freed_later(self):
        folder = media.fresh_dir("collected")
        held = []
        ready = threading.Event()
        dropped = threading.Event()

        class DropJob(logging.Handler):
            def emit(self, record):
                # On the job's own worker thread: the last reference goes
                # here, so __del__ runs here.
                ready.wait(10)
                held.clear()
                dropped.set()

        logger = logging.getLogger("hushreel.ffmpeg")
        handler = DropJob(level=logging.ERROR)
        logger.addHandler(handler)
        try:
            # A name without a container: the worker logs an error and fails.
            held.append(hushreel.Job(media.video_audio_subs_mkv(), os.path.join(folder, "out.nocontainer")))
            job_id = held[0].id
            ready.set()
            self.assertTrue(dropped.wait(10))
        finally:
            logger.removeHandler(handler)
        deadline = time.monotonic() + 10
        while hushreel._lib.hushreel_status(job_id) != hushreel.STATE_FAILED and time.monotonic() < deadline:
            time.sleep(0.01)
        # The next starts free the collected job's slot: all four are free.
        jobs = [hushreel.Job(media.video_audio_subs_mkv(), os.path.join(folder, f"{i}.mkv")) for i in range(4)]
        try:
            self.assertEqual(sorted(j.id for j in jobs), [0, 1, 2, 3])
        finally:
            for job in jobs:
                job.close()


class AsyncTest(unittest.TestCase):
    def test_six_files_through_four_slots_never_stall_the_loop(self):
        folder = media.fresh_dir("async")
        sources = []
        for i in range(6):
            sources.append(os.path.join(folder, f"in{i}.mkv"))
            shutil.copyfile(media.long_mkv(), sources[-1])
        pairs = [(s, s.replace("in", "out").replace(".mkv", ".mp4")) for s in sources]
        pairs.append((media.audio_only_m4a(), os.path.join(folder, "refused.mkv")))

        async def run():
            longest_stall = 0.0
            finished = False

            async def watch_the_loop():
                nonlocal longest_stall
                last = time.monotonic()
                while not finished:
                    await asyncio.sleep(0.005)
                    now = time.monotonic()
                    longest_stall = max(longest_stall, now - last - 0.005)
                    last = now

            watcher = asyncio.create_task(watch_the_loop())
            results = await hushreel.strip_many_async(pairs, limit=4, interval=0.02)
            finished = True
            await watcher
            return results, longest_stall

        begin = time.monotonic()
        results, longest_stall = asyncio.run(run())
        # Far more than a poll, far less than a job: a blocking wait would
        # stall it for a whole copy.
        self.assertGreater(time.monotonic() - begin, 1.0)
        self.assertLess(longest_stall, 0.2)
        for (source, out), result in zip(pairs[:6], results):
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["out_size_bytes"], os.path.getsize(out))
            self.assertEqual(media.stream_types(out), ["video"])
        self.assertIsInstance(results[6], hushreel.NoVideoError)
        self.assertFalse(os.path.exists(pairs[6][1]))

    def test_cancelling_the_task_cancels_the_job_and_frees_its_slot(self):
        folder = media.fresh_dir("async-cancel")
        out = os.path.join(folder, "out.mkv")

        async def run():
            started = asyncio.Event()

            def on_progress(progress):
                if progress["state"] == hushreel.STATE_RUNNING:
                    started.set()

            task = asyncio.create_task(hushreel.strip_async(media.long_mkv(), out, on_progress, interval=0.01))
            await started.wait()
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        asyncio.run(run())
        self.assertEqual(os.listdir(folder), [])
        jobs = [hushreel.Job(media.video_audio_subs_mkv(), os.path.join(folder, f"{i}.mkv")) for i in range(4)]
        ids = sorted(j.id for j in jobs)
        for job in jobs:
            job.close()
        self.assertEqual(ids, [0, 1, 2, 3])


if __name__ == "__main__":
    unittest.main()
