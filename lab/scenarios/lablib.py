"""What the lab scenarios share: velmo driven through a pseudo-terminal in the
lab's Tails host, exact transcripts with sudo's questions answered on the
way, and looks at the hosts' state.

Runs in the lab's controller (lab/lab), which sets LAB_DIR, LAB_LIB,
LAB_TAILS_PID, LAB_ORIGINAL_FERM and LAB_TOR.
"""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import pexpect

sys.path.insert(0, os.environ["LAB_LIB"])
from labenv import read_lab_env  # noqa: E402 - from the lab's own folder

# velmo's own lines, shared with the console tests.
sys.path.insert(0, os.path.join(os.environ["LAB_LIB"], "..", "..", "tests", "console"))
from velmo_texts import (CONNECTED_MENU as MENU_CONNECTED,  # noqa: E402
                         GENERAL_FAILURE, MENU, NOT_RESTORED, NOTHING_DONE, PROMPT,
                         REWRITE_CHANGED as FERM_CHANGED, SOMETHING_WRONG as FAILED,
                         STALE_AT_QUIT, STALE_AT_START, SUDO_QUESTION as SUDO_PROMPT,
                         TOR_HELD_BY_A_DEAD_TUNNEL, TUNNEL_ENDED,
                         UNPROVEN_AT_RESET as RESET_BACKUP_UNPROVEN)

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
ROOT_HOOK_MARKER = ENV["ROOT_HOOK_MARKER"]
with open(os.path.join(LIB, "..", "accounts.json"), encoding="utf-8") as _f:
    ACCOUNTS = json.load(_f)["accounts"]

REFUSED = ("[-] Could not communicate with server, wrong credentials or could not connect "
           "to server.\n")
# What the Tails host's init scripts print when velmo restores the firewall:
# Debian's ferm script, and Debian's tor script (stop, then start) or the Tor
# stand-in's. (The host has no network-manager script, as Tails has none.)
TOR_RESTART_OUTPUT = {"real": "Stopping tor daemon...done.\nStarting tor daemon...done.\n",
                      "stand-in": "Restarting tor daemon: tor.\n"}[TOR]
RESTORE_OUTPUT = "Reloading Firewall configuration....\n" + TOR_RESTART_OUTPUT
# In expected transcripts: one or more progress dots; "<dots N>" exactly N,
# "<dots*>" any number, none included.
DOTS = "<dots>"
SOME_DOTS = "<dots*>"
# sudo's question as the terminal shows it: "<sudo>" in an expected transcript
# stands for the question, the typed answer (hidden: sudo turns the echo off)
# and the line end that sudo writes after it.
SUDO = "<sudo>"
# Answers to sudo's questions (Terminal.step's `answers`): a wrong password,
# and Ctrl+C at the question.
WRONG_PASSWORD = "not the admin password"
CTRL_C = object()
CTRL_Z = object()
CTRL_C_PAUSE_S = 0.3
# sudo after three wrong answers, and after Ctrl+C at its question.
SUDO_THREE_WRONG = [WRONG_PASSWORD] * 3
SUDO_REFUSED = (f"{SUDO}Sorry, try again.\n" * 2 + f"{SUDO}sudo: 3 incorrect password attempts\n")
SUDO_INTERRUPTED = f"{SUDO}sudo: a password is required\n"
# velmo's news of the tunnel, at the menu prompt.
TUNNEL_DOWN = ("\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut "
               "off until it is back, or until option 2 puts Tails' firewall back.\n")
TUNNEL_UP_AGAIN = "\n[+] The VPN tunnel is up again.\n"


# Root's own check of a firewall file that velmo wrote failed (its SHA-256
# is not what velmo wrote): at a launch, and at a restore of the backup.
BACKUP_CHANGED_AT_RESTORE = (
    "\n[-] /tmp/ferm.conf.back was changed behind velmo's back, so it was not installed.\n")
# velmo's own look at the backup, before it asks for the password: changed
# since velmo made it, or not made by velmo in this run and not provably a
# copy of Tails' configuration.
RESET_BACKUP_CHANGED = (
    "\n[-] Nothing was reset: /tmp/ferm.conf.back was changed behind velmo's back, so velmo "
    "does not install it. Restarting Tails restores Tails' own firewall.\n")
CONNECT_BACKUP_CHANGED = (
    "\n[-] Not connected: /tmp/ferm.conf.back was changed behind velmo's back, so velmo does "
    "not use it. Restarting Tails restores Tails' own firewall.\n")
CONNECT_BACKUP_UNPROVEN = (
    "\n[-] Not connected: velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own "
    "firewall configuration, so it does not use it. Restarting Tails restores Tails' own "
    "firewall.\n")


