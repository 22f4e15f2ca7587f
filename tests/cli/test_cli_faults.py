"""Every call that the command makes on its files fails once in turn: each
system call that the fault shim sees on the files of a run (an output, a
replaced output, --sync, --in-place, a -r batch) is made to fail, by call
and occurrence, with each errno that fits it, and after each run the disk
must hold what the command says: the input as it was, every output as it
was before or complete, no other file, a non-zero exit exactly when an
output is not complete, naming its file, and no hang or crash.
HUSHREEL_CLI names the command, HUSHREEL_TEST_IO_FAULT_SHIM the shim."""

import concurrent.futures
import errno
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import media
from command import CLI

# The errnos that each call may meet on a real system.
ERRNOS = {
    "open": ["EACCES", "EIO", "ENOSPC"], "openat": ["EACCES", "EIO", "ENOSPC"], "mkostemps": ["EACCES", "ENOSPC"],
    "read": ["EIO"], "pread": ["EIO"], "write": ["ENOSPC", "EIO"], "pwritev": ["ENOSPC", "EIO"],
    "copy_file_range": ["ENOSPC", "EIO"], "lseek": ["ESPIPE", "EIO"], "ftruncate": ["EIO"],
    "close": ["EIO"], "fsync": ["EIO"], "fdatasync": ["EIO"],
    "stat": ["EACCES", "EIO"], "lstat": ["EACCES", "EIO"], "fstat": ["EIO"], "fstatat": ["EACCES", "EIO"],
    "access": ["EACCES", "EIO"], "faccessat": ["EACCES", "EIO"], "readlink": ["EACCES", "EIO"],
    "readlinkat": ["EACCES", "EIO"], "realpath": ["EACCES", "EIO"], "scandir": ["EACCES", "EIO"],
    "rename": ["EXDEV", "EACCES", "EPERM"], "renameat": ["EXDEV", "EACCES", "EPERM"],
    "renameat2": ["EXDEV", "EACCES", "EPERM"], "linkat": ["EXDEV", "EACCES", "EPERM"],
    "unlink": ["EACCES", "EPERM", "EIO"], "unlinkat": ["EACCES", "EPERM", "EIO"], "mkdir": ["EACCES", "ENOSPC"],
    "fchmod": ["EPERM", "EIO"], "fchown": ["EPERM", "EIO"], "futimens": ["EPERM", "EIO"],
    "utimensat": ["EPERM", "EIO"], "flistxattr": ["EIO"], "fgetxattr": ["EIO"], "fsetxattr": ["EIO", "ENOSPC"],
    "llistxattr": ["EIO"], "lgetxattr": ["EIO"],
}
RUN_TIMEOUT_S = 60


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def tree_state(top):
    """Every entry below top: a file's bytes and mode, a folder's mode."""
    state = {}
    for folder, folders, files in os.walk(top):
        for name in folders:
            path = os.path.join(folder, name)
            state[os.path.relpath(path, top)] = ("folder", stat.S_IMODE(os.lstat(path).st_mode))
        for name in files:
            path = os.path.join(folder, name)
            state[os.path.relpath(path, top)] = (md5(path), stat.S_IMODE(os.lstat(path).st_mode))
    return state


class Scenario:
    """A run of the command on a folder made afresh for each fault: args
    name files below the folder as {top}; inputs are the files (relative)
    that the run strips, each named by the command as it names its input;
    must_refuse: every file must stay as it was and the run exit 1."""

    def __init__(self, name, make, args, inputs, must_refuse=False):
        self.name, self.make, self.args, self.inputs, self.must_refuse = name, make, args, inputs, must_refuse


def one_clip(top):
    shutil.copy(media.video_audio_mp4(), os.path.join(top, "in.mp4"))
    os.chmod(os.path.join(top, "in.mp4"), 0o640)


def clip_and_output(top):
    one_clip(top)
    with open(os.path.join(top, "out.mp4"), "wb") as f:
        f.write(b"an older output")
    os.chmod(os.path.join(top, "out.mp4"), 0o640)


