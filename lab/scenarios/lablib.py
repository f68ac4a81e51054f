"""What the lab scenarios share: velmo driven through a pseudo-terminal in the
lab's Tails host, exact transcripts, and looks at the hosts' state.

Runs in the lab's controller (lab/lab), which sets LAB_DIR, LAB_LIB,
LAB_TAILS_PID, LAB_ORIGINAL_FERM and LAB_TOR.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse

import pexpect

sys.path.insert(0, os.environ["LAB_LIB"])
from labenv import read_lab_env  # noqa: E402 - from the lab's own folder

LAB_DIR = os.environ["LAB_DIR"]
LIB = os.environ["LAB_LIB"]
TAILS_PID = os.environ["LAB_TAILS_PID"]
TAILS_EXEC = os.path.join(LIB, "tails-exec")
TAILS_FS = os.path.join(LAB_DIR, "tails", "fs")
TAILS_ETC = os.path.join(LAB_DIR, "tails", "etc")
PROBE = "/usr/local/lib/velmo-lab/probe.py"
TOR_PROBE = "/usr/local/lib/velmo-lab/tor-probe.py"
# "real": Debian's Tor daemon in the lab's private Tor network; "stand-in":
# microsocks on Tor's SOCKS port.
TOR = os.environ.get("LAB_TOR", "stand-in")
ADMIN_PASSWORD = "admin"
STEP_TIMEOUT = 180

ENV = read_lab_env(os.path.join(LIB, "lab.env"))
with open(os.path.join(LIB, "..", "accounts.json"), encoding="utf-8") as _f:
    ACCOUNTS = json.load(_f)["accounts"]

MENU = ("\nWhat do you want to do?\n1. Connect.\n3. Reset firewall settings.\n4. Quit.\n"
        "\n>> ")
MENU_CONNECTED = ("\nWhat do you want to do? [CONNECTED]\n1. Connect.\n2. Disconnect.\n"
                  "3. Reset firewall settings.\n4. Quit.\n\n>> ")
REFUSED = ("[-] Could not communicate with server, wrong credentials or could not connect "
           "to server.\n")
# What the Tails host's init scripts print when velmo restores the firewall:
# the network-manager stand-in, Debian's ferm script, and Debian's tor script
# (stop, then start) or the Tor stand-in's.
TOR_RESTART_OUTPUT = {"real": "Stopping tor daemon...done.\nStarting tor daemon...done.\n",
                      "stand-in": "Restarting tor daemon: tor.\n"}[TOR]
RESTORE_OUTPUT = ("Restarting network connection manager: NetworkManager.\n"
                  "Reloading Firewall configuration....\n" + TOR_RESTART_OUTPUT)
DOTS = "<dots>"
PROMPT = "\n>> "
FAILED = "\n[-] Something went wrong.\n"
# velmo's news of the tunnel, at the menu prompt.
TUNNEL_DOWN = ("\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut "
               "off until it is back, until you connect again, or until option 2 puts Tails' "
               "firewall back.\n")
TUNNEL_UP_AGAIN = "\n[+] The VPN tunnel is up again.\n"
TUNNEL_ENDED = ("\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until you "
                "connect again, or until option 2 puts Tails' firewall back.\n")
# Where the firewall stands, told at start, at Quit and after a reset.
STALE_AT_START = ("[-] Tor is cut off by the firewall rule of an earlier VPN connection. "
                  "Option 3 puts Tails' firewall back.\n")
STALE_AT_QUIT = ("\n[-] velmo leaves Tor cut off by its VPN firewall rule. Start velmo again "
                 "and choose 3 to put Tails' firewall back.\n")
NOT_RESTORED = ("\n[-] Tails' own firewall configuration could not be restored: velmo has no "
                "copy of it left, and Tor stays limited to the VPN tunnel. Restarting Tails "
                "restores it.\n")


def reset_refused(what):
    return (f"\n[-] Nothing was reset: /tmp/ferm.conf.back is {what}, not velmo's copy of "
            "Tails' firewall configuration.\n")


class ScenarioFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


# After the hidden password: its line end, then the notice.
AUTHENTICATING = "\n\n[*] Authenticating, please wait... \n"


def server_list(names):
    lines = "".join(f"{i}. {name}\n" for i, name in enumerate(names, 1))
    return "\n[*] Getting servers...\n\n" + lines + "\n>> "


def preparing(choice):
    return f"{choice}\n\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n"


def connected(name):
    return (f"\r[+] Connecting to {name} VPN server\n{DOTS}\n"
            f"[+] Connected to {name} VPN server.\n"
            "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the "
            "program.\n" + MENU_CONNECTED)


def normalize(text):
    """The terminal's view as velmo wrote it: the pty's CR LF (doubled by sudo's
    own pty) back to LF; a lone CR stays."""
    return re.sub(r"\r+\n", "\n", text)


def pattern_of(expected):
    """`expected` with DOTS standing for one or more progress dots, and
    "<dots N>" for exactly N."""
    parts = re.split(r"(<dots(?: \d+)?>)", expected)
    regex = ""
    for part in parts:
        if part == DOTS:
            regex += r"\.+"
        elif part.startswith("<dots "):
            regex += r"\.{%d}" % int(part[6:-1])
        else:
            regex += re.escape(part)
    return re.compile(regex, re.S)


def terminal_signals():
    """A user's terminal: Ctrl+C and Ctrl+\\ take their default course, even
    where the lab's controller was started with them ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


