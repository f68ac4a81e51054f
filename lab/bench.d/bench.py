#!/usr/bin/python3
"""velmo's bench, in the lab's controller (lab/bench starts it through lab/lab).

Drives the real velmo through a pseudo-terminal in the Tails host (lablib's
Velmo) and the floors (floor.py, startup.py) in the same host, taking turns,
and prints the figures to standard output: medians with [min, max].
Transcripts go to $LAB_DIR/logs/bench.log, shown in part when something fails.

sudo asks for the administration password at every root action, as on Tails
(timestamp_timeout=0), and the bench answers on the terminal where it asks.
The time from the question shown to the answer sent is the bench's own
reaction, and no figure holds it: a stretch that holds a question is timed as
(start -> question shown) + (answer sent -> end), for velmo and floor alike.
The floors' root command is velmo's own launch command, as velmo's sudo got it
at the first Connect to each server (with the floor's own passphrase file).

CPU is the kernel's CPU clock of each process (clock_gettime on the
process's clock: every thread, those that have ended included); wake-ups are
the context switches of the threads that still run.

usage: bench.py --empty PROGRAM --read-loop PROGRAM --needed "LIBS" --source TEXT
                [--rounds N] [--cpu-rounds N] [--startup-runs N] [--drain-rounds N]
                [--drain-lines N] [--tor-rounds N] [--dispatcher-figures JSON] [--raw]
                [--only tunnel|cpu|startup|drain|tor|dispatcher...]
  --only dispatcher (in a lab made with --nm-dispatcher) measures Tor back
  after Connect with the NetworkManager dispatcher stand-in switched on and
  prints only "DISPATCHER " + JSON; lab/bench hands that to the main run as
  --dispatcher-figures, which shows it in the Tor back section.
"""

import argparse
import errno
import json
import os
import platform
import re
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
from lablib import (ACCOUNTS, ADMIN_PASSWORD, AUTHENTICATING, FAILED, LAB_DIR,  # noqa: E402
                    MENU, PROMPT, RESTORE_OUTPUT, SOME_DOTS, STEP_TIMEOUT, SUDO, SUDO_PROMPT,
                    TAILS_ETC, TAILS_FS, TAILS_PID, TOR, TOR_PROBE, TUNNEL_DOWN,
                    TUNNEL_UP_AGAIN, Terminal, TorRace, Velmo, VpnServer, check, connected,
                    connecting, eventually, live_ferm_conf, normalize, original_ferm_conf,
                    pattern_of, preparing, server_list, tails, tails_processes, tor_daemons)

HERE = os.path.dirname(os.path.abspath(__file__))
# The bench's files in the Tails host, and where the controller sees them.
IN_TAILS = "/usr/local/lib/velmo-bench"
BENCH_DIR = os.path.join(TAILS_FS, "usr-local", "lib", "velmo-bench")
STANDIN = os.path.join(TAILS_FS, "usr-local", "sbin", "openvpn")
FLOOD_RECORD = os.path.join(TAILS_FS, "tmp", "velmo-bench-flood.json")
# The FIFO that lets the flooding stand-in go (see openvpn-standin).
GO = os.path.join(BENCH_DIR, "go")
USER = "labuser"
PASSWORD = ACCOUNTS[USER]["password"]
SERVERS = ACCOUNTS[USER]["servers"]
SLUG = {"Lab UDP": "udp", "Lab TCP": "tcp"}
API_KEY = os.environ["VELMO_TEST_API_KEY"]
SCRIPT_CLIENT = ["/usr/bin/python3", "-c", "import requests, socks, zipfile, json"]
# CPU while waiting: the window, and the stand-in's logging rate meanwhile.
WINDOW_S = 10.0
CHATTY_RATE = 10
# Root's shell after a launch that ran and was not interrupted (ROOT_RAN).
ROOT_RAN = 64
# velmo's passphrase file in its launch command, and what the floors' copy
# of that command holds in its place.
VELMO_ASKPASS = re.compile(r"/\S*/velmo-[A-Za-z0-9]{16}/askpass")
ASKPASS = "@ASKPASS@"
# How soon Tor must carry traffic again, and how long the UDP server stays away.
TOR_BACK_GOAL_S = 5.0
OUTAGE_S = 12.0
UP_AGAIN = "[+] The VPN tunnel is up again."

RESULTS = sys.stdout
LOG_PATH = os.path.join(LAB_DIR, "logs", "bench.log")


