#!/usr/bin/python3
"""velmo's bench, in the lab's controller (lab/bench starts it through lab/lab).

Drives the real velmo through a pseudo-terminal in the Tails host (lablib's
Velmo, with sudo validated on that terminal first) and the floors (floor.py,
startup.py) in the same host, taking turns, and prints the figures to
standard output: medians with [min, max]. Transcripts go to
$LAB_DIR/logs/bench.log, shown in part when something fails.

usage: bench.py --empty PROGRAM --read-loop PROGRAM --needed "LIBS" --source TEXT
                [--rounds N] [--cpu-rounds N]
                [--startup-runs N] [--drain-rounds N] [--drain-lines N] [--raw]
                [--only tunnel|cpu|startup|drain...]
"""

import argparse
import json
import os
import platform
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time
import traceback

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
from lablib import (ACCOUNTS, ADMIN_PASSWORD, AUTHENTICATING, LAB_DIR, MENU,  # noqa: E402
                    RESTORE_OUTPUT, STEP_TIMEOUT, TAILS_EXEC, TAILS_ETC, TAILS_FS, TAILS_PID, TOR,
                    TOR_PROBE, TorRace,
                    Velmo, check, connected, eventually, live_ferm_conf, normalize,
                    original_ferm_conf, pattern_of, preparing, server_list, tails,
                    tails_processes)

HERE = os.path.dirname(os.path.abspath(__file__))
# The bench's files in the Tails host, and where the controller sees them.
IN_TAILS = "/usr/local/lib/velmo-bench"
BENCH_DIR = os.path.join(TAILS_FS, "usr-local", "lib", "velmo-bench")
STANDIN = os.path.join(TAILS_FS, "usr-local", "sbin", "openvpn")
FLOOD_RECORD = os.path.join(TAILS_FS, "tmp", "velmo-bench-flood.json")
USER = "labuser"
PASSWORD = ACCOUNTS[USER]["password"]
SERVERS = ACCOUNTS[USER]["servers"]
SLUG = {"Lab UDP": "udp", "Lab TCP": "tcp"}
API_KEY = os.environ["VELMO_TEST_API_KEY"]
SCRIPT_CLIENT = ["/usr/bin/python3", "-c", "import requests, socks, zipfile, json"]
# CPU while waiting: the window, and the stand-in's logging rate meanwhile.
WINDOW_S = 10.0
CHATTY_RATE = 10

RESULTS = sys.stdout
LOG_PATH = os.path.join(LAB_DIR, "logs", "bench.log")