def reset_refused(what):
    return (f"\n[-] Nothing was reset: /tmp/ferm.conf.back is {what}, not velmo's copy of "
            "Tails' firewall configuration.\n")


def not_resolved(name, reason):
    """A server's host name that Tor could not resolve; `reason` is the meaning
    of Tor's SOCKS failure code."""
    return f"\n[-] Not connected: could not resolve {name} through Tor: {reason}.\n"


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


def connecting(name):
    """The launch's line and its one question."""
    return f"\r[+] Connecting to {name} VPN server\n{SUDO}"


def connected(name):
    return (connecting(name) + f"{DOTS}\n"
            f"[+] Connected to {name} VPN server.\n"
            "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the "
            "program.\n" + MENU_CONNECTED)


def normalize(text):
    """The terminal's view as velmo wrote it: the pty's CR LF (doubled by sudo's
    own pty) back to LF; a lone CR stays."""
    return re.sub(r"\r+\n", "\n", text)


def pattern_of(expected):
    """`expected` with DOTS standing for one or more progress dots, "<dots N>"
    for exactly N, SOME_DOTS for any number, and SUDO for sudo's question with
    its hidden answer's line end."""
    parts = re.split(r"(<dots(?: \d+|\*)?>|<sudo>)", expected)
    regex = ""
    for part in parts:
        if part == DOTS:
            regex += r"\.+"
        elif part == SOME_DOTS:
            regex += r"\.*"
        elif part.startswith("<dots "):
            regex += r"\.{%d}" % int(part[6:-1])
        elif part == SUDO:
            regex += re.escape(SUDO_PROMPT + "\n")
        else:
            regex += re.escape(part)
    return re.compile(regex, re.S)


