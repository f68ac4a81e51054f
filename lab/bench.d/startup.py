#!/usr/bin/python3
"""Start-up of the bench's contenders, in the lab's Tails host as amnesia: each
run starts one program with "4" and a line end waiting on its standard input
and its output going to a file, and waits for its end. The contenders take
turns, one run each in a rotating order.

usage: startup.py RUNS CONTENDERS (JSON: {"name": [program, arguments...], ...})
Prints one line "BENCH " + JSON: per contender, the wall times (s), CPU times
(user + system, s) and peak resident sizes (KiB) of the runs, after one
unmeasured run each; and the output of that first run, to be checked.
"""

import json
import os
import sys
import tempfile
import time


def run_once(argv, output_path):
    read_end, write_end = os.pipe()
    os.write(write_end, b"4\n")
    os.close(write_end)
    output = os.open(output_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    actions = [(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_DUP2, output, 1),
               (os.POSIX_SPAWN_DUP2, output, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(read_end)
    os.close(output)
    if os.waitstatus_to_exitcode(status) != 0:
        with open(output_path, encoding="utf-8", errors="replace") as f:
            sys.exit(f"startup.py: {argv} ended with {status}: {f.read()[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    runs = int(sys.argv[1])
    contenders = list(json.loads(sys.argv[2]).items())
    scratch = tempfile.mkdtemp(prefix="velmo-bench-startup-")
    output_path = os.path.join(scratch, "output")
    figures = {name: {"wall_s": [], "cpu_s": [], "maxrss_kib": [], "first_output": ""}
               for name, _ in contenders}
    for name, argv in contenders:
        run_once(argv, output_path)
        with open(output_path, encoding="utf-8", errors="replace") as f:
            figures[name]["first_output"] = f.read()
    for i in range(runs):
        for k in range(len(contenders)):
            name, argv = contenders[(i + k) % len(contenders)]
            wall, cpu, rss = run_once(argv, output_path)
            figures[name]["wall_s"].append(wall)
            figures[name]["cpu_s"].append(cpu)
            figures[name]["maxrss_kib"].append(rss)
    os.unlink(output_path)
    os.rmdir(scratch)
    print("BENCH " + json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