def progress(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def out(text=""):
    print(text, file=RESULTS, flush=True)


# --- processes and their CPU -------------------------------------------------

def velmo_pids():
    """velmo and its own helper processes (the forked output drain is a
    velmo too); its threads are counted through /proc/PID/task."""
    return sorted(pid for pid, _ in tails_processes("velmo"))


def sample(pids):
    """Per process: CPU time in ns (scheduler statistics, all threads), CPU
    time in clock ticks (utime + stime) and context switches (wake-ups)."""
    figures = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            ns = switches = 0
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/schedstat", encoding="utf-8") as f:
                    ns += int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{task}/status", encoding="utf-8") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        figures[pid] = (ns, int(fields[11]) + int(fields[12]), switches)
    return figures


def used(before, after):
    """CPU (s), ticks and wake-ups between two samples, summed over the
    processes of `after` (a process new since `before` counts from zero)."""
    totals = [0, 0, 0]
    for pid, now in after.items():
        then = before.get(pid, (0, 0, 0))
        for i in range(3):
            totals[i] += now[i] - then[i]
    return {"cpu_s": totals[0] / 1e9, "ticks": totals[1], "wakeups": totals[2]}


def settled(pids, pause=0.2):
    """A sample once the processes have stopped using CPU."""
    last = sample(pids)
    while True:
        time.sleep(pause)
        now = sample(pids)
        if {pid: v[0] for pid, v in now.items()} == {pid: v[0] for pid, v in last.items()}:
            return now
        last = now


# --- the lab's state -----------------------------------------------------------

def standin(settings):
    """Puts the OpenVPN stand-in first in sudo's path with `settings`, or
    takes it away (None)."""
    if settings is None:
        if os.path.exists(STANDIN):
            os.unlink(STANDIN)
        return
    with open(os.path.join(BENCH_DIR, "standin.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)
    shutil.copyfile(os.path.join(HERE, "openvpn-standin"), STANDIN)
    os.chmod(STANDIN, 0o755)


def forget_sudo():
    """Drops amnesia's sudo time stamps, so that the next `sudo -v` asks for
    the password. (In the Tails host sudo cannot see the session leader, which
    lives outside its PID namespace, so a stamp would otherwise carry over to
    the next terminal with the same number.)"""
    for directory in (os.path.join(TAILS_FS, "run", "sudo", "ts"),
                      os.path.join(TAILS_FS, "var-lib-sudo", "ts")):
        path = os.path.join(directory, "amnesia")
        if os.path.exists(path):
            os.unlink(path)


def openvpn_gone():
    check(eventually(lambda: not tails_processes("openvpn"), 20),
          f"OpenVPN still runs: {tails_processes('openvpn')}")


def firewall_restored():
    check(live_ferm_conf() == original_ferm_conf(),
          "/etc/ferm/ferm.conf is not Tails' own after the restore")


def restore_as_root():
    """What velmo's disconnect does, for after a floor: OpenVPN ended, Tails'
    firewall and the Tor stand-in back."""
    tails("sh", "-c", "killall -q openvpn; cp " + shlex.quote(f"{IN_TAILS}/ferm.conf.original")
          + " /etc/ferm/ferm.conf && /etc/init.d/ferm restart && /etc/init.d/tor restart")
    openvpn_gone()
    firewall_restored()


# --- velmo ---------------------------------------------------------------------

def tor_ready():
    """With the real Tor: waits until a request through it succeeds (a
    Disconnect or a restore has just restarted it), so that no figure holds
    Tor's own start."""
    if TOR == "real":
        result = tails(TOR_PROBE, "wait", "120", user="amnesia", check_status=False)
        check("Tor works" in result, f"Tor does not work in the Tails host: {result[-500:]}")


def start_velmo():
    tor_ready()
    forget_sudo()
    velmo = Velmo()
    # What the bench types goes at once: pexpect's default pause before each
    # line would be timed as velmo's.
    velmo.child.delaybeforesend = None
    pids = velmo_pids()
    check(len(pids) == 1, f"one velmo process expected, found {pids}")
    return velmo, pids[0]


def log_in(velmo):
    velmo.step("1", "1\n\nUsername: ", until="Username: ")
    velmo.step(USER, f"{USER}\nPassword: ", until="Password: ")


def timed(velmo, send, expected, until):
    """Types `send`; the time until `until` shows, after which the text shown
    must match `expected` up to and with `until`."""
    start = time.monotonic()
    velmo.child.sendline(send)
    velmo.child.expect_exact(until)
    elapsed = time.monotonic() - start
    got = normalize(velmo.child.before + velmo.child.after)
    velmo.transcript.append(got)
    head = expected[:expected.index(until) + len(until)]
    check(pattern_of(head).fullmatch(got),
          f"transcript differs\n--- expected\n{head!r}\n--- got\n{got!r}")
    return elapsed, expected[len(head):]


def connect(velmo, server, until=None):
    """Server choice to the connected menu; the time to "[+] Connected ..."."""
    marker = f"[+] Connected to {server} VPN server."
    choice = SERVERS.index(server) + 1
    elapsed, rest = timed(velmo, str(choice), preparing(choice) + connected(server), marker)
    velmo.expect(rest)
    return elapsed


def velmo_tunnel(server, keep_files=False):
    velmo, pid = start_velmo()
    try:
        log_in(velmo)
        before = sample([pid])
        api_s, _ = timed(velmo, PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                         + server_list(SERVERS), ">> ")
        listed = sample([pid])
        launch_s = connect(velmo, server)
        api_cpu = used(before, listed)
        launch_cpu = used(listed, sample(velmo_pids()))
        if keep_files:
            where = os.path.join(BENCH_DIR, SLUG[server])
            os.makedirs(where, exist_ok=True)
            shutil.copyfile(os.path.join(TAILS_FS, "tmp", "config.ovpn"),
                            os.path.join(where, "config.ovpn"))
            shutil.copyfile(os.path.join(TAILS_ETC, "ferm", "ferm.conf"),
                            os.path.join(where, "ferm.conf"))
            for name in ("config.ovpn", "ferm.conf"):
                os.chmod(os.path.join(where, name), 0o644)
        velmo.finish("4", "4\n" + RESTORE_OUTPUT)
    finally:
        velmo.close()
    openvpn_gone()
    firewall_restored()
    return {"api_s": api_s, "launch_s": launch_s, "total_s": api_s + launch_s,
            "api_cpu_s": api_cpu["cpu_s"], "launch_cpu_s": launch_cpu["cpu_s"]}


# --- floors ----------------------------------------------------------------------

def floor(*arguments):
    """floor.py ARGUMENTS as amnesia on a terminal of its own, after sudo -v."""
    tor_ready()
    forget_sudo()
    command = "cd /tmp && sudo -v && exec /usr/bin/python3 " + shlex.join(
        [f"{IN_TAILS}/floor.py", *arguments])
    child = pexpect.spawn(TAILS_EXEC, ["--user", "amnesia", "bash", "-c", command],
                          encoding="utf-8", codec_errors="replace", timeout=STEP_TIMEOUT,
                          dimensions=(50, 200),
                          env={"TERM": "xterm", "PATH": os.environ["PATH"],
                               "LAB_TAILS_PID": TAILS_PID})
    child.logfile_read = sys.stdout
    try:
        child.expect_exact("[sudo] password for amnesia: ")
        child.sendline(ADMIN_PASSWORD)
        child.expect(r"BENCH (\{.*\})\r?\n")
        figures = json.loads(child.match.group(1))
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    check(child.exitstatus == 0, f"floor.py {arguments[0]} ended with {child.exitstatus}")
    return figures


def floor_tunnel(server):
    figures = floor("tunnel", f"{IN_TAILS}/{SLUG[server]}", API_KEY, USER, PASSWORD)
    check(all(figures["checks"].values()), f"the floor did not do its work: {figures}")
    restore_as_root()
    return figures


# --- sections ----------------------------------------------------------------------

def median_range(values, scale=1.0, digits=1):
    if not values or None in values:
        return "-"
    m = statistics.median(values) * scale
    return f"{m:.{digits}f} [{min(values) * scale:.{digits}f}, {max(values) * scale:.{digits}f}]"


def row(label, *cells, width=40):
    out(f"  {label:<{width}}" + "".join(f"{cell:<24}" for cell in cells))


def goal(value, limit):
    return "met" if value <= limit else "MISSED"


def tunnel_section(rounds):
    progress(f"1. time to tunnel: 1 warm-up round and {rounds} rounds, UDP and TCP")
    runs = {server: {"velmo": [], "floor": []} for server in SERVERS}
    for r in range(-1, rounds):
        for server in SERVERS:
            order = ["velmo", "floor"] if r < 0 or r % 2 == 0 else ["floor", "velmo"]
            for who in order:
                if who == "velmo":
                    figures = velmo_tunnel(server, keep_files=r < 0)
                else:
                    figures = floor_tunnel(server)
                if r >= 0:
                    runs[server][who].append(figures)
        if r >= 0:
            progress(f"   round {r + 1}/{rounds} done")

    out("1. Time to tunnel (ms), median [min, max] of "
        f"{rounds} rounds; velmo and the floor take turns")
    row("", *SERVERS)

    def series(who, key, server):
        return [f[key] for f in runs[server][who]]

    def ratio(key_v, key_f, server):
        return [v[key_v] / f[key_f] for v, f in zip(runs[server]["velmo"], runs[server]["floor"])]

    row("velmo: password -> server list", *(median_range(series("velmo", "api_s", s), 1e3)
                                            for s in SERVERS))
    row("velmo: server choice -> Connected", *(median_range(series("velmo", "launch_s", s), 1e3)
                                               for s in SERVERS))
    row("velmo: total", *(median_range(series("velmo", "total_s", s), 1e3) for s in SERVERS))
    row("floor: 3 x curl through the SOCKS port", *(median_range(series("floor", "api_s", s), 1e3)
                                                    for s in SERVERS))
    row("floor: sudo tor stop, mv, ferm, openvpn", *(median_range(series("floor", "launch_s", s), 1e3)
                                                   for s in SERVERS))
    row("floor: total", *(median_range(series("floor", "total_s", s), 1e3) for s in SERVERS))
    row("CPU: velmo, password -> server list",
        *(median_range(series("velmo", "api_cpu_s", s), 1e3) for s in SERVERS))
    row("CPU: the 3 curl processes", *(median_range(series("floor", "api_cpu_s", s), 1e3)
                                       for s in SERVERS))
    row("CPU: velmo, server choice -> Connected",
        *(median_range(series("velmo", "launch_cpu_s", s), 1e3) for s in SERVERS))
    per_connect = {s: [v["api_cpu_s"] + v["launch_cpu_s"] for v in runs[s]["velmo"]]
                   for s in SERVERS}
    row("CPU: velmo per Connect (both parts)",
        *(median_range(per_connect[s], 1e3) for s in SERVERS))
    row("goal: CPU per Connect <= 30 ms",
        *(goal(statistics.median(per_connect[s]), 0.030) for s in SERVERS))
    row("ratio velmo / floor: API part", *(median_range(ratio("api_s", "api_s", s), digits=3)
                                           for s in SERVERS))
    row("ratio velmo / floor: launch part",
        *(median_range(ratio("launch_s", "launch_s", s), digits=3) for s in SERVERS))
    totals = {s: ratio("total_s", "total_s", s) for s in SERVERS}
    row("ratio velmo / floor: total", *(median_range(totals[s], digits=3) for s in SERVERS))
    row("ratio of the minima: total",
        *(f"{min(series('velmo', 'total_s', s)) / min(series('floor', 'total_s', s)):.3f}"
          for s in SERVERS))
    row("goal: total ratio <= 1.10",
        *(goal(statistics.median(totals[s]), 1.10) for s in SERVERS))
    out()
    return runs


def tor_back_round(server):
    """velmo connects to `server` and disconnects; the times from the
    Connected marker, and from the menu's return after Disconnect, to the
    first request that Tor carries (requests start every 0.2 s)."""
    velmo, _ = start_velmo()
    try:
        log_in(velmo)
        velmo.step(PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                   + server_list(SERVERS))
        marker = f"[+] Connected to {server} VPN server."
        choice = SERVERS.index(server) + 1
        _, rest = timed(velmo, str(choice), preparing(choice) + connected(server), marker)
        t0 = time.monotonic()
        race = TorRace()
        velmo.expect(rest)
        after_connect = race.seconds_since(t0)
        velmo.step("2", "2\n" + RESTORE_OUTPUT + MENU)
        t0 = time.monotonic()
        after_disconnect = TorRace().seconds_since(t0)
        velmo.finish("4", "4\n")
    finally:
        velmo.close()
    openvpn_gone()
    firewall_restored()
    return {"after_connect_s": after_connect, "after_disconnect_s": after_disconnect}


def tor_back_section(rounds):
    progress(f"5. Tor back: {rounds} rounds of Connect and Disconnect, UDP and TCP")
    runs = {server: [] for server in SERVERS}
    for r in range(rounds):
        for server in SERVERS:
            runs[server].append(tor_back_round(server))
        progress(f"   round {r + 1}/{rounds} done")
    out(f"5. Tor back (s): from \"[+] Connected\" and from the menu after Disconnect to the "
        f"first request that the Tails host's Tor carries; median [min, max] of {rounds} rounds")
    row("", *SERVERS)
    for key, label in (("after_connect_s", "after Connect"),
                       ("after_disconnect_s", "after Disconnect")):
        row(f"Tor back {label}", *(median_range([f[key] for f in runs[s]], 1, 2) for s in SERVERS))
        row(f"goal: worst {label} <= 5 s",
            *(goal(max(f[key] for f in runs[s]), 5.0) for s in SERVERS))
    out()
    return runs


def cpu_menu():
    velmo, pid = start_velmo()
    try:
        time.sleep(0.5)
        before = sample([pid])
        time.sleep(WINDOW_S)
        figures = used(before, sample([pid]))
        velmo.finish("4", "4\n")
    finally:
        velmo.close()
    return figures


def cpu_silent():
    standin({"mode": "silent"})
    velmo, pid = start_velmo()
    try:
        log_in(velmo)
        velmo.step(PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                   + server_list(SERVERS))
        velmo.step("1", preparing(1) + "\r[+] Connecting to Lab UDP VPN server",
                   until="[+] Connecting to Lab UDP VPN server")
        check(eventually(lambda: tails_processes("openvpn"), 30), "the stand-in did not start")
        time.sleep(0.5)
        before = sample([pid])
        time.sleep(WINDOW_S)
        figures = used(before, sample(velmo_pids()))
        for standin_pid, _ in tails_processes("openvpn"):
            os.kill(standin_pid, signal.SIGTERM)
        velmo.expect("\n<dots>\n[-] Something went wrong.\n" + MENU)
        velmo.step("3", "3\n" + RESTORE_OUTPUT + MENU)
        velmo.finish("4", "4\n")
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return figures


def cpu_connected(settings):
    standin(settings)
    velmo, _ = start_velmo()
    try:
        log_in(velmo)
        velmo.step(PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                   + server_list(SERVERS))
        connect(velmo, "Lab UDP")
        pids = velmo_pids()
        check(len(pids) == 2, f"velmo and its drain expected, found {pids}")
        time.sleep(0.5)
        before = sample(pids)
        time.sleep(WINDOW_S)
        figures = used(before, sample(pids))
        velmo.finish("4", "4\n" + RESTORE_OUTPUT)
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return figures


def cpu_chatty_floor():
    standin({"mode": "chatty", "rate": CHATTY_RATE})
    try:
        figures = floor("chatty", str(WINDOW_S))
    finally:
        standin(None)
    openvpn_gone()
    figures["ticks"] = None
    return figures


def cpu_section(rounds):
    progress(f"2. CPU while waiting: {rounds} rounds of 4 windows of {WINDOW_S:.0f} s")
    cases = [
        ("velmo at the menu prompt", cpu_menu),
        ("monitor waiting for a silent child", cpu_silent),
        ("connected, OpenVPN quiet (drain waits)", lambda: cpu_connected(None)),
        (f"connected, {CHATTY_RATE} log lines/s (drain reads)",
         lambda: cpu_connected({"mode": "chatty", "rate": CHATTY_RATE})),
        ("floor: cat reading the same lines", cpu_chatty_floor),
    ]
    runs = {name: [] for name, _ in cases}
    for r in range(rounds):
        for name, case in cases:
            runs[name].append(case())
        progress(f"   round {r + 1}/{rounds} done")
    out(f"2. CPU while waiting, per {WINDOW_S:.0f} s window: velmo with its threads and its "
        f"drain process; median [min, max] of {rounds} windows")
    row("", "CPU (ms, schedstat)", "CPU (ticks of 10 ms)", "wake-ups")
    for name, _ in cases:
        row(name, median_range([f["cpu_s"] for f in runs[name]], 1e3, 3),
            median_range([f["ticks"] for f in runs[name]], 1, 0),
            median_range([f["wakeups"] for f in runs[name]], 1, 0))
    waiting = [name for name, _ in cases][:3]
    worst = max(statistics.median([f["cpu_s"] for f in runs[name]]) for name in waiting)
    out(f"  goal: <= 1 ms per {WINDOW_S:.0f} s while waiting (first three): {goal(worst, 1e-3)}"
        f" (worst median {worst * 1e3:.3f} ms)")
    per_line = [statistics.median([f["cpu_s"] for f in runs[name]]) * 1e6
                / (CHATTY_RATE * WINDOW_S) for name, _ in cases[3:]]
    out(f"  logging: {per_line[0]:.1f} us of CPU per log line for velmo's drain, "
        f"{per_line[1]:.1f} us for cat")
    out()
    return runs


def startup_section(runs, empty):
    progress(f"3. start-up: {runs} runs of each contender, taking turns")
    contenders = {"velmo": ["/usr/local/bin/velmo"],
                  "empty, velmo's libraries": [f"{IN_TAILS}/empty-same-libraries"],
                  "python3 script runtime": SCRIPT_CLIENT}
    raw = tails("/usr/bin/python3", f"{IN_TAILS}/startup.py", str(runs), json.dumps(contenders),
                user="amnesia")
    figures = json.loads(raw.split("BENCH ", 1)[1])
    check(figures["velmo"]["first_output"].endswith("V1.5\n\n\n" + MENU),
          f"velmo did not show the menu: {figures['velmo']['first_output'][-300:]!r}")
    for name in contenders:
        if name != "velmo":
            check(figures[name]["first_output"] == "",
                  f"{name} printed {figures[name]['first_output'][-300:]!r}")
    out(f"3. Start-up to the menu and out with \"4\" (stdin a pipe, stdout a file), "
        f"median [min, max] of {runs} runs")
    row("", "wall (ms)", "CPU user+sys (ms)", "max RSS (MiB)")
    for name in contenders:
        f = figures[name]
        row(name, median_range(f["wall_s"], 1e3, 2), median_range(f["cpu_s"], 1e3, 1),
            median_range(f["maxrss_kib"], 1 / 1024, 1))
    ratio = (statistics.median(figures["velmo"]["wall_s"])
             / statistics.median(figures["empty, velmo's libraries"]["wall_s"]))
    script = (statistics.median(figures["python3 script runtime"]["wall_s"])
              / statistics.median(figures["velmo"]["wall_s"]))
    cpu_ratio = (statistics.median(figures["velmo"]["cpu_s"])
                 / statistics.median(figures["empty, velmo's libraries"]["cpu_s"]))
    out(f"  velmo / empty program: wall {ratio:.2f}, CPU {cpu_ratio:.2f}; goal (wall) <= 1.5: "
        f"{goal(ratio, 1.5)}")
    out(f"  python3 script runtime / velmo (wall): {script:.2f}")
    out()
    return figures


def velmo_drain(lines):
    standin({"mode": "flood", "lines": lines, "hold": True})
    if os.path.exists(FLOOD_RECORD):
        os.unlink(FLOOD_RECORD)
    velmo, pid = start_velmo()
    try:
        log_in(velmo)
        velmo.step(PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                   + server_list(SERVERS))
        _, rest = timed(velmo, "1", preparing(1) + connected("Lab UDP"),
                        "[+] Connected to Lab UDP VPN server.")
        before = sample([pid])
        velmo.expect(rest)
        check(eventually(lambda: os.path.exists(FLOOD_RECORD), STEP_TIMEOUT),
              "the stand-in did not finish its lines")
        pids = velmo_pids()
        check(len(pids) == 2, f"velmo and its drain expected, found {pids}")
        after = settled(pids)
        with open(FLOOD_RECORD, encoding="utf-8") as f:
            record = json.load(f)
        cpu = used(before, after)
        velmo.finish("4", "4\n" + RESTORE_OUTPUT)
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return {"wall_s": (record["end_ns"] - record["start_ns"]) / 1e9, "cpu_s": cpu["cpu_s"],
            "wakeups": cpu["wakeups"], "line_bytes": record["line_bytes"],
            "writer_cpu_s": record["cpu_s"]}


def floor_drain(lines, reader):
    standin({"mode": "flood", "lines": lines, "hold": False})
    if os.path.exists(FLOOD_RECORD):
        os.unlink(FLOOD_RECORD)
    try:
        return floor("drain", *reader)
    finally:
        standin(None)


def drain_section(rounds, lines):
    progress(f"4. drain: {rounds} rounds of {lines} lines after the marker")
    readers = {"cat": ["cat"], "read loop": [f"{IN_TAILS}/read-loop"]}
    runs = {"velmo": [], "cat": [], "read loop": []}
    contenders = list(runs)
    for r in range(rounds):
        for k in range(len(contenders)):
            who = contenders[(r + k) % len(contenders)]
            runs[who].append(velmo_drain(lines) if who == "velmo"
                             else floor_drain(lines, readers[who]))
    size = runs["velmo"][0]["line_bytes"]
    out(f"4. The drain: OpenVPN stand-in printing {lines} lines of {size} bytes after the "
        f"marker, one write each; median [min, max] of {rounds} rounds")
    row("", "wall: marker -> end (s)", "reader CPU (ms)", "reader wake-ups", "writer CPU (ms)")
    velmo = runs["velmo"]
    row("velmo: velmo + its drain process", median_range([f["wall_s"] for f in velmo], 1, 3),
        median_range([f["cpu_s"] for f in velmo], 1e3, 1),
        median_range([f["wakeups"] for f in velmo], 1, 0),
        median_range([f["writer_cpu_s"] for f in velmo], 1e3, 1))
    for name, label in (("cat", "floor: the same chain read by cat"),
                        ("read loop", "floor: read by a bare read loop")):
        row(label, median_range([f["wall_s"] for f in runs[name]], 1, 3),
            median_range([f["reader_cpu_s"] for f in runs[name]], 1e3, 1),
            median_range([f["reader_wakeups"] for f in runs[name]], 1, 0),
            median_range([f["writer_cpu_s"] for f in runs[name]], 1e3, 1))
    per_line = statistics.median([f["cpu_s"] for f in velmo]) * 1e6 / lines
    out(f"  velmo's drain: {per_line:.2f} us of CPU per line")
    out()
    return runs


def describe(args):
    def first_line(command):
        try:
            return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "?"

    with open("/proc/cpuinfo", encoding="utf-8") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), "?")
    out(f"velmo bench, {time.strftime('%Y-%m-%d %H:%M %Z')}")
    out(f"  velmo {args.source}")
    out(f"  {first_line(['/usr/sbin/openvpn', '--version']).split(' [')[0]}, "
        f"{first_line(['/usr/bin/curl', '--version']).split(' (')[0]}, "
        f"{first_line(['/usr/bin/python3', '--version'])}")
    out(f"  {model}, {os.cpu_count()} cores, Linux {platform.release()}")
    out(f"  velmo's libraries (DT_NEEDED): {args.needed}")
    if TOR == "real":
        out(f"  Tor: {first_line(['/usr/bin/tor', '--version']).rstrip('.')}, Debian's daemon in "
            "the lab's private Tor network (3 authorities, 2 relays, 1 exit)")
    else:
        out("  Tor: the stand-in (microsocks on the SOCKS port)")
    out()


def prepare(args):
    os.makedirs(BENCH_DIR, exist_ok=True)
    for name in ("floor.py", "startup.py"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(BENCH_DIR, name))
    for program, name in ((args.empty, "empty-same-libraries"), (args.read_loop, "read-loop")):
        shutil.copyfile(program, os.path.join(BENCH_DIR, name))
        os.chmod(os.path.join(BENCH_DIR, name), 0o755)
    shutil.copyfile(os.environ["LAB_ORIGINAL_FERM"], os.path.join(BENCH_DIR, "ferm.conf.original"))
    os.chmod(os.path.join(BENCH_DIR, "ferm.conf.original"), 0o644)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--empty", required=True)
    parser.add_argument("--read-loop", required=True)
    parser.add_argument("--needed", default="?")
    parser.add_argument("--source", default="?", help="where the velmo binary comes from")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--drain-rounds", type=int, default=5)
    parser.add_argument("--cpu-rounds", type=int, default=3)
    parser.add_argument("--startup-runs", type=int, default=30)
    parser.add_argument("--drain-lines", type=int, default=100000)
    parser.add_argument("--tor-rounds", type=int, default=5)
    parser.add_argument("--raw", action="store_true", help="every figure, as JSON on stderr")
    parser.add_argument("--only", nargs="+", choices=["tunnel", "cpu", "startup", "drain", "tor"],
                        default=["tunnel", "cpu", "startup", "drain", "tor"])
    args = parser.parse_args()
    prepare(args)
    log = open(LOG_PATH, "w", encoding="utf-8")
    sys.stdout = log
    started = time.monotonic()
    raw = {}
    try:
        describe(args)
        if "tunnel" in args.only:
            raw["tunnel"] = tunnel_section(args.rounds)
        if "cpu" in args.only:
            raw["cpu"] = cpu_section(args.cpu_rounds)
        if "startup" in args.only:
            raw["startup"] = startup_section(args.startup_runs, args.empty)
        if "drain" in args.only:
            raw["drain"] = drain_section(args.drain_rounds, args.drain_lines)
        if "tor" in args.only:
            if TOR == "real":
                raw["tor"] = tor_back_section(args.tor_rounds)
            else:
                out("5. Tor back: not measured (the lab's Tor is the stand-in)")
    except Exception:
        log.flush()
        traceback.print_exc()
        with open(LOG_PATH, encoding="utf-8", errors="replace") as f:
            print("bench: the last of the transcripts:\n" + f.read()[-4000:], file=sys.stderr)
        return 1
    out(f"(bench took {time.monotonic() - started:.0f} s)")
    if args.raw:
        print("bench: every figure: " + json.dumps(raw), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