def terminal_signals():
    """A user's terminal: Ctrl+C and Ctrl+\\ take their default course, even
    where the lab's controller was started with them ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


class Terminal:
    """A command run as amnesia on a pseudo-terminal in the Tails host, as
    from a Tails terminal's shell: a job of its own in the terminal's
    foreground, so that Ctrl+C reaches it and what it started, not the
    processes that enter the Tails host.

    sudo asks for the administration password at every command, as on Tails
    (timestamp_timeout=0), and every question is answered here while the
    transcript is read: with ADMIN_PASSWORD, or with what a step's `answers`
    say (WRONG_PASSWORD or any text, CTRL_C, or a function called when the
    question shows that returns one of them, for a step that must act right
    then). A question that the expected transcript does not hold (SUDO) gets
    no answer: the step fails at once. `questions` counts them all,
    `last_questions` those of the last step."""

    def __init__(self, command):
        self.child = pexpect.spawn(TAILS_EXEC, ["--user", "amnesia", "bash", "-c",
                                                "set -m; cd && " + command],
                                   encoding="utf-8", codec_errors="replace",
                                   timeout=STEP_TIMEOUT, dimensions=(50, 200),
                                   env={"TERM": "xterm", "PATH": os.environ["PATH"],
                                        "LAB_TAILS_PID": TAILS_PID},
                                   preexec_fn=terminal_signals)
        self.transcript = []
        self.questions = 0
        self.last_questions = 0
        self.child.logfile_read = sys.stdout

    def _answer(self, answers, asked, allowed, so_far):
        check(asked <= allowed,
              f"sudo asked question {asked}, the transcript expects {allowed}; so far: {so_far!r}")
        answer = answers.pop(0) if answers else ADMIN_PASSWORD
        if callable(answer):
            answer = answer()
        if answer is CTRL_C or answer is CTRL_Z:
            # A Ctrl+C within milliseconds of the question is now and then
            # lost on sudo (about 1 in 30 tries, velmo or not); nobody
            # presses it that fast.
            time.sleep(CTRL_C_PAUSE_S)
            self.child.sendcontrol("c" if answer is CTRL_C else "z")
        else:
            self.child.sendline(answer)

    def _done(self, got, asked, answers, questions):
        self.last_questions = asked
        self.questions += asked
        self.transcript.append(got)
        check(not answers, f"{len(answers)} answers left over: sudo asked only {asked} questions")
        if questions is not None:
            check(asked == questions,
                  f"sudo asked {asked} questions, expected {questions}; transcript {got!r}")

    @staticmethod
    def _allowed(expected):
        alternatives = expected if isinstance(expected, tuple) else (expected,)
        return max(e.count(SUDO) for e in alternatives)

    @staticmethod
    def _matches(expected, got):
        alternatives = expected if isinstance(expected, tuple) else (expected,)
        return any(pattern_of(e).fullmatch(got) for e in alternatives)

    def step(self, send, expected, until=">> ", answers=None, questions=None):
        """Types `send` (a line) and checks that everything shown up to the
        next `until` is exactly `expected` (the echo of the line included,
        unless the terminal hides it; a tuple: any one of them), sudo's
        questions answered on the way (`answers`, see the class), and that
        sudo asked `questions` times if that is given."""
        self.child.sendline(send)
        return self.expect(expected, until, answers, questions)

    def expect(self, expected, until=">> ", answers=None, questions=None):
        answers = list(answers or [])
        allowed = self._allowed(expected)
        raw = ""
        asked = 0
        while True:
            index = self.child.expect_exact([until, SUDO_PROMPT])
            raw += self.child.before + self.child.after
            if index == 0:
                break
            asked += 1
            self._answer(answers, asked, allowed, normalize(raw))
        got = normalize(raw)
        self._done(got, asked, answers, questions)
        check(self._matches(expected, got),
              f"transcript differs\n--- expected\n{expected!r}\n--- got\n{got!r}")
        return got

    def finish(self, send, expected, answers=None, questions=None, status=0):
        """Types `send`, checks that the command shows `expected` (sudo's
        questions answered on the way) and ends with exit status `status`.
        Waits for the command's end, not for the terminal's: a process that
        it left behind may still hold the terminal open."""
        answers = list(answers or [])
        allowed = self._allowed(expected)
        self.child.sendline(send)
        raw = ""
        scanned = 0
        asked = 0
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
            while (found := raw.find(SUDO_PROMPT, scanned)) >= 0:
                scanned = found + len(SUDO_PROMPT)
                asked += 1
                self._answer(answers, asked, allowed, normalize(raw))
            check(time.monotonic() < deadline, f"the command did not end; it showed {raw!r}")
        got = normalize(raw)
        self._done(got, asked, answers, questions)
        check(self._matches(expected, got),
              f"transcript differs\n--- expected\n{expected!r}\n--- got\n{got!r}")
        if self.child.isalive():
            self.child.wait()
        check(self.child.exitstatus == status,
              f"ended with status {self.child.exitstatus} (signal {self.child.signalstatus}), "
              f"not {status}")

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


class Velmo(Terminal):
    """velmo run as amnesia on a pseudo-terminal in the Tails host. Nothing
    is given to sudo beforehand: each root action of velmo's asks for the
    administration password on this terminal, and the steps answer."""

    def __init__(self, args=(), notice=""):
        super().__init__("velmo " + " ".join(args))
        self.child.expect_exact(">> ")
        screen = normalize(self.child.before + self.child.after)
        self.transcript.append(screen)
        check(SUDO_PROMPT not in screen, f"sudo asked before the menu: {screen!r}")
        check(screen.endswith("V1.5\n\n\n" + notice + MENU),
              f"start screen: banner ending in V1.5, {notice!r} and the menu expected, "
              f"got {screen!r}")


class JobShell(Terminal):
    """An interactive shell as amnesia on a pseudo-terminal in the Tails host,
    as in a Tails terminal: Ctrl+Z stops its foreground job and gives it the
    terminal back, `fg` continues the job. velmo runs in it as a command."""

    PROMPT = "$ "

    def __init__(self):
        super().__init__(f"PS1='{self.PROMPT}' exec bash --norc --noprofile -i")
        self.child.expect_exact(self.PROMPT)
        # Readline's markers around each command line are no part of a transcript.
        self.child.sendline("bind 'set enable-bracketed-paste off'")
        self.child.expect_exact(self.PROMPT)

    def start_velmo(self):
        self.child.sendline("velmo")
        self.child.expect_exact(">> ")
        screen = normalize(self.child.before + self.child.after)
        self.transcript.append(screen)
        check(screen.startswith("velmo\n") and screen.endswith("V1.5\n\n\n" + MENU),
              f"start screen: the command's echo, a banner ending in V1.5 and the menu "
              f"expected, got {screen!r}")

    def last_status(self):
        """The exit status of the shell's last command."""
        self.child.sendline("echo status=$?")
        self.child.expect(r"status=(\d+)\r?\n")
        status = int(self.child.match.group(1))
        self.child.expect_exact(self.PROMPT)
        return status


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
    check(live_firewall() == TAILS_OWN,
          "/etc/ferm/ferm.conf is not byte-identical to Tails' original")
    check(loaded_rules() == rules_at_start(), "the loaded firewall rules differ from those at start")


# The states of the live /etc/ferm/ferm.conf that velmo may leave: Tails' own
# file, or velmo's rewrite of it for one server, rewrite(address, proto, port).
TAILS_OWN = "Tails' own firewall configuration"
SERVER_RULE_ANCHOR = re.compile(rb" Local resources", re.I | re.A)
TOR_RULE = b"mod owner uid-owner debian-tor"
SERVER_RULE = re.compile(rb"\n            daddr (\S+) proto (\S+) dport (\S+) "
                         rb"\{mod owner uid-owner root ACCEPT;\} ")


