#!/usr/bin/python3
"""Runs a lab (with its private Tor network and the Tails host's Tor daemon)
whose velmo is left connected when the lab ends, and checks from the host
that the lab took everything along and changed nothing here: no
process in any of the lab's namespaces or carrying its mark, the host's
network namespaces, links, addresses, routes and rules as before, and none of
velmo's files in the host's /tmp or /etc/ferm.

usage: leftovers.py VELMO_BINARY
"""

import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "lab")
VELMO_FILES = ["/tmp/ferm.conf", "/tmp/ferm.conf.back", "/tmp/config.ovpn", "/tmp/ca.crt",
               "/tmp/labuser.crt", "/tmp/labuser.key"]


def host_state():
    state = {}
    for name, command in {
        "netns": ["ip", "netns", "list"],
        "links": ["ip", "-o", "link", "show"],
        "addresses": ["ip", "-o", "addr", "show"],
        "routes": ["ip", "route", "show", "table", "all"],
        "rules": ["ip", "rule", "show"],
    }.items():
        state[name] = subprocess.run(command, capture_output=True, text=True).stdout
    for path in VELMO_FILES:
        state[path] = os.path.exists(path)
    try:
        with open("/etc/ferm/ferm.conf", "rb") as f:
            state["/etc/ferm/ferm.conf"] = hashlib.sha256(f.read()).hexdigest()
    except OSError as err:
        state["/etc/ferm/ferm.conf"] = str(err)
    return state


def lab_processes(namespaces, mark):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            links = {os.readlink(f"/proc/{entry}/ns/{kind}") for kind in ("pid", "net", "mnt")}
            with open(f"/proc/{entry}/environ", "rb") as f:
                marked = mark in f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if marked or links & namespaces:
            found.append(f"{entry}: {command}")
    return found


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    before = host_state()
    mark = f"velmo-lab-leftovers-{os.getpid()}"
    run = subprocess.run([LAB, "--binary", argv[1], "--tor", "real", "--", "/usr/bin/python3",
                          os.path.join(HERE, "scenarios.py"), "connect_and_leave"],
                         capture_output=True, text=True, env={**os.environ, "VELMO_LAB_MARK": mark})
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print("FAIL: the lab scenario connect_and_leave failed")
        return 1
    recorded = [line for line in run.stdout.splitlines() if line.startswith("LAB-NAMESPACES ")]
    if not recorded:
        print("FAIL: the lab did not tell its namespaces")
        return 1
    namespaces = set(recorded[-1].split()[1:])
    failures = []
    left = lab_processes(namespaces, f"VELMO_LAB_MARK={mark}".encode())
    if left:
        failures.append("processes of the lab are left:\n  " + "\n  ".join(left))
    after = host_state()
    for key in before:
        if before[key] != after[key]:
            failures.append(f"the host's {key} changed:\n--- before\n{before[key]}\n--- after\n"
                            f"{after[key]}")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"PASS: nothing of the lab is left ({len(namespaces)} namespaces looked for)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
