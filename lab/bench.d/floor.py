#!/usr/bin/python3
"""The floors of the bench: the same work as velmo's, done by the plain tools,
in the lab's Tails host as amnesia, on a terminal of the bench's. The root
command is velmo's own launch command (bench.py takes it from velmo's sudo),
run once through sudo, which asks for the administration password on this
terminal as it asks velmo's user: the bench answers, and tells apart its own
time to answer.

ROOT_COMMAND is a file holding the script that velmo hands to `sudo bash -c`
(Tor stopped, root's checked copy of the firewall rewrite installed, ferm
restarted, OpenVPN started behind root's reader, which starts Tor before it
passes the marker line on, and `tee -p /dev/null`), with "@ASKPASS@" where
velmo's passphrase file was named: the floor puts its own there, made as
velmo makes it. Its standard input is a pipe that the floor closes at the
marker, its standard output a pipe, its errors this terminal, as velmo runs it.

usage: floor.py tunnel SERVER_DIR API_KEY USER PASSWORD
    The three API requests by curl through Tor's SOCKS port, then the root
    command SERVER_DIR/launch.sh, with velmo's profile (SERVER_DIR/config.ovpn)
    and firewall rewrite (SERVER_DIR/ferm.conf) in /tmp, read until
    "Initialization Sequence Completed". Prints "BENCH " + JSON: the API
    part's time and its curl processes' CPU, and CLOCK_MONOTONIC (ns) when
    sudo was started and when the marker was read, for the bench to take its
    own answer to sudo out. Then reads on until the command ends (the bench
    ends OpenVPN) and prints "END STATUS".
usage: floor.py read SERVER_DIR READER...
    The root command SERVER_DIR/launch.sh (with the OpenVPN stand-in first in
    sudo's path), read until the marker; from there on READER (cat, the bare
    read loop) reads its output. Prints "UP" then; once the command has ended
    (the bench ends the stand-in), "BENCH " + JSON with the exit statuses.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

API_BASE = "https://api.velmo.test/v1/"
PROXY = "socks5h://127.0.0.1:9050"
USER_AGENT = "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:64.0) Gecko/20100101 Firefox/64.0"
MARKER = b"Initialization Sequence Completed"
ASKPASS = "@ASKPASS@"


def handover(password):
    """A 0700 directory holding the 0600 passphrase file, as velmo makes it."""
    directory = tempfile.mkdtemp(prefix="velmo-bench-", dir="/tmp")
    path = os.path.join(directory, "askpass")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (password + "\n").encode())
    os.close(fd)
    return directory, path


def api_requests(api_key, user, password):
    queries = [f"checksession/username/{user}/password/{password}.json",
               f"getuserkeys/dapp/true/username/{user}/password/{password}.json",
               f"serversdetail/username/{user}/password/{password}.json"]
    bodies = []
    for query in queries:
        result = subprocess.run(
            ["curl", "--silent", "--show-error", "--location", "--compressed",
             "--proxy", PROXY, "--user-agent", USER_AGENT, API_BASE + api_key + "/query/" + query],
            stdout=subprocess.PIPE, check=True)
        bodies.append(result.stdout)
    return bodies


def prepare(server_dir, password):
    """velmo's files in /tmp and the passphrase hand-over; the root command."""
    os.chdir("/tmp")
    shutil.copyfile(os.path.join(server_dir, "config.ovpn"), "/tmp/config.ovpn")
    shutil.copyfile(os.path.join(server_dir, "ferm.conf"), "/tmp/ferm.conf")
    directory, askpass = handover(password)
    with open(os.path.join(server_dir, "launch.sh"), encoding="utf-8") as f:
        script = f.read()
    if script.count(ASKPASS) != 1:
        sys.exit(f"floor.py: {server_dir}/launch.sh names no passphrase file")
    return directory, askpass, script.replace(ASKPASS, askpass)


def start_root(script):
    """sudo bash -c SCRIPT as velmo starts it: input and output pipes, errors
    (sudo's question among them) on the terminal."""
    return subprocess.Popen(["sudo", "bash", "-c", script], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=None)


def read_to_marker(child):
    """Reads the root command's output until the line with the marker, which
    is the last line there is for a while (the stand-in waits after it; real
    OpenVPN is quiet); returns (lines, whether the marker came)."""
    fd = child.stdout.fileno()
    pending = b""
    lines = 0
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return lines, False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines += 1
            if MARKER in line:
                return lines, True


def clean_up(directory, askpass):
    if os.path.exists(askpass):
        os.unlink(askpass)
    os.rmdir(directory)


def tunnel(server_dir, api_key, user, password):
    directory, askpass, script = prepare(server_dir, password)
    start = time.monotonic()
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    bodies = api_requests(api_key, user, password)
    requested = time.monotonic()
    children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    started_ns = time.monotonic_ns()
    child = start_root(script)
    lines, completed = read_to_marker(child)
    up_ns = time.monotonic_ns()
    # velmo's end of the root command's input closes at the marker.
    child.stdin.close()
    clean_up(directory, askpass)
    checks = {
        "accepted": json.loads(bodies[0])["data"]["status"] == "1",
        "zip": bodies[1][:2] == b"PK",
        "servers": json.loads(bodies[2])["data"]["status"] == "1",
        "completed": completed,
    }
    api_cpu = (children_after.ru_utime + children_after.ru_stime
               - children_before.ru_utime - children_before.ru_stime)
    print("BENCH " + json.dumps({"api_s": requested - start, "api_cpu_s": api_cpu,
                                 "started_ns": started_ns, "up_ns": up_ns, "lines": lines,
                                 "checks": checks}), flush=True)
    while os.read(child.stdout.fileno(), 65536):
        pass
    print(f"END {child.wait()}", flush=True)


def read(server_dir, reader_command):
    directory, askpass, script = prepare(server_dir, "unused")
    child = start_root(script)
    _, completed = read_to_marker(child)
    child.stdin.close()
    clean_up(directory, askpass)
    if not completed:
        sys.exit(f"floor.py: the root command ended without the marker ({child.wait()})")
    reader = subprocess.Popen(reader_command, stdin=child.stdout, stdout=subprocess.DEVNULL)
    child.stdout.close()
    print("UP", flush=True)
    status = child.wait()
    reader_status = reader.wait()
    print("BENCH " + json.dumps({"status": status, "reader_status": reader_status}), flush=True)


def main():
    if sys.argv[1] == "tunnel":
        tunnel(*sys.argv[2:6])
    elif sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3:] or ["cat"])
    else:
        sys.exit(f"floor.py: unknown floor {sys.argv[1]!r}")


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