def progress(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def out(text=""):
    print(text, file=RESULTS, flush=True)


# --- processes and their CPU -------------------------------------------------

def cpu_ns(pid):
    """The CPU time (ns) of process `pid`, every thread of it, those that have
    ended included: its CPU clock (clock_getcpuclockid), which any process
    of the same PID namespace or a parent one may read."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def sample(pids):
    """Per process: CPU time in ns (its CPU clock), CPU time in clock ticks
    (utime + stime, ended threads included) and the context switches
    (wake-ups) of its threads that still run."""
    figures = {}
    for pid in pids:
        try:
            ns = cpu_ns(pid)
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            switches = 0
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/status", encoding="utf-8") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, OSError):
            continue
        figures[pid] = (ns, int(fields[11]) + int(fields[12]), switches)
    return figures


def used(before, after, pids):
    """CPU (s), ticks and wake-ups of `pids` between two samples, summed; each
    must be in both (a process that ended meanwhile would hide its share)."""
    totals = [0, 0, 0]
    for pid in pids:
        check(pid in before and pid in after, f"process {pid} was not there for both samples")
        for i in range(3):
            totals[i] += after[pid][i] - before[pid][i]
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


def one_process(name):
    """The pid of the one live process called `name` in the Tails host."""
    found = tails_processes(name)
    check(len(found) == 1, f"one {name} process expected in the Tails host, found {found}")
    return found[0][0]


def root_readers():
    """Root's reader of OpenVPN's output (mawk) and the tee behind it, of the
    one launch command that runs."""
    return {"mawk": one_process("mawk"), "tee": one_process("tee")}


def velmo_process():
    """velmo's one process (its output drain is a thread of it) and how many
    threads it has."""
    pid = one_process("velmo")
    return pid, len(os.listdir(f"/proc/{pid}/task"))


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


def end_standin():
    for pid, _ in tails_processes("openvpn"):
        os.kill(pid, signal.SIGTERM)


def openvpn_gone():
    check(eventually(lambda: not tails_processes("openvpn"), 20),
          f"OpenVPN still runs: {tails_processes('openvpn')}")


def firewall_restored():
    check(live_ferm_conf() == original_ferm_conf(),
          "/etc/ferm/ferm.conf is not Tails' own after the restore")


def restore_as_root():
    """What velmo's disconnect does, for after a floor: OpenVPN ended, Tails'
    firewall and Tor back."""
    tails("sh", "-c", "killall -q openvpn; cp " + f"{IN_TAILS}/ferm.conf.original"
          + " /etc/ferm/ferm.conf && /etc/init.d/ferm restart && /etc/init.d/tor restart")
    openvpn_gone()
    firewall_restored()


def tor_ready():
    """With the real Tor: waits until a request through it succeeds (a
    Disconnect or a restore has just restarted it), so that no figure holds
    Tor's own start."""
    if TOR == "real":
        result = tails(TOR_PROBE, "wait", "120", user="amnesia", check_status=False)
        check("Tor works" in result, f"Tor does not work in the Tails host: {result[-500:]}")


# --- sudo's questions ------------------------------------------------------------

def answer(child):
    """Answers the question that `child` has just shown with the
    administration password; (shown, answered) in CLOCK_MONOTONIC ns."""
    shown = time.monotonic_ns()
    child.sendline(ADMIN_PASSWORD)
    return shown, time.monotonic_ns()


def launch(velmo, send, expected, until=None, at_question=None):
    """Types `send` (a server choice), answers sudo's one question and, unless
    `until` is None, waits for `until` to show; checks the text shown against
    `expected` (which holds SUDO once). `at_question` is called while the
    question shows. Returns the seconds from typing to the question shown and
    from the answer sent to `until` shown (the time in between, the bench's
    own, is in neither), that time in between, and the rest of `expected`."""
    child = velmo.child
    before, after = expected.split(SUDO, 1)
    after = "\n" + after
    start = time.monotonic_ns()
    child.sendline(send)
    index = child.expect_exact([SUDO_PROMPT] + ([until] if until else []))
    shown_text = normalize(child.before + child.after)
    check(index == 0, f"sudo asked nothing before {until!r}: {shown_text!r}")
    check(pattern_of(before).fullmatch(shown_text[:-len(SUDO_PROMPT)]),
          f"transcript differs\n--- expected\n{before!r}\n--- got\n{shown_text!r}")
    if at_question:
        at_question()
    shown, answered = answer(child)
    velmo.questions += 1
    velmo.last_questions = 1
    if until is None:
        velmo.transcript.append(shown_text)
        return (shown - start) / 1e9, None, (answered - shown) / 1e9, after
    index = child.expect_exact([until, SUDO_PROMPT])
    end = time.monotonic_ns()
    rest_text = normalize(child.before + child.after)
    velmo.transcript.append(shown_text + rest_text)
    check(index == 0, f"sudo asked again: {shown_text + rest_text!r}")
    head = after[:after.index(until) + len(until)]
    check(pattern_of(head).fullmatch(rest_text),
          f"transcript differs after the question\n--- expected\n{head!r}\n--- got\n"
          f"{rest_text!r}")
    return (shown - start) / 1e9, (end - answered) / 1e9, (answered - shown) / 1e9, \
        after[len(head):]


# --- velmo ---------------------------------------------------------------------

def start_velmo():
    tor_ready()
    velmo = Velmo()
    # What the bench types goes at once: pexpect's default pause before each
    # line would be timed as velmo's.
    velmo.child.delaybeforesend = None
    pid, _ = velmo_process()
    return velmo, pid


def log_in(velmo):
    velmo.step("1", "1\n\nUsername: ", until="Username: ", questions=0)
    velmo.step(USER, f"{USER}\nPassword: ", until="Password: ", questions=0)


def logged_in(velmo):
    log_in(velmo)
    velmo.step(PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
               + server_list(SERVERS), questions=0)


def timed(velmo, send, expected, until):
    """Types `send`; the time until `until` shows, after which the text shown
    must match `expected` up to and with `until` (no question from sudo)."""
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


def connect(velmo, server, at_question=None):
    """Server choice to the connected menu, one question on the way; the
    times of launch()."""
    marker = f"[+] Connected to {server} VPN server."
    choice = SERVERS.index(server) + 1
    to_question, after_answer, answering, rest = launch(
        velmo, str(choice), preparing(choice) + connected(server), marker, at_question)
    return to_question, after_answer, answering, rest


def quit_connected(velmo):
    velmo.finish("4", "4\n" + SUDO + RESTORE_OUTPUT, questions=1)


def floor_dir(server):
    return os.path.join(BENCH_DIR, SLUG[server])


def take_launch_command(found):
    """At velmo's question: the script that velmo hands to `sudo bash -c`,
    read from sudo's arguments, with ASKPASS for velmo's passphrase file."""
    commands = [arguments for _, arguments in tails_processes("sudo")
                if arguments[1:3] == ["bash", "-c"] and len(arguments) == 4]
    check(len(commands) == 1, f"one launch command expected at the question: {commands}")
    script = commands[0][3]
    names = set(VELMO_ASKPASS.findall(script))
    check(len(names) == 1 and script.count(names.pop()) == 1,
          f"velmo's launch command names its passphrase file once: {script!r}")
    found.append(VELMO_ASKPASS.sub(ASKPASS, script))


def keep_for_floor(server, script):
    """velmo's profile, firewall rewrite (root's installed copy) and launch
    command for `server`, for the floors."""
    where = floor_dir(server)
    os.makedirs(where, exist_ok=True)
    shutil.copyfile(os.path.join(TAILS_FS, "tmp", "config.ovpn"),
                    os.path.join(where, "config.ovpn"))
    shutil.copyfile(os.path.join(TAILS_ETC, "ferm", "ferm.conf"), os.path.join(where, "ferm.conf"))
    with open(os.path.join(where, "launch.sh"), "w", encoding="utf-8") as f:
        f.write(script)
    for name in ("config.ovpn", "ferm.conf", "launch.sh"):
        os.chmod(os.path.join(where, name), 0o644)


def velmo_tunnel(server, keep_files=False):
    velmo, pid = start_velmo()
    try:
        log_in(velmo)
        before = sample([pid])
        api_s, _ = timed(velmo, PASSWORD, AUTHENTICATING + "[+] Authentication successful.\n"
                         + server_list(SERVERS), ">> ")
        listed = sample([pid])
        script = []
        to_question, after_answer, answering, rest = connect(
            velmo, server, (lambda: take_launch_command(script)) if keep_files else None)
        velmo.expect(rest, questions=0)
        up = sample([pid])
        check(velmo_process()[0] == pid, "velmo's process changed")
        api_cpu = used(before, listed, [pid])
        launch_cpu = used(listed, up, [pid])
        if keep_files:
            keep_for_floor(server, script[0])
        quit_connected(velmo)
    finally:
        velmo.close()
    openvpn_gone()
    firewall_restored()
    launch_s = to_question + after_answer
    return {"api_s": api_s, "to_question_s": to_question, "after_answer_s": after_answer,
            "answering_s": answering, "launch_s": launch_s, "total_s": api_s + launch_s,
            "api_cpu_s": api_cpu["cpu_s"], "launch_cpu_s": launch_cpu["cpu_s"]}


def ensure_floor_files(server):
    """The floors' copy of velmo's files and launch command for `server`: a
    Connect of velmo's makes them when the tunnel section has not."""
    if not os.path.exists(os.path.join(floor_dir(server), "launch.sh")):
        progress(f"   a Connect of velmo's to {server}, for the floor's root command")
        velmo_tunnel(server, keep_files=True)


# --- floors ----------------------------------------------------------------------

def floor_terminal(*arguments):
    """floor.py ARGUMENTS as amnesia on a terminal of its own."""
    tor_ready()
    terminal = Terminal("exec /usr/bin/python3 " + shlex.join([f"{IN_TAILS}/floor.py",
                                                                *arguments]))
    terminal.child.delaybeforesend = None
    return terminal


def floor_expect(terminal, pattern):
    """Waits for `pattern` (a regular expression) on the floor's terminal;
    a question from sudo meanwhile fails: the floors ask once."""
    index = terminal.child.expect([pattern, re.escape(SUDO_PROMPT)])
    check(index == 0, f"sudo asked the floor again: {terminal.child.before!r}")
    return terminal.child.match


def floor_question(terminal):
    """Waits for sudo's question on the floor's terminal and answers it."""
    terminal.child.expect_exact(SUDO_PROMPT)
    terminal.questions += 1
    return answer(terminal.child)


def floor_tunnel(server):
    terminal = floor_terminal("tunnel", f"{IN_TAILS}/{SLUG[server]}", API_KEY, USER, PASSWORD)
    try:
        shown, answered = floor_question(terminal)
        figures = json.loads(floor_expect(terminal, r"BENCH (\{.*\})\r?\n").group(1))
        check(all(figures["checks"].values()), f"the floor did not do its work: {figures}")
        restore_as_root()
        status = int(floor_expect(terminal, r"END (-?\d+)\r?\n").group(1))
        terminal.child.expect(pexpect.EOF)
    finally:
        terminal.close()
    check(status == ROOT_RAN, f"the floor's root command ended with {status}")
    to_question = (shown - figures["started_ns"]) / 1e9
    after_answer = (figures["up_ns"] - answered) / 1e9
    launch_s = to_question + after_answer
    return {"api_s": figures["api_s"], "api_cpu_s": figures["api_cpu_s"],
            "to_question_s": to_question, "after_answer_s": after_answer,
            "answering_s": (answered - shown) / 1e9, "launch_s": launch_s,
            "total_s": figures["api_s"] + launch_s}


def floor_read(reader, measure):
    """floor.py read with `reader` (its arguments) on Lab UDP's launch
    command, the stand-in as it is set; `measure(reader_pid, root)` once the
    marker has passed, then the stand-in is ended. Returns what `measure`
    returned."""
    check(os.path.exists(os.path.join(floor_dir("Lab UDP"), "launch.sh")),
          "no launch command of velmo's for the floor")
    terminal = floor_terminal("read", f"{IN_TAILS}/udp", *reader)
    try:
        floor_question(terminal)
        floor_expect(terminal, r"UP\r?\n")
        figures = measure(one_process(os.path.basename(reader[0])), root_readers())
        end_standin()
        statuses = json.loads(floor_expect(terminal, r"BENCH (\{.*\})\r?\n").group(1))
        terminal.child.expect(pexpect.EOF)
    finally:
        terminal.close()
        end_standin()
    check(statuses["status"] == ROOT_RAN and statuses["reader_status"] == 0,
          f"the floor's root command or reader failed: {statuses}")
    restore_as_root()
    return figures


# --- sections ----------------------------------------------------------------------

def median_range(values, scale=1.0, digits=1):
    if not values or None in values:
        return "-"
    m = statistics.median(values) * scale
    return f"{m:.{digits}f} [{min(values) * scale:.{digits}f}, {max(values) * scale:.{digits}f}]"


LABEL_WIDTH = 44


def row(label, *cells):
    out(f"  {label:<{LABEL_WIDTH}}" + "".join(f"{cell:<24}" for cell in cells))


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
        f"{rounds} rounds; velmo and the floor take turns. sudo asks once per Connect;")
    out("   the time from its question shown to the password sent (the bench's typing) is left "
        "out: server choice ->")
    out("   Connected = (server choice typed -> question shown) + (password sent -> "
        "\"[+] Connected to NAME VPN server.\" shown);")
    out("   the floor's launch likewise, with velmo's own launch command (from its sudo), read "
        "until the marker")
    row("", *SERVERS)

    def series(who, key, server):
        return [f[key] for f in runs[server][who]]

    def ratio(key, server):
        return [v[key] / f[key] for v, f in zip(runs[server]["velmo"], runs[server]["floor"])]

    def figure(label, who, key, scale=1e3, digits=1):
        row(label, *(median_range(series(who, key, s), scale, digits) for s in SERVERS))

    figure("velmo: password -> server list", "velmo", "api_s")
    figure("velmo: server choice -> sudo's question", "velmo", "to_question_s")
    figure("velmo: password sent -> Connected", "velmo", "after_answer_s")
    figure("velmo: server choice -> Connected (sum)", "velmo", "launch_s")
    figure("velmo: total", "velmo", "total_s")
    figure("floor: 3 x curl through the SOCKS port", "floor", "api_s")
    figure("floor: sudo started -> sudo's question", "floor", "to_question_s")
    figure("floor: password sent -> marker read", "floor", "after_answer_s")
    figure("floor: velmo's root command alone (sum)", "floor", "launch_s")
    figure("floor: total", "floor", "total_s")
    figure("left out: question -> answer (velmo)", "velmo", "answering_s", digits=2)
    figure("left out: question -> answer (floor)", "floor", "answering_s", digits=2)
    figure("CPU: velmo, password -> server list", "velmo", "api_cpu_s")
    figure("CPU: the 3 curl processes", "floor", "api_cpu_s")
    figure("CPU: velmo, server choice -> Connected", "velmo", "launch_cpu_s")
    per_connect = {s: [v["api_cpu_s"] + v["launch_cpu_s"] for v in runs[s]["velmo"]]
                   for s in SERVERS}
    row("CPU: velmo per Connect (both parts)",
        *(median_range(per_connect[s], 1e3) for s in SERVERS))
    row("goal: CPU per Connect <= 30 ms",
        *(goal(statistics.median(per_connect[s]), 0.030) for s in SERVERS))
    row("ratio velmo / floor: API part",
        *(median_range(ratio("api_s", s), digits=3) for s in SERVERS))
    row("ratio velmo / floor: launch part",
        *(median_range(ratio("launch_s", s), digits=3) for s in SERVERS))
    totals = {s: ratio("total_s", s) for s in SERVERS}
    row("ratio velmo / floor: total", *(median_range(totals[s], digits=3) for s in SERVERS))
    row("ratio of the minima: total",
        *(f"{min(series('velmo', 'total_s', s)) / min(series('floor', 'total_s', s)):.3f}"
          for s in SERVERS))
    row("goal: total ratio <= 1.10",
        *(goal(statistics.median(totals[s]), 1.10) for s in SERVERS))
    out()
    return runs


