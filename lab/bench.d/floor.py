#!/usr/bin/python3
"""The floors of the bench: the same work as velmo's, done by the plain tools,
in the lab's Tails host as amnesia, after `sudo -v` on the same terminal (so
that sudo asks no password, as for velmo).

usage: floor.py tunnel SERVER_DIR API_KEY USER PASSWORD
    The three API requests by curl through Tor's SOCKS port, then, as root,
    Tor stopped as velmo stops it before a launch, the firewall rewrite put in
    force with "/etc/init.d/ferm restart" and bare OpenVPN with velmo's
    profile, keys and a passphrase hand-over file, until "Initialization
    Sequence Completed". SERVER_DIR holds velmo's profile (config.ovpn) and
    firewall rewrite (ferm.conf) for the server. Afterwards Tor is started
    again and OpenVPN ended; the firewall is left rewritten.
usage: floor.py chatty SECONDS
    The OpenVPN stand-in (chatty mode) started as velmo starts OpenVPN, its
    output read by cat; the CPU time and wake-ups of cat over SECONDS.
usage: floor.py drain [READER...]
    The OpenVPN stand-in (flood mode) started as velmo starts OpenVPN, its
    output read by READER (cat when not given).
Prints one line "BENCH " + JSON with the figures.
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
FLOOD_RECORD = "/tmp/velmo-bench-flood.json"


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


def tunnel(server_dir, api_key, user, password):
    os.chdir("/tmp")
    shutil.copyfile(os.path.join(server_dir, "config.ovpn"), "/tmp/config.ovpn")
    shutil.copyfile(os.path.join(server_dir, "ferm.conf"), "/tmp/ferm.conf")
    directory, askpass = handover(password)
    command = ("mv -f /tmp/ferm.conf /etc/ferm/ferm.conf && /etc/init.d/ferm restart && "
               f"openvpn --config /tmp/config.ovpn --askpass {askpass}")

    start = time.monotonic()
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    bodies = api_requests(api_key, user, password)
    requested = time.monotonic()
    children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["sudo", "bash", "-c", "/etc/init.d/tor stop"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    child = subprocess.Popen(["sudo", "bash", "-c", command], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    lines = 0
    completed = False
    for line in child.stdout:
        lines += 1
        if MARKER in line:
            completed = True
            break
    up = time.monotonic()

    subprocess.run(["sudo", "bash", "-c", "/etc/init.d/tor start"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["sudo", "killall", "openvpn"], check=False)
    child.stdout.read()
    child.wait()
    os.unlink(askpass)
    os.rmdir(directory)
    checks = {
        "accepted": json.loads(bodies[0])["data"]["status"] == "1",
        "zip": bodies[1][:2] == b"PK",
        "servers": json.loads(bodies[2])["data"]["status"] == "1",
        "completed": completed,
    }
    api_cpu = (children_after.ru_utime + children_after.ru_stime
               - children_before.ru_utime - children_before.ru_stime)
    return {"api_s": requested - start, "launch_s": up - requested, "total_s": up - start,
            "api_cpu_s": api_cpu,
            "lines": lines, "checks": checks}


def drain(reader_command):
    directory, askpass = handover("unused")
    child = subprocess.Popen(["sudo", "bash", "-c",
                              f"openvpn --config /tmp/config.ovpn --askpass {askpass}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    reader = subprocess.Popen(reader_command, stdin=child.stdout, stdout=subprocess.DEVNULL)
    child.stdout.close()
    status = child.wait()
    _, _, usage = os.wait4(reader.pid, 0)
    reader.returncode = 0
    os.unlink(askpass)
    os.rmdir(directory)
    with open(FLOOD_RECORD, encoding="utf-8") as f:
        record = json.load(f)
    return {"wall_s": (record["end_ns"] - record["start_ns"]) / 1e9,
            "reader_cpu_s": usage.ru_utime + usage.ru_stime,
            "reader_wakeups": usage.ru_nvcsw + usage.ru_nivcsw, "writer_cpu_s": record["cpu_s"],
            "status": status}


def cpu_of(pid):
    """CPU time (s) and context switches of process `pid` so far."""
    with open(f"/proc/{pid}/schedstat", encoding="utf-8") as f:
        ns = int(f.read().split()[0])
    switches = 0
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    return ns / 1e9, switches


def chatty(seconds):
    directory, askpass = handover("unused")
    child = subprocess.Popen(["sudo", "bash", "-c",
                              f"openvpn --config /tmp/config.ovpn --askpass {askpass}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    reader = subprocess.Popen(["cat"], stdin=child.stdout, stdout=subprocess.DEVNULL)
    child.stdout.close()
    time.sleep(0.5)
    cpu_before, switches_before = cpu_of(reader.pid)
    time.sleep(seconds)
    cpu_after, switches_after = cpu_of(reader.pid)
    subprocess.run(["sudo", "killall", "openvpn"], check=False)
    child.wait()
    reader.wait()
    os.unlink(askpass)
    os.rmdir(directory)
    return {"cpu_s": cpu_after - cpu_before, "wakeups": switches_after - switches_before}


def main():
    if sys.argv[1] == "tunnel":
        figures = tunnel(*sys.argv[2:6])
    elif sys.argv[1] == "chatty":
        figures = chatty(float(sys.argv[2]))
    elif sys.argv[1] == "drain":
        figures = drain(sys.argv[2:] or ["cat"])
    else:
        sys.exit(f"floor.py: unknown floor {sys.argv[1]!r}")
    print("BENCH " + json.dumps(figures), flush=True)


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