def tree_of_two(top):
    os.makedirs(os.path.join(top, "tree", "sub"))
    os.makedirs(os.path.join(top, "out"))
    shutil.copy(media.video_audio_mp4(), os.path.join(top, "tree", "a.mp4"))
    shutil.copy(media.video_audio_mp4(), os.path.join(top, "tree", "sub", "b.mp4"))


SCENARIOS = [
    Scenario("new output", one_clip, ["strip", "{top}/in.mp4", "{top}/out.mp4"], {"out.mp4": "in.mp4"}),
    Scenario("new output, remuxed", one_clip, ["strip", "{top}/in.mp4", "{top}/out.mov"], {"out.mov": "in.mp4"}),
    Scenario("replaced output", clip_and_output, ["strip", "-f", "{top}/in.mp4", "{top}/out.mp4"],
             {"out.mp4": "in.mp4"}),
    Scenario("existing output without -f", clip_and_output, ["strip", "{top}/in.mp4", "{top}/out.mp4"], {},
             must_refuse=True),
    Scenario("--sync", one_clip, ["strip", "--sync", "{top}/in.mp4", "{top}/out.mp4"], {"out.mp4": "in.mp4"}),
    Scenario("--in-place --json", one_clip, ["strip", "--in-place", "--json", "{top}/in.mp4"], {"in.mp4": "in.mp4"}),
    Scenario("-r batch", tree_of_two, ["strip", "-r", "-j1", "-o", "{top}/out", "{top}/tree"],
             {"out/a.mp4": "tree/a.mp4", "out/sub/b.mp4": "tree/sub/b.mp4"}),
    Scenario("-r --in-place --json", tree_of_two, ["strip", "-r", "-j1", "--in-place", "--json", "{top}/tree"],
             {"tree/a.mp4": "tree/a.mp4", "tree/sub/b.mp4": "tree/sub/b.mp4"}),
]