def cpu_menu():
    velmo, pid = start_velmo()
    try:
        time.sleep(0.5)
        before = sample([pid])
        time.sleep(WINDOW_S)
        figures = used(before, sample([pid]), [pid])
        velmo.finish("4", "4\n", questions=0)
    finally:
        velmo.close()
    return figures


def cpu_silent():
    standin({"mode": "silent"})
    velmo, pid = start_velmo()
    try:
        logged_in(velmo)
        _, _, _, rest = launch(velmo, "1", preparing(1) + connecting("Lab UDP") + SOME_DOTS
                               + FAILED + MENU)
        check(eventually(lambda: tails_processes("openvpn"), 30), "the stand-in did not start")
        time.sleep(0.5)
        before = sample([pid])
        time.sleep(WINDOW_S)
        figures = used(before, sample([pid]), [pid])
        end_standin()
        velmo.expect(rest, questions=0)
        velmo.step("3", "3\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
        velmo.finish("4", "4\n", questions=0)
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return figures


def reader_and_root_cpu(reader, root):
    """One window's CPU of the reader of root's output, and of root's own
    readers (`root`: name -> pid) under "root"."""
    pids = [reader, *root.values()]
    time.sleep(0.5)
    before = sample(pids)
    time.sleep(WINDOW_S)
    after = sample(pids)
    figures = used(before, after, [reader])
    figures["root"] = used(before, after, list(root.values()))
    return figures


def cpu_connected(settings):
    standin(settings)
    velmo, pid = start_velmo()
    try:
        logged_in(velmo)
        _, _, _, rest = connect(velmo, "Lab UDP")
        velmo.expect(rest, questions=0)
        now, threads = velmo_process()
        check(now == pid and threads >= 2, "velmo with its drain thread expected")
        figures = reader_and_root_cpu(pid, root_readers())
        quit_connected(velmo)
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return figures


def cpu_chatty_floor():
    standin({"mode": "chatty", "rate": CHATTY_RATE})
    try:
        return floor_read(["cat"], reader_and_root_cpu)
    finally:
        standin(None)


def cpu_section(rounds):
    progress(f"2. CPU while waiting: {rounds} rounds of 5 windows of {WINDOW_S:.0f} s")
    chatty = f"connected, {CHATTY_RATE} log lines/s (drain reads)"
    cases = [
        ("velmo at the menu prompt", cpu_menu),
        ("monitor waiting for a silent child", cpu_silent),
        ("connected, OpenVPN quiet (drain waits)", lambda: cpu_connected(None)),
        (chatty, lambda: cpu_connected({"mode": "chatty", "rate": CHATTY_RATE})),
        ("floor: cat reading the same lines", cpu_chatty_floor),
    ]
    runs = {name: [] for name, _ in cases}
    ensure_floor_files("Lab UDP")
    for r in range(rounds):
        for name, case in cases:
            runs[name].append(case())
        progress(f"   round {r + 1}/{rounds} done")
    out(f"2. CPU while waiting, per {WINDOW_S:.0f} s window: velmo's process, all its threads "
        f"(the drain is one); median [min, max] of {rounds} windows")
    row("", "CPU (ms, CPU clock)", "CPU (ticks of 10 ms)", "wake-ups")
    for name, _ in cases:
        row(name, median_range([f["cpu_s"] for f in runs[name]], 1e3, 3),
            median_range([f["ticks"] for f in runs[name]], 1, 0),
            median_range([f["wakeups"] for f in runs[name]], 1, 0))
    for name, label in ((chatty, "root's mawk + tee, velmo's chain"),
                        ("floor: cat reading the same lines", "root's mawk + tee, cat's chain")):
        row(label, median_range([f["root"]["cpu_s"] for f in runs[name]], 1e3, 3),
            median_range([f["root"]["ticks"] for f in runs[name]], 1, 0),
            median_range([f["root"]["wakeups"] for f in runs[name]], 1, 0))
    waiting = [name for name, _ in cases][:3]
    worst = max(statistics.median([f["cpu_s"] for f in runs[name]]) for name in waiting)
    out(f"  goal: <= 1 ms per {WINDOW_S:.0f} s while waiting (first three): {goal(worst, 1e-3)}"
        f" (worst median {worst * 1e3:.3f} ms)")
    lines = CHATTY_RATE * WINDOW_S

    def per_line(name, part=None):
        return statistics.median([(f[part] if part else f)["cpu_s"] for f in runs[name]]) \
            * 1e6 / lines

    out(f"  logging: {per_line(chatty):.1f} us of CPU per log line for velmo's drain, "
        f"{per_line('floor: cat reading the same lines'):.1f} us for cat; root's mawk and tee "
        f"before them: {per_line(chatty, 'root'):.1f} us")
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


def flood(lines):
    """The stand-in set to flood `lines` lines once the bench lets it go."""
    for path in (FLOOD_RECORD, GO):
        if os.path.exists(path):
            os.unlink(path)
    os.mkfifo(GO, 0o600)
    standin({"mode": "flood", "lines": lines, "hold": True, "go": f"{IN_TAILS}/go"})


def let_go_and_measure(reader, root):
    """Once the marker has passed root's reader and `reader` (a pid): a sample,
    the stand-in's lines, a sample once every reader is idle again. The
    figures of `reader`, of mawk and of tee, and the stand-in's record."""
    pids = [reader, *root.values()]
    before = settled(pids)
    deadline = time.monotonic() + 30
    while True:
        try:
            go = os.open(GO, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            # No reader yet: the stand-in has not come to its wait.
            check(error.errno == errno.ENXIO and time.monotonic() < deadline,
                  f"the stand-in did not wait to be let go: {error}")
            time.sleep(0.01)
    os.close(go)
    check(eventually(lambda: os.path.exists(FLOOD_RECORD), STEP_TIMEOUT),
          "the stand-in did not finish its lines")
    after = settled(pids)
    with open(FLOOD_RECORD, encoding="utf-8") as f:
        record = json.load(f)
    figures = {"wall_s": (record["end_ns"] - record["start_ns"]) / 1e9,
               "line_bytes": record["line_bytes"], "writer_cpu_s": record["cpu_s"],
               "reader": used(before, after, [reader])}
    for name, pid in root.items():
        figures[name] = used(before, after, [pid])
    return figures


def velmo_drain(lines):
    flood(lines)
    velmo, pid = start_velmo()
    try:
        logged_in(velmo)
        _, _, _, rest = connect(velmo, "Lab UDP")
        velmo.expect(rest, questions=0)
        now, threads = velmo_process()
        check(now == pid and threads >= 2, "velmo with its drain thread expected")
        figures = let_go_and_measure(pid, root_readers())
        quit_connected(velmo)
    finally:
        velmo.close()
        standin(None)
    openvpn_gone()
    firewall_restored()
    return figures


def floor_drain(lines, reader):
    flood(lines)
    try:
        return floor_read(reader, let_go_and_measure)
    finally:
        standin(None)


def drain_section(rounds, lines):
    progress(f"4. drain: {rounds} rounds of {lines} lines after the marker")
    readers = {"cat": ["cat"], "read loop": [f"{IN_TAILS}/read-loop"]}
    runs = {"velmo": [], "cat": [], "read loop": []}
    contenders = list(runs)
    ensure_floor_files("Lab UDP")
    for r in range(rounds):
        for k in range(len(contenders)):
            who = contenders[(r + k) % len(contenders)]
            runs[who].append(velmo_drain(lines) if who == "velmo"
                             else floor_drain(lines, readers[who]))
        progress(f"   round {r + 1}/{rounds} done")
    size = runs["velmo"][0]["line_bytes"]
    labels = (("velmo", "velmo: its process, all threads"),
              ("cat", "floor: the same root command read by cat"),
              ("read loop", "floor: read by a bare read loop"))

    def cells(name, part, key, scale, digits):
        return median_range([f[part][key] for f in runs[name]], scale, digits)

    out(f"4. The drain: OpenVPN stand-in printing {lines} lines of {size} bytes after the "
        f"marker, one write each, through velmo's launch command (root's mawk reader and "
        f"tee -p); median [min, max] of {rounds} rounds")
    row("", "wall 1st->last line (s)", "reader CPU (ms)", "reader wake-ups", "writer CPU (ms)")
    for name, label in labels:
        row(label, median_range([f["wall_s"] for f in runs[name]], 1, 3),
            cells(name, "reader", "cpu_s", 1e3, 1), cells(name, "reader", "wakeups", 1, 0),
            median_range([f["writer_cpu_s"] for f in runs[name]], 1e3, 1))
    out("  root's side of the same chain, between the stand-in and the reader:")
    row("", "mawk CPU (ms)", "mawk wake-ups", "tee CPU (ms)", "tee wake-ups")
    for name, label in labels:
        row(label, cells(name, "mawk", "cpu_s", 1e3, 1), cells(name, "mawk", "wakeups", 1, 0),
            cells(name, "tee", "cpu_s", 1e3, 1), cells(name, "tee", "wakeups", 1, 0))

    def per_line(name, part):
        return statistics.median([f[part]["cpu_s"] for f in runs[name]]) * 1e6 / lines

    root = statistics.median([f["mawk"]["cpu_s"] + f["tee"]["cpu_s"] for f in runs["velmo"]]) \
        * 1e6 / lines
    out(f"  per line: velmo's drain {per_line('velmo', 'reader'):.2f} us of CPU, cat "
        f"{per_line('cat', 'reader'):.2f} us, the read loop {per_line('read loop', 'reader'):.2f}"
        f" us; root's mawk + tee before velmo {root:.2f} us")
    out()
    return runs


def tunnel_comes_back(velmo):
    """The UDP server goes away for OUTAGE_S and comes back; the seconds from
    velmo's "[+] The VPN tunnel is up again." to the first request that Tor
    carries, and from the server's start to that notice."""
    server = VpnServer("udp")
    daemons = tor_daemons()
    stopped = time.monotonic()
    server.stop()
    velmo.expect(TUNNEL_DOWN + PROMPT, questions=0)
    time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - stopped)))
    server.start()
    started = time.monotonic()
    expected = TUNNEL_UP_AGAIN + PROMPT
    head = expected[:expected.index(UP_AGAIN) + len(UP_AGAIN)]
    velmo.expect(head, until=UP_AGAIN, questions=0)
    t0 = time.monotonic()
    race = TorRace()
    velmo.expect(expected[len(head):], questions=0)
    back = race.seconds_since(t0)
    check(tor_daemons() and tor_daemons() != daemons,
          f"root did not restart Tor when the tunnel came back: {daemons}, {tor_daemons()}")
    return back, t0 - started