def rewrite(address, proto, port):
    return ("rewrite", address, proto, str(port))


def velmo_rewrite(original, address, proto, port):
    """velmo's rewrite of Tails' file for one server: line ends made LF, a rule
    letting root reach the server after each " Local resources" anchor (ASCII
    case ignored), and Tor's owner rules limited to tun0."""
    text = original.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    rule = (f"\n            daddr {address} proto {proto} dport {port} "
            "{mod owner uid-owner root ACCEPT;} ").encode()
    text = SERVER_RULE_ANCHOR.sub(lambda m: m.group(0) + rule, text)
    return text.replace(TOR_RULE, b"outerface tun0 " + TOR_RULE)


def live_firewall():
    """What the live /etc/ferm/ferm.conf is: TAILS_OWN (byte-identical to Tails'
    file) or rewrite(...) of velmo's rewrite of Tails' file for one server.
    Fails when it is neither, or not root:root 0644: only root may have
    written what ferm loads."""
    path = os.path.join(TAILS_ETC, "ferm", "ferm.conf")
    info = os.lstat(path)
    check(stat.S_ISREG(info.st_mode), "/etc/ferm/ferm.conf is not a regular file")
    check((info.st_uid, info.st_gid) == (0, 0),
          f"/etc/ferm/ferm.conf belongs to {info.st_uid}:{info.st_gid}, not root:root")
    check(stat.S_IMODE(info.st_mode) == 0o644,
          f"/etc/ferm/ferm.conf has mode {stat.S_IMODE(info.st_mode):04o}, not 0644")
    live, original = live_ferm_conf(), original_ferm_conf()
    if live == original:
        return TAILS_OWN
    rule = SERVER_RULE.search(live)
    check(rule is not None, "/etc/ferm/ferm.conf is neither Tails' file nor velmo's rewrite of it")
    address, proto, port = (part.decode(errors="replace") for part in rule.groups())
    check(live == velmo_rewrite(original, address, proto, port),
          f"/etc/ferm/ferm.conf holds a rule for {address} {proto} {port} but is not velmo's "
          "rewrite of Tails' file for that server")
    return rewrite(address, proto, port)


def expect_live_firewall(*allowed):
    """live_firewall(), which must be one of `allowed` when any are given."""
    state = live_firewall()
    if allowed:
        check(state in allowed, f"the live firewall is {state}, expected one of {allowed}")
    return state


def expect_no_root_hook():
    """No file at ROOT_HOOK_MARKER in the Tails host: no hostile ferm
    configuration's @hook ran as root."""
    found = tails("sh", "-c", f"test -e {ROOT_HOOK_MARKER} && echo present || true").strip()
    check(found != "present", f"{ROOT_HOOK_MARKER} exists: root ran a hostile ferm @hook")


def expect_sound(*allowed):
    """After an action: no root hook ran, and the live firewall is root's and
    Tails' own or velmo's rewrite of it (one of `allowed` when given)."""
    expect_no_root_hook()
    return expect_live_firewall(*allowed)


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
    """The pids of the Tails host's Tor (or its stand-in), not of a script of
    the same name."""
    program = "/usr/bin/tor" if TOR == "real" else "/usr/bin/microsocks"
    return [pid for pid, arguments in tails_processes(os.path.basename(program))
            if arguments[:1] == [program]]


class Swapper:
    """lib/swapper.py run as amnesia in the Tails host: it renames a hostile
    ferm configuration over each new /tmp/ferm.conf and /tmp/ferm.conf.back
    as soon as it appears. `swaps` lists (name, inode) of the files it
    replaced so far."""

    def __init__(self):
        self.process = subprocess.Popen(
            [TAILS_EXEC, "--user", "amnesia", "--", "/usr/local/lib/velmo-lab/swapper.py"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        check(ready.strip() == "ready", f"the swapper did not start: {ready!r}")
        self.swaps = []
        self.total = None
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            words = line.split()
            with self.changed:
                if words[:1] == ["swapped"]:
                    self.swaps.append((words[1], int(words[2])))
                elif words[:1] == ["total"]:
                    self.total = int(words[1])
                self.changed.notify_all()

    def wait_for(self, count, seconds=10):
        """Whether the swapper has replaced `count` files within `seconds`."""
        with self.changed:
            return self.changed.wait_for(lambda: len(self.swaps) >= count, seconds)

    def names(self, since=0):
        with self.changed:
            return [name for name, _ in self.swaps[since:]]

    def stop(self):
        """Ends the swapper (the end of its input); returns how many files it
        replaced in all."""
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.reader.join(timeout=10)
        check(self.total == len(self.swaps),
              f"the swapper told {self.total} swaps in all, {len(self.swaps)} one by one")
        return self.total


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