class Velmo:
    """velmo run as amnesia on a pseudo-terminal in the Tails host, after sudo
    has been given the administration password on that terminal (so that no
    password question races with velmo's own output)."""

    def __init__(self, args=(), notice=""):
        # velmo runs as a job of its own in the terminal's foreground, as from
        # a Tails terminal's shell: Ctrl+C reaches velmo and what it started,
        # not the processes that enter the Tails host.
        # "sudo -k" first: a terminal that takes over the number of an ended
        # one would find the password still remembered.
        command = "set -m; cd && sudo -k && sudo -v && velmo " + " ".join(args)
        self.child = pexpect.spawn(TAILS_EXEC, ["--user", "amnesia", "bash", "-c", command],
                                   encoding="utf-8", codec_errors="replace",
                                   timeout=STEP_TIMEOUT, dimensions=(50, 200),
                                   env={"TERM": "xterm", "PATH": os.environ["PATH"],
                                        "LAB_TAILS_PID": TAILS_PID},
                                   preexec_fn=terminal_signals)
        self.transcript = []
        self.child.logfile_read = sys.stdout
        self.child.expect_exact("[sudo] password for amnesia: ")
        self.child.sendline(ADMIN_PASSWORD)
        self.child.expect_exact("\r\n")
        self.child.expect_exact(">> ")
        screen = normalize(self.child.before + self.child.after)
        self.transcript.append(screen)
        check(screen.endswith("V1.5\n\n\n" + notice + MENU),
              f"start screen: banner ending in V1.5, {notice!r} and the menu expected, "
              f"got {screen!r}")

    def step(self, send, expected, until=">> ", hidden=False):
        """Types `send` (a line) and checks that everything velmo shows up to
        the next `until` is exactly `expected` (the echo of the line
        included, unless `hidden`)."""
        self.child.sendline(send)
        return self.expect(expected, until)

    def expect(self, expected, until=">> "):
        self.child.expect_exact(until)
        got = normalize(self.child.before + self.child.after)
        self.transcript.append(got)
        check(pattern_of(expected).fullmatch(got),
              f"transcript differs\n--- expected\n{expected!r}\n--- got\n{got!r}")
        return got

    def finish(self, send, expected):
        """Types `send`, checks that velmo shows `expected` and ends with
        exit status 0. Waits for velmo's end, not for the terminal's: a
        process that velmo left behind may still hold the terminal open."""
        self.child.sendline(send)
        raw = ""
        deadline = time.monotonic() + STEP_TIMEOUT
        ended = False
        while True:
            try:
                raw += self.child.read_nonblocking(4096, timeout=0.2)
            except pexpect.EOF:
                break
            except pexpect.TIMEOUT:
                if ended:
                    break
                # One more read after the end, for what was written last.
                ended = not self.child.isalive()
            check(time.monotonic() < deadline, f"velmo did not end; it showed {raw!r}")
        got = normalize(raw)
        self.transcript.append(got)
        check(got == expected, f"transcript differs\n--- expected\n{expected!r}\n--- got\n{got!r}")
        if self.child.isalive():
            self.child.wait()
        check(self.child.exitstatus == 0,
              f"velmo ended with status {self.child.exitstatus} (signal {self.child.signalstatus})")

    def interrupt(self, before=""):
        """Presses Ctrl+C, checks that velmo shows `before` (a regular
        expression: what it may still write first) and that it was
        interrupted (the terminal's echo of ^C aside), and that it ends by the
        signal."""
        self.child.sendcontrol("c")
        self.child.expect(pexpect.EOF)
        got = normalize(self.child.before)
        self.transcript.append(got)
        check(re.fullmatch(before + r"\nvelmo: interrupted\n", got.replace("^C", "", 1), re.S),
              f"after Ctrl+C: {got!r}")
        self.child.close()
        # 128 + SIGINT: how the processes that enter the Tails host pass on
        # the end of a job that the signal ended.
        check(self.child.exitstatus == 128 + signal.SIGINT,
              f"velmo ended with status {self.child.exitstatus} (signal {self.child.signalstatus})")

    def close(self):
        if self.child.isalive():
            self.child.close(force=True)