def tor_back_round(server, comes_back=False, time_disconnect=True):
    """velmo connects to `server` (and, with `comes_back`, the UDP server goes
    away and comes back) and disconnects; the times from the Connected
    marker, from the tunnel's "up again" notice and from the menu's return
    after Disconnect to the first request that Tor carries (requests start
    every 0.2 s)."""
    velmo, _ = start_velmo()
    figures = {}
    try:
        logged_in(velmo)
        _, _, _, rest = connect(velmo, server)
        t0 = time.monotonic()
        race = TorRace()
        velmo.expect(rest, questions=0)
        figures["after_connect_s"] = race.seconds_since(t0)
        if comes_back:
            figures["after_return_s"], figures["notice_s"] = tunnel_comes_back(velmo)
        velmo.step("2", "2\n" + SUDO + RESTORE_OUTPUT + MENU, questions=1)
        if time_disconnect:
            t0 = time.monotonic()
            figures["after_disconnect_s"] = TorRace().seconds_since(t0)
        velmo.finish("4", "4\n", questions=0)
    finally:
        velmo.close()
    openvpn_gone()
    firewall_restored()
    return figures


def tor_back_section(rounds, dispatcher):
    progress(f"5. Tor back: {rounds} rounds of Connect and Disconnect, UDP and TCP; the UDP "
             f"server away for {OUTAGE_S:.0f} s in each UDP round")
    runs = {server: [] for server in SERVERS}
    for r in range(rounds):
        for server in SERVERS:
            runs[server].append(tor_back_round(server, comes_back=server == "Lab UDP"))
        progress(f"   round {r + 1}/{rounds} done")
    out("5. Tor back (s): to the first request that the Tails host's Tor carries (one starts "
        "every 0.2 s), from velmo's \"[+] Connected to NAME VPN server.\", from the menu's")
    out(f"   return after Disconnect, and from \"{UP_AGAIN}\" after the UDP server was away for "
        f"{OUTAGE_S:.0f} s (keepalive 1 5; between")
    out(f"   Connect and Disconnect of the same round); median [min, max] of {rounds} rounds")
    row("", *SERVERS)

    def figure(key, what, data=runs):
        values = {s: [f[key] for f in data.get(s, []) if key in f] for s in SERVERS}
        row(f"Tor back {what}", *(median_range(values[s], 1, 2) for s in SERVERS))
        row(f"  goal: the worst <= {TOR_BACK_GOAL_S:.0f} s",
            *(goal(max(values[s]), TOR_BACK_GOAL_S) if values[s] else "-" for s in SERVERS))

    figure("after_connect_s", "after Connect")
    figure("after_disconnect_s", "after Disconnect")
    figure("after_return_s", "after the tunnel came back")
    row("  (UDP server started -> \"up again\" shown)",
        *(median_range([f["notice_s"] for f in runs[s] if "notice_s" in f], 1, 2)
          for s in SERVERS))
    if dispatcher is None:
        out("  Tor back after Connect with the NetworkManager dispatcher: not measured")
    elif dispatcher.get("failed"):
        out("  Tor back after Connect with the NetworkManager dispatcher: its lab failed "
            "(see lab/bench's messages)")
    else:
        data = {s: [{"after_connect_s": v} for v in dispatcher[s]] for s in SERVERS}
        figure("after_connect_s", "after Connect, NM dispatcher on", data)
        rounds_there = min(len(dispatcher[s]) for s in SERVERS)
        out(f"  (the dispatcher's row: a lab of its own, lab/lab --nm-dispatcher, {rounds_there} "
            "rounds)")
    out()
    return runs