def run_scenario(scenario, base, fault=None):
    """Runs the scenario in a fresh folder below base, with fault (call, number, errno
    name) made; returns (the folder's state before, after, the completed
    process or None on a hang, the shim's log lines)."""
    top = os.path.realpath(tempfile.mkdtemp(prefix="run-", dir=base))
    try:
        scenario.make(top)
        before = tree_state(top)
        log = top + ".log"
        env = {**os.environ, "LD_PRELOAD": os.environ["HUSHREEL_TEST_IO_FAULT_SHIM"],
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
               "HUSHREEL_TEST_WATCH_DIR": top, "HUSHREEL_TEST_CALL_LOG": log}
        if fault:
            call, number, name = fault
            env.update(HUSHREEL_TEST_FAIL_CALL=call, HUSHREEL_TEST_FAIL_AT=str(number),
                       HUSHREEL_TEST_FAIL_ERRNO=str(getattr(errno, name)))
        try:
            r = subprocess.run([CLI, *(a.format(top=top) for a in scenario.args)], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, env=env, timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            r = None
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = f.read().splitlines()
        return top, before, tree_state(top), r, lines
    finally:
        shutil.rmtree(top, ignore_errors=True)
        if os.path.exists(top + ".log"):
            os.unlink(top + ".log")


def counts_of(log_lines):
    counts = {}
    for line in log_lines:
        name, _, count = line.partition(" ")
        if name != "fail":
            counts[name] = counts.get(name, 0) + int(count)
    return counts


def judge(scenario, reference, fault, result):
    """What the run got wrong, as a list of texts; empty when it was sound."""
    top, before, after, r, log = result
    if r is None:
        return ["hung"]
    wrong = []
    if r.returncode < 0 or "Sanitizer" in r.stderr or "runtime error:" in r.stderr:
        wrong.append(f"crashed ({r.returncode}): {r.stderr[-400:]}")
    incomplete = []
    for path in sorted(set(before) | set(after) | set(reference)):
        now = after.get(path)
        if now is None and path in before and path not in reference:
            wrong.append(f"{path} went away")
        elif now is not None and now != before.get(path) and now != reference.get(path):
            wrong.append(f"{path} is neither as it was nor complete: {now}")
        if path in scenario.inputs and now != reference.get(path):
            incomplete.append(path)
    if scenario.must_refuse:
        if after != before:
            wrong.append("the existing output was replaced without -f")
        if r.returncode != 1:
            wrong.append(f"exit {r.returncode} for a refused output")
        return wrong
    for path in incomplete:
        # The input, or a folder of it that the run could not read.
        named = scenario.inputs[path]
        folders = [named.rsplit("/", depth)[0] for depth in range(named.count("/") + 1)]
        if not any(f"hushreel: {top}/{name}: " in r.stderr for name in folders):
            wrong.append(f"{path} not complete and its input not named: {r.stderr.strip()[-300:]!r}")
    if "--json" in scenario.args:
        wrong += untrue_json_lines(scenario, top, incomplete, r.stdout)
    if incomplete and r.returncode == 0:
        wrong.append(f"exit 0 with {incomplete} not complete")
    # A folder that could not be flushed leaves a done output that is not
    # yet durable, and says so.
    if not incomplete and r.returncode != 0 and "not flushed" not in r.stderr:
        wrong.append(f"exit {r.returncode} with every output complete: {r.stderr.strip()[-300:]!r}")
    if fault and not any(line.startswith("fail ") for line in log):
        wrong.append("the fault was not made")
    return wrong


def untrue_json_lines(scenario, top, incomplete, stdout):
    """What the JSON lines say that the disk does not: each input's line
    says done (a result that is ok, neither failed nor refused) exactly
    when its output is complete."""
    try:
        lines = {line["input"]: line for line in map(json.loads, stdout.splitlines())}
    except (ValueError, KeyError, TypeError):
        return [f"stdout is not JSON lines: {stdout[-300:]!r}"]
    wrong = []
    for path, named in scenario.inputs.items():
        line = lines.get(f"{top}/{named}")
        if line is None:
            if path not in incomplete:
                wrong.append(f"no JSON line for {named}, whose output is complete")
            continue
        said_done = line.get("result", {}).get("ok") is True and "failed" not in line and "refused" not in line
        if said_done != (path not in incomplete):
            wrong.append(f"the JSON line of {named} says {'done' if said_done else 'not done'}: {line}")
    return wrong


class EveryCallFailsTest(unittest.TestCase):
    maxDiff = None

    def test_every_call_on_the_files_fails_once_in_turn(self):
        media.video_audio_mp4()  # made once, before the runs share it
        base = media.fresh_dir("faults")
        rows, references = [], {}
        for scenario in SCENARIOS:
            _, before, after, r, log = run_scenario(scenario, base)
            self.assertIsNotNone(r, scenario.name)
            self.assertEqual(r.returncode, 1 if scenario.must_refuse else 0, (scenario.name, r.stderr))
            references[scenario.name] = after
            counts = counts_of(log)
            # An MP4 into .mp4 is copied by editing its boxes (pwritev), into
            # .mov by the muxer (write).
            written = {"write", "pwritev"} & set(counts)
            self.assertTrue("stat" in counts if scenario.must_refuse else written, f"{scenario.name}: {counts}")
            unknown = set(counts) - set(ERRNOS)
            self.assertFalse(unknown, f"calls without errnos in the table: {unknown}")
            rows += [(scenario, (call, number, name)) for call, count in sorted(counts.items())
                     for number in range(1, count + 1) for name in ERRNOS[call]]
        failures = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, 2 * len(os.sched_getaffinity(0)))) as pool:
            results = pool.map(lambda row: (row, run_scenario(row[0], base, row[1])), rows)
            for (scenario, fault), result in results:
                for what in judge(scenario, references[scenario.name], fault, result):
                    call, number, name = fault
                    failures.append(f"{scenario.name}: {call} #{number} {name}: {what}")
        self.assertEqual(failures, [], f"{len(failures)} of {len(rows)} runs went wrong:\n" + "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