class VpnServer:
    """One of the VPN host's OpenVPN servers (udp, tcp), stopped and started
    again as lab/lab started it."""

    def __init__(self, name):
        self.name = name

    def pids(self):
        found = []
        own_ns = os.readlink("/proc/self/ns/pid")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != own_ns:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    arguments = f.read().split(b"\0")
            except (FileNotFoundError, ProcessLookupError):
                continue
            if arguments[:1] == [b"openvpn"] and f"{self.name}.conf".encode() in arguments:
                found.append(int(entry))
        return found

    def stop(self):
        for pid in self.pids():
            os.kill(pid, 15)
        check(eventually(lambda: not self.pids()), f"the {self.name} OpenVPN server did not end")

    def start(self):
        log = open(os.path.join(LAB_DIR, "logs", f"openvpn-{self.name}.log"), "a",
                   encoding="utf-8")
        subprocess.Popen(["ip", "netns", "exec", "vpn", "openvpn", "--config", f"{self.name}.conf"],
                         cwd=os.path.join(LAB_DIR, "vpn"), stdout=log, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
        check(eventually(lambda: self.pids(), 10), f"the {self.name} OpenVPN server did not start")


def tails(*command, user=None, check_status=True):
    args = [TAILS_EXEC] + (["--user", user] if user else []) + ["--", *command]
    result = subprocess.run(args, capture_output=True, text=True)
    if check_status and result.returncode != 0:
        raise ScenarioFailure(f"{' '.join(command)} in the Tails host failed: {result.stderr}")
    return result.stdout


def probe(user, kind, address, port, device=None):
    """Sends one probe from the Tails host as `user`; returns "reached PEER"
    or "blocked REASON"."""
    command = [PROBE, "send", kind, address, str(port)]
    if device:
        command += ["--device", device]
    return tails(*command, user=None if user == "root" else user, check_status=False).strip()


def expect_reached(user, kind, address, port, device=None, peer=None):
    result = probe(user, kind, address, port, device)
    where = f"{user} {kind} to {address}:{port}" + (f" out of {device}" if device else "")
    check(result.startswith("reached"), f"{where}: expected to get through, {result}")
    if peer:
        check(result == f"reached {peer}", f"{where}: expected to arrive from {peer}, {result}")


def expect_blocked(user, kind, address, port, device=None):
    result = probe(user, kind, address, port, device)
    where = f"{user} {kind} to {address}:{port}" + (f" out of {device}" if device else "")
    check(result.startswith("blocked"), f"{where}: expected to be blocked, {result}")


def loaded_rules():
    return tails(os.path.join("/usr/local/lib/velmo-lab", "tails-rules"))


def rules_at_start():
    with open(os.path.join(TAILS_FS, "mnt", "velmo-lab", "rules-at-start"), encoding="utf-8") as f:
        return f.read()


def live_ferm_conf():
    with open(os.path.join(TAILS_ETC, "ferm", "ferm.conf"), "rb") as f:
        return f.read()


def original_ferm_conf():
    with open(os.environ["LAB_ORIGINAL_FERM"], "rb") as f:
        return f.read()


def expect_firewall_restored():
    check(live_ferm_conf() == original_ferm_conf(),
          "/etc/ferm/ferm.conf is not byte-identical to Tails' original")
    check(loaded_rules() == rules_at_start(), "the loaded firewall rules differ from those at start")


def tails_processes(name):
    """(pid, arguments) of the live processes called `name` in the Tails host."""
    tails_ns = os.readlink(f"/proc/{TAILS_PID}/ns/pid")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != tails_ns:
                continue
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2]
        if comm == name and state != "Z":
            found.append((int(entry), [a.decode(errors="replace") for a in arguments if a]))
    return found