def dispatcher_section(rounds):
    """Tor back after Connect with the dispatcher stand-in switched on: one
    line "DISPATCHER " + JSON, for lab/bench to hand to the main run."""
    check(os.environ.get("LAB_NM_DISPATCHER") == "1",
          "the dispatcher figures need a lab made with --nm-dispatcher")
    check(TOR == "real", "the dispatcher figures need the real Tor")
    progress(f"5. Tor back with the NetworkManager dispatcher: {rounds} rounds of Connect, "
             "UDP and TCP")
    runs = {server: [] for server in SERVERS}
    for r in range(rounds):
        for server in SERVERS:
            figures = tor_back_round(server, time_disconnect=False)
            runs[server].append(figures["after_connect_s"])
        progress(f"   round {r + 1}/{rounds} done")
    out("DISPATCHER " + json.dumps(runs))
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
        f"{first_line(['/usr/bin/python3', '--version'])}, "
        f"{first_line(['/usr/bin/sudo', '--version'])}")
    out(f"  {model}, {os.cpu_count()} cores, Linux {platform.release()}")
    out(f"  velmo's libraries (DT_NEEDED): {args.needed}")
    if TOR == "real":
        out(f"  Tor: {first_line(['/usr/bin/tor', '--version']).rstrip('.')}, Debian's daemon in "
            "the lab's private Tor network (3 authorities, 2 relays, 1 exit)")
    else:
        out("  Tor: the stand-in (microsocks on the SOCKS port)")
    out("  sudo asks for the administration password at every root action "
        "(timestamp_timeout=0); the bench answers,")
    out("  and leaves the time from each question shown to its answer sent out of every figure")
    out()


def same_clock():
    """The floors' times (CLOCK_MONOTONIC in the Tails host) and the bench's
    are on one clock: no time namespace between them."""
    try:
        own = os.readlink("/proc/self/ns/time")
    except FileNotFoundError:
        return
    check(os.readlink(f"/proc/{TAILS_PID}/ns/time") == own,
          "the Tails host has a time namespace of its own: its monotonic clock is not the bench's")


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
    sections = ["tunnel", "cpu", "startup", "drain", "tor"]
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
    parser.add_argument("--dispatcher-figures", type=json.loads, default=None,
                        help="the dispatcher lab's figures (JSON)")
    parser.add_argument("--raw", action="store_true", help="every figure, as JSON on stderr")
    parser.add_argument("--only", nargs="+", choices=sections + ["dispatcher"], default=sections)
    args = parser.parse_args()
    prepare(args)
    same_clock()
    log = open(LOG_PATH, "w", encoding="utf-8")
    sys.stdout = log
    started = time.monotonic()
    raw = {}
    try:
        if "dispatcher" in args.only:
            dispatcher_section(args.tor_rounds)
            return 0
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
                raw["tor"] = tor_back_section(args.tor_rounds, args.dispatcher_figures)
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