def eventually(condition, seconds=10):
    """Whether `condition()` holds within `seconds`: processes that were sent
    a signal take a moment to end."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def tunnel_address():
    """The IPv4 address of tun0 in the Tails host, or None."""
    out = tails("ip", "-4", "-o", "addr", "show", "dev", "tun0", check_status=False)
    match = re.search(r"inet (\S+)/", out)
    return match.group(1) if match else None


class ServiceLog:
    """Requests that reached the service stub from a point on."""

    def __init__(self):
        self.path = os.path.join(LAB_DIR, "logs", "service.log")
        self.mark()

    def mark(self):
        self.offset = os.path.getsize(self.path)

    def since_mark(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return [json.loads(line) for line in f.read().decode().splitlines() if line]


def operation(request):
    return request["path"].split("/query/", 1)[1].split("/", 1)[0]


def expect_no_passphrase_left():
    """No account password, plain or percent-encoded, in any file the Tails
    host can write (everything else is read-only in there) or in the argument
    list or environment of any of its processes."""
    check(os.path.isdir(os.path.join(TAILS_FS, "tmp")), f"no Tails file system at {TAILS_FS}")
    secrets = set()
    for account in ACCOUNTS.values():
        password = account["password"]
        secrets.add(password.encode())
        secrets.add(urllib.parse.quote(password, safe="-._~").encode())
    for top in (TAILS_FS, TAILS_ETC):
        for directory, _, files in os.walk(top):
            for name in files:
                path = os.path.join(directory, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    content = f.read()
                for secret in secrets:
                    check(secret not in content, f"a password was left in {path}")
    tails_ns = os.readlink(f"/proc/{TAILS_PID}/ns/pid")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != tails_ns:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arguments = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        for secret in secrets:
            check(secret not in arguments, f"a password is in the arguments of process {entry}")
            check(secret not in environment, f"a password is in the environment of process {entry}")


class TorRace:
    """Requests through the Tails host's Tor as amnesia, started now and then
    every 0.2 s, until one succeeds (tor-probe.py race): `seconds_since(t0)`
    is the time from `t0` (time.monotonic()) to the first answer."""

    def __init__(self, limit=150):
        self.process = subprocess.Popen(
            [TAILS_EXEC, "--user", "amnesia", "--", TOR_PROBE, "race", str(limit)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def seconds_since(self, t0):
        out, _ = self.process.communicate()
        words = out.split()
        check(words[:1] == ["first-success"], f"Tor did not carry a request: {out.strip()}")
        self.exit_address = words[2]
        return int(words[1]) / 1e9 - t0


def tor_daemons():
    """The pids of the Tails host's Tor (or its stand-in)."""
    return [pid for pid, _ in tails_processes("tor" if TOR == "real" else "microsocks")]


def tor_works():
    """Whether a request through the Tails host's Tor succeeds (up to 30 s)."""
    out = tails(TOR_PROBE, "once", "30", user="amnesia", check_status=False)
    return out.startswith("ok ")


class LinkCapture:
    """Every frame that the Tails host puts on its physical link, captured at
    the router's end of it (link-capture.py in the router's namespace), with
    kernel time stamps (CLOCK_REALTIME, ns: compare with time.time_ns())."""

    def __init__(self, interface="eth-tails"):
        self.path = os.path.join(LAB_DIR, "logs", f"capture-{interface}-{os.getpid()}.jsonl")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", "router", "/usr/bin/python3",
             os.path.join(LIB, "link-capture.py"), interface, self.path],
            stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        check(ready.strip() == "ready", f"the link capture did not start: {ready!r}")

    def stop(self):
        """Ends the capture; returns the frames. Checks that none was lost."""
        self.process.terminate()
        self.process.wait(timeout=30)
        with open(self.path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
        check(records and records[-1].get("end"), "the link capture did not finish")
        check(records[-1]["drops"] == 0,
              f"the link capture lost {records[-1]['drops']} frames: its counts are void")
        return records[:-1]
